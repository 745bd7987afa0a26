/*
 * Turns the stored choice and the desktop's appearance into one white-or-not marker for the drive.
 * The choice is read from the defaults file on each call and not kept in memory, so apply() has to
 * be called again when the appearance changes.
 */
#include "Tandry/Panel/DriveIcon.hpp"

#include "Tandry/UserDefaults/SettingsWriter.hpp"
#include "Tandry/UserDefaults/UserDefaults.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"

namespace zarvo {
namespace {

constexpr const char* key = "driveIcon";

}  // namespace

DriveIcon::Options DriveIcon::systemOptions(std::function<bool()> isDarkAppearance) {
    return {UserDefaults::standardFile(), std::move(isDarkAppearance), [](bool on) {
                // A synced write: off the main thread, in order with the other settings.
                SettingsWriter::shared().post([on] { SharedContainer::setDriveIconWhite(on); });
            }};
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
    // Compares against rawValue(), so the two directions can't drift apart; a new choice must be
    // added to this list too.
    for (auto c : {Choice::automatic, Choice::black, Choice::white}) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

DriveIcon::Choice DriveIcon::choice() const {
    const auto raw = UserDefaults(options_.defaultsFile).stringValue(key);
    return raw ? fromRawValue(*raw).value_or(Choice::automatic) : Choice::automatic;
}

bool DriveIcon::setChoice(Choice choice) {
    const bool written = UserDefaults(options_.defaultsFile).set(key, std::string(rawValue(choice)));
    // Runs even when the write failed: apply() reads the file again, so the marker follows what is
    // stored, not what was asked for.
    apply();
    return written;
}

bool DriveIcon::apply() const {
    const auto c = choice();
    // Automatic without an appearance callback counts as not dark and gives the dark icon.
    const bool white = c == Choice::white ||
                       (c == Choice::automatic && options_.isDarkAppearance && options_.isDarkAppearance());
    if (options_.setWhiteMarker) options_.setWhiteMarker(white);
    return white;
}

}  // namespace zarvo
