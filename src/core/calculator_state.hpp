#pragma once
// The lifecycle every calculator shares: a mutex serialising compute calls and a closed flag.
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace korvex {

class CalculatorState {
public:
    explicit CalculatorState(const char* closed_message) : closed_message_(closed_message) {}

    void close() { closed_.store(true); }
    bool closed() const { return closed_.load(); }

    // Lock first, then check the closed flag.
    std::unique_lock<std::mutex> lock_then_check() {
        std::unique_lock<std::mutex> lock(mutex_);
        throw_if_closed();
        return lock;
    }
    // Check the closed flag first, then lock.
    std::unique_lock<std::mutex> check_then_lock() {
        throw_if_closed();
        return std::unique_lock<std::mutex>(mutex_);
    }

private:
    void throw_if_closed() const {
        if (closed_.load()) throw std::runtime_error(closed_message_);
    }

    const char* closed_message_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace korvex
