#pragma once
// Progress reporting and cooperative cancellation shared between Python and workers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace korvex {

class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("descriptor computation cancelled") {}
};

class ComputeControl {
public:
    std::atomic<bool> cancel_flag{false};
    std::atomic<int64_t> completed_count{0};
    // Written by the computing thread and read by Python on another thread, hence atomic.
    std::atomic<int64_t> total_count{0};

    void cancel() { cancel_flag.store(true); }
    bool cancelled() const { return cancel_flag.load(std::memory_order_relaxed); }
    int64_t completed() const { return completed_count.load(); }
    int64_t total() const { return total_count.load(); }
    // Python's reset: clears a cancel too.
    void reset(int64_t total) {
        cancel_flag.store(false);
        completed_count.store(0);
        total_count.store(total);
    }
    // The start of a computation, once its arguments are checked. A cancel that came earlier (before the
    // call, or while it waited for its calculator) is kept and stops the call here: clearing it would lose
    // an interrupt that merely arrived early. Only Python's reset clears the flag.
    void start(int64_t total) {
        if (cancel_flag.load()) throw CancelledError();
        completed_count.store(0);
        total_count.store(total);
    }
};

using ControlPtr = std::shared_ptr<ComputeControl>;

// The caller's control, or a private one for this call only.
ControlPtr resolve_control(ControlPtr control);

inline bool is_cancelled(const ComputeControl* control) {
    return control != nullptr && control->cancelled();
}

inline void throw_if_cancelled(const ComputeControl* control) {
    if (is_cancelled(control)) throw CancelledError();
}

}  // namespace korvex
