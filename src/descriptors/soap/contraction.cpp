/*
 * Computes one degree of a species channel's expansion in two steps: contract_degree multiplies
 * its harmonic rows by its paired radial rows, then transform_degree adds the degree's transposed
 * beta matrix applied to those sums into the coefficients. Each step runs one generic kernel,
 * compiled for eight, four or two lanes and chosen on each call by widest_lanes(). The contraction
 * takes harmonic orders two at a time and row groups two at a time (one on two lanes), so each
 * load serves several accumulators. The store then folds even and odd lanes and adds any unpaired
 * last entry, in the same order at every width.
 */
#include "descriptors/soap/contraction.hpp"

#include "descriptors/soap/radial.hpp"
#include "descriptors/soap/simd.hpp"

// Every lane-generic helper here is always inlined into a kernel of its own width (see simd.hpp); the
// note about passing wide vectors, which GCC gives once the file is done, does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvex {

namespace {

// sums[o * n_max + n] for the rows n of the groups from `first_group`: even plus odd partial sum, then the
// unpaired last entry.
template <class Vector, int kOrders, int kGroups, int kParts>
inline __attribute__((always_inline)) void store_row_sums(const DegreeRows& rows, const double* const* harmonics,
                                                          const double* const* blocks,
                                                          const Vector (&partial)[kOrders][kGroups][kParts],
                                                          int first_group, double* sums) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    for (int o = 0; o < kOrders; ++o)
        for (int g = 0; g < kGroups; ++g)
            for (int r = 0; r < kRowGroup; ++r) {
                // Later groups can be only partly filled, so rows from n_max on are skipped rather
                // than written into the next order's row.
                const int n = (first_group + g) * kRowGroup + r;
                if (n >= rows.n_max) break;
                // Lane 2r holds row r's sum over even entries and lane 2r + 1 its sum over odd
                // entries, so each row folds two adjacent lanes.
                const int lane = 2 * r;
                const Vector& part = partial[o][g][lane / kLanes];
                double sum = part[lane % kLanes] + part[lane % kLanes + 1];
                // With an odd entry count, the last entry has no partner and is added after the
                // fold, at the same point as in the eight-lane overload.
                if (rows.odd) sum += harmonics[o][2 * rows.pairs] * blocks[g][rows.pairs * kPairBlock + lane];
                sums[o * rows.n_max + n] = sum;
            }
}

// The same on eight lanes: the even and odd lanes of (up to) two groups are gathered into two registers,
// added, and stored as eight consecutive rows.
template <int kOrders, int kGroups>
__attribute__((target("avx512f,avx512dq,avx512vl"))) inline void store_row_sums(
    const DegreeRows& rows, const double* const* harmonics, const double* const* blocks,
    const Double8 (&partial)[kOrders][kGroups][1], int first_group, double* sums) {
    // Indices 0 to 7 select from the first register and 8 to 15 from the second, so `even` takes
    // lanes 0, 2, 4, 6 of each in turn and `odd` takes their neighbours.
    const __m512i even = _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1);
    const int first_row = first_group * kRowGroup;
    // With n_max - first_row = 6 and eight candidate rows, valid is 6 and the mask is 63, so only
    // the low six lanes are stored.
    const int valid = rows.n_max - first_row < kGroups * kRowGroup ? rows.n_max - first_row : kGroups * kRowGroup;
    const __mmask8 lanes = static_cast<__mmask8>((1u << valid) - 1u);
    __m512d last_even = _mm512_setzero_pd();
    if (rows.odd) {
        const __m512d last_first = _mm512_loadu_pd(blocks[0] + rows.pairs * kPairBlock);
        // With one group the second operand repeats the first; the duplicated upper lanes are
        // masked off at the store.
        const __m512d last_second = kGroups == 2 ? _mm512_loadu_pd(blocks[kGroups - 1] + rows.pairs * kPairBlock)
                                                 : last_first;
        last_even = _mm512_permutex2var_pd(last_first, even, last_second);
    }
    for (int o = 0; o < kOrders; ++o) {
        const __m512d first = (__m512d)partial[o][0][0], second = (__m512d)partial[o][kGroups - 1][0];
        __m512d sum = _mm512_add_pd(_mm512_permutex2var_pd(first, even, second),
                                    _mm512_permutex2var_pd(first, odd, second));
        if (rows.odd)
            sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_set1_pd(harmonics[o][2 * rows.pairs]), last_even));
        // The masked store leaves rows past n_max untouched, since they belong to the next order's
        // sums.
        _mm512_mask_storeu_pd(sums + o * rows.n_max + first_row, lanes, sum);
    }
}

// kOrders harmonic rows against kGroups groups of paired rows at once: each harmonic pair is loaded once
// for all groups, each paired load serves all orders, and the independent partial sums keep the adder busy.
template <class Vector, int kOrders, int kGroups>
inline __attribute__((always_inline)) void contract_groups(const DegreeRows& rows, const double* const* harmonics,
                                                           int first_group, double* sums) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    constexpr int kParts = kPairBlock / kLanes;
    const double* blocks[kGroups];
    for (int g = 0; g < kGroups; ++g) blocks[g] = rows.paired + (first_group + g) * rows.group_stride;
    // Partials start at zero, and each accumulates its entries in pair order, so a row's sum does
    // not depend on how many groups or orders share a pass.
    Vector partial[kOrders][kGroups][kParts] = {};
    for (int64_t p = 0; p < rows.pairs; ++p) {
        Vector order_pair[kOrders];
        // Each order's values for entries 2p and 2p + 1 are loaded once and reused against every
        // group and part.
        for (int o = 0; o < kOrders; ++o) order_pair[o] = repeat_pair<Vector>(harmonics[o] + 2 * p);
        for (int g = 0; g < kGroups; ++g)
            for (int part = 0; part < kParts; ++part) {
                const Vector radial = load_lanes<Vector>(blocks[g] + p * kPairBlock + part * kLanes);
                for (int o = 0; o < kOrders; ++o) partial[o][g][part] += order_pair[o] * radial;
            }
    }
    store_row_sums(rows, harmonics, blocks, partial, first_group, sums);
}

template <class Vector, int kOrders>
inline __attribute__((always_inline)) void contract_orders(const DegreeRows& rows, const double* const* harmonics,
                                                           double* sums) {
    // Two lanes have registers for one group at a time only.
    constexpr int kGroupsAtOnce = sizeof(Vector) / sizeof(double) == 2 ? 1 : 2;
    const int groups = row_groups(rows.n_max);
    int g = 0;
    // With three groups and four or eight lanes, groups 0 and 1 go together and group 2 goes
    // through the single-group loop.
    for (; g + kGroupsAtOnce <= groups; g += kGroupsAtOnce)
        contract_groups<Vector, kOrders, kGroupsAtOnce>(rows, harmonics, g, sums);
    for (; g < groups; ++g) contract_groups<Vector, kOrders, 1>(rows, harmonics, g, sums);
}

template <class Vector>
inline __attribute__((always_inline)) void contract_degree_lanes(const DegreeRows& rows, double* sums) {
    int m = 0;
    // Degree 2 has five orders: orders 0-1 and 2-3 are done as pairs and order 4 alone, each
    // writing its own n_max-long slice of sums.
    for (; m + 2 <= rows.orders; m += 2) {
        const double* pair[2] = {rows.harmonics + m * rows.harmonic_stride,
                                 rows.harmonics + (m + 1) * rows.harmonic_stride};
        contract_orders<Vector, 2>(rows, pair, sums + m * rows.n_max);
    }
    if (m < rows.orders) {
        const double* single[1] = {rows.harmonics + m * rows.harmonic_stride};
        contract_orders<Vector, 1>(rows, single, sums + m * rows.n_max);
    }
}

template <class Vector>
inline __attribute__((always_inline)) void transform_degree_lanes(const double* beta, int64_t beta_stride,
                                                                  const double* sums, int orders, int n_max,
                                                                  double* coefficients) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    for (int m = 0; m < orders; ++m) {
        const double* order_sums = sums + m * n_max;
        double* target = coefficients + m * n_max;
        // Loads of beta at n2 may run past n_max; the row padding to a multiple of eight, zero
        // past n_max, keeps them in bounds and adds nothing.
        for (int n2 = 0; n2 < n_max; n2 += kLanes) {
            Vector sum = {};
            for (int n = 0; n < n_max; ++n) sum += order_sums[n] * load_lanes<Vector>(beta + n * beta_stride + n2);
            // Whole vectors are read, added and stored; a tail adds lane by lane so the next
            // order's target row is not touched. With n_max = 6 on four lanes, n2 = 4 writes only
            // entries 4 and 5.
            if (n2 + kLanes <= n_max) {
                store_lanes(target + n2, load_lanes<Vector>(target + n2) + sum);
            } else {
                for (int lane = 0; lane < n_max - n2; ++lane) target[n2 + lane] += sum[lane];
            }
        }
    }
}

// The KORVEX_TARGET wrappers compile the inlined generic kernel for that instruction set, so wide
// code is emitted only inside them.
KORVEX_TARGET_AVX512 void contract_degree_avx512(const DegreeRows& rows, double* sums) {
    contract_degree_lanes<Double8>(rows, sums);
}

KORVEX_TARGET_AVX2 void contract_degree_avx2(const DegreeRows& rows, double* sums) {
    contract_degree_lanes<Double4>(rows, sums);
}

KORVEX_TARGET_AVX512 void transform_degree_avx512(const double* beta, int64_t beta_stride, const double* sums,
                                                  int orders, int n_max, double* coefficients) {
    transform_degree_lanes<Double8>(beta, beta_stride, sums, orders, n_max, coefficients);
}

KORVEX_TARGET_AVX2 void transform_degree_avx2(const double* beta, int64_t beta_stride, const double* sums,
                                              int orders, int n_max, double* coefficients) {
    transform_degree_lanes<Double4>(beta, beta_stride, sums, orders, n_max, coefficients);
}

}  // namespace

void contract_degree(const DegreeRows& rows, double* sums) {
    // The switch covers the three lane widths; the two-lane case calls the template directly,
    // without a target wrapper.
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return contract_degree_avx512(rows, sums);
        case LaneWidth::four:
            return contract_degree_avx2(rows, sums);
        case LaneWidth::two:
            return contract_degree_lanes<Double2>(rows, sums);
    }
}

void transform_degree(const double* beta, int64_t beta_stride, const double* sums, int orders, int n_max,
                      double* coefficients) {
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return transform_degree_avx512(beta, beta_stride, sums, orders, n_max, coefficients);
        case LaneWidth::four:
            return transform_degree_avx2(beta, beta_stride, sums, orders, n_max, coefficients);
        case LaneWidth::two:
            return transform_degree_lanes<Double2>(beta, beta_stride, sums, orders, n_max, coefficients);
    }
}

}  // namespace korvex
