#pragma once
// Uploads the user stopped: the record the application and the drive agree on
// ("stopped-uploads.json": drive path -> when it was stopped), the drive's report of what it did
// with each ("stopped-done.json": drive path -> "moved", "dropped" or "gone"), and the moves that
// take a stopped file out to the same relative path under another folder, under a free name.

#include "Platform/Clock/Date.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace zarvo {

struct StoppedUploads {
    std::map<std::string, Date> paths;
    std::set<std::string> copied;

    bool operator==(const StoppedUploads&) const = default;

    // The record in the container; empty when missing or unreadable.
    static StoppedUploads load();
    // Writes the whole record atomically; failures are swallowed.
    void save() const;

    static std::map<std::string, std::string> loadDone();
    // Keeps the old outcomes of paths still stopped, adds the new ones, writes when that changed.
    static void recordDone(const std::map<std::string, std::string>& outcomes,
                           const std::set<std::string>& stillStopped);

    // Moves `file` to `into` + `path` (a free name when taken) with a rename; returns where it now
    // lies. The destination must stay inside `into` and nothing there is ever replaced. Throws
    // std::system_error: the rename's error (EXDEV across volumes), EINVAL for a path that leaves
    // `into`. The file stays where it was on failure.
    static std::filesystem::path moveOut(const std::filesystem::path& file, const std::string& path,
                                         const std::filesystem::path& into);

    using Copy = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;
    // Copies `file` (with `copy`) into a temporary beside the target, then moves it to a free name.
    // The source is left; nothing partial is left under the target's name.
    static std::filesystem::path copyOut(const std::filesystem::path& file, const std::string& path,
                                         const std::filesystem::path& into, const Copy& copy);

    // The first free candidate for `wanted`: "plan.pdf", then "plan 2.pdf", "plan 3.pdf", ...
    static std::filesystem::path freeName(const std::filesystem::path& wanted, int from = 2);
    // The wanted target's candidate number n (1 is the wanted name itself).
    static std::filesystem::path candidate(const std::filesystem::path& wanted, int n);
};

}  // namespace zarvo
