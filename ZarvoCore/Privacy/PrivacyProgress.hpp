#pragma once
// The questions the privacy sweep asks the drive while it runs; its progress record lives with the
// status file.

#include "ZarvoCore/Status/PrivacyProgress.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zarvo {

// What the sweep asks the drive engine. The closures may be called from any thread.
struct PrivacySweepRules {
    std::function<bool()> uploadsPaused;
    std::function<bool()> holdsBigFiles;
    std::int64_t bigFileSize = 0;
    std::function<bool(const std::string& remoteID)> hasLocalEdit;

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
