/*
 * Runs one request for access as a chain of steps that alternate between background service calls
 * and the main thread. start() posts ask(), which registers a new public key; registered()
 * publishes the match code and begins polling, and answered() polls again, asks anew or opens the
 * grant. State is changed on the main thread alone, and the steps up to the answer first check
 * their Task, so a superseded chain stops at its next step. The private key is never a member: it
 * travels in the closures and goes when they do.
 */
#include "ZarvoCore/Privacy/DeviceAsk.hpp"

#include "Platform/Log/Log.hpp"
#include "Platform/Text/Text.hpp"
#include "ZarvoCore/Foundation/APIError.hpp"

namespace zarvo {
namespace {

log::Logger& logger() {
    static log::Logger l("devices");
    return l;
}

}  // namespace

std::shared_ptr<DeviceAsk> DeviceAsk::make(std::shared_ptr<DeviceKeys> keys,
                                           std::shared_ptr<DeviceAskRemote> remote, MainExecutor& executor,
                                           std::string_view label, std::chrono::nanoseconds interval) {
    return std::shared_ptr<DeviceAsk>(
        new DeviceAsk(std::move(keys), std::move(remote), executor, label, interval));
}

DeviceAsk::DeviceAsk(std::shared_ptr<DeviceKeys> keys, std::shared_ptr<DeviceAskRemote> remote,
                     MainExecutor& executor, std::string_view label, std::chrono::nanoseconds interval)
    : keys_(std::move(keys)),
      remote_(std::move(remote)),
      executor_(executor),
      label_(text::graphemePrefix(label, labelLimit)),
      interval_(interval) {}

void DeviceAsk::start() {
    // Must come first: it cancels the old Task, so steps of the former chain still queued see
    // themselves cancelled. The fresh Task below keeps them apart from the new chain.
    endTask();
    state_.set(State::asking());
    auto task = std::make_shared<Task>();
    task_ = task;
    // Weak until the task begins: an ask released before then does nothing.
    executor_.post([weak = weak_from_this(), task] {
        if (auto self = weak.lock()) self->ask(task);
    });
}

void DeviceAsk::stop() {
    endTask();
}

void DeviceAsk::endTask() {
    if (task_) {
        task_->stop.request_stop();
        task_.reset();
    }
    matchCode_.set(std::nullopt);
    if (currentID_) {
        // Moved to a local because withdraw takes a reference, which would dangle once currentID_
        // is reset. While a registration is still under way there is no id here yet; registered()
        // withdraws that one.
        auto id = std::move(*currentID_);
        currentID_.reset();
        withdraw(id);
    }
}

void DeviceAsk::withdraw(const std::string& id) {
    // Captures the remote rather than this object, so the request can still be withdrawn while the
    // ask is being released. It passes an empty stop token, and a failure is only logged.
    executor_.background([remote = remote_, id] {
        try {
            remote->cancelAsk(id, {});
        } catch (const std::exception& e) {
            logger().notice("private files: withdrawing ask {} failed: {}", id, e.what());
        }
    });
}

void DeviceAsk::ask(std::shared_ptr<Task> task) {
    if (task->cancelled()) return;
    auto key = std::make_shared<const crypto::P256PrivateKey>(crypto::P256PrivateKey::generate());
    auto publicKey = key->publicX963();
    matchCode_.set(std::nullopt);
    state_.set(State::asking());
    // The registration is not cut short by a cancellation: its id is needed to withdraw it.
    executor_.background([self = shared_from_this(), task, key, publicKey]() mutable {
        std::optional<std::string> id;
        bool tooMany = false;
        try {
            id = self->remote_->askDevice(ZK::b64(publicKey), self->label_, {}).first;
        } catch (const APIError& e) {
            // Only a server error with status 429 ends the attempt; other failures leave tooMany
            // false and lead to a retry.
            tooMany = e.kind() == APIError::Case::server && e.status() == 429;
            logger().notice("private files: ask refused: {}", e.what());
        } catch (const std::exception& e) {
            logger().notice("private files: ask failed: {}", e.what());
        }
        // Taken before self is moved into the posted closure, which from then on keeps the ask
        // alive until the main thread has run the step.
        auto& executor = self->executor_;
        if (id) {
            auto code = ZK::matchCode(publicKey);
            executor.post([self = std::move(self), task, key, id = std::move(*id), code]() mutable {
                self->registered(task, std::move(key), std::move(id), std::move(code));
            });
        } else {
            executor.post([self = std::move(self), task, tooMany] { self->refused(task, tooMany); });
        }
    });
}

void DeviceAsk::refused(std::shared_ptr<Task> task, bool tooMany) {
    if (task->cancelled()) return;
    // No retry is scheduled here, so the failure stays until start() is called again. In the other
    // case the state remains `asking` through the pause.
    if (tooMany) {
        state_.set(State::failed(tooManyTriesText));
        return;
    }
    // The key is dropped; the next ask makes a new one.
    executor_.after(interval_, [self = shared_from_this(), task] { self->ask(task); });
}

void DeviceAsk::registered(std::shared_ptr<Task> task, Key key, std::string id, std::string code) {
    // The ask was stopped while the service was registering it. endTask() had no id to withdraw
    // then, so it is done here.
    if (task->cancelled()) {
        withdraw(id);
        return;
    }
    logger().info("private files: ask {} registered", id);
    // Set before polling begins, so that a stop() from now on finds the id and withdraws the
    // request.
    currentID_ = id;
    matchCode_.set(std::move(code));
    state_.set(State::waiting());
    poll(std::move(task), std::move(key), std::move(id));
}

void DeviceAsk::poll(std::shared_ptr<Task> task, Key key, std::string id) {
    executor_.background([self = shared_from_this(), task, key, id]() mutable {
        std::optional<DeviceAnswer> answer;
        try {
            // This call gets the task's own stop token, so stop() can interrupt it. If it throws,
            // answer stays empty and answered() treats that as still waiting.
            answer = self->remote_->deviceAnswer(id, task->stop.get_token());
        } catch (const std::exception& e) {
            logger().debug("private files: poll of ask {} failed: {}", id, e.what());
        }
        auto& executor = self->executor_;
        executor.post([self = std::move(self), task, key, id, answer]() mutable {
            self->answered(std::move(task), std::move(key), std::move(id), std::move(answer));
        });
    });
}

void DeviceAsk::answered(std::shared_ptr<Task> task, Key key, std::string id,
                         std::optional<DeviceAnswer> answer) {
    if (task->cancelled()) return;
    using Kind = DeviceAnswer::Kind;
    // There is no limit on the number of polls: the loop ends with a final answer or a
    // cancellation, which is checked again after the pause.
    if (!answer || answer->kind == Kind::waiting) {
        executor_.after(interval_, [self = shared_from_this(), task, key, id]() mutable {
            if (task->cancelled()) return;
            self->poll(std::move(task), std::move(key), std::move(id));
        });
        return;
    }
    // The ask is settled, so a later stop() must not try to withdraw it.
    currentID_.reset();
    switch (answer->kind) {
        case Kind::denied:
            logger().info("private files: ask {} denied", id);
            state_.set(State::denied());
            return;
        case Kind::expired:
            logger().info("private files: ask {} expired; asking again", id);
            // The same Task goes on, so stop() still ends the chain, but ask() makes a new key and
            // clears the old match code until the new id arrives.
            ask(std::move(task));
            return;
        case Kind::allowed:
            break;
        case Kind::waiting:
            return;
    }
    logger().info("private files: ask {} allowed", id);
    // From here the grant is opened even if the ask is stopped: the key may already be stored.
    executor_.background(
        [self = shared_from_this(), key, wrap = answer->wrap, macPublic = answer->macPublic]() mutable {
            bool stored = false;
            try {
                // The empty stop token keeps stop() from interrupting the store. received() takes
                // no Task for the same reason: it reports the outcome even after a stop.
                self->keys_->receive(*key, macPublic, wrap, {});
                stored = true;
            } catch (const std::exception& e) {
                logger().error("private files: receiving the grant failed: {}", e.what());
            }
            auto& executor = self->executor_;
            executor.post([self = std::move(self), stored] { self->received(stored); });
        });
}

void DeviceAsk::received(bool stored) {
    if (!stored) {
        state_.set(State::failed(receiveFailedText));
        return;
    }
    // Set before the callback, so that onUnlocked already sees `done`.
    state_.set(State::done());
    if (onUnlocked) onUnlocked();
}

}  // namespace zarvo
