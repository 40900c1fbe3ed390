// Core internals that Python cannot reach directly: the validators, the neighbour-search paths that only
// descriptor families select, the parallel loop and the special functions shared by several families.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/finite.hpp"
#include "core/linalg.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "math/polynomials.hpp"
#include "math/spherical_bessel.hpp"

#include "check.hpp"

namespace {

using korvex::testing::expect;
using korvex::testing::message_of;
using korvex::testing::OwnedBatch;

// Two cubic structures of 2 and 1 atoms.
OwnedBatch small_batch() {
    OwnedBatch b;
    b.numbers = {1, 8, 6};
    b.positions = {0, 0, 0, 1, 1, 1, 2, 2, 2};
    // Cells are flattened row-major, nine values per structure, so the first structure is a 4-unit
    // cube and the second a 5-unit cube; every atom lies inside its cell and all validators accept
    // this batch unchanged.
    b.cells = {4, 0, 0, 0, 4, 0, 0, 0, 4, 5, 0, 0, 0, 5, 0, 0, 0, 5};
    b.pbc = {1, 1, 1, 1, 1, 1};
    // Offsets {0, 2, 3} give H and O to the first structure and C to the second; the last offset
    // equals the atom count.
    b.offsets = {0, 2, 3};
    return b;
}

// Each case corrupts a fresh copy of the small batch and records the first message from both
// validators. The two expected messages differ wherever the validators check faults in a different
// order. An empty expected message marks a batch the validator must accept.
void validators_report_the_first_fault_in_order() {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // One case per fault ordering: batch_message is what validate_batch must report,
    // matrix_message what validate_matrix_batch must report for the same corrupted batch.
    struct Case {
        const char* name;
        std::function<void(OwnedBatch&)> corrupt;
        const char* batch_message;
        const char* matrix_message;
    };
    const std::vector<Case> cases = {
        {"valid", [](OwnedBatch&) {}, "", ""},
        {"decreasing offsets", [](OwnedBatch& b) { b.offsets = {0, 3, 2}; b.cells.resize(18); },
         "offsets must be monotonic", "offsets do not describe the flattened arrays"},
        {"monotonic fails before the end check", [](OwnedBatch& b) { b.offsets = {0, 2, 1}; },
         "offsets must be monotonic", "offsets do not describe the flattened arrays"},
        {"slab", [](OwnedBatch& b) { b.pbc[5] = 0; }, "only fully periodic structures are supported",
         "only fully periodic structures are supported"},
        {"zero row", [](OwnedBatch& b) { b.cells[9] = b.cells[10] = b.cells[11] = 0; }, "cell matrix is singular",
         "cell matrix is singular"},
        {"NaN cell is singular, not non-finite", [](OwnedBatch& b) { b.cells[4] = nan; }, "cell matrix is singular",
         "cell matrix is singular"},
        {"offsets start at 1: cell checked first only by validate_batch",
         [](OwnedBatch& b) { b.offsets = {1, 2, 3}; b.cells[0] = 0; }, "cell matrix is singular",
         "offsets do not describe the flattened arrays"},
        {"offsets past the atoms", [](OwnedBatch& b) { b.offsets = {0, 2, 5}; },
         "offsets do not describe the flattened arrays", "offsets do not describe the flattened arrays"},
        {"NaN position", [](OwnedBatch& b) { b.positions[7] = nan; }, "positions must be finite",
         "positions must be finite"},
        {"zero atomic number before a later NaN", [](OwnedBatch& b) { b.numbers[1] = 0; b.positions[7] = nan; },
         "positions must be finite", "atomic numbers must be positive"},
        {"NaN before a later zero atomic number", [](OwnedBatch& b) { b.positions[1] = nan; b.numbers[2] = 0; },
         "positions must be finite", "positions must be finite"},
        {"determinant exactly 1e-14 is accepted",
         [](OwnedBatch& b) {
             // The diagonal product 1e-14 * 1 * 1 sits exactly on the singularity threshold, so
             // this case pins the boundary as accepted rather than rejected.
             b.cells = {1e-14, 0, 0, 0, 1, 0, 0, 0, 1, 5, 0, 0, 0, 5, 0, 0, 0, 5};
             b.positions[3] = 0;  // inside the thin cell, not 1e14 cell lengths away
         },
         "", ""},
        {"atom beyond 2^26 cell lengths", [](OwnedBatch& b) { b.positions[7] = 5.0 * 67108865; },
         "positions lie too far from the cell to be placed in it; wrap them into the cell",
         "positions lie too far from the cell to be placed in it; wrap them into the cell"},
        {"zero atomic number before a far atom", [](OwnedBatch& b) { b.numbers[0] = 0; b.positions[7] = 1e300; },
         "positions lie too far from the cell to be placed in it; wrap them into the cell",
         "atomic numbers must be positive"},
    };
    // Each case's expectation is checked against both validators, so a reordering of checks in
    // either one shows up here.
    for (const Case& c : cases) {
        // A fresh copy per case keeps one corruption from leaking into the next case.
        OwnedBatch b = small_batch();
        c.corrupt(b);
        // The view borrows the arrays of b, which lives until the end of this iteration.
        const korvex::StructureBatch view = b.view();
        const std::string got_batch = message_of([&] { korvex::validate_batch(view); });
        const std::string got_matrix = message_of([&] { korvex::validate_matrix_batch(view); });
        expect(got_batch == c.batch_message, std::string("validate_batch, ") + c.name + ": got '" + got_batch + "'");
        expect(got_matrix == c.matrix_message,
               std::string("validate_matrix_batch, ") + c.name + ": got '" + got_matrix + "'");
    }

    // Offsets {0} describe zero structures with all arrays empty, and validation must pass.
    OwnedBatch empty;
    empty.offsets = {0};
    expect(message_of([&] { korvex::validate_batch(empty.view()); }).empty(), "empty batch accepted");
    korvex::StructureBatch no_offsets = small_batch().view();
    // Only the offsets pointer is nulled, and the generic message is expected rather than an
    // offsets fault.
    no_offsets.offsets = nullptr;
    expect(message_of([&] { korvex::validate_batch(no_offsets); }) == "invalid structure batch", "null offsets");
    // The owned batch is kept in a named variable so the view's remaining pointers stay valid
    // while only numbers is nulled.
    OwnedBatch no_arrays = small_batch();
    korvex::StructureBatch null_numbers = no_arrays.view();
    null_numbers.numbers = nullptr;
    expect(message_of([&] { korvex::validate_matrix_batch(null_numbers); }) == "structure batch contains null arrays",
           "null arrays");
}

// The plain index allows an empty list and maps each atomic number to its position; the strict
// variant also rejects empty lists and non-positive numbers, folding non-positive and duplicate
// entries into one message.
void species_helpers() {
    using korvex::build_species_index;
    using korvex::build_strict_species_index;
    expect(message_of([] { build_species_index({8, 1, 8}); }) == "species must not contain duplicates", "duplicates");
    expect(message_of([] { build_strict_species_index({8, 1, 8}); }) ==
               "species must contain unique positive atomic numbers", "strict duplicates");
    expect(message_of([] { build_strict_species_index({1, 0}); }) ==
               "species must contain unique positive atomic numbers", "strict zero");
    expect(message_of([] { build_strict_species_index({}); }) == "species must not be empty", "strict empty");
    expect(build_species_index({}).empty(), "empty list gives an empty map");
    // In {1, 8}, oxygen sits at position 1.
    expect(build_species_index({1, 8}).at(8) == 1, "index is the list position");

    OwnedBatch b = small_batch();  // H, O, C
    // The batch holds atomic numbers 1, 8 and 6, so carbon is outside {1, 8}.
    expect(message_of([&] { korvex::check_batch_species(b.view(), {1, 8}); }) ==
               "batch contains an atomic number outside calculator species", "carbon outside [1, 8]");
    // {1, 8, 1} both repeats hydrogen and lacks carbon, and the duplicate is reported first,
    // before any atom is examined.
    expect(message_of([&] { korvex::check_batch_species(b.view(), {1, 8, 1}); }) ==
               "species must not contain duplicates", "duplicates before atoms");
    b.numbers[0] = -1;
    // -1 is also outside {1, 8, 6}, so this expects the positivity check to win over the
    // membership check.
    expect(message_of([&] { korvex::check_batch_species(b.view(), {1, 8, 6}); }) == "atomic numbers must be positive",
           "non-positive atomic number");
}

// Builds structures with random cells and all-hydrogen atoms placed by fractional coordinates in
// [0, 1), so every atom starts inside its cell. The same seed always gives the same batch.
OwnedBatch random_batch(int structures, int atoms_each, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0), skew(-1.0, 1.0);
    OwnedBatch b;
    b.offsets.push_back(0);
    for (int s = 0; s < structures; ++s) {
        double cell[9];
        for (int k = 0; k < 9; ++k) cell[k] = skew(gen);
        // Indices 0, 4 and 8 are the diagonal. Adding 5 to entries drawn from [-1, 1] keeps each
        // cell skewed but well away from singular.
        for (int k = 0; k < 3; ++k) cell[4 * k] += 5.0;
        b.cells.insert(b.cells.end(), cell, cell + 9);
        b.pbc.insert(b.pbc.end(), {1, 1, 1});
        // Structure s gets atoms_each, atoms_each + 1 or atoms_each + 2 atoms, so structures in a
        // batch differ in size.
        const int atoms = atoms_each + s % 3;
        for (int a = 0; a < atoms; ++a) {
            const double f[3] = {unit(gen), unit(gen), unit(gen)};
            // The Cartesian position is f0 * row0 + f1 * row1 + f2 * row2, treating the rows of
            // the flattened cell as lattice vectors.
            for (int k = 0; k < 3; ++k) b.positions.push_back(f[0] * cell[k] + f[1] * cell[3 + k] + f[2] * cell[6 + k]);
            b.numbers.push_back(1);
        }
        b.offsets.push_back(static_cast<int64_t>(b.numbers.size()));
    }
    return b;
}

// Exact equality on every array, floating-point vectors and squared distances included, so two
// lists must also agree in entry order.
bool same_list(const korvex::NeighborList& a, const korvex::NeighborList& b) {
    return a.offsets == b.offsets && a.neighbors == b.neighbors && a.shifts == b.shifts && a.vectors == b.vectors &&
           a.squared_distances == b.squared_distances;
}

// Serial and threaded searches, with and without pruning, must produce identical lists, and each
// structure's entries in the batch list must match that structure's standalone list.
void neighbor_paths_give_identical_lists() {
    for (bool prune : {false, true}) {
        korvex::NeighborOptions serial, parallel;
        serial.num_threads = 1;
        parallel.num_threads = 2;
        serial.prune_images = parallel.prune_images = prune;
        // Nine structures of 12 to 14 atoms from seed 5.
        const OwnedBatch batch = random_batch(9, 12, 5);
        const auto batch_serial = korvex::build_neighbor_list(batch.view(), 4.5, nullptr, serial);
        const auto batch_parallel = korvex::build_neighbor_list(batch.view(), 4.5, nullptr, parallel);
        expect(same_list(batch_serial, batch_parallel), "batch: 1 and 2 threads identical");

        // Sizes on both sides of the smallest structure searched by a team and of the shortest list joined
        // on several threads, and an odd team.
        for (int atoms : {20, 33, 60, 100, 300})
            for (int threads : {2, 3}) {
                // With one structure, s % 3 is 0, so the structure has exactly the requested atom
                // count.
                const OwnedBatch structure = random_batch(1, atoms, 9);
                // Copying parallel carries the current prune setting into the team options.
                korvex::NeighborOptions team = parallel;
                team.num_threads = threads;
                expect(same_list(korvex::build_neighbor_list(structure.view(), 6.0, nullptr, serial),
                                 korvex::build_neighbor_list(structure.view(), 6.0, nullptr, team)),
                       "single structure: one pass and blocks of centres joined give identical lists");
            }
        const OwnedBatch single = random_batch(1, 300, 9);
        // Both option sets drop shifts, so the comparison sees empty shift arrays on both sides.
        serial.store_shifts = parallel.store_shifts = false;
        const auto without_shifts = korvex::build_neighbor_list(single.view(), 6.0, nullptr, parallel);
        // The serial call runs without shifts as well, so same_list compares two empty shift
        // arrays.
        expect(without_shifts.shifts.empty() && same_list(korvex::build_neighbor_list(single.view(), 6.0, nullptr, serial),
                                                          without_shifts),
               "single structure without shifts: identical lists, no shifts");
        // Shifts are restored before the per-structure lists built below.
        serial.store_shifts = parallel.store_shifts = true;

        // The batch list of structure s equals that structure's own list.
        for (int64_t s = 0; s < 9; ++s) {
            // The standalone list numbers its centres from 0 within structure s, so own.offsets
            // has one more element than the structure has atoms.
            const auto own = korvex::build_structure_neighbor_list(batch.view(), s, 4.5, nullptr, serial);
            // first is the global index of the structure's first atom, which maps local centre i
            // to batch centre first + i.
            const int64_t first = batch.offsets[s];
            bool same = true;
            for (size_t i = 0; i + 1 < own.offsets.size(); ++i)
                for (int64_t e = own.offsets[i]; e < own.offsets[i + 1]; ++e) {
                    // Entry e of local centre i is compared with the entry of the same rank under
                    // the batch centre, so the batch merge must keep each centre's entries in
                    // order and number neighbours the same way as the standalone list.
                    const int64_t g = batch_serial.offsets[first + i] + (e - own.offsets[i]);
                    same = same && own.neighbors[e] == batch_serial.neighbors[g] &&
                           own.squared_distances[e] == batch_serial.squared_distances[g];
                }
            expect(same, "batch merge keeps each structure's list");
        }
    }
}

// Pruning drops only images that cannot be entries: the same (centre, neighbour, shift) set either way,
// including atoms spread over several cells.
void pruning_keeps_every_entry() {
    // Four structures of 9 to 11 atoms from seed 21.
    OwnedBatch batch = random_batch(4, 9, 21);
    // Every fifth coordinate moves by 7.3 times (k % 3 - 1): k = 0 moves by -7.3, k = 5 by +7.3
    // and k = 10 not at all. This pushes some atoms more than a cell length outside their cells.
    for (size_t k = 0; k < batch.positions.size(); k += 5) batch.positions[k] += 7.3 * ((k % 3) - 1.0);
    // 2.5 is below the roughly 5-unit cell edges; 7.0 exceeds them, so several images of each atom
    // fall in range.
    for (double cutoff : {2.5, 7.0}) {
        korvex::NeighborOptions plain, pruned;
        pruned.prune_images = true;
        const auto a = korvex::build_neighbor_list(batch.view(), cutoff, nullptr, plain);
        const auto b = korvex::build_neighbor_list(batch.view(), cutoff, nullptr, pruned);
        // Matching offsets mean each centre has the same number of entries.
        bool same = a.offsets == b.offsets;
        for (size_t i = 0; same && i + 1 < a.offsets.size(); ++i) {
            // Each entry is keyed by neighbour and shift, and both key lists are sorted, because
            // pruning may change the order in which images are visited.
            std::vector<std::array<int32_t, 4>> ka, kb;
            for (int64_t e = a.offsets[i]; e < a.offsets[i + 1]; ++e)
                ka.push_back({a.neighbors[e], a.shifts[3 * e], a.shifts[3 * e + 1], a.shifts[3 * e + 2]});
            for (int64_t e = b.offsets[i]; e < b.offsets[i + 1]; ++e)
                kb.push_back({b.neighbors[e], b.shifts[3 * e], b.shifts[3 * e + 1], b.shifts[3 * e + 2]});
            std::sort(ka.begin(), ka.end());
            std::sort(kb.begin(), kb.end());
            same = ka == kb;
        }
        expect(same, "pruned and unpruned searches find the same images");
    }
}

// A single atom in a 10-unit cube with cutoff 10 has its own entry at distance 0 and six face
// images at exactly 10. The diagonal images, at 10 * sqrt(2), are out of range.
void exclusive_cutoff_and_pruning_at_exact_distance() {
    OwnedBatch b;
    b.numbers = {1};
    b.positions = {0, 0, 0};
    b.cells = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    b.pbc = {1, 1, 1};
    b.offsets = {0, 1};
    korvex::NeighborOptions options;
    options.num_threads = 1;
    // 7 = the self entry + the images at plus and minus x, y and z.
    expect(korvex::build_neighbor_list(b.view(), 10.0, nullptr, options).entry_count() == 7, "inclusive: 7 entries");
    options.prune_images = true;
    expect(korvex::build_neighbor_list(b.view(), 10.0, nullptr, options).entry_count() == 7,
           "pruning keeps images at exactly the cutoff when the search does");
    options.inclusive_cutoff = false;
    // An exclusive cutoff drops the six images at exactly 10 but keeps the self entry at distance
    // 0.
    expect(korvex::build_neighbor_list(b.view(), 10.0, nullptr, options).entry_count() == 1, "exclusive: self only");
    options.prune_images = false;
    expect(korvex::build_neighbor_list(b.view(), 10.0, nullptr, options).entry_count() == 1,
           "exclusive without pruning: self only");
}

// Blocks of entry storage handed out again after release never overlap a block still in use and always
// hold the size asked for: each block is filled whole and checked after the others have come and gone.
void entry_storage_blocks_never_overlap() {
    // Holds one acquired block, its byte count and the byte value it was filled with.
    struct Held {
        unsigned char* bytes;
        size_t size;
        unsigned char mark;
    };
    std::vector<Held> held;
    // Each block is filled completely with its mark right away, so any later overlap would
    // overwrite some of those bytes.
    auto take = [&](size_t size, unsigned char mark) {
        auto* bytes = static_cast<unsigned char*>(korvex::acquire_entry_storage(size));
        std::fill_n(bytes, size, mark);
        held.push_back({bytes, size, mark});
    };
    // Releases with the same size the block was acquired with, then erases it, so later indices
    // into held shift down by one.
    auto give_back = [&](size_t index) {
        korvex::release_entry_storage(held[index].bytes, held[index].size);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
    };
    const size_t kib = 1024;
    take(1024 * kib, 1);
    take(300 * kib, 2);
    take(100 * kib, 3);  // below the pooled size
    take(2048 * kib, 4);
    // Releases the 1024 KiB block. Held is then [300, 100, 2048] KiB, so the next call releases
    // index 2, the 2048 KiB block.
    give_back(0);
    give_back(2);
    take(1100 * kib, 5);  // fits the freed 1 MiB block's room to spare
    // The largest freed block is 2048 KiB, below the 3000 KiB asked for.
    take(3000 * kib, 6);  // fits no freed block
    take(200 * kib, 7);
    // Held is now [300, 100, 1100, 3000, 200] KiB, so this releases the 300 KiB block, which the
    // 310 KiB request then competes for.
    give_back(0);
    take(310 * kib, 8);
    take(1024 * kib, 9);
    bool intact = true;
    // Every byte of every block still held must carry its own mark.
    for (const Held& h : held)
        intact = intact && std::all_of(h.bytes, h.bytes + h.size, [&](unsigned char b) { return b == h.mark; });
    expect(intact, "entry storage blocks in use keep their contents");
    while (!held.empty()) give_back(held.size() - 1);
}

// A control cancelled before the call must make both the single-structure path and the batch path
// raise, whether running on one thread or two.
void cancelled_builds_raise_and_write_nothing() {
    const OwnedBatch single = random_batch(1, 200, 3);
    const OwnedBatch batch = random_batch(6, 10, 4);
    for (int threads : {1, 2}) {
        korvex::NeighborOptions options;
        options.num_threads = threads;
        korvex::ComputeControl control;
        control.cancel();
        expect(message_of([&] { korvex::build_neighbor_list(single.view(), 5.0, &control, options); }) ==
                   "descriptor computation cancelled",
               "cancelled single-structure build raises");
        expect(message_of([&] { korvex::build_neighbor_list(batch.view(), 5.0, &control, options); }) ==
                   "descriptor computation cancelled",
               "cancelled batch build raises");
    }
}

// Offset 5 exceeds the three atoms, but 5 > 3 also breaks monotonic order, and that check is
// expected to fire first.
void batch_guard_prevents_out_of_bounds_reads() {
    OwnedBatch b = small_batch();
    b.offsets = {0, 5, 3};
    korvex::NeighborOptions options;
    expect(message_of([&] { korvex::build_neighbor_list(b.view(), 3.0, nullptr, options); }) ==
               "offsets must be monotonic",
           "offsets beyond the atoms are caught before indexing");
    // These offsets are monotonic but end at 7 with only three atoms, so only the end check can
    // catch them.
    b.offsets = {0, 2, 7};
    expect(message_of([&] { korvex::build_neighbor_list(b.view(), 3.0, nullptr, options); }) ==
               "offsets do not describe the flattened arrays",
           "offsets ending past the atoms");
}

// Item 617 throws on whichever thread runs it, and parallel_for must carry the exception back to
// the calling thread unchanged.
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
    // completed() counts finished items. Item 617 never finishes, so the count must fall short of
    // 1000.
    expect(control.completed() < 1000, "the failed item is not counted");
}

// Results large enough to be checked on the team: every value is reached, the partial last block included,
// whatever the thread count the call's loops asked for.
void large_results_are_checked_whole() {
    // 2^20 + 5 = 1048581 values, so the last block holds only a few values.
    const size_t count = (size_t{1} << 20) + 5;
    // The family name and hint are spliced into the refusal message checked below.
    const korvex::FiniteResultCheck check{"Family", "its parameters"};
    for (int threads : {1, 2}) {
        // A one-item loop records the thread setting that refuse_non_finite is expected to reuse.
        korvex::parallel_for(1, threads, nullptr, [](int64_t, int) {});
        const std::string at = " after a loop on " + std::to_string(threads) + " thread(s)";
        std::vector<double> values(count, 0.0);
        expect(message_of([&] { korvex::refuse_non_finite(values.data(), count, check); }).empty(),
               "finite values pass" + at);
        // The bad value is placed at the first index, at index 524293 in the middle and at the
        // last index, 1048580.
        for (size_t bad : {size_t{0}, count / 2 + 3, count - 1}) {
            // Infinity at index 0 and NaN elsewhere, so both kinds of non-finite value must be
            // refused.
            values[bad] = bad == 0 ? std::numeric_limits<double>::infinity() : std::nan("");
            expect(message_of([&] { korvex::refuse_non_finite(values.data(), count, check); }) ==
                       "Family produced non-finite values; check its parameters",
                   "a non-finite value at " + std::to_string(bad) + " is refused" + at);
            // Restoring zero makes each position's check see exactly one bad value.
            values[bad] = 0.0;
        }
        expect(korvex::last_loop_setting() == threads, "the check keeps the call's thread setting" + at);
    }
}

void cancelled_loop_raises_even_after_reset() {
    // Two threads: one holds item 0 until the other, working through the later items, cancels at item 50
    // and skips the rest; the first then resets the control, clearing the flag. The skipped items must
    // still make the call raise.
    korvex::ComputeControl control;
    bool cancelled = false;
    try {
        // Two threads share 100 items.
        korvex::parallel_for(100, 2, &control, [&](int64_t item, int) {
            if (item == 50) control.cancel();
            if (item == 0) {
                while (!control.cancelled()) std::this_thread::yield();
                // The pause gives the other thread time to skip its remaining items before the
                // flag is cleared.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Clearing the flag here means only the record of skipped items can still make the
                // call raise.
                control.reset(0);
            }
        });
    } catch (const korvex::CancelledError&) {
        cancelled = true;
    }
    expect(cancelled, "a loop that skipped items raises CancelledError although the flag was reset");
}

void stalled_thread_does_not_hold_back_other_items() {
    // A thread stalled on one item (its core taken by another process) must leave the items outside
    // its current chunk to the free thread; with one fixed block per thread they would wait for it.
    constexpr int64_t kItems = 400;
    // others is the number of items beyond the first thread's chunk when 400 items are split for
    // two threads.
    const int64_t others = kItems - korvex::chunk_size(kItems, 2);
    std::atomic<int64_t> done{0};
    bool all_others_finished = false;
    korvex::parallel_for(kItems, 2, nullptr, [&](int64_t item, int) {
        // Item 0 waits up to 10 seconds for every item in the tail to finish. If the free thread
        // cannot take them, the deadline ends the wait and the flag stays false instead of the
        // test hanging.
        if (item == 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (done.load() < others && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            all_others_finished = done.load() >= others;
        } else if (item >= kItems - others) {
            done.fetch_add(1);
        }
    });
    expect(all_others_finished, "the free thread takes every item outside the stalled thread's chunk");
}

void team_size_is_capped() {
    // The first argument is the thread setting and the second the item count; a million threads
    // asked for must come back at most 4096.
    expect(korvex::team_size(100000, 1000000) <= 4096, "huge thread settings are capped");
    // Eight threads for three items give a team of three.
    expect(korvex::team_size(8, 3) == 3, "team never exceeds the item count");
    // A setting of -3 falls back to the runtime maximum, still capped by the 1000 items.
    expect(korvex::team_size(-3, 1000) == std::min(1000, omp_get_max_threads()), "below 1 means the runtime maximum");
    int ran = 0;
    // The body runs on several threads, so the counter needs the atomic update.
    korvex::parallel_for(50, 100000, nullptr, [&](int64_t, int) {
#pragma omp atomic
        ++ran;
    });
    expect(ran == 50, "a huge thread setting still runs every item");
}

bool near(const std::vector<double>& a, const std::vector<double>& b, double tolerance) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::fabs(a[i] - b[i]) > tolerance) return false;
    return true;
}

// Returns the invalid_argument message, or an empty string when the call succeeds.
std::string inverse_sqrt_failure(int n, const std::vector<double>& matrix) {
    try {
        korvex::symmetric_inverse_sqrt(n, matrix);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

void symmetric_inverse_sqrt_cases() {
    using korvex::symmetric_inverse_sqrt;
    // The identity must come back exactly, with zero tolerance.
    expect(near(symmetric_inverse_sqrt(3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0.0),
           "inverse square root of the identity is the identity");
    // The inverse square root of diag(4, 9) is diag(1/2, 1/3).
    expect(near(symmetric_inverse_sqrt(2, {4, 0, 0, 9}), {0.5, 0, 0, 1.0 / 3.0}, 1e-15),
           "inverse square root of diag(4, 9)");
    expect(near(symmetric_inverse_sqrt(1, {16}), {0.25}, 0.0), "1 x 1 case");
    expect(symmetric_inverse_sqrt(0, {}).empty(), "empty matrix");
    // A dense, unevenly scaled SPD matrix: X = S^(-1/2) must satisfy X S X = I and be symmetric.
    const int n = 5;
    // A Hilbert matrix plus 0.1 * (i + 1) on the diagonal: entries range from 1.1 at [0][0] down
    // to 1/9 off the diagonal, and the added positive diagonal keeps the matrix positive definite.
    std::vector<double> s(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s[i * n + j] = 1.0 / (i + j + 1.0) + (i == j ? 0.1 * (i + 1) : 0.0);
    const std::vector<double> x = symmetric_inverse_sqrt(n, s);
    std::vector<double> xsx(n * n, 0.0), identity(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        identity[i * n + i] = 1.0;
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                for (int l = 0; l < n; ++l) xsx[i * n + j] += x[i * n + k] * s[k * n + l] * x[l * n + j];
    }
    expect(near(xsx, identity, 1e-12), "X S X is the identity");
    bool symmetric = true;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) symmetric = symmetric && x[i * n + j] == x[j * n + i];
    expect(symmetric, "S^(-1/2) is symmetric");
    const std::string singular = "radial overlap matrix is singular, lower max_radial";
    // {1, 1, 1, 1} has eigenvalues 0 and 2.
    expect(inverse_sqrt_failure(2, {1, 1, 1, 1}) == singular, "a zero eigenvalue is rejected");
    // {1, 2, 2, 1} has eigenvalues 3 and -1, and the negative one draws the same message as the
    // zero case.
    expect(inverse_sqrt_failure(2, {1, 2, 2, 1}) == singular, "a negative eigenvalue is rejected");
}


// x^l / (2l+1)!! * sum_k (sign x^2/2)^k / (k! (2l+3)...(2l+2k+1)) in extended precision: an independent
// reference where the argument is small enough for the series not to cancel.
long double bessel_series(int l, long double x, int sign) {
    // leading = x^l / (3 * 5 * ... * (2l + 1)), which is x^l / (2l + 1)!!.
    long double leading = 1.0L;
    for (int k = 1; k <= l; ++k) leading *= x / (2.0L * k + 1.0L);
    long double term = 1.0L, sum = 1.0L;
    // The ratio between successive terms is x^2 / (2k (2l + 2k + 1)), which shrinks with k, so for
    // the arguments tested here the later of the 199 terms add nothing in long double.
    for (int k = 1; k < 200; ++k) {
        // sign = -1 gives the ordinary j_l series; sign = +1 gives the modified i_l series.
        term *= sign * x * x / 2.0L / (k * (2.0L * l + 2.0L * k + 1.0L));
        sum += term;
    }
    return leading * sum;
}

void special_functions_match_references() {
    const int l_max = 25;
    std::vector<double> values(l_max + 1);
    double worst_j = 0.0, worst_i = 0.0;
    // Arguments below the degree are where the upward recurrence returns noise.
    for (double x : {0.0, 1e-6, 1e-4, 9.9e-4, 1e-3, 0.02, 0.405, 0.916, 1.0, 2.5, 5.0}) {
        // Fills values[0] through values[25] for this argument.
        korvex::spherical_bessel_j(l_max, x, values.data());
        for (int l = 0; l <= l_max; ++l) {
            const long double reference = bessel_series(l, x, -1);
            // Tiny references are skipped, since a relative error against an underflowing value
            // means nothing. At x = 0, every degree above 0 is skipped because its reference is
            // exactly 0.
            if (std::fabs(static_cast<double>(reference)) > 1e-280)
                worst_j = std::max(worst_j, static_cast<double>(std::fabs((values[l] - reference) / reference)));
        }
        korvex::scaled_modified_spherical_bessel_i(l_max, x, values.data());
        for (int l = 0; l <= l_max; ++l) {
            // The scaled i_l is exp(-x) i_l(x), so the reference carries the same factor.
            const long double reference = std::exp(-static_cast<long double>(x)) * bessel_series(l, x, 1);
            if (std::fabs(static_cast<double>(reference)) > 1e-280)
                worst_i = std::max(worst_i, static_cast<double>(std::fabs((values[l] - reference) / reference)));
        }
    }
    expect(worst_j < 1e-13, "spherical Bessel j_l agrees with the series, worst " + std::to_string(worst_j));
    expect(worst_i < 1e-13, "scaled modified spherical Bessel i_l agrees with the series, worst " +
                                std::to_string(worst_i));
    // Large arguments: exp(-x) i_0(x) -> 1/(2x) and every degree stays finite.
    korvex::scaled_modified_spherical_bessel_i(l_max, 1e6, values.data());
    // exp(-x) i_0(x) = (1 - exp(-2x)) / (2x), so at x = 1e6 the product with 2e6 is 1 to well
    // within 1e-12.
    expect(std::fabs(values[0] * 2e6 - 1.0) < 1e-12 && std::isfinite(values[l_max]), "i_l at large argument");

    for (int n : {1, 2, 7, 240}) {
        const korvex::QuadratureRule rule = korvex::gauss_legendre(n);
        double worst = 0.0;
        // An n-point rule must integrate every monomial up to degree 2n - 1, with degrees capped
        // at 60.
        for (int degree = 0; degree <= 2 * n - 1 && degree <= 60; ++degree) {
            double integral = 0.0;
            for (int i = 0; i < n; ++i) integral += rule.weights[i] * std::pow(rule.nodes[i], degree);
            // The integral of x^d over [-1, 1] is 0 for odd d and 2 / (d + 1) for even d.
            worst = std::max(worst, std::fabs(integral - (degree % 2 ? 0.0 : 2.0 / (degree + 1.0))));
        }
        // Nodes must also come out in ascending order.
        expect(worst < 1e-13 && std::is_sorted(rule.nodes.begin(), rule.nodes.end()),
               "Gauss-Legendre rule of " + std::to_string(n) + " points integrates polynomials exactly");
    }

    // Arrays of one slot check that a count of 1 stays within T_0.
    double chebyshev[1], slope[1];
    korvex::chebyshev_first_kind(1, 0.3, chebyshev, slope);  // writes T_0 only
    double t[6], dt[6];
    korvex::chebyshev_first_kind(6, 0.3, t, dt);
    // With x = cos(theta), T_k(x) = cos(k theta) and T_k'(x) = k sin(k theta) / sin(theta).
    const double theta = std::acos(0.3);
    bool chebyshev_ok = chebyshev[0] == 1.0 && slope[0] == 0.0;
    for (int k = 0; k < 6; ++k)
        chebyshev_ok = chebyshev_ok && std::fabs(t[k] - std::cos(k * theta)) < 1e-14 &&
                       std::fabs(dt[k] - k * std::sin(k * theta) / std::sin(theta)) < 1e-13;
    expect(chebyshev_ok, "Chebyshev polynomials and derivatives equal cos(k theta) forms");
    double legendre[4];
    // P_2(0.5) = (3 * 0.25 - 1) / 2 = -0.125 and P_3(0.5) = (5 * 0.125 - 3 * 0.5) / 2 = -0.4375.
    korvex::legendre_polynomials(3, 0.5, legendre);
    expect(std::fabs(legendre[2] - (-0.125)) < 1e-15 && std::fabs(legendre[3] - (-0.4375)) < 1e-15,
           "Legendre polynomials");
}

}  // namespace

// Further test groups, called from main after the local ones.
void pyxtal_internals();
void featomic_special_functions();
void mlip4_json_reader();
void soap_vector_widths_agree();
void solid_harmonic_gradients_match_differences();
void harmonic_ladder_gives_the_gradients();
void polynomial_kernel_matches_plain_loops();
void polynomial_projections_match_plain_loops();
void structure_rows_follow_finite_differences();
void structure_rows_backward_and_threads();
void whole_structure_kernels();
void blocked_layout_expands_to_the_dense_one();
void streamed_blocks_and_mirrored_strain();
int evaluate_special_function(const char* name);

// Given the arguments "evaluate" and a name, main only evaluates that special function and returns
// its result code, running no tests. Otherwise it runs every group in order; each expect counts
// failures instead of stopping the run.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "evaluate") return evaluate_special_function(argv[2]);
    validators_report_the_first_fault_in_order();
    species_helpers();
    neighbor_paths_give_identical_lists();
    pruning_keeps_every_entry();
    exclusive_cutoff_and_pruning_at_exact_distance();
    entry_storage_blocks_never_overlap();
    cancelled_builds_raise_and_write_nothing();
    batch_guard_prevents_out_of_bounds_reads();
    exception_in_parallel_loop_reaches_caller();
    cancelled_loop_raises_even_after_reset();
    large_results_are_checked_whole();
    stalled_thread_does_not_hold_back_other_items();
    team_size_is_capped();
    symmetric_inverse_sqrt_cases();
    special_functions_match_references();
    pyxtal_internals();
    featomic_special_functions();
    mlip4_json_reader();
    soap_vector_widths_agree();
    solid_harmonic_gradients_match_differences();
    harmonic_ladder_gives_the_gradients();
    polynomial_kernel_matches_plain_loops();
    polynomial_projections_match_plain_loops();
    structure_rows_follow_finite_differences();
    structure_rows_backward_and_threads();
    whole_structure_kernels();
    blocked_layout_expands_to_the_dense_one();
    streamed_blocks_and_mirrored_strain();
    if (korvex::testing::failure_count() == 0) std::printf("C++ core tests passed\n");
    // The exit status is 0 only when no expect recorded a failure.
    return korvex::testing::failure_count() == 0 ? 0 : 1;
}
