#pragma once
// A value of an observable model: observers hear of an assignment only when the value changes.
// Not thread-safe; the owning model touches it on its main thread only.

#include <functional>
#include <utility>
#include <vector>

namespace zarvo {

template <class T>
class Observed {
  public:
    using Observer = std::function<void(const T&)>;

    Observed() = default;
    explicit Observed(T value) : value_(std::move(value)) {}

    const T& get() const { return value_; }
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

    // Returns whether the value changed (and observers were told).
    bool set(T value) {
        if (value == value_) return false;
        value_ = std::move(value);
        // A copy, so that an observer may add another one.
        auto observers = observers_;
        for (auto& o : observers) o(value_);
        return true;
    }

  private:
    T value_{};
    std::vector<Observer> observers_;
};

}  // namespace zarvo
