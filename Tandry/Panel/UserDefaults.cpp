/*
 * Reads and writes single string settings in a JSON file, through two helpers that handle any JSON
 * value. Both helpers go back to the file on each call, so no copy is cached here.
 */
#include "Tandry/Panel/UserDefaults.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"

namespace zarvo {
namespace {

constexpr std::size_t limit = 1 << 20;

std::optional<json::Json> value(const std::filesystem::path& file, const std::string& key) {
    auto text = files::tryReadFile(file, limit);
    if (!text) return std::nullopt;
    try {
        auto doc = json::Json::parse(*text);
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(key);
        if (it == doc.end()) return std::nullopt;
        return *it;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool set(const std::filesystem::path& file, const std::string& key, json::Json v) {
    json::Json doc = json::Json::object();
    if (auto text = files::tryReadFile(file, limit)) {
        try {
            doc = json::Json::parse(*text);
        } catch (const std::exception&) {
            // Leaves before the write, so text that does not parse keeps its content; the same
            // holds below for JSON that is not an object.
            return false;
        }
        if (!doc.is_object()) return false;
    }
    doc[key] = std::move(v);
    // The folder has to exist before the write; the result here is ignored, as the write's own
    // result is returned.
    files::tryCreateDirectories(file.parent_path());
    return files::tryWriteAtomically(file, doc.dump(2), files::privateFileMode);
}

}  // namespace

std::filesystem::path UserDefaults::appFile() {
    return files::userConfigFolder() / "Tandry" / "settings.json";
}

std::optional<std::string> UserDefaults::string(const std::filesystem::path& file, const std::string& key) {
    auto v = value(file, key);
    // A value of another type, such as a number, reads as absent.
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool UserDefaults::setString(const std::filesystem::path& file, const std::string& key,
                             const std::string& v) {
    return set(file, key, v);
}

}  // namespace zarvo
