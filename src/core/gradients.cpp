/*
 * Computes the forward Jacobian and the backward product of a descriptor family over a batch.
 * compute_jacobian makes two passes over structures: search_and_count builds each structure's
 * neighbour list and counts the samples of every row, prefix-summed into offsets; refuse_oversized
 * and allocate_jacobian then size the outputs, and the second pass fills each row through atom_row
 * (dense, per atom), blocked_atom_row (blocked) or structure_row (one row per structure). The
 * dense rows route every entry block through RowAdder into add_entry_axis, whose add
 * blocked_atom_row also uses, so the layouts add alike. Lists survive from the first pass to the
 * second and are released as each structure finishes. compute_backward rebuilds the lists, lets
 * the family turn dL_dX into per-entry gradients, and add_pair_gradients scatters those into
 * forces and strain.
 */
#include "core/gradients.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "core/entry_add.hpp"
#include "core/gradient_blocks.hpp"
#include "core/structure_loop.hpp"

namespace korvex {

namespace {

// Per-slot storage of the Jacobian pass, grown on demand and reused across centres.
struct alignas(64) JacobianScratch {
    // The family's blocks of one centre, laid out entry x axis x features, for families that do
    // not stream.
    std::vector<double> pair_derivatives;
    // Kept at -1 between rows: atom_row marks the atoms it uses and resets exactly those before
    // returning.
    std::vector<int64_t> sample_of;  // structure-local atom -> position among the row's samples, else -1
    std::vector<int32_t> atoms;      // the row's distinct atoms
    BlockedRowScratch blocked;
};

// Size of the per-slot arrays indexed by structure-local atom; 0 for a batch with no structures.
int64_t largest_structure(const StructureBatch& batch) {
    int64_t largest = 0;
    for (int64_t s = 0; s < batch.structure_count; ++s) largest = std::max(largest, batch.atoms_in(s));
    return largest;
}

// The family's neighbour options, with the thread count of this structure's team in place of
// theirs.
NeighborList structure_list(const StructureBatch& batch, int64_t s, const GradientKernels& kernels,
                            const StructureItems& items, ComputeControl& control) {
    NeighborOptions options = kernels.neighbor_options();
    options.num_threads = items.num_threads();
    return build_structure_neighbor_list(batch, s, kernels.cutoff(), &control, options);
}

// Page count times page size, in double so the product cannot wrap.
double physical_memory_bytes() {
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
}


// Distinct atoms among the centre and its entries.
int64_t distinct_atoms(const NeighborList& list, int64_t row, int64_t centre, int64_t first, int64_t* stamps) {
    // A stamp equal to the centre's absolute index marks an atom already counted, so stamps need
    // no clearing: every centre has a different index and the -1 fill matches none. E.g. centre 5
    // with entries to atoms 6, 6 and 5 (an image) counts 2.
    int64_t count = 1;
    stamps[centre - first] = centre;
    for (int64_t k = list.begin(row); k < list.end(row); ++k) {
        const int64_t local = list.neighbors[k] - first;
        if (stamps[local] != centre) {
            stamps[local] = centre;
            ++count;
        }
    }
    return count;
}

// The first sample of every row (row_count + 1 offsets), and in the blocked layout its first strain sample.
struct SampleOffsets {
    // Per row, filled with counts at r + 1 and then prefix-summed; strain stays empty in the dense
    // layout, which has one strain sample per row.
    std::vector<int64_t> positions;
    std::vector<int64_t> strain;
};

// The lists of every structure and the rows' sample offsets.
SampleOffsets search_and_count(const StructureBatch& batch, GradientKernels& kernels, const FeatureBlocks& blocks,
                               int num_threads, ComputeControl& control, std::vector<NeighborList>& lists) {
    // Pass one of compute_jacobian: the lists it builds are kept in `lists` for pass two.
    const bool atom_rows = kernels.rows() == GradientRows::atoms;
    const int64_t row_count = gradient_row_count(batch, kernels);
    SampleOffsets result;
    std::vector<int64_t>& offsets = result.positions;
    offsets.assign(static_cast<size_t>(row_count) + 1, 0);
    // Strain counts exist only in the blocked layout.
    if (blocks.count > 0) result.strain.assign(static_cast<size_t>(row_count) + 1, 0);
    const int slots = structure_loop_slots(num_threads);
    // One stamp array per slot, allocated on first use, so threads never share marks.
    std::vector<std::vector<int64_t>> stamps(static_cast<size_t>(slots));
    std::vector<BlockedRowScratch> blocked(blocks.count > 0 ? static_cast<size_t>(slots) : 0);
    // Every structure writes only its own element, so the loop needs no lock.
    lists.resize(static_cast<size_t>(batch.structure_count));
    const int64_t largest = largest_structure(batch);
    for_each_structure(
        batch, num_threads, control,
        [&](int64_t s, const StructureItems& items) {
            lists[s] = structure_list(batch, s, kernels, items, control);
            const int64_t first = batch.first_atom(s);
            if (!atom_rows) {
                // A structure's row has one sample per atom of the structure.
                offsets[s + 1] = batch.atoms_in(s);
                return;
            }
            items.for_each(batch.atoms_in(s), [&](int64_t local, int slot) {
                if (blocks.count > 0) {
                    const BlockedRowCounts counts = count_blocked_samples(
                        kernels, GradientCentre{lists[s], local, first + local, s, slot}, first, blocks.count,
                        blocked[slot]);
                    // Each centre writes only its own offset element, at index row + 1.
                    offsets[first + local + 1] = counts.samples;
                    result.strain[first + local + 1] = counts.strain_samples;
                    return;
                }
                std::vector<int64_t>& marks = stamps[slot];
                // Allocated lazily so slots that never run a per-atom row cost nothing.
                if (marks.empty()) marks.assign(static_cast<size_t>(largest), -1);
                offsets[first + local + 1] = distinct_atoms(lists[s], local, first + local, first, marks.data());
            });
        },
        Progress::poll_only);
    // Counts to offsets, e.g. counts 3, 2, 4 give 0, 3, 5, 9; the last is the total sample count.
    for (int64_t r = 0; r < row_count; ++r) offsets[r + 1] += offsets[r];
    // With an empty strain vector the bound is -1 and the loop does not run.
    for (int64_t r = 0; r < static_cast<int64_t>(result.strain.size()) - 1; ++r) result.strain[r + 1] += result.strain[r];
    return result;
}

// What the Jacobian pass writes: outputs and the sample offsets of the rows.
struct JacobianOutputs {
    const GradientRequest request;
    const GradientChecks& checks;
    const int64_t features;
    // row_count + 1 prefix sums from search_and_count.
    const int64_t* sample_offsets;
    double* values;
    int64_t* samples;
    double* positions;
    double* strain;
    bool symmetric_strain;  // the upper triangle summed, then mirrored (see GradientKernels::rotation_invariant)
};

// A finished row's strain derivatives below the diagonal, from those above, for a rotation-invariant family.
void mirror_strain(const JacobianOutputs& out, int64_t row) {
    // Strain rows are stored row x 9 x features, the 3 x 3 pair (alpha, beta) at 3 * alpha + beta;
    // rows with beta > alpha are copied across.
    if (!out.symmetric_strain) return;
    const int64_t f = out.features;
    for (int alpha = 0; alpha < 3; ++alpha)
        for (int beta = alpha + 1; beta < 3; ++beta) {
            const double* upper = out.strain + (row * 9 + 3 * alpha + beta) * f;
            std::copy(upper, upper + f, out.strain + (row * 9 + 3 * beta + alpha) * f);
        }
}

// Refuses a finished row holding a NaN or an infinity, while its slices are still in this thread's cache.
void check_row(const JacobianOutputs& out, int64_t row) {
    // Checks the row's values, its position samples (sample count x 3 x features) and its nine
    // strain rows, each only if requested.
    const int64_t f = out.features;
    refuse_non_finite(out.values + row * f, static_cast<size_t>(f), out.checks.values);
    if (out.request.positions)
        refuse_non_finite(out.positions + out.sample_offsets[row] * 3 * f,
                          static_cast<size_t>((out.sample_offsets[row + 1] - out.sample_offsets[row]) * 3 * f),
                          out.checks.gradients);
    if (out.request.strain)
        refuse_non_finite(out.strain + row * 9 * f, static_cast<size_t>(9 * f), out.checks.gradients);
}

// Where an entry's block goes among the row's samples: through `sample_of` (structure-local atom ->
// sample) for a per-atom row, the structure-local index itself for a structure's row.
struct SampleIndex {
    // Null for a structure's row, where the structure-local index is itself the sample.
    const int64_t* sample_of;
    int64_t first;

    // E.g. with first 100, atom 104 is sample 4 of a structure's row; in a per-atom row it is
    // wherever atom_row placed 104.
    int64_t operator()(int64_t atom) const { return sample_of ? sample_of[atom - first] : atom - first; }
};

// Adds features [begin, end) of a centre's blocks to its row: entry k's to its atom's sample and minus to the
// centre's, and to the strain. Every value's terms are added in the order the blocks are handed over.
class RowAdder final : public EntryBlockSink {
public:
    // The row's position slice and the centre's own sample are found once here, since every entry
    // subtracts from the same centre sample.
    RowAdder(const NeighborList& list, int64_t centre_row, int64_t centre_atom, int64_t row, SampleIndex sample,
             int64_t begin, int64_t end, const JacobianOutputs& out)
        : list_(list), sample_(sample), out_(out), first_entry_(list.begin(centre_row)), centre_atom_(centre_atom),
          begin_(begin), end_(end), row_positions_(out.positions + out.sample_offsets[row] * 3 * out.features),
          centre_sample_(row_positions_ + sample(centre_atom) * 3 * out.features),
          row_strain_(out.strain + row * 9 * out.features) {}

    // Called once per entry and axis with `derivative` holding at least features [begin_, end_) of
    // that axis.
    void add(int64_t entry, int alpha, const double* derivative) override {
        const int64_t f = out_.features;
        const int64_t neighbor = list_.neighbors[first_entry_ + entry];
        const double* d = &list_.vectors[3 * (first_entry_ + entry)];
        // An image of the centre moves with it: its block cancels exactly, so it is not added at all.
        const bool positions = out_.request.positions && neighbor != centre_atom_;
        // The alpha-th axis row of the neighbour's sample: samples hold three axis rows of f
        // features.
        double* target = positions ? row_positions_ + (3 * sample_(neighbor) + alpha) * f : nullptr;
        double* centre = centre_sample_ + alpha * f;
        // Rows (alpha, beta) for beta from first_beta: the upper triangle alone when it is mirrored.
        const int first_beta = out_.symmetric_strain ? alpha : 0;
        const int strain_rows = out_.request.strain ? 3 - first_beta : 0;
        // Strain rows (alpha, beta) are f values apart, so one pointer plus stride f reaches all
        // strain_rows of them.
        double* strain = out_.request.strain ? row_strain_ + (3 * alpha + first_beta) * f : nullptr;
        if (positions || strain_rows > 0)
            add_entry_axis(positions, strain_rows, derivative, target, centre, strain, f, d + first_beta, begin_, end_);
    }

    // Every entry's block from the family's buffer, in entry order.
    void add_all(const double* pair_derivatives, int64_t entries) {
        // Entry k's axis alpha is at (3k + alpha) x f in the family's buffer.
        const int64_t f = out_.features;
        for (int64_t k = 0; k < entries; ++k)
            for (int alpha = 0; alpha < 3; ++alpha) add(k, alpha, pair_derivatives + (3 * k + alpha) * f);
    }

private:
    const NeighborList& list_;
    const SampleIndex sample_;
    const JacobianOutputs& out_;
    // first_entry_ is where the centre's entries start in the list; begin_ and end_ bound the
    // features this adder touches.
    const int64_t first_entry_, centre_atom_, begin_, end_;
    double* const row_positions_;
    double* const centre_sample_;
    double* const row_strain_;
};

// The family's blocks of one centre in `buffer`, grown first and zeroed over the features [begin, end);
// returns the buffer's data.
double* centre_blocks(GradientKernels& kernels, const GradientCentre& centre, int64_t features, int64_t begin,
                      int64_t end, double* values, std::vector<double>& buffer) {
    // Three axis blocks per entry.
    const int64_t blocks = 3 * (centre.list.end(centre.row) - centre.list.begin(centre.row));
    // The buffer only grows; only [begin, end) of each block is zeroed because nothing outside
    // that range is read back by the adders.
    const size_t needed = static_cast<size_t>(blocks * features);
    if (buffer.size() < needed) buffer.resize(needed);
    for (int64_t b = 0; b < blocks; ++b) {
        double* block = buffer.data() + b * features;
        std::fill(block + begin, block + end, 0.0);
    }
    // The family writes the centre's values and its blocks into the zeroed buffer.
    kernels.jacobian(centre, values, buffer.data());
    return buffer.data();
}

// A per-atom row: its samples are the centre and its distinct neighbours, sorted.
void atom_row(GradientKernels& kernels, const GradientCentre& centre, int64_t first, JacobianScratch& scratch,
              const JacobianOutputs& out) {
    // A row's samples must be the same atoms distinct_atoms counted in pass one: the centre plus
    // every distinct neighbour, images included once.
    const NeighborList& list = centre.list;
    int64_t* sample_of = scratch.sample_of.data();
    std::vector<int32_t>& atoms = scratch.atoms;
    atoms.clear();
    atoms.push_back(static_cast<int32_t>(centre.atom));
    sample_of[centre.atom - first] = 0;
    for (int64_t k = list.begin(centre.row); k < list.end(centre.row); ++k) {
        const int32_t neighbor = list.neighbors[k];
        if (sample_of[neighbor - first] < 0) {
            // A temporary mark meaning seen; real sample positions are assigned after sorting.
            sample_of[neighbor - first] = 0;
            atoms.push_back(neighbor);
        }
    }
    // Samples are ordered by absolute atom index.
    std::sort(atoms.begin(), atoms.end());
    const int64_t row = centre.atom;
    int64_t* samples = out.samples + 2 * out.sample_offsets[row];
    for (size_t i = 0; i < atoms.size(); ++i) {
        // Each sample is labelled (row, atom), and sample_of now maps the atom to its position.
        sample_of[atoms[i] - first] = static_cast<int64_t>(i);
        samples[2 * i] = row;
        samples[2 * i + 1] = atoms[i];
    }
    // Only features the family reports as possibly non-zero for this centre are zeroed and added.
    const auto [begin, end] = kernels.nonzero_features(centre);
    RowAdder adder(list, centre.row, centre.atom, row, SampleIndex{sample_of, first}, begin, end, out);
    double* values = out.values + row * out.features;
    // A streaming family hands each block straight to the adder; otherwise its blocks are gathered
    // into the slot's buffer first and added in entry order.
    if (kernels.streams_blocks()) {
        kernels.jacobian_streamed(centre, values, adder);
    } else {
        adder.add_all(centre_blocks(kernels, centre, out.features, begin, end, values, scratch.pair_derivatives),
                      list.end(centre.row) - list.begin(centre.row));
    }
    // Restores the -1 invariant for the slot's next centre, touching only this row's atoms.
    for (int32_t atom : atoms) sample_of[atom - first] = -1;
    // Mirroring comes after every entry is added, and the check after that, so the check covers
    // the finished row.
    mirror_strain(out, row);
    check_row(out, row);
}

// A structure's row sums over its centres. Centres run a window at a time, on the team when the structure
// has it: their kernels fill blocks and values of their own, then the team adds them to the row in centre
// order, each thread its own range of features. The window and the ranges are fixed sizes, so the sums do
// not depend on the thread count.
constexpr int64_t kCentresPerWindow = 16;
// Fixed sizes make the grouping of the sums independent of the team size.
constexpr int64_t kFeaturesPerRange = 64;

// One block buffer and one values row per member of the window, so centres computed in parallel
// write nothing in common.
struct StructureWindow {
    std::vector<std::vector<double>> blocks{static_cast<size_t>(kCentresPerWindow)};
    std::vector<double> values;  // kCentresPerWindow x F
};

// Pass-two body for a structure's row: its samples are all atoms of the structure, labelled (s,
// atom) in order.
void structure_row(GradientKernels& kernels, const NeighborList& list, int64_t s, int64_t first, int64_t atoms,
                   const StructureItems& items, StructureWindow& window, const JacobianOutputs& out) {
    const int64_t f = out.features;
    int64_t* samples = out.samples + 2 * out.sample_offsets[s];
    for (int64_t i = 0; i < atoms; ++i) {
        samples[2 * i] = s;
        samples[2 * i + 1] = first + i;
    }
    window.values.resize(static_cast<size_t>(kCentresPerWindow * f));
    double* row_values = out.values + s * f;
    // Feature ranges of 64, e.g. f = 150 gives [0, 64), [64, 128), [128, 150).
    const int64_t ranges = (f + kFeaturesPerRange - 1) / kFeaturesPerRange;
    // E.g. 40 atoms give windows starting at 0, 16 and 32, the last with count 8.
    for (int64_t start = 0; start < atoms; start += kCentresPerWindow) {
        const int64_t count = std::min(kCentresPerWindow, atoms - start);
        // First step: each member's kernel fills its own zeroed values and blocks, in parallel.
        items.for_each(count, [&](int64_t member, int slot) {
            double* values = window.values.data() + member * f;
            std::fill(values, values + f, 0.0);
            const int64_t local = start + member;
            centre_blocks(kernels, GradientCentre{list, local, first + local, s, slot}, f, 0, f, values,
                          window.blocks[member]);
        });
        // Second step: each thread owns disjoint feature ranges of the row and adds members in
        // fixed order 0 .. count, so no two threads write one element and the sums are the same
        // for any thread count.
        items.for_each(ranges, [&](int64_t range, int) {
            const int64_t begin = range * kFeaturesPerRange, end = std::min(f, begin + kFeaturesPerRange);
            for (int64_t member = 0; member < count; ++member) {
                const double* values = window.values.data() + member * f;
                for (int64_t i = begin; i < end; ++i) row_values[i] += values[i];
                RowAdder(list, start + member, first + start + member, s, SampleIndex{nullptr, first}, begin, end,
                         out)
                    .add_all(window.blocks[member].data(), list.end(start + member) - list.begin(start + member));
            }
        });
    }
    // Runs once every window is added, as in atom_row.
    mirror_strain(out, s);
    check_row(out, s);
}

}  // namespace

// Per-atom families have a row per atom, the others one per structure.
int64_t gradient_row_count(const StructureBatch& batch, const GradientFamily& family) {
    return family.rows() == GradientRows::atoms ? batch.atom_count : batch.structure_count;
}

// Counted in floating point: absurd counts must be refused, not wrap around to a small size.
void refuse_oversized(const JacobianResult& result, GradientRequest request) {
    // Estimated bytes: the values matrix, the sample labels, 3 x width doubles per position
    // sample, and per strain sample 9 x width doubles plus 2 labels in the blocked layout; the
    // dense layout has one strain sample per row.
    const double features = static_cast<double>(result.feature_count);
    const double rows = static_cast<double>(result.row_count);
    const double samples = static_cast<double>(result.sample_count);
    const double width = static_cast<double>(result.gradient_width());
    const bool blocked = result.layout == JacobianLayout::blocks;
    const double strain_samples = blocked ? static_cast<double>(result.strain_sample_count) : rows;
    double bytes = 8.0 * rows * features + 8.0 * static_cast<double>(result.sample_width()) * samples;
    if (request.positions) bytes += 8.0 * samples * 3.0 * width;
    if (request.strain) bytes += 8.0 * strain_samples * ((blocked ? 2.0 : 0.0) + 9.0 * width);
    const double available = physical_memory_bytes();
    // E.g. 1e6 rows of 1e4 features already need 80 GB for values alone, refused on a smaller
    // machine.
    if (bytes <= available) return;
    char message[256];
    std::snprintf(message, sizeof message,
                  "gradients of this batch need %.1f GB, more than the %.1f GB of memory of this machine; "
                  "compute fewer structures per call",
                  bytes / 1e9, available / 1e9);
    throw std::invalid_argument(message);
}

// The dense layout yields zero blocks, which sends every later step down its dense path.
FeatureBlocks requested_blocks(const GradientFamily& family, GradientRequest request, int64_t row_count) {
    if (request.layout == JacobianLayout::dense) return {};
    // The values matrix alone is checked before the family is asked for blocks, so a batch too
    // large for its values is refused before samples are counted.
    JacobianResult rows_alone;
    rows_alone.row_count = row_count;
    rows_alone.feature_count = family.feature_count();
    refuse_oversized(rows_alone, GradientRequest{false, false});
    FeatureBlocks blocks = family.feature_blocks();
    if (blocks.count == 0)
        throw std::invalid_argument("this descriptor has no feature blocks: its gradients have the dense layout only");
    return blocks;
}

// Sizes are refused before any buffer is allocated; the strain label buffer exists only in the
// blocked layout.
void allocate_jacobian(JacobianResult& result, GradientRequest request) {
    refuse_oversized(result, request);
    const int64_t width = result.gradient_width();
    result.values = GradientBuffer<double>(result.row_count * result.feature_count);
    result.samples = GradientBuffer<int64_t>(result.sample_width() * result.sample_count);
    if (request.positions) result.positions = GradientBuffer<double>(result.sample_count * 3 * width);
    if (result.layout == JacobianLayout::blocks)
        result.strain_samples = GradientBuffer<int64_t>(2 * result.strain_sample_count);
    if (request.strain) result.strain = GradientBuffer<double>(result.strain_sample_count * 9 * width);
}

// Validates the backward input's shape, then that every value is finite, before any loop starts.
void check_backward_input(const double* dl_dx, int64_t given_rows, int64_t given_columns, int64_t rows,
                          int64_t features) {
    if (given_rows != rows || given_columns != features)
        throw std::invalid_argument("dL_dX must have shape (" + std::to_string(rows) + ", " +
                                    std::to_string(features) + "), one row per descriptor row, got (" +
                                    std::to_string(given_rows) + ", " + std::to_string(given_columns) + ")");
    if (any_non_finite(dl_dx, static_cast<size_t>(rows * features)))
        throw std::invalid_argument("dL_dX must be finite");
}

// Order matters: blocks are resolved, slots reserved, lists built and samples counted, and only
// then are outputs allocated and rows filled.
JacobianResult compute_jacobian(const StructureBatch& batch, GradientKernels& kernels, GradientRequest request,
                                int num_threads, ComputeControl& control, const GradientChecks& checks) {
    const bool atom_rows = kernels.rows() == GradientRows::atoms;
    JacobianResult result;
    result.layout = request.layout;
    result.blocks = requested_blocks(kernels, request, gradient_row_count(batch, kernels));
    // The blocked path writes per-atom rows only.
    if (result.blocks.count > 0 && !atom_rows) throw std::logic_error("the blocked layout needs per-atom rows");
    const int slots = structure_loop_slots(num_threads);
    // Slots are reserved before either loop hands slot indices to the family.
    kernels.reserve_slots(slots);
    std::vector<NeighborList> lists;
    const SampleOffsets offsets = search_and_count(batch, kernels, result.blocks, num_threads, control, lists);
    const std::vector<int64_t>& sample_offsets = offsets.positions;

    result.row_count = gradient_row_count(batch, kernels);
    result.feature_count = kernels.feature_count();
    // The last prefix sum is the total position sample count.
    result.sample_count = sample_offsets.back();
    // Dense: one strain sample per row.
    result.strain_sample_count = offsets.strain.empty() ? result.row_count : offsets.strain.back();
    allocate_jacobian(result, request);
    const int64_t f = result.feature_count;
    // Both output views are built; each row uses the one for the result's layout.
    const BlockedOutputs blocked_out{request,
                                     checks,
                                     f,
                                     result.blocks,
                                     sample_offsets.data(),
                                     offsets.strain.data(),
                                     result.values.data.get(),
                                     result.samples.data.get(),
                                     result.positions.data.get(),
                                     result.strain_samples.data.get(),
                                     result.strain.data.get()};
    const JacobianOutputs out{request,
                              checks,
                              f,
                              sample_offsets.data(),
                              result.values.data.get(),
                              result.samples.data.get(),
                              result.positions.data.get(),
                              result.strain.data.get(),
                              request.strain && kernels.rotation_invariant()};

    std::vector<JacobianScratch> scratch(static_cast<size_t>(slots));
    const int64_t largest = largest_structure(batch);
    // A slot's sample_of is allocated on first use, sized to the largest structure and filled with
    // -1.
    auto scratch_of = [&](int slot) -> JacobianScratch& {
        JacobianScratch& mine = scratch[slot];
        if (mine.sample_of.empty()) mine.sample_of.assign(static_cast<size_t>(largest), -1);
        return mine;
    };
    // Windows are needed only for per-structure rows, one per slot.
    std::vector<StructureWindow> windows(atom_rows ? 0 : static_cast<size_t>(slots));
    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        const NeighborList& list = lists[s];
        const int64_t first = batch.first_atom(s);
        if (atom_rows) {
            items.for_each(batch.atoms_in(s), [&](int64_t local, int slot) {
                const GradientCentre centre{list, local, first + local, s, slot};
                if (result.layout == JacobianLayout::blocks)
                    blocked_atom_row(kernels, centre, first, scratch_of(slot).blocked, blocked_out);
                else
                    atom_row(kernels, centre, first, scratch_of(slot), out);
            });
        } else {
            // The structure's whole team works on this row, so it uses the window of the
            // structure's own slot.
            structure_row(kernels, list, s, first, batch.atoms_in(s), items, windows[items.slot()], out);
        }
        // A structure's list is freed once its rows are written, so lists of finished structures
        // do not stay in memory.
        lists[s] = NeighborList();
    });
    return result;
}

// Adapts a streaming family to the buffered form: each streamed block is added into
// `pair_derivatives` over the centre's nonzero features, which centre_blocks has zeroed
// beforehand.
void GradientKernels::jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) {
    if (!streams_blocks()) throw std::logic_error("this family has no Jacobian kernel");
    // Streamed blocks added into the centre's buffer, over the features its row may have.
    class Collector final : public EntryBlockSink {
    public:
        Collector(double* blocks, int64_t features, std::pair<int64_t, int64_t> range)
            : blocks_(blocks), features_(features), range_(range) {}
        void add(int64_t entry, int alpha, const double* derivative) override {
            double* block = blocks_ + (3 * entry + alpha) * features_;
            for (int64_t f = range_.first; f < range_.second; ++f) block[f] += derivative[f];
        }

    private:
        double* const blocks_;
        const int64_t features_;
        const std::pair<int64_t, int64_t> range_;
    } collector(pair_derivatives, feature_count(), nonzero_features(centre));
    jacobian_streamed(centre, values, collector);
}

// This default throws std::logic_error, as do the three below, each naming the capability its
// family lacks.
void GradientKernels::jacobian_streamed(const GradientCentre&, double*, EntryBlockSink&) {
    throw std::logic_error("this family does not stream its blocks");
}

void GradientKernels::backward_with_values(const GradientCentre&, const double*, double*, double*) {
    throw std::logic_error("this family's backward does not compute its rows");
}

void GradientKernels::entry_blocks(const GradientCentre&, int64_t*) const {
    throw std::logic_error("this family declares feature blocks without saying which its entries reach");
}

void GradientKernels::blocked_jacobian(const GradientCentre&, double*, double*) {
    throw std::logic_error("this family declares feature blocks without a blocked Jacobian");
}

// Scatters per-entry gradients: each is added at the neighbour and subtracted at the centre, as
// RowAdder does for blocks, and contributes gk[alpha] * d[beta] to strain element (alpha, beta).
// An image of the centre adds nothing to forces but still adds to the strain.
void add_pair_gradients(const NeighborList& list, int64_t first_atom, int64_t atoms, const double* pair_gradients,
                        double* dl_dr, double* dl_deps) {
    for (int64_t local = 0; local < atoms; ++local) {
        double* centre = dl_dr + 3 * local;
        for (int64_t k = list.begin(local); k < list.end(local); ++k) {
            const double* gk = pair_gradients + 3 * k;
            const int64_t neighbor = list.neighbors[k] - first_atom;
            if (neighbor != local) {
                double* target = dl_dr + 3 * neighbor;
                for (int alpha = 0; alpha < 3; ++alpha) {
                    target[alpha] += gk[alpha];
                    centre[alpha] -= gk[alpha];
                }
            }
            const double* d = &list.vectors[3 * k];
            for (int alpha = 0; alpha < 3; ++alpha)
                for (int beta = 0; beta < 3; ++beta) dl_deps[3 * alpha + beta] += gk[alpha] * d[beta];
        }
    }
}

// Values can be returned alongside only by a per-atom family whose backward computes them.
void compute_backward(const StructureBatch& batch, GradientKernels& kernels, const double* dl_dx, int num_threads,
                      ComputeControl& control, const GradientChecks& checks, double* dl_dr, double* dl_deps,
                      double* values) {
    if (values != nullptr && !(kernels.backward_gives_values() && kernels.rows() == GradientRows::atoms))
        throw std::logic_error("this family's backward does not compute its rows");
    const int slots = structure_loop_slots(num_threads);
    kernels.reserve_slots(slots);
    const int64_t f = kernels.feature_count();
    const bool atom_rows = kernels.rows() == GradientRows::atoms;
    std::vector<std::vector<double>> pair_gradients(static_cast<size_t>(slots));

    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        // Built afresh per structure and dropped when the lambda returns; backward keeps no lists
        // between passes.
        const NeighborList list = structure_list(batch, s, kernels, items, control);
        const int64_t first = batch.first_atom(s), atoms = batch.atoms_in(s);
        // One buffer per structure slot, three gradients per entry of the whole structure, grown
        // only.
        std::vector<double>& gradients = pair_gradients[items.slot()];
        const size_t needed = static_cast<size_t>(3 * list.entry_count());
        if (gradients.size() < needed) gradients.resize(needed);
        double* g = gradients.data();

        items.for_each(atoms, [&](int64_t local, int slot) {
            const int64_t begin = list.begin(local), end = list.end(local);
            // Each centre zeroes and writes only its own entries' slice, so centres on different
            // threads never overlap.
            std::fill(g + 3 * begin, g + 3 * end, 0.0);
            // A per-atom family reads its atom's row of dL_dX; a per-structure one gives every
            // centre the structure's row.
            const double* row = dl_dx + (atom_rows ? first + local : s) * f;
            const GradientCentre centre{list, local, first + local, s, slot};
            if (values == nullptr) {
                kernels.backward(centre, row, g + 3 * begin);
                return;
            }
            // The values row is zeroed before the family writes it.
            double* row_values = values + (first + local) * f;
            std::fill(row_values, row_values + f, 0.0);
            kernels.backward_with_values(centre, row, g + 3 * begin, row_values);
        });
        // Values are checked once all centres of the structure are done.
        if (values != nullptr)
            refuse_non_finite(values + first * f, static_cast<size_t>(atoms * f), checks.values);

        // The scatter runs on one thread after every centre finishes, in a fixed order, into
        // zeroed slices of this structure.
        double* forces = dl_dr + 3 * first;
        double* strain = dl_deps + 9 * s;
        std::fill(forces, forces + 3 * atoms, 0.0);
        std::fill(strain, strain + 9, 0.0);
        add_pair_gradients(list, first, atoms, g, forces, strain);
        refuse_non_finite(forces, static_cast<size_t>(3 * atoms), checks.gradients);
        refuse_non_finite(strain, 9, checks.gradients);
    });
}

}  // namespace korvex
