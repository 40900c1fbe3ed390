#include "descriptors/soap/contraction.hpp"

#include "descriptors/soap/radial.hpp"
#include "descriptors/soap/simd.hpp"

// Every lane-generic helper here is always inlined into a kernel of its own width (see simd.hpp); the
// note about passing wide vectors, which GCC gives once the file is done, does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvex {

namespace {

// kOrders harmonic rows against kGroups groups of paired rows at once: each harmonic pair is loaded once
// for all groups, each paired load serves all orders, and the independent partial sums keep the adder busy.
template <class Vector, int kOrders, int kGroups>
inline __attribute__((always_inline)) void contract_groups(const DegreeRows& rows, const double* const* harmonics,
                                                           int first_group, double* sums) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    constexpr int kParts = kPairBlock / kLanes;
    const double* blocks[kGroups];
    for (int g = 0; g < kGroups; ++g) blocks[g] = rows.paired + (first_group + g) * rows.group_stride;
    Vector partial[kOrders][kGroups][kParts] = {};
    for (int64_t p = 0; p < rows.pairs; ++p) {
        Vector order_pair[kOrders];
        for (int o = 0; o < kOrders; ++o) order_pair[o] = repeat_pair<Vector>(harmonics[o] + 2 * p);
        for (int g = 0; g < kGroups; ++g)
            for (int part = 0; part < kParts; ++part) {
                const Vector radial = load_lanes<Vector>(blocks[g] + p * kPairBlock + part * kLanes);
                for (int o = 0; o < kOrders; ++o) partial[o][g][part] += order_pair[o] * radial;
            }
    }
    for (int o = 0; o < kOrders; ++o)
        for (int g = 0; g < kGroups; ++g)
            for (int r = 0; r < kRowGroup; ++r) {
                const int n = (first_group + g) * kRowGroup + r;
                if (n >= rows.n_max) break;
                const int lane = 2 * r;
                const Vector& part = partial[o][g][lane / kLanes];
                double sum = part[lane % kLanes] + part[lane % kLanes + 1];
                if (rows.odd) sum += harmonics[o][2 * rows.pairs] * blocks[g][rows.pairs * kPairBlock + lane];
                sums[o * rows.n_max + n] = sum;
            }
}

template <class Vector, int kOrders>
inline __attribute__((always_inline)) void contract_orders(const DegreeRows& rows, const double* const* harmonics,
                                                           double* sums) {
    // Two lanes have registers for one group at a time only.
    constexpr int kGroupsAtOnce = sizeof(Vector) / sizeof(double) == 2 ? 1 : 2;
    const int groups = row_groups(rows.n_max);
    int g = 0;
    for (; g + kGroupsAtOnce <= groups; g += kGroupsAtOnce)
        contract_groups<Vector, kOrders, kGroupsAtOnce>(rows, harmonics, g, sums);
    for (; g < groups; ++g) contract_groups<Vector, kOrders, 1>(rows, harmonics, g, sums);
}

template <class Vector>
inline __attribute__((always_inline)) void contract_degree_lanes(const DegreeRows& rows, double* sums) {
    int m = 0;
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
    constexpr int kMaxChunk = 64;
    double chunk[kMaxChunk];
    for (int m = 0; m < orders; ++m) {
        const double* order_sums = sums + m * n_max;
        double* target = coefficients + m * n_max;
        for (int first = 0; first < n_max; first += kMaxChunk) {
            const int width = n_max - first < kMaxChunk ? n_max - first : kMaxChunk;
            for (int lane = 0; lane < width; lane += kLanes) {
                Vector sum = {};
                for (int n = 0; n < n_max; ++n)
                    sum += order_sums[n] * load_lanes<Vector>(beta + n * beta_stride + first + lane);
                store_lanes(chunk + lane, sum);
            }
            for (int n2 = 0; n2 < width; ++n2) target[first + n2] += chunk[n2];
        }
    }
}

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
