#pragma once
// The upload scheduler: which changed files go now, and in which slot. Small files and big ones
// have slots of their own (so a few big files never hold up many small ones); an item is due
// once its upload time has come, no write runs and no writer has kept it open and busy in the
// last idleUploadDelay; the items due longest go first. Paused uploads start nothing, and a
// constrained network starts no big file.
//
// It holds the slot table and the two switches; the drive keeps the write records it plans from
// and answers what it knows of an item through `Items`. Not locked: the drive calls it under its
// state lock.

#include "Platform/Clock/Clock.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace zarvo {

enum class UploadLane { small, big };

struct UploadSlot {
    UploadLane lane = UploadLane::small;
    int index = 0;
    auto operator<=>(const UploadSlot&) const = default;
};

// Write bookkeeping of one item with local changes.
struct UploadWrites {
    int generation = 0;      // finished writes; a new value invalidates `lane`
    int inProgress = 0;      // writes running now; no upload starts while above 0
    int openForWriting = 0;  // opens for writing not yet closed
    Clock::ContinuousInstant lastWrite{};
    std::optional<Clock::ContinuousInstant> uploadAfter;  // none: no upload wanted
    std::optional<std::pair<int, UploadLane>> lane;       // (generation, lane)
    // A new file written in order from its first byte by one writer, not yet closed:
    // `inOneGoEnd` is where the next write must begin for it to stay so.
    bool inOneGo = false;
    std::int64_t inOneGoEnd = 0;
};

class UploadScheduler {
  public:
    struct Settings {
        int smallSlots = 32;  // below one: one
        int bigSlots = 4;     // below one: one
        std::int64_t smallFileLimit = 8'388'608;
        std::chrono::nanoseconds idleUploadDelay = std::chrono::seconds(30);
    };

    // What the scheduler asks the drive about an item.
    class Items {
      public:
        virtual ~Items() = default;
        // Whether the item must wait for a reason outside its writes (a copy being sent while it
        // is written, a stopped upload).
        virtual bool held(std::uint64_t id) = 0;
        // The item's size: its staged copy's, else the file list's.
        virtual std::int64_t size(std::uint64_t id) = 0;
    };

    using Writes = std::map<std::uint64_t, UploadWrites>;
    using Plan = std::vector<std::pair<UploadSlot, std::uint64_t>>;

    UploadScheduler();
    explicit UploadScheduler(Settings settings);

    // Every slot, small ones first.
    std::vector<UploadSlot> slots() const;
    // Picks the due items and enters each in its slot: a list in the order of the free slots.
    Plan plan(Writes& writes, Items& items, Clock::ContinuousInstant now);
    // The item's lane by its size, kept in its write record until the next write.
    UploadLane lane(Writes& writes, Items& items, std::uint64_t id) const;

    // Slots and the items they carry.
    const std::map<UploadSlot, std::uint64_t>& uploading() const { return uploading_; }
    bool carries(std::uint64_t id) const;
    // Enters an item in a slot the way a plan does.
    void hold(UploadSlot slot, std::uint64_t id) { uploading_[slot] = id; }
    void release(UploadSlot slot) { uploading_.erase(slot); }

    bool paused() const { return paused_; }
    void setPaused(bool paused) { paused_ = paused; }
    bool constrained() const { return constrained_; }
    void setConstrained(bool constrained) { constrained_ = constrained; }

  private:
    Settings settings_;
    std::map<UploadSlot, std::uint64_t> uploading_;
    bool paused_ = false;
    bool constrained_ = false;
};

}  // namespace zarvo
