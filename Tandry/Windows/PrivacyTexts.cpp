/*
 * Turns private-files state into what the screens show: a key broken over two lines, the let-in
 * line, the lost-key alert and the test for a typed key. The functions don't call each other and
 * share no changing state, so they may run in any order. Both switches are followed by a fallback
 * return, which covers an enum value that has no case.
 */
#include "Tandry/Windows/PrivacyTexts.hpp"

#include <vector>

namespace zarvo {

std::string splitForDisplay(std::string_view key) {
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (start <= key.size()) {
        const auto dash = key.find('-', start);
        const auto end = dash == std::string_view::npos ? key.size() : dash;
        // Empty groups from leading, trailing or doubled dashes are dropped, so "A--B" counts as
        // two groups.
        if (end > start) groups.push_back(key.substr(start, end - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (groups.size() < 5) return std::string(key);
    // An odd group goes to the first line: 13 groups give half = 7, so the line break follows the
    // seventh group's dash.
    const std::size_t half = (groups.size() + 1) / 2;
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) out += i == half ? "-\n" : "-";
        out += groups[i];
    }
    return out;
}

LetInState letInState(const std::optional<DeviceAsk::State>& state) {
    static const std::string waiting = "Waiting for your other computer or phone\u2026";
    if (!state) return {waiting, false};
    switch (state->which()) {
        case DeviceAsk::State::Case::asking:
        case DeviceAsk::State::Case::waiting:
            return {waiting, false};
        case DeviceAsk::State::Case::denied:
            return {"Not allowed on the other device.", true};
        case DeviceAsk::State::Case::done:
            return {"Opening your files\u2026", false};
        // The failure brings its own text, unlike the fixed wording of the other cases.
        case DeviceAsk::State::Case::failed:
            return {state->text(), true};
    }
    return {waiting, false};
}

std::optional<LostKeyAlert> lostKeyAlert(StartFresh::Case answer) {
    switch (answer) {
        case StartFresh::Case::allowed:
            return LostKeyAlert{"Start fresh?", "Nothing is lost.", "Start Fresh"};
        case StartFresh::Case::lockedFiles:
            return LostKeyAlert{"Start fresh?", "Your private files go to Recently Deleted for 30 days.",
                                "Start Fresh"};
        case StartFresh::Case::tooManyFiles:
            return LostKeyAlert{"We\u2019ll help.", "Tell us and we\u2019ll email you.", "Send Feedback"};
        case StartFresh::Case::noKeys:
            return std::nullopt;
    }
    return std::nullopt;
}

bool hasKeyText(std::string_view typed) {
    return typed.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
}

}  // namespace zarvo
