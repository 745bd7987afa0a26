/*
 * Keeps the two JSON records about stopped uploads and takes stopped files out into another
 * folder. The loaders treat a missing or malformed file as an empty record, so callers need no
 * error path for it. `moveOut` and `copyOut` go the same way: build the target path, create its
 * folder and check where that really lies, then rename to the first free name. `copyOut` puts a
 * copy to a temporary name before that last step, so the final name appears only with the whole
 * content.
 */
#include "ZarvoCore/Transfers/StoppedUploads.hpp"
#include "Platform/Log/Log.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Dates.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace zarvo {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void outside() {
    throw std::system_error(EINVAL, std::generic_category(), "The path leaves the folder it belongs in");
}

// `into` + `path`, refusing components that are empty, ".", "..", or that lead out through a
// symbolic link once the folders exist.
fs::path targetFor(const fs::path& into, const std::string& path) {
    auto joined = files::safeJoinRelative(into, path);
    if (!joined) outside();
    return *joined;
}

// Resolves the symbolic links on both sides before comparing them. Both folders must exist for
// that, which is why `prepareFolder` creates the target's folder first.
void checkInside(const fs::path& into, const fs::path& folder) {
    std::error_code ec;
    const auto root = fs::canonical(into, ec);
    if (ec) throw std::system_error(ec, "Couldn't reach the target folder");
    const auto real = fs::canonical(folder, ec);
    if (ec) throw std::system_error(ec, "Couldn't reach the target folder");
    if (!files::isInside(root, real)) outside();
}

// Creates the target's folder (with its parents) and checks it resolves inside `into`.
void prepareFolder(const fs::path& into, const fs::path& target) {
    fs::create_directories(target.parent_path());  // throws as it came
    checkInside(into, target.parent_path());
}

// Doesn't follow links, so a dangling link still counts as a taken name.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Renames `from` to the first free candidate of `wanted`; a name that appears between the choice
// and the rename is never replaced: the next free one is taken instead.
fs::path moveToFreeName(const fs::path& from, const fs::path& wanted) {
    // The number only rises, across the search and the retries, so a name found taken is not tried
    // again.
    int n = 1;
    for (;;) {
        fs::path chosen = StoppedUploads::candidate(wanted, n);
        while (present(chosen)) chosen = StoppedUploads::candidate(wanted, ++n);
        try {
            // The presence check above only picks a likely name; this rename, which refuses to
            // replace, is what decides.
            if (const std::error_code ec = files::renameNoReplace(from, chosen)) throw std::system_error(ec);
            return chosen;
        } catch (const std::system_error& e) {
            if (e.code().value() != EEXIST && e.code().value() != ENOTEMPTY) {
                // Only codes of the generic category are passed on with their number, so that
                // callers can compare them with errno values; a code of another category becomes
                // EIO.
                const int code = e.code().category() == std::generic_category() ? e.code().value() : EIO;
                throw std::system_error(code, std::generic_category(), "Couldn't move the stopped file");
            }
            ++n;
        }
    }
}

}  // namespace

// The number goes before the last extension: "archive.tar.gz" with 2 becomes "archive.tar 2.gz". A
// leading dot doesn't start an extension, so ".profile" becomes ".profile 2". A bare dot at the
// end is dropped: "name." becomes "name 2".
fs::path StoppedUploads::candidate(const fs::path& wanted, int n) {
    if (n <= 1) return wanted;
    const std::string last = wanted.filename().string();
    const auto dot = last.rfind('.');
    std::string stem = last;
    std::string extension;
    if (dot != std::string::npos && dot != 0) {
        stem = last.substr(0, dot);
        extension = last.substr(dot + 1);
    }
    std::string name = fmt::format("{} {}", stem, n);
    if (!extension.empty()) name.append(".").append(extension);
    return wanted.parent_path() / name;
}

fs::path StoppedUploads::freeName(const fs::path& wanted, int from) {
    if (!present(wanted)) return wanted;
    // Number 1 is the wanted name, already found taken, so the search starts at 2 or later. The
    // answer reserves nothing: another process can take the name before the caller uses it.
    for (int n = std::max(2, from);; ++n) {
        auto c = candidate(wanted, n);
        if (!present(c)) return c;
    }
}

StoppedUploads StoppedUploads::load() {
    auto text = files::tryReadFile(SharedContainer::stoppedUploadsFile(), 64 << 20);
    if (!text) return {};
    try {
        const auto value = json::parse(*text);
        json::Object o(value);
        StoppedUploads record;
        const auto& paths = o.require("paths");
        if (!paths.is_object()) return {};
        for (const auto& [key, date] : paths.items()) {
            // To the microsecond: a stop time read back is the moment that was written.
            record.paths[key] =
                std::chrono::round<std::chrono::microseconds>(json::asReferenceDate(date, "paths"));
        }
        // The list is optional: a record without "copied" still loads, with an empty set.
        if (o.find("copied"))
            for (auto& p : o.stringArray("copied")) record.copied.insert(std::move(p));
        return record;
    } catch (const std::exception&) {
        // All or nothing: an entry that throws discards the ones read before it too.
        return {};
    }
}

void StoppedUploads::save() const {
    SharedContainer::createContainer();
    try {
        json::Json paths = json::Json::object();
        for (const auto& [path, date] : this->paths) paths[path] = json::referenceJson(date);
        json::Json copiedList = json::Json::array();
        for (const auto& p : copied) copiedList.push_back(p);
        if (!files::tryWriteAtomically(SharedContainer::stoppedUploadsFile(),
                                       json::write(json::Json{{"paths", paths}, {"copied", copiedList}})))
            log::logger("Uploads").error("could not save the stopped uploads to {}",
                                         SharedContainer::stoppedUploadsFile().string());
    } catch (const std::exception&) {
        // A path that is not UTF-8 can't be written; the old file stays.
    }
}

std::map<std::string, std::string> StoppedUploads::loadDone() {
    auto text = files::tryReadFile(SharedContainer::stopsDone(), 64 << 20);
    if (!text) return {};
    try {
        const auto value = json::parse(*text);
        if (!value.is_object()) return {};
        std::map<std::string, std::string> out;
        for (const auto& [key, word] : value.items()) out[key] = json::asString(word, key);
        return out;
    } catch (const std::exception&) {
        // As in `load`, one entry that throws empties the whole result.
        return {};
    }
}

// With old outcomes {a: moved, b: gone}, `stillStopped` {b} and new outcomes {c: dropped}, the
// file ends up with b and c; a is forgotten because it is no longer stopped.
void StoppedUploads::recordDone(const std::map<std::string, std::string>& outcomes,
                                const std::set<std::string>& stillStopped) {
    const auto old = loadDone();
    std::map<std::string, std::string> merged;
    for (const auto& [path, word] : old)
        if (stillStopped.count(path)) merged[path] = word;
    // Comes second so that a new outcome wins over an old one for the same path. It is kept even
    // when the path isn't in `stillStopped`.
    for (const auto& [path, word] : outcomes) merged[path] = word;
    // Spares a write when nothing changed.
    if (merged == old) return;
    try {
        json::Json value = json::Json::object();
        for (const auto& [path, word] : merged) value[path] = word;
        if (!files::tryWriteAtomically(SharedContainer::stopsDone(), json::write(value)))
            log::logger("Uploads").error("could not save what became of stopped uploads to {}",
                                         SharedContainer::stopsDone().string());
    } catch (const std::exception&) {
    }
}

fs::path StoppedUploads::moveOut(const fs::path& file, const std::string& path, const fs::path& into) {
    // The path is judged before any folder is created, so one refused here leaves nothing behind
    // in `into`.
    const fs::path target = targetFor(into, path);
    prepareFolder(into, target);
    return moveToFreeName(file, target);
}

fs::path StoppedUploads::copyOut(const fs::path& file, const std::string& path, const fs::path& into,
                                 const Copy& copy) {
    const fs::path target = targetFor(into, path);
    prepareFolder(into, target);
    // Lies in the target's own folder, so the last rename doesn't have to cross to another volume.
    // For "plan.pdf" it is ".plan.pdf.tandry-partial".
    const fs::path partial =
        target.parent_path() / fmt::format(".{}.tandry-partial", target.filename().string());
    std::error_code ec;
    // Clears what an interrupted earlier copy may have left under this name, be it a file or a
    // folder.
    fs::remove_all(partial, ec);
    try {
        copy(file, partial);
    } catch (...) {
        // The form with an error code, so a failed clean-up doesn't take the place of the copy's
        // own exception.
        fs::remove_all(partial, ec);
        throw;
    }
    try {
        // The free name is chosen only now, after a copy that may have taken long, and it is
        // derived from the target's name, not the temporary one.
        return moveToFreeName(partial, target);
    } catch (...) {
        fs::remove_all(partial, ec);
        throw;
    }
}

}  // namespace zarvo
