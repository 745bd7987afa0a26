/*
 * Remembers which item holds which name in each folder while names are converted. The constructor
 * files each item under the key of its present name; owner looks a name up under its target key,
 * so names still in the other form don't count. The caller reports back through record after an
 * accepted rename and through markTaken after a refused one.
 */
#include "ZarvoCore/Privacy/NameBook.hpp"

#include "Platform/Text/Text.hpp"

namespace zarvo {

NameBook::NameBook(PrivateFiles target, const std::vector<RemoteItem>& items, ZK::AccountKeys keys)
    : target_(target), keys_(std::move(keys)) {
    for (const auto& item : items) taken_[item.parentId][key(item)] = item.id;
}

std::string NameBook::foldedName(std::string_view name) {
    // Composed again after lower-casing, so that a folded name folds to itself (J + caron
    // composes only once it is j).
    std::string out = text::nfc(name);
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass unchanged.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text::nfc(out);
}

std::string NameBook::key(const RemoteItem& item) {
    if (item.nameHash) return *item.nameHash;
    return foldedName(item.name);
}

std::string NameBook::keyFor(std::string_view name) const {
    if (target_ == PrivateFiles::on) return ZK::nameHash(keys_, name);
    return foldedName(name);
}

std::optional<std::string> NameBook::owner(std::string_view name, const std::string& folderID) const {
    auto folder = taken_.find(folderID);
    if (folder == taken_.end()) return std::nullopt;
    auto entry = folder->second.find(keyFor(name));
    if (entry == folder->second.end()) return std::nullopt;
    return entry->second;
}

void NameBook::record(const RemoteItem& item, std::string_view newName) {
    // item must still carry its old name here, or the old key stays taken.
    if (auto folder = taken_.find(item.parentId); folder != taken_.end()) folder->second.erase(key(item));
    taken_[item.parentId][keyFor(newName)] = item.id;
}

void NameBook::markTaken(std::string_view name, const std::string& folderID) {
    taken_[folderID].insert_or_assign(keyFor(name), std::string(unknownHolder));
}

}  // namespace zarvo
