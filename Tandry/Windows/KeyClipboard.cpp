/*
 * Puts a key on the clipboard and clears it later, from a timer or on quitting, through one shared
 * check.
 */
#include "Tandry/Windows/KeyClipboard.hpp"

namespace zarvo {

std::shared_ptr<KeyClipboard> KeyClipboard::make(MainExecutor& executor, Board& board,
                                                 std::chrono::nanoseconds hold) {
    return std::shared_ptr<KeyClipboard>(new KeyClipboard(executor, board, hold));
}

void KeyClipboard::copy(const std::string& key) {
    board_.putSecret(key);
    // The count is read after the put, so it includes this copy's own change. Copying again raises
    // it, and the earlier timer then leaves the newer copy alone.
    Copy copy{board_.changeCount(), key};
    last_ = copy;
    std::weak_ptr<KeyClipboard> weak = weak_from_this();
    executor_.after(hold_, [weak, copy] {
        if (auto self = weak.lock()) self->clearIfStillThere(copy);
    });
}

void KeyClipboard::quitting() {
    if (!last_) return;
    clearIfStillThere(*last_);
    last_.reset();
}

void KeyClipboard::clearIfStillThere(const Copy& copy) {
    if (board_.changeCount() != copy.count) return;
    if (board_.text() != copy.key) return;
    board_.clear();
}

}  // namespace zarvo
