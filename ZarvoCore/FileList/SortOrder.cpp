/*
 * Orders strings by the bytes of their canonically composed form, with no locale, and nodes by
 * modification time. ASCII text skips composition, since it is already in that form.
 */
#include "ZarvoCore/FileList/SortOrder.hpp"

#include "ZarvoCore/FileList/NodeStore.hpp"

namespace zarvo {

int SortOrder::compare(std::string_view a, std::string_view b) {
    // UTF-8 byte order is Unicode scalar order; composition makes equivalent forms the same bytes.
    if (filelist::isAscii(a) && filelist::isAscii(b)) return a.compare(b);
    const std::string ca = filelist::composed(a);
    const std::string cb = filelist::composed(b);
    return ca.compare(cb);
}

void SortOrder::sortStrings(std::vector<std::string>& strings) {
    // Compose once per element rather than once per comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    // The index beside each key leads back to the original string, which is moved out as it was
    // written, not in its composed form.
    keys.reserve(strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) keys.emplace_back(filelist::composed(strings[i]), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> out;
    out.reserve(strings.size());
    for (auto& k : keys) out.push_back(std::move(strings[k.second]));
    strings = std::move(out);
}

void SortOrder::newestFirst(std::vector<DriveNode>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const DriveNode& a, const DriveNode& b) { return a.modifiedAt > b.modifiedAt; });
}

std::vector<DriveNode> SortOrder::recentServerFiles(std::vector<DriveNode> nodes, std::size_t count) {
    // Dropped before the sort and the cut, so that excluded nodes do not use up places in `count`.
    std::erase_if(nodes, [](const DriveNode& n) {
        return !n.remoteID || n.isFolder || n.contentVersion < 1 || n.dirty;
    });
    newestFirst(nodes);
    // The guard matters, because resize with a larger count would pad the list with default nodes.
    if (nodes.size() > count) nodes.resize(count);
    return nodes;
}

}  // namespace zarvo
