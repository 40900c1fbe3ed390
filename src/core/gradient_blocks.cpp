/*
 * Fills one centre's row of the blocked layout, where each sample is an (atom, feature block) pair
 * instead of a whole atom. collect_samples asks the family which blocks each entry reaches, then
 * derives the row's sorted distinct (atom, block) keys and its sorted distinct blocks for strain.
 * count_blocked_samples runs it during the counting pass only for the sizes, and blocked_atom_row
 * runs it again when writing, because the slot's BlockedRowScratch has since served other centres.
 * The row's offsets must therefore come from the counting pass before blocked_atom_row writes: it
 * labels the samples, gets values and derivative blocks from the family, adds each block through
 * add_entry_axis in entry order, mirrors the strain, and refuses non-finite results.
 */
#include "core/gradient_blocks.hpp"

#include <algorithm>

#include "core/entry_add.hpp"

namespace korvex {

namespace {

// After this the vector is a sorted set, e.g. {5, 2, 5} becomes {2, 5}; position_of depends on
// that order to binary-search it.
void sort_unique(std::vector<int64_t>& values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The entries' blocks, and the row's samples: every block an entry reaches, for its atom and for the centre
// (which moves against all its entries).
void collect_samples(const GradientKernels& kernels, const GradientCentre& centre, int64_t first,
                     int64_t block_count, BlockedRowScratch& scratch) {
    // The centre's entries are list positions [begin, begin + entries); per_entry is how many
    // blocks each entry reaches, the same for every entry of this centre.
    const NeighborList& list = centre.list;
    const int64_t begin = list.begin(centre.row), entries = list.end(centre.row) - begin;
    const int64_t per_entry = kernels.blocks_per_entry(centre), centre_local = centre.atom - first;
    // Sized before the family writes per_entry block indices for every entry into it; keys and
    // strain_blocks are cleared because the slot's scratch still holds the previous centre's.
    scratch.entry_blocks.resize(static_cast<size_t>(entries * per_entry));
    scratch.keys.clear();
    scratch.strain_blocks.clear();
    kernels.entry_blocks(centre, scratch.entry_blocks.data());
    for (int64_t k = 0; k < entries; ++k) {
        const int64_t* blocks = scratch.entry_blocks.data() + k * per_entry;
        // Structure-local, like centre_local, so both fit the key encoding below.
        const int64_t neighbor = list.neighbors[begin + k] - first;
        for (int64_t t = 0; t < per_entry; ++t) {
            scratch.strain_blocks.push_back(blocks[t]);
            // Key = local atom x block_count + block, e.g. block_count 4, atom 2, block 3 gives
            // 11, decoded later as 11 / 4 = 2 and 11 % 4 = 3; sorting keys thus orders samples by
            // atom, then block.
            scratch.keys.push_back(centre_local * block_count + blocks[t]);
            // An image of the centre adds no sample of its own: blocked_atom_row skips its
            // position terms, and the centre's key is already pushed above.
            if (neighbor != centre_local) scratch.keys.push_back(neighbor * block_count + blocks[t]);
        }
    }
    // Duplicates are expected, since several entries reach the same block of the same atom and the
    // centre's key is pushed once per entry.
    sort_unique(scratch.keys);
    sort_unique(scratch.strain_blocks);
}

// Index of `value` in a sorted vector. Every lookup in blocked_atom_row is for a key
// collect_samples pushed for this very centre, so the value is always found.
int64_t position_of(const std::vector<int64_t>& sorted, int64_t value) {
    return std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
}

}  // namespace

// Only the sizes are kept; the scratch contents are rebuilt by blocked_atom_row.
BlockedRowCounts count_blocked_samples(const GradientKernels& kernels, const GradientCentre& centre, int64_t first,
                                       int64_t block_count, BlockedRowScratch& scratch) {
    collect_samples(kernels, centre, first, block_count, scratch);
    return {static_cast<int64_t>(scratch.keys.size()), static_cast<int64_t>(scratch.strain_blocks.size())};
}

// Every entry's block is added to its atom's sample and subtracted from the centre's, in entry order, as in
// the dense layout: each value gets the same terms in the same order, so the two layouts agree bit for bit.
void blocked_atom_row(GradientKernels& kernels, const GradientCentre& centre, int64_t first,
                      BlockedRowScratch& scratch, const BlockedOutputs& out) {
    // A sample holds three axis rows of `width` features, so `block` values per (atom, block)
    // sample.
    const int64_t block_count = out.blocks.count, width = out.blocks.width, block = 3 * width;
    // Collected again rather than reused: the slot's scratch has since held other centres.
    collect_samples(kernels, centre, first, block_count, scratch);
    const NeighborList& list = centre.list;
    const int64_t begin = list.begin(centre.row), entries = list.end(centre.row) - begin;
    const int64_t per_entry = kernels.blocks_per_entry(centre), row = centre.atom, centre_local = centre.atom - first;
    // Prefix sums from the counting pass: this row's first position sample and first strain
    // sample.
    const int64_t sample_base = out.sample_offsets[row], strain_base = out.strain_offsets[row];

    // Each position sample is labelled (row, absolute atom, block), decoded from its key; e.g. key
    // 11 with block_count 4 and first 100 gives (row, 102, 3).
    int64_t* samples = out.samples + 3 * sample_base;
    for (const int64_t key : scratch.keys) {
        *samples++ = row;
        *samples++ = first + key / block_count;
        *samples++ = key % block_count;
    }
    // Each strain sample is labelled (row, block).
    int64_t* strain_samples = out.strain_samples + 2 * strain_base;
    for (const int64_t b : scratch.strain_blocks) {
        *strain_samples++ = row;
        *strain_samples++ = b;
    }

    // The buffer only grows; only the prefix this centre uses is zeroed, since beyond it lie
    // values of an earlier, larger centre.
    const size_t needed = static_cast<size_t>(entries * per_entry * block);
    if (scratch.derivatives.size() < needed) scratch.derivatives.resize(needed);
    std::fill(scratch.derivatives.begin(), scratch.derivatives.begin() + static_cast<std::ptrdiff_t>(needed), 0.0);
    double* values = out.values + row * out.features;
    // The family fills the row's values and, per entry and block, three axis rows of `width`
    // derivatives.
    kernels.blocked_jacobian(centre, values, scratch.derivatives.data());

    // Strain samples are 3 x 3 rows of `width` features each, hence 9 * width per sample.
    double* row_positions = out.positions + sample_base * block;
    double* row_strain = out.strain + strain_base * 9 * width;
    // As the dense layout: the upper triangle alone for a rotation-invariant family, mirrored below.
    const bool symmetric = out.request.strain && kernels.rotation_invariant();
    // Entries are taken in list order, the same order as the dense layout, so each sum gets its
    // terms in the same order.
    for (int64_t k = 0; k < entries; ++k) {
        const int64_t neighbor = list.neighbors[begin + k] - first;
        // The entry's displacement, whose components scale the derivative into the strain rows.
        const double* d = &list.vectors[3 * (begin + k)];
        // An image of the centre moves with it: its block cancels exactly, so it is not added at all.
        const bool positions = out.request.positions && neighbor != centre_local;
        for (int64_t t = 0; t < per_entry; ++t) {
            // The block this entry's t-th slice belongs to, as the family reported it in
            // collect_samples.
            const int64_t b = scratch.entry_blocks[k * per_entry + t];
            const double* derivative = scratch.derivatives.data() + (k * per_entry + t) * block;
            // Sample of the neighbour for this block; `own` below is the centre's sample for the
            // same block, which receives the negated terms.
            double* target = positions ? row_positions + position_of(scratch.keys, neighbor * block_count + b) * block
                                       : nullptr;
            double* own = positions ? row_positions + position_of(scratch.keys, centre_local * block_count + b) * block
                                    : nullptr;
            // The strain sample for this block, shared by every entry that reaches it.
            double* strain = out.request.strain ? row_strain + position_of(scratch.strain_blocks, b) * 9 * width
                                                : nullptr;
            for (int alpha = 0; alpha < 3; ++alpha) {
                // With mirroring, axis alpha adds only rows (alpha, beta) for beta >= alpha; e.g.
                // alpha 1 gives strain_rows 2 and d + 1, so rows (1,1) and (1,2) get d[1] and
                // d[2].
                const int first_beta = symmetric ? alpha : 0;
                const int strain_rows = out.request.strain ? 3 - first_beta : 0;
                // Nothing to add for this axis: no position terms and no strain requested.
                if (!positions && strain_rows == 0) continue;
                // The strain pointer starts at row (alpha, first_beta) of the strain sample;
                // consecutive rows are `width` values apart, which is the stride passed.
                add_entry_axis(positions, strain_rows, derivative + alpha * width,
                               positions ? target + alpha * width : nullptr, positions ? own + alpha * width : nullptr,
                               strain ? strain + (3 * alpha + first_beta) * width : nullptr, width, d + first_beta, 0,
                               width);
            }
        }
    }
    // Each of the row's strain samples gets its lower triangle copied from the upper one, (alpha,
    // beta) to (beta, alpha).
    if (symmetric)
        for (size_t rank = 0; rank < scratch.strain_blocks.size(); ++rank) {
            double* strain = row_strain + static_cast<int64_t>(rank) * 9 * width;
            for (int alpha = 0; alpha < 3; ++alpha)
                for (int beta = alpha + 1; beta < 3; ++beta)
                    std::copy_n(strain + (3 * alpha + beta) * width, width, strain + (3 * beta + alpha) * width);
        }

    // Checks the values row, then only the sample slices this row wrote.
    refuse_non_finite(values, static_cast<size_t>(out.features), out.checks.values);
    if (out.request.positions)
        refuse_non_finite(row_positions, static_cast<size_t>(scratch.keys.size()) * static_cast<size_t>(block),
                          out.checks.gradients);
    if (out.request.strain)
        refuse_non_finite(row_strain, scratch.strain_blocks.size() * static_cast<size_t>(9 * width),
                          out.checks.gradients);
}

}  // namespace korvex
