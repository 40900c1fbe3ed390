#include "core/entry_add.hpp"

namespace korvex {

namespace {

// One axis of an entry's block over features [begin, end), in one sweep: to its atom's sample and minus to the
// centre's (Positions), and times the entry's displacement components d[0 .. StrainRows) to as many strain rows.
// The outputs never alias the block nor one another, which lets the sweep vectorise.
template <bool Positions, int StrainRows>
inline __attribute__((always_inline)) void add_axis(const double* __restrict along, double* __restrict target,
                                                    double* __restrict centre, double* __restrict strain_0,
                                                    double* __restrict strain_1, double* __restrict strain_2,
                                                    const double* d, int64_t begin, int64_t end) {
    const double d0 = StrainRows > 0 ? d[0] : 0.0, d1 = StrainRows > 1 ? d[1] : 0.0, d2 = StrainRows > 2 ? d[2] : 0.0;
    for (int64_t i = begin; i < end; ++i) {
        const double value = along[i];
        if constexpr (Positions) {
            target[i] += value;
            centre[i] -= value;
        }
        if constexpr (StrainRows > 0) strain_0[i] += value * d0;
        if constexpr (StrainRows > 1) strain_1[i] += value * d1;
        if constexpr (StrainRows > 2) strain_2[i] += value * d2;
    }
}

// add_axis for `rows` consecutive strain rows from `strain` (f values apart).
template <bool Positions>
inline __attribute__((always_inline)) void add_axis_to_rows(int rows, const double* along, double* target,
                                                            double* centre, double* strain, int64_t f,
                                                            const double* d, int64_t begin, int64_t end) {
    switch (rows) {
        case 0: return add_axis<Positions, 0>(along, target, centre, nullptr, nullptr, nullptr, d, begin, end);
        case 1: return add_axis<Positions, 1>(along, target, centre, strain, nullptr, nullptr, d, begin, end);
        case 2: return add_axis<Positions, 2>(along, target, centre, strain, strain + f, nullptr, d, begin, end);
        default:
            return add_axis<Positions, 3>(along, target, centre, strain, strain + f, strain + 2 * f, d, begin, end);
    }
}

}  // namespace

// Both, for the widest vectors of the processor: the sums are elementwise, so every width rounds alike.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_entry_axis(
    bool positions, int strain_rows, const double* along, double* target, double* centre, double* strain, int64_t f,
    const double* d, int64_t begin, int64_t end) {
    if (positions)
        add_axis_to_rows<true>(strain_rows, along, target, centre, strain, f, d, begin, end);
    else
        add_axis_to_rows<false>(strain_rows, along, nullptr, nullptr, strain, f, d, begin, end);
}

}  // namespace korvex
