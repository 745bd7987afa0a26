#pragma once
// What the approving computer shows: one waiting device at a time, whether an answer is on its
// way, and the last failure text. Every member runs on the main thread of `executor`; the
// approval's calls run off it and their outcome is posted back.

#include "ZarvoCore/Foundation/MainExecutor.hpp"
#include "ZarvoCore/Foundation/Observed.hpp"
#include "ZarvoCore/Privacy/DeviceApproval.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class DeviceRequests : public std::enable_shared_from_this<DeviceRequests> {
  public:
    static constexpr const char* goneText = "This request ran out. Ask again on the other device.";
    static constexpr const char* failedText =
        "Couldn\u2019t answer. Check your internet connection and try again.";

    // The executor must outlive the model and the calls it started.
    static std::shared_ptr<DeviceRequests> make(MainExecutor& executor);

    const Observed<std::optional<WaitingDevice>>& current() const { return current_; }
    const Observed<bool>& busy() const { return busy_; }
    const Observed<std::optional<std::string>>& error() const { return error_; }
    void observeCurrent(Observed<std::optional<WaitingDevice>>::Observer o) {
        current_.observe(std::move(o));
    }
    void observeBusy(Observed<bool>::Observer o) { busy_.observe(std::move(o)); }
    void observeError(Observed<std::optional<std::string>>::Observer o) { error_.observe(std::move(o)); }

    void use(std::shared_ptr<DeviceApproval> approval);
    // Each returns at once; the outcome shows in current, busy and error.
    void check();
    void allow();
    void deny();
    void dismissError() { error_.set(std::nullopt); }

  private:
    explicit DeviceRequests(MainExecutor& executor) : executor_(executor) {}
    void answer(bool allow);
    void listed(const std::shared_ptr<DeviceApproval>& from, std::uint64_t answersBefore,
                std::vector<WaitingDevice> devices);

    MainExecutor& executor_;
    Observed<std::optional<WaitingDevice>> current_;
    Observed<bool> busy_{false};
    Observed<std::optional<std::string>> error_;
    std::shared_ptr<DeviceApproval> approval_;
    // Answers begun so far: a list fetched before an answer may still hold the answered device.
    std::uint64_t answers_ = 0;
};

}  // namespace zarvo
