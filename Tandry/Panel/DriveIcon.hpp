#pragma once
// Which icon the drive shows, dark or white: the user's choice (user default "driveIcon") and the
// desktop's appearance decide; the decision goes to the drive as the container marker
// "drive-icon-white". Linux file managers show no per-volume icon file, so nothing is written
// into the volume itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

class DriveIcon {
  public:
    enum class Choice { automatic, black, white };

    struct Options {
        std::filesystem::path defaultsFile;  // the app's user defaults (a JSON object)
        std::function<bool()> isDarkAppearance;
        std::function<void(bool)> setWhiteMarker;  // the container marker, ignoring file errors
    };
    // The app's defaults file and the container's marker; the appearance is the caller's.
    static Options systemOptions(std::function<bool()> isDarkAppearance);

    explicit DriveIcon(Options options) : options_(std::move(options)) {}

    // A missing value, or any text but the three raw values, reads as automatic.
    Choice choice() const;
    // Stores the raw value and applies at once; false when the defaults could not be written.
    bool setChoice(Choice choice);
    // Decides the variant and sets the marker; returns whether it is the white one.
    bool apply() const;

    static std::string_view rawValue(Choice choice);
    static std::optional<Choice> fromRawValue(std::string_view raw);

  private:
    Options options_;
};

}  // namespace zarvo
