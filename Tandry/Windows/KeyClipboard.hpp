#pragma once
// The recovery key on the clipboard: marked as a secret for clipboard managers, and taken off
// again after its time and when the app quits, but only while the clipboard still holds this
// copy of it (anything the user copied since stays).

#include "ZarvoCore/Foundation/MainExecutor.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zarvo {

class KeyClipboard : public std::enable_shared_from_this<KeyClipboard> {
  public:
    // The desktop's clipboard; called on the main thread.
    class Board {
      public:
        virtual ~Board() = default;
        // Puts `text` there marked as a secret (not kept in a clipboard manager's history).
        virtual void putSecret(const std::string& text) = 0;
        virtual std::optional<std::string> text() = 0;
        // Grows with every change of the clipboard's contents, by anyone.
        virtual std::uint64_t changeCount() = 0;
        virtual void clear() = 0;
    };

    static constexpr std::chrono::seconds holdTime{120};

    // The executor and the board outlive the object.
    static std::shared_ptr<KeyClipboard> make(MainExecutor& executor, Board& board,
                                              std::chrono::nanoseconds hold = holdTime);

    void copy(const std::string& key);
    // The app quits: the last copy goes now, while it is still there.
    void quitting();

  private:
    KeyClipboard(MainExecutor& executor, Board& board, std::chrono::nanoseconds hold)
        : executor_(executor), board_(board), hold_(hold) {}
    struct Copy {
        std::uint64_t count = 0;
        std::string key;
    };
    void clearIfStillThere(const Copy& copy);

    MainExecutor& executor_;
    Board& board_;
    std::chrono::nanoseconds hold_;
    std::optional<Copy> last_;
};

}  // namespace zarvo
