#pragma once
// Work over the structures of a batch with memory bounded by one structure: many structures run on a
// team of threads, one at a time per thread; a lone structure spreads its own items (atoms, chunks)
// over the team instead. Which thread does what never changes the result, provided each item writes
// only its own output.
#include <cstdint>
#include <limits>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/parallel.hpp"

namespace korvex {

// Largest thread index + 1 that for_each_structure can hand out: size per-thread scratch with it.
inline int structure_loop_slots(int num_threads) {
    return team_size(num_threads, std::numeric_limits<int64_t>::max());
}

// The items of one structure, run by for_each_structure's body.
class StructureItems {
public:
    StructureItems(int slot, int num_threads, ComputeControl* control)
        : slot_(slot), num_threads_(num_threads), control_(control) {}

    // fn(item, slot) for item in [0, count): on the team when the structure has the team to itself,
    // else on this thread. Each item polls the control first, so a cancel stops the structure early.
    template <class Fn>
    void for_each(int64_t count, Fn&& fn) const {
        if (num_threads_ == 1) {
            for (int64_t item = 0; item < count; ++item) {
                throw_if_cancelled(control_);
                fn(item, slot_);
            }
            return;
        }
        parallel_for(count, num_threads_, control_, fn, Progress::poll_only);
    }

    // This thread's scratch slot when the items run here; items run on the team get theirs from for_each.
    int slot() const { return slot_; }

    // Thread setting for helpers that open their own team (a neighbour search): 1 inside a team.
    int num_threads() const { return num_threads_; }

private:
    int slot_;
    int num_threads_;
    ComputeControl* control_;
};

// body(structure, items) for every structure of the batch, counting each finished structure in the
// control. Raises CancelledError when the control is cancelled before every structure has finished.
template <class Body>
void for_each_structure(const StructureBatch& batch, int num_threads, ComputeControl& control, Body&& body) {
    if (team_size(num_threads, batch.structure_count) > 1) {
        parallel_for(batch.structure_count, num_threads, &control,
                     [&](int64_t s, int thread) { body(s, StructureItems(thread, 1, &control)); });
        return;
    }
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        throw_if_cancelled(&control);
        body(s, StructureItems(0, num_threads, &control));
        control.completed_count.fetch_add(1);
    }
    throw_if_cancelled(&control);
}

}  // namespace korvex
