#pragma once
// The lifecycle every calculator shares: a mutex serialising compute calls and a closed flag.
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace korvex {

// Installed as the fork handler of the child: frees every calculator's lock there.
void reinitialise_calculator_locks_after_fork();

class CalculatorState {
public:
    explicit CalculatorState(const char* closed_message);
    ~CalculatorState();
    CalculatorState(const CalculatorState&) = delete;
    CalculatorState& operator=(const CalculatorState&) = delete;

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
    friend void reinitialise_calculator_locks_after_fork();

    void throw_if_closed() const {
        if (closed_.load()) throw std::runtime_error(closed_message_);
    }

    const char* closed_message_;
    std::mutex mutex_;
    std::atomic<bool> closed_{false};
};

}  // namespace korvex
