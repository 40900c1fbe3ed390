#pragma once
// The blocked layout of per-centre kernels (see core/gradients.hpp): one centre's (atom, block) samples and
// their values, beside the dense layout's rows in core/gradients.cpp.
#include <cstdint>
#include <vector>

#include "core/gradients.hpp"

namespace korvex {

// Per-slot storage, grown on demand and reused across centres.
struct BlockedRowScratch {
    std::vector<int64_t> entry_blocks;   // entries x blocks_per_entry
    std::vector<int64_t> keys;           // the row's samples as structure-local atom x blocks + block, sorted
    std::vector<int64_t> strain_blocks;  // the row's distinct blocks, sorted
    std::vector<double> derivatives;     // entries x blocks_per_entry x 3 x width
};

struct BlockedRowCounts {
    int64_t samples;
    int64_t strain_samples;
};

// The numbers of (atom, block) and (block) samples of a centre's row; `first` is its structure's first atom.
BlockedRowCounts count_blocked_samples(const GradientKernels& kernels, const GradientCentre& centre, int64_t first,
                                       int64_t block_count, BlockedRowScratch& scratch);

struct BlockedOutputs {
    const GradientRequest request;
    const GradientChecks& checks;
    const int64_t features;
    const FeatureBlocks& blocks;
    const int64_t* sample_offsets;  // row_count + 1
    const int64_t* strain_offsets;  // row_count + 1
    double* values;
    int64_t* samples;
    double* positions;
    int64_t* strain_samples;
    double* strain;
};

// Writes a centre's row (per-atom rows): its samples, values, positions and strain, refusing non-finite ones.
void blocked_atom_row(GradientKernels& kernels, const GradientCentre& centre, int64_t first,
                      BlockedRowScratch& scratch, const BlockedOutputs& out);

}  // namespace korvex
