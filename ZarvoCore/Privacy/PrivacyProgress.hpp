#pragma once
// The questions the privacy sweep asks the drive while it runs; its progress record lives with the
// status file.

#include "ZarvoCore/Records/RemoteItem.hpp"
#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

// What the sweep asks the drive engine. The closures may be called from any thread.
struct PrivacySweepRules {
    std::function<bool()> uploadsPaused;
    std::function<bool()> holdsBigFiles;
    std::int64_t bigFileSize = 0;
    std::function<bool(const std::string& remoteID)> hasLocalEdit;
    // Around each item's conversion. A delete this computer has not sent yet is based on the
    // version it knew, which the conversion replaces: `converting` answers false for an item
    // removed here whose delete waits to go (the sweep leaves it to that delete), and
    // `converted` ends the conversion with the content version it made, if any, which a delete
    // queued meanwhile takes over.
    std::function<bool(const RemoteItem& item)> converting;
    std::function<void(const RemoteItem& item, std::optional<std::int64_t> contentVersion)> converted;

    // Rules over a drive held weakly: once it is gone, uploads read as paused and big files as
    // held, so a sweep that outlives its drive converts nothing more.
    template <class Drive>
    static PrivacySweepRules over(std::weak_ptr<Drive> drive, std::int64_t bigFileSize,
                                  std::function<bool(Drive&)> paused, std::function<bool(Drive&)> holdsBig,
                                  std::function<bool(Drive&, const std::string&)> localEdit) {
        PrivacySweepRules r;
        r.uploadsPaused = [drive, paused] {
            auto d = drive.lock();
            return !d || paused(*d);
        };
        r.holdsBigFiles = [drive, holdsBig] {
            auto d = drive.lock();
            return !d || holdsBig(*d);
        };
        r.bigFileSize = bigFileSize;
        r.hasLocalEdit = [drive, localEdit](const std::string& id) {
            auto d = drive.lock();
            return d && localEdit(*d, id);
        };
        return r;
    }
};

}  // namespace zarvo
