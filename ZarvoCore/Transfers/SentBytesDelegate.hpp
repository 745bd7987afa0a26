#pragma once
// Watches one piece PUT: moves the piece's progress as body bytes leave, and judges the request
// stalled when fewer than all its bytes were sent and none moved for the time-out on the clock
// that stops while the machine sleeps. A fully sent body is never stalled, however long the
// answer takes. The HTTP layer asks `keepGoing` from its transfer loop (about once a second).

#include "Platform/Clock/Clock.hpp"
#include "ZarvoCore/Foundation/Progress.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zarvo {

class SentBytesDelegate {
  public:
    SentBytesDelegate(Progress& progress, std::int64_t length, Clock& clock = Clock::system());

    // Body bytes sent so far (total).
    void sent(std::int64_t total);
    // False once the request is judged stalled (it then stays stalled).
    bool keepGoing(std::chrono::duration<double> timeout);
    bool stalled() const;

  private:
    Progress& progress_;
    std::int64_t length_;
    Clock& clock_;
    mutable std::mutex lock_;
    std::int64_t sent_ = 0;
    Clock::MonotonicInstant lastSent_;
    bool stalled_ = false;
};

}  // namespace zarvo
