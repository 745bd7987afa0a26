#pragma once
// What the panel shows and does besides the app model's own fields: the upload pause, stop notice,
// failed copies, stopped uploads in Downloads and drops. The container files are the truth here
// (upload-settings.json, stopped-uploads.json, drive-status.json); ContainerPanelExtras reads and
// writes them directly, until the app model keeps these fields itself. Main thread only.

#include "Platform/Clock/Date.hpp"
#include "ZarvoCore/Engine/ZarvoDrive.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarvo {

class PanelExtras {
  public:
    virtual ~PanelExtras() = default;

    virtual std::optional<Date> uploadsPausedUntil() const = 0;
    virtual void pauseUploads(std::optional<Date> until) = 0;
    virtual std::optional<std::string> stopNotice() const = 0;
    virtual void stopUploads(const std::vector<std::string>& paths) = 0;
    virtual void undoStop() = 0;
    // Failed copies the user has not acknowledged, newest first, from the drive's status.
    virtual std::vector<ZarvoDrive::FailedCopy> failedCopies(const ZarvoDrive::Status& sync) const = 0;
    virtual void dismissFailedCopies(const ZarvoDrive::Status& sync) = 0;
    virtual std::int64_t leftoverBytes() const = 0;
    virtual std::optional<std::pair<int, int>> puttingBack() const = 0;
    virtual void putBackLeftovers() = 0;
    virtual std::optional<std::string> addMessage() const = 0;
    virtual bool isDropping() const = 0;
    virtual void endDropping() = 0;

    // Told whenever something above changed.
    std::function<void()> changed;
};

class ContainerPanelExtras final : public PanelExtras {
  public:
    struct Options {
        std::filesystem::path uploadSettingsFile;
        // Newest failed copy the user acknowledged ("failedCopiesSeen").
        std::function<std::optional<Date>()> failedCopiesSeen;
        std::function<void(Date)> setFailedCopiesSeen;
        std::function<Date()> now;
    };
    explicit ContainerPanelExtras(Options options);

    std::optional<Date> uploadsPausedUntil() const override { return pausedUntil_; }
    void pauseUploads(std::optional<Date> until) override;
    std::optional<std::string> stopNotice() const override { return stopNotice_; }
    void stopUploads(const std::vector<std::string>& paths) override;
    void undoStop() override;
    std::vector<ZarvoDrive::FailedCopy> failedCopies(const ZarvoDrive::Status& sync) const override;
    void dismissFailedCopies(const ZarvoDrive::Status& sync) override;
    std::int64_t leftoverBytes() const override { return leftoverBytes_; }
    std::optional<std::pair<int, int>> puttingBack() const override { return std::nullopt; }
    void putBackLeftovers() override {}
    std::optional<std::string> addMessage() const override { return std::nullopt; }
    bool isDropping() const override { return false; }
    void endDropping() override {}

    // The size of what a scan found in Downloads (scans run off the main thread).
    void setLeftoverBytes(std::int64_t bytes);
    // Rereads the pause from the settings file (another program may have changed it).
    void reload();

    static std::string stopNoticeText(std::size_t count);

  private:
    void tell();

    Options options_;
    std::optional<Date> pausedUntil_;
    std::optional<std::string> stopNotice_;
    std::vector<std::string> noticed_;
    std::int64_t leftoverBytes_ = 0;
};

}  // namespace zarvo
