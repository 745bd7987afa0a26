/*
 * Reads and writes a set of ids as one JSON object and flips a selection in or out of it. Loading
 * gives an empty set on failure, so a caller cannot tell a missing file from an empty list.
 * Toggling changes memory only; the change lasts once save has run.
 */
#include "ZarvoCore/FileList/KeepList.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <algorithm>

namespace zarvo {

KeepList KeepList::load() {
    return load(SharedContainer::keepListFile());
}

KeepList KeepList::load(const std::filesystem::path& file) {
    KeepList list;
    const auto text = files::tryReadFile(file);
    if (!text) return list;
    try {
        const json::Json doc = json::parse(*text);
        const json::Object object(doc);
        for (auto& id : object.stringArray("ids")) list.ids.insert(std::move(id));
    } catch (const std::exception&) {
        return KeepList();
    }
    return list;
}

void KeepList::save() const {
    save(SharedContainer::keepListFile());
}

void KeepList::save(const std::filesystem::path& file) const {
    (void)files::tryCreateDirectories(file.parent_path());
    std::string text;
    try {
        json::Json doc = json::Json::object();
        doc["ids"] = json::Json::array();
        for (const auto& id : ids) doc["ids"].push_back(id);
        text = json::write(doc);
    } catch (const std::exception&) {
        // Nothing has been written yet, so the file keeps its former content.
        return;
    }
    if (!files::tryWriteAtomically(file, text))
        log::logger("KeepList").error("could not save the files kept on this computer to {}", file.string());
}

bool KeepList::toggle(const std::vector<std::string>& selection) {
    // all_of is true for an empty range, hence the separate check. With only a kept, {a, b} adds b
    // and returns true; the same call again removes both.
    const bool allKept = !selection.empty() && std::all_of(selection.begin(), selection.end(),
                                                           [&](const auto& id) { return ids.count(id) > 0; });
    if (allKept) {
        for (const auto& id : selection) ids.erase(id);
        return false;
    }
    ids.insert(selection.begin(), selection.end());
    return true;
}

}  // namespace zarvo
