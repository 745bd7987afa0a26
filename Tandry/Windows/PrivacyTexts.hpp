#pragma once
// The texts and small rules of the private-files screens, the let-in and allow-device windows.

#include "ZarvoCore/API/PrivateFilesRemotes.hpp"
#include "ZarvoCore/Privacy/DeviceAsk.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

inline constexpr const char* noMatchCode = "\u2013\u2013\u2013 \u2013\u2013\u2013";
inline constexpr const char* keyFieldPlaceholder = "XXXX-XXXX-XXXX-\u2026";
// Where the user's key can be: only what the recovery-key screen offers (the PDF, a printout,
// and the password manager the copied key was pasted into).
inline constexpr const char* unlockHint =
    "Your key is on the page you saved as a PDF or printed, or in the password manager you pasted it into.";
inline constexpr const char* keyCopiedText = "Your key is copied. Paste it into your password manager.";
inline constexpr const char* keyPageTitle = "Tandry Recovery Key";
inline constexpr const char* keyPageFileName = "Tandry Recovery Key.pdf";
inline constexpr const char* keyPageClosing = "Keep this safe. It opens your Tandry files.";

// The key on screen: 13 groups as 7 ending in "-" on a first line and 6 on a second; a key of
// fewer than 5 groups unchanged.
std::string splitForDisplay(std::string_view key);

// The let-in screen's line under the match code, and whether "Ask Again" shows.
struct LetInState {
    std::string text;
    bool asksAgain = false;
};
LetInState letInState(const std::optional<DeviceAsk::State>& state);

// The lost-key alert for an answer; none for noKeys.
struct LostKeyAlert {
    std::string title;
    std::string message;
    std::string action;  // "Start Fresh" or "Send Feedback"
};
std::optional<LostKeyAlert> lostKeyAlert(StartFresh::Case answer);

// Whether a typed key may be sent: the trimmed text is not empty.
bool hasKeyText(std::string_view typed);

}  // namespace zarvo
