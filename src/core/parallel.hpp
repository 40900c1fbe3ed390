#pragma once
// The one parallel loop every computation uses: cancel poll, completed count, and exceptions carried
// out of the OpenMP region to the calling thread.
//
// Items are handed out in small chunks as threads become free rather than in one fixed block per
// thread: on a shared node a thread whose core is busy with another process then takes fewer items
// instead of holding up the whole call. Every item writes only its own output, so results do not
// depend on which thread ran it.
#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/control.hpp"

namespace korvex {

// Threads requested by a setting: the setting when >= 1, else the runtime's maximum.
int requested_threads(int setting);

// Team size actually opened for `item_count` items: the requested count, capped by the item count
// and by what the runtime can start, so absurd settings cannot abort the process. Always 1 in a child
// process forked from this one, where the runtime's threads no longer exist.
int team_size(int setting, int64_t item_count);

// Items per hand-out: about eight per thread, so a slow thread delays the end by a small share of
// the work while the shared counter is touched rarely.
int64_t chunk_size(int64_t item_count, int threads);

enum class Progress { count, poll_only };

// The thread setting of the last loop this thread started outside a team (0 before any): a pass over a call's
// finished result, such as its check for non-finite values, runs on the team the call asked for.
int last_loop_setting();
void remember_loop_setting(int setting);

// Runs body(item, thread) for item in [0, count). `thread` is in [0, team_size(num_threads, count)).
// Items not started when the control is cancelled are skipped; after the loop the call raises
// CancelledError if any item was skipped or the control is cancelled. The first exception thrown by a
// body stops the remaining items and is rethrown here once the region has closed.
template <class Body>
void parallel_for(int64_t count, int num_threads, ComputeControl* control, Body&& body,
                  Progress progress = Progress::count) {
    std::atomic<bool> skipped{false};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;

    auto run_item = [&](int64_t item, int thread) {
        if (failed.load(std::memory_order_relaxed)) return;
        if (is_cancelled(control)) {
            skipped.store(true, std::memory_order_relaxed);
            return;
        }
        try {
            body(item, thread);
        } catch (...) {
            std::lock_guard<std::mutex> guard(error_mutex);
            if (!error) error = std::current_exception();
            failed.store(true);
            return;
        }
        if (control != nullptr && progress == Progress::count) control->completed_count.fetch_add(1);
    };

    const bool nested = omp_in_parallel();
    if (!nested) remember_loop_setting(num_threads);
    const int threads = count > 0 ? team_size(num_threads, count) : 1;
    if (threads <= 1 || nested) {
        for (int64_t item = 0; item < count; ++item) run_item(item, 0);
    } else {
        const int64_t chunk = chunk_size(count, threads);
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads)
        for (int64_t item = 0; item < count; ++item) run_item(item, omp_get_thread_num());
    }
    if (error) std::rethrow_exception(error);
    if (skipped.load() || is_cancelled(control)) throw CancelledError();
}

}  // namespace korvex
