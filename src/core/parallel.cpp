#include "core/parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace korvex {

namespace {

// The OpenMP runtime's worker threads do not survive fork(): a child that opened a team after its parent
// had one would wait for them forever. A forked child therefore computes on its calling thread alone.
std::atomic<bool> forked_child{false};

struct ForkHandler {
    ForkHandler() { pthread_atfork(nullptr, nullptr, [] { forked_child.store(true); }); }
} install_fork_handler;

// omp_get_num_procs asks the system for the process's affinity on every call, and team_size runs for every
// structure's items: read it once.
int processor_count() {
    static const int count = omp_get_num_procs();
    return count;
}

}  // namespace

int requested_threads(int setting) { return setting >= 1 ? setting : omp_get_max_threads(); }

int team_size(int setting, int64_t item_count) {
    if (forked_child.load(std::memory_order_relaxed)) return 1;
    int64_t threads = requested_threads(setting);
    // Far beyond the machine's processors only adds contention, and the runtime may abort on
    // a team it cannot create.
    const int64_t machine_cap = std::max<int64_t>(64, 4 * static_cast<int64_t>(processor_count()));
    threads = std::min<int64_t>(threads, machine_cap);
    threads = std::min<int64_t>(threads, omp_get_thread_limit());
    threads = std::min<int64_t>(threads, std::max<int64_t>(item_count, 1));
    return static_cast<int>(std::max<int64_t>(threads, 1));
}

int64_t chunk_size(int64_t item_count, int threads) {
    constexpr int64_t kChunksPerThread = 8;
    const int64_t chunks = kChunksPerThread * std::max(threads, 1);
    return std::max<int64_t>(1, item_count / chunks);
}

namespace {
thread_local int loop_setting = 0;
}  // namespace

int last_loop_setting() { return loop_setting; }

void remember_loop_setting(int setting) { loop_setting = setting; }

}  // namespace korvex
