// Core internals that Python cannot reach directly.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <chrono>

#include "core/control.hpp"
#include "core/parallel.hpp"

namespace {

int failures = 0;

void expect(bool condition, const char* what) {
    if (!condition) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

void exception_in_parallel_loop_reaches_caller() {
    korvex::ComputeControl control;
    std::string message;
    try {
        korvex::parallel_for(1000, 2, &control, [](int64_t item, int) {
            if (item == 617) throw std::invalid_argument("item 617 failed");
        });
    } catch (const std::invalid_argument& error) {
        message = error.what();
    }
    expect(message == "item 617 failed", "exception thrown in a parallel item is rethrown on the caller");
    expect(control.completed() < 1000, "items after a failure are not all counted");
}

void cancelled_loop_raises_even_after_reset() {
    // Two threads, static schedule: items 0-49 on one, 50-99 on the other. The second cancels at its
    // first item and skips the rest; the first then resets the control, clearing the flag. The skipped
    // items must still make the call raise.
    korvex::ComputeControl control;
    bool cancelled = false;
    try {
        korvex::parallel_for(100, 2, &control, [&](int64_t item, int) {
            if (item == 50) control.cancel();
            if (item == 0) {
                while (!control.cancelled()) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                control.reset(0);
            }
        });
    } catch (const korvex::CancelledError&) {
        cancelled = true;
    }
    expect(cancelled, "a loop that skipped items raises CancelledError although the flag was reset");
}

void team_size_is_capped() {
    expect(korvex::team_size(100000, 1000000) <= 4096, "huge thread settings are capped");
    expect(korvex::team_size(8, 3) == 3, "team never exceeds the item count");
    expect(korvex::team_size(0, 1000) >= 1, "0 means the runtime maximum");
}

}  // namespace

int main() {
    exception_in_parallel_loop_reaches_caller();
    cancelled_loop_raises_even_after_reset();
    team_size_is_capped();
    if (failures == 0) std::printf("C++ core tests passed\n");
    return failures == 0 ? 0 : 1;
}
