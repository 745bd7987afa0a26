/*
 * Turns the app model into what the home screen shows, without changing the model or keeping state
 * of its own. driveStatusLine() picks a single line by priority, while homeShowsSetup() and its
 * opposite homeCanOpenDrive() decide between set-up and an openable drive. homeSetupRows() adapts
 * the shared set-up steps and ends with one row for the key or the connection. The recovery-key
 * helpers take and return acknowledged paths as newline-separated text, which leaves storing it to
 * the caller.
 */
#include "Tandry/Windows/HomeScreen.hpp"

#include <filesystem>
#include <sstream>

namespace zarvo {
namespace {

std::string fileCount(std::int64_t count) {
    return std::to_string(count) + (count == 1 ? " file" : " files");
}

// Skips empty lines, so a blank line in the stored text never counts as an acknowledged path.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

// The first condition that holds gives the whole answer, so the order of the checks is a ranking:
// what blocks the app, then the drive's state, then syncing. With uploads paused, 3 pending and
// the computer offline, the line reads "Uploads paused" with "3 files waiting."; the offline and
// uploading checks are not reached.
DriveStatusLine driveStatusLine(const AppModel& model) {
    if (model.needsAppUpdate.get())
        return {"alert", "orange", "Update Tandry",
                "This version can\u2019t sync anymore. Your files are safe."};
    if (model.needsRecoveryKey())
        return {"alert", "orange", "Needs your recovery key",
                "Enter it once on this computer to open your files."};
    using Kind = AppModel::DriveStatus::Kind;
    switch (model.driveStatus.get().kind) {
        case Kind::failed:
            return {"cancel", "red", "Not connected", "Tandry will try again in a moment."};
        case Kind::unmounted:
            return {"clock", "secondary", "Connecting\u2026", std::nullopt};
        case Kind::needsHelperApproval:
        case Kind::needsExtension:
            return {"alert", "orange", "Finish setting up", "A few commands to run once."};
        case Kind::needsMacUpdate:
            return {"alert", "orange", "Update your system", "The Tandry drive needs a newer system."};
        case Kind::ejected:
            return {"eject", "secondary", "Ejected", "Choose Open in Files to connect it again."};
        case Kind::needsRestart:
            return {"alert", "orange", "Restart your computer",
                    "Tandry fixed what it could. A restart finishes it."};
        // Only a mounted drive goes on to the sync state below; the other cases have returned
        // their own line.
        case Kind::mounted:
            break;
    }
    const auto& s = model.sync.get();
    if (s.uploadsPaused) {
        std::optional<std::string> detail;
        if (s.pendingUploads >= 1) detail = fileCount(s.pendingUploads) + " waiting.";
        return {"pause", "orange", "Uploads paused", detail};
    }
    if (s.offline) return {"offline", "orange", "Offline", "Changes upload when you\u2019re back online."};
    if (s.pendingUploads >= 1) {
        std::optional<std::string> detail;
        // Big files held back take precedence over gentle uploading when both are true, since
        // there is room for one detail.
        if (s.bigFilesWaiting) {
            detail = "Low Data Mode \u00b7 big files wait for Wi-Fi";
        } else if (s.uploadsGentle) {
            detail = "Uploading gently so your internet stays fast";
        }
        return {"upload", "accent", "Uploading " + fileCount(s.pendingUploads) + "\u2026", detail};
    }
    // Shown only while some item can still move. With 10 items, 6 done, 3 waiting for space and 1
    // for storage, 10 < 10 is false, so this line is skipped and the 3 waiting files can be named
    // further down.
    if (const auto& p = s.privacy; p && !p->finished && !p->ended &&
                                   p->doneItems + p->waitingForSpace + p->waitingForStorage < p->totalItems) {
        return {"lock", "accent",
                p->target == PrivateFiles::on ? "Encrypting files\u2026" : "Turning off encryption\u2026",
                "You can keep using Tandry."};
    }
    // Comes before the download check: kept files that are stalled for space also have bytes
    // missing, and would otherwise read as downloading.
    if (s.keepWaitingForSpace)
        return {"storage", "orange", "Your computer is nearly full",
                "Keeping files on this computer will continue when there\u2019s free space."};
    if (s.privacy && s.privacy->waitingForSpace >= 1) {
        const auto n = s.privacy->waitingForSpace;
        return {"storage", "orange",
                n == 1 ? std::string("1 file waits for free space")
                       : std::to_string(n) + " files wait for free space",
                std::nullopt};
    }
    // With nothing to keep, both amounts are 0 and the comparison is false, so the drive reads as
    // up to date.
    if (s.keptDownloadedBytes < s.keptBytes)
        return {"download", "accent", "Downloading files to keep", "To keep on this computer, as you chose."};
    return {"check-circle", "green", "Up to date", "Your files are safe in the cloud."};
}

// An ejected drive counts as set up, so it shows no set-up rows; a failed or still unmounted one
// does show them.
bool homeShowsSetup(const AppModel& model) {
    const auto kind = model.driveStatus.get().kind;
    return kind != AppModel::DriveStatus::Kind::mounted && kind != AppModel::DriveStatus::Kind::ejected;
}

bool homeCanOpenDrive(const AppModel& model) {
    return !homeShowsSetup(model);
}

std::vector<HomeSetupRow> homeSetupRows(const AppModel& model, const DesktopSetup& desktop) {
    const auto& status = model.driveStatus.get();
    using Kind = AppModel::DriveStatus::Kind;
    const auto steps = setupSteps(status, PrivacyStep::none(), model.account.get(), false, desktop);
    std::vector<HomeSetupRow> rows;
    for (const auto& step : steps) {
        if (step.number == 4) continue;  // the file manager's extension waits for a connected drive
        HomeSetupRow row{step.done, step.title, step.detail, std::nullopt, HomeSetupRow::Action::none};
        // The first step never gets a button, even when it is not done; the later ones offer a new
        // check until they are.
        if (!step.done && step.number > 1) {
            row.button = "Check Again";
            row.action = HomeSetupRow::Action::checkAgain;
        }
        rows.push_back(row);
    }
    // The key row takes the place of the Connect row, so the list never shows both.
    if (model.needsRecoveryKey()) {
        rows.push_back({false, "Enter your recovery key",
                        "Encryption is on: this computer needs the key once.", "Enter Recovery Key",
                        HomeSetupRow::Action::enterKey});
    } else {
        HomeSetupRow connect{status.kind == Kind::mounted, "Connect", std::nullopt, std::nullopt,
                             HomeSetupRow::Action::none};
        // Only a failed connection offers a retry and explains itself with the status text. While
        // the drive is merely unmounted, the row stays undone without a button.
        if (status.kind == Kind::failed) {
            connect.button = "Try Again";
            connect.action = HomeSetupRow::Action::connect;
            connect.detail = status.text;
        }
        rows.push_back(connect);
    }
    return rows;
}

// Compares whole paths exactly, so a key file that was moved or renamed counts as unseen again.
// The result keeps the order of the given paths.
std::vector<std::string> unseenRecoveryKeyPaths(const std::vector<std::string>& paths,
                                                const std::string& seen) {
    const auto acknowledged = lines(seen);
    std::vector<std::string> out;
    for (const auto& p : paths) {
        bool known = false;
        for (const auto& a : acknowledged) known = known || a == p;
        if (!known) out.push_back(p);
    }
    return out;
}

// Adds to the earlier acknowledgements and drops none, even for paths no longer present. With "a"
// and "b" seen and the paths b and c given, the result is a, b, c on separate lines.
std::string acknowledgeRecoveryKeyPaths(const std::vector<std::string>& paths, const std::string& seen) {
    auto all = lines(seen);
    for (const auto& p : unseenRecoveryKeyPaths(paths, seen)) all.push_back(p);
    std::string out;
    // The line break goes before each entry but the first, so the text has no trailing one.
    for (std::size_t i = 0; i < all.size(); ++i) out += (i ? "\n" : "") + all[i];
    return out;
}

// Shows the file name alone, without its folders.
std::string recoveryKeyInsideText(const std::string& path) {
    return "\u201c" + std::filesystem::path(path).filename().string() +
           "\u201d opens all your encrypted files. Keep a copy outside Tandry too, like in a password "
           "manager or "
           "on paper.";
}

}  // namespace zarvo
