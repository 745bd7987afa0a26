/*
 * Keeps one waiting device on show and carries the user's yes or no to it. Checking and answering
 * both copy what they need on the main thread, call the approval in the background and post the
 * outcome back, so the observed values change on the main thread. A list that comes back must
 * match the approval and the answer count it began with before it may change what is shown. While
 * an answer is on its way, busy_ turns away new checks and new answers.
 */
#include "ZarvoCore/Privacy/DeviceRequests.hpp"

#include "Platform/Log/Log.hpp"

#include <algorithm>
#include <chrono>

namespace zarvo {
namespace {

log::Logger& logger() {
    static log::Logger l("devices");
    return l;
}

}  // namespace

std::shared_ptr<DeviceRequests> DeviceRequests::make(MainExecutor& executor) {
    return std::shared_ptr<DeviceRequests>(new DeviceRequests(executor));
}

void DeviceRequests::use(std::shared_ptr<DeviceApproval> approval) {
    approval_ = std::move(approval);
    if (!approval_) {
        current_.set(std::nullopt);
        error_.set(std::nullopt);
    }
}

void DeviceRequests::check() {
    if (!approval_ || busy_.get()) return;
    executor_.background([self = shared_from_this(), approval = approval_, answers = answers_]() mutable {
        std::optional<std::vector<WaitingDevice>> devices;
        try {
            devices = approval->waiting(std::chrono::system_clock::now());
        } catch (const std::exception& e) {
            logger().debug("private files: listing waiting devices failed: {}", e.what());
        }
        // A failed listing leaves the shown device and the error text as they were; only an empty
        // list that did arrive can clear the device.
        if (!devices) return;
        auto& executor = self->executor_;
        // The executor reference is taken before this line because self is empty once it has moved
        // into the posted task.
        executor.post([self = std::move(self), approval = std::move(approval), answers,
                       devices = std::move(*devices)]() mutable {
            self->listed(approval, answers, std::move(devices));
        });
    });
}

void DeviceRequests::listed(const std::shared_ptr<DeviceApproval>& from, std::uint64_t answersBefore,
                            std::vector<WaitingDevice> devices) {
    // A list asked for through an approval that was taken away since, or before an answer was
    // sent, shows nothing: it could bring back the device just answered.
    if (from != approval_ || answersBefore != answers_) return;
    // A shown device that still waits stays put, so the question does not change under the user.
    // With A shown, the list B, A keeps A, while the list B alone puts B in its place.
    if (const auto& shown = current_.get()) {
        auto still =
            std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == shown->id; });
        if (still) return;
    }
    current_.set(devices.empty() ? std::nullopt : std::optional<WaitingDevice>(devices.front()));
    if (current_.get()) error_.set(std::nullopt);
}

void DeviceRequests::allow() {
    answer(true);
}

void DeviceRequests::deny() {
    answer(false);
}

void DeviceRequests::answer(bool allow) {
    if (!approval_ || !current_.get() || busy_.get()) return;
    busy_.set(true);
    ++answers_;
    executor_.background(
        [self = shared_from_this(), approval = approval_, device = *current_.get(), allow]() mutable {
            std::optional<DeviceApproval::Answer> answer;
            try {
                answer = allow ? approval->allow(device) : approval->deny(device);
            } catch (const std::exception& e) {
                logger().error("private files: answering ask {} failed: {}", device.id, e.what());
            }
            auto& executor = self->executor_;
            executor.post([self = std::move(self), answer] {
                // After a failure the device stays on show for another try. Any answer that did
                // arrive clears it, and one other than done also sets goneText.
                if (!answer) {
                    self->error_.set(failedText);
                } else {
                    self->current_.set(std::nullopt);
                    self->error_.set(*answer == DeviceApproval::Answer::done
                                         ? std::nullopt
                                         : std::optional<std::string>(goneText));
                }
                self->busy_.set(false);
            });
        });
}

}  // namespace zarvo
