#pragma once
// The tray icon's look: sleepy, worried, plain, busy (with a progress ring) or happy; and the cache
// of drawn busy images, which never holds more than one image per twentieth of progress.

#include "Tandry/AppModel/AppModel.hpp"
#include "Tandry/UploadBatch/UploadBatch.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarvo {

struct MenuBarIcon {
    static constexpr const char* plain = "MenuBarIcon";
    static constexpr const char* sleepy = "MenuBarIconSleepy";
    static constexpr const char* worried = "MenuBarIconWorried";
    static constexpr const char* busy = "MenuBarIconBusy";
    static constexpr const char* happy = "MenuBarIconHappy";

    // What the look is chosen from.
    struct Inputs {
        bool offline = false;
        DriveController::Status drive;
        AppModel::Phase phase = AppModel::Phase::launching;
        bool hasErrorMessage = false;
        bool needsAttention = false;
        UploadBatch uploads;
        std::vector<WebUpload> webUploads;
    };

    static std::string iconName(const Inputs& in);
    // The tray's words for the state, the same as the panel's header and the home window's
    // status line say.
    static std::string stateText(const AppModel& model, Date now);
    // The run's progress, else the active web upload's; 0 otherwise.
    static double busyFraction(const Inputs& in);
    // The ring moves in steps of 5 %: floor(f x 20) / 20, within 0...1.
    static double stepped(double fraction);
    // The cache key of a stepped fraction: "%.2f".
    static std::string key(double steppedFraction);
};

// Busy images by key, drawn once each. Images drawn for another icon size or pixel ratio are
// dropped when the size changes, so it stays within the 21 steps of the ring.
template <class Image>
class BusyImageCache {
  public:
    template <class Draw>
    const Image& image(double fraction, int size, double pixelRatio, Draw draw) {
        if (size != size_ || pixelRatio != ratio_) {
            images_.clear();
            size_ = size;
            ratio_ = pixelRatio;
        }
        const double f = MenuBarIcon::stepped(fraction);
        const std::string k = MenuBarIcon::key(f);
        auto it = images_.find(k);
        if (it == images_.end()) it = images_.emplace(k, draw(f)).first;
        return it->second;
    }
    std::size_t size() const { return images_.size(); }

  private:
    std::map<std::string, Image> images_;
    int size_ = -1;
    double ratio_ = 0;
};

}  // namespace zarvo
