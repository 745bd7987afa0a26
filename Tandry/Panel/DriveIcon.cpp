#include "Tandry/Panel/DriveIcon.hpp"

#include "Platform/Files/Files.hpp"
#include "Platform/Json/Json.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {
namespace {

constexpr const char* key = "driveIcon";
constexpr std::size_t defaultsLimit = 1 << 20;

}  // namespace

DriveIcon::Options DriveIcon::systemOptions(std::function<bool()> isDarkAppearance) {
    return {files::userConfigFolder() / "Tandry" / "settings.json", std::move(isDarkAppearance),
            [](bool on) { SharedContainer::setDriveIconWhite(on); }};
}

std::string_view DriveIcon::rawValue(Choice choice) {
    switch (choice) {
        case Choice::automatic:
            return "automatic";
        case Choice::black:
            return "black";
        case Choice::white:
            return "white";
    }
    return "automatic";
}

std::optional<DriveIcon::Choice> DriveIcon::fromRawValue(std::string_view raw) {
    for (auto c : {Choice::automatic, Choice::black, Choice::white}) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

DriveIcon::Choice DriveIcon::choice() const {
    auto text = files::tryReadFile(options_.defaultsFile, defaultsLimit);
    if (!text) return Choice::automatic;
    try {
        const auto doc = json::Json::parse(*text);
        if (!doc.is_object()) return Choice::automatic;
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return Choice::automatic;
        return fromRawValue(it->get<std::string>()).value_or(Choice::automatic);
    } catch (const std::exception&) {
        return Choice::automatic;
    }
}

bool DriveIcon::setChoice(Choice choice) {
    json::Json doc = json::Json::object();
    if (auto text = files::tryReadFile(options_.defaultsFile, defaultsLimit)) {
        try {
            doc = json::Json::parse(*text);
        } catch (const std::exception&) {
            doc = nullptr;
        }
        // Other settings live in the same file: one that cannot be read back is left as it is.
        if (!doc.is_object()) {
            apply();
            return false;
        }
    }
    doc[key] = std::string(rawValue(choice));
    files::tryCreateDirectories(options_.defaultsFile.parent_path());
    const bool written =
        files::tryWriteAtomically(options_.defaultsFile, doc.dump(2), files::privateFileMode);
    apply();
    return written;
}

bool DriveIcon::apply() const {
    const auto c = choice();
    const bool white = c == Choice::white ||
                       (c == Choice::automatic && options_.isDarkAppearance && options_.isDarkAppearance());
    if (options_.setWhiteMarker) options_.setWhiteMarker(white);
    return white;
}

}  // namespace zarvo
