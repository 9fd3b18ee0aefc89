#pragma once
// Thread-safe value holders: every item setting, state and counter is one. Any thread
// reads and writes them; each read or write moves the whole value.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/DateTime.h"

class TIdThreadSafeString {
public:
    TIdThreadSafeString() = default;
    explicit TIdThreadSafeString(std::string v) : value_(std::move(v)) {}

    std::string Value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void SetValue(std::string v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }
    // Compares without copying, for lookups that run on listener threads.
    bool Equals(std::string_view other) const {
        std::lock_guard lock(mutex_);
        return value_ == other;
    }
    // Runs f on the value in place, under the lock; for readers that must not allocate.
    // f must be short and must not touch this holder.
    template <class F>
    decltype(auto) Read(F&& f) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(std::string_view(value_));
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

template <class T>
class TIdThreadSafeAtomic {
public:
    TIdThreadSafeAtomic() = default;
    explicit TIdThreadSafeAtomic(T v) : value_(v) {}

    T Value() const { return value_.load(std::memory_order_acquire); }
    void SetValue(T v) { value_.store(v, std::memory_order_release); }

protected:
    std::atomic<T> value_{};
};

using TIdThreadSafeInteger = TIdThreadSafeAtomic<int32_t>;
using TIdThreadSafeBoolean = TIdThreadSafeAtomic<bool>;

// Counters are hot (every relayed chunk adds to one), so no mutex here.
class TIdThreadSafeInt64 : public TIdThreadSafeAtomic<int64_t> {
public:
    using TIdThreadSafeAtomic::TIdThreadSafeAtomic;

    void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    void Increment() { Add(1); }
    void Decrement() { Add(-1); }
    // Reads the value and sets it to zero in one step, so no count is lost between the two.
    int64_t TakeValue() { return value_.exchange(0, std::memory_order_acq_rel); }
};

class TIdThreadSafeDateTime {
public:
    TDateTime Value() const { return TDateTime::FromUnixMilliseconds(ms_.load()); }
    void SetValue(TDateTime v) { ms_.store(v.UnixMilliseconds()); }

private:
    std::atomic<int64_t> ms_{TDateTime().UnixMilliseconds()};
};
