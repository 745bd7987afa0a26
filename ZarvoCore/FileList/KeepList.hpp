#pragma once
// The items the user chose to keep on this machine: keep-on-this-mac.json in the container,
// {"ids": [service ids]}. Several programs share it without any other channel; each reads it
// anew when it needs it and replaces it whole. Every failure is silent: reading falls back to an
// empty list, a failed write drops the change.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace zarvo {

struct KeepList {
    std::set<std::string> ids;

    bool operator==(const KeepList&) const = default;

    // From the container's keep-on-this-mac.json.
    static KeepList load();
    static KeepList load(const std::filesystem::path& file);
    void save() const;
    void save(const std::filesystem::path& file) const;

    // When every id is already kept (and there is at least one), removes them all and returns
    // false; otherwise adds them all and returns true.
    bool toggle(const std::vector<std::string>& selection);
};

}  // namespace zarvo
