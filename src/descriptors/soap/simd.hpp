#pragma once
// Loops of the SOAP hot path written so that the compiler can keep two doubles per register, or four on
// processors with AVX2.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace korvex {

using Double2 = double __attribute__((vector_size(16)));

inline Double2 load2(const double* p) {
    Double2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

using Int2 = int64_t __attribute__((vector_size(16)));
// Four lanes, for code compiled for AVX2 only.
using Double4 = double __attribute__((vector_size(32)));
using Int4 = int64_t __attribute__((vector_size(32)));
// Eight lanes, for code compiled for AVX-512 only.
using Double8 = double __attribute__((vector_size(64)));
using Int8 = int64_t __attribute__((vector_size(64)));

// The lane-generic helpers are always inlined, so four-lane vectors never cross a call boundary and
// the warning about their calling convention does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <class Vector>
inline __attribute__((always_inline)) Vector load_lanes(const double* p) {
    Vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// 2^(j/64) for j = 0 ... 63.
struct ExpTable {
    double values[64];
    ExpTable();
};
extern const ExpTable kExpTable;

// table = kExpTable.values[index] in every lane (by reference: no vector crosses a call by value).
template <class Vector, class Integers>
inline __attribute__((always_inline)) void exp_table_lookup(const Integers& index, Vector& table) {
    for (int lane = 0; lane < static_cast<int>(sizeof(Vector) / sizeof(double)); ++lane)
        table[lane] = kExpTable.values[index[lane]];
}

// Four lanes in one gather instruction. Not always_inline, since its generic callers are compiled without
// AVX2: the AVX2 kernels are flattened, which inlines it there.
template <>
__attribute__((target("avx2"))) inline void exp_table_lookup<Double4, Int4>(const Int4& index, Double4& table) {
    table = (Double4)_mm256_i64gather_pd(kExpTable.values, (__m256i)index, 8);
}

template <>
__attribute__((target("avx512f"))) inline void exp_table_lookup<Double8, Int8>(const Int8& index, Double8& table) {
    table = (Double8)_mm512_mask_i64gather_pd(_mm512_setzero_pd(), 0xff, (__m512i)index, kExpTable.values, 8);
}

// exp of arguments <= 0, within about one ulp of the C library's exp: reduction by ln(2)/64 with a
// 64-entry table of 2^(j/64) and a degree-6 Taylor polynomial on |r| <= ln(2)/128. Arguments below
// -708 give 0. Each lane sees the same operations whatever the vector width, so two and four lanes
// give identical bits unless the caller allows FMA. Always inlined so that it takes the instruction set
// of its caller.
template <class Vector, class Integers>
inline __attribute__((always_inline)) Vector exp_nonpositive_lanes(const Vector& x) {
    constexpr double kScale = 92.332482616893656;                   // 64 / ln 2
    constexpr double kStepHigh = 6.93147180369123816490e-01 / 64;  // ln(2)/64, trailing bits zero
    constexpr double kStepLow = 1.90821492927058770002e-10 / 64;
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const Integers keep = x >= -708.0;
    const Vector floor = x - x - 708.0;
    const Vector v = x < -708.0 ? floor : x;
    const Vector shifted = v * kScale + kRound;
    const Vector k = shifted - kRound;
    const Vector r = (v - k * kStepHigh) - k * kStepLow;
    Vector p = r * (1.0 / 720.0) + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    Integers bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const Integers steps = bits - 0x4338000000000000LL;
    const Integers scale_bits = ((steps >> 6) + 1023) << 52;
    Vector scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    Vector table;
    exp_table_lookup<Vector, Integers>(steps & 63, table);
    const Vector result = table * p * scale;
    Integers result_bits;
    std::memcpy(&result_bits, &result, sizeof result_bits);
    result_bits &= keep;
    Vector masked;
    std::memcpy(&masked, &result_bits, sizeof masked);
    return masked;
}

#pragma GCC diagnostic pop

// Adds the elements from e on that the paired lanes left over to four row sums and stores them at sums[0..3].
inline void finish_four_sums(const double* h, const double* r0, const double* r1, const double* r2,
                             const double* r3, int64_t e, int64_t length, double s0, double s1, double s2,
                             double s3, double* sums) {
    for (; e < length; ++e) {
        s0 += h[e] * r0[e];
        s1 += h[e] * r1[e];
        s2 += h[e] * r2[e];
        s3 += h[e] * r3[e];
    }
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
    sums[3] = s3;
}

// sums[n] = sum over e < length of h[e] * rows[n * stride + e], for n < row_count.
inline void dot_rows_baseline(const double* h, const double* rows, int64_t stride, int row_count, int64_t length,
                              double* sums) {
    int n = 0;
    for (; n + 4 <= row_count; n += 4) {
        const double* r0 = rows + n * stride;
        const double* r1 = r0 + stride;
        const double* r2 = r1 + stride;
        const double* r3 = r2 + stride;
        Double2 a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
        int64_t e = 0;
        for (; e + 2 <= length; e += 2) {
            const Double2 hv = load2(h + e);
            a0 += hv * load2(r0 + e);
            a1 += hv * load2(r1 + e);
            a2 += hv * load2(r2 + e);
            a3 += hv * load2(r3 + e);
        }
        finish_four_sums(h, r0, r1, r2, r3, e, length, a0[0] + a0[1], a1[0] + a1[1], a2[0] + a2[1], a3[0] + a3[1],
                         sums + n);
    }
    for (; n < row_count; ++n) {
        const double* r = rows + n * stride;
        Double2 a = {0.0, 0.0};
        int64_t e = 0;
        for (; e + 2 <= length; e += 2) a += load2(h + e) * load2(r + e);
        double s = a[0] + a[1];
        for (; e < length; ++e) s += h[e] * r[e];
        sums[n] = s;
    }
}

// sums[j][n] = sum over e < length of h_j[e] * rows[n * stride + e] for two vectors h_0, h_1 and n < row_count:
// each row is loaded once for both. Every sum is accumulated exactly as dot_rows does it.
inline void dot_rows_pair_baseline(const double* h0, const double* h1, const double* rows, int64_t stride,
                                   int row_count, int64_t length, double* sums0, double* sums1) {
    int n = 0;
    for (; n + 4 <= row_count; n += 4) {
        const double* r0 = rows + n * stride;
        const double* r1 = r0 + stride;
        const double* r2 = r1 + stride;
        const double* r3 = r2 + stride;
        Double2 a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
        int64_t e = 0;
        for (; e + 2 <= length; e += 2) {
            const Double2 g = load2(h0 + e), h = load2(h1 + e);
            const Double2 v0 = load2(r0 + e), v1 = load2(r1 + e), v2 = load2(r2 + e), v3 = load2(r3 + e);
            a0 += g * v0;
            a1 += g * v1;
            a2 += g * v2;
            a3 += g * v3;
            b0 += h * v0;
            b1 += h * v1;
            b2 += h * v2;
            b3 += h * v3;
        }
        finish_four_sums(h0, r0, r1, r2, r3, e, length, a0[0] + a0[1], a1[0] + a1[1], a2[0] + a2[1],
                         a3[0] + a3[1], sums0 + n);
        finish_four_sums(h1, r0, r1, r2, r3, e, length, b0[0] + b0[1], b1[0] + b1[1], b2[0] + b2[1],
                         b3[0] + b3[1], sums1 + n);
    }
    if (n < row_count) {
        dot_rows_baseline(h0, rows + n * stride, stride, row_count - n, length, sums0 + n);
        dot_rows_baseline(h1, rows + n * stride, stride, row_count - n, length, sums1 + n);
    }
}

__attribute__((target("avx2"), always_inline)) inline Double4 joined(const double* low, const double* high) {
    return __builtin_shufflevector(load2(low), load2(high), 0, 1, 2, 3);
}

// Two rows side by side in four lanes, the two-lane partial sums of row a in the low and of row b in the
// high half: each half accumulates exactly as dot_rows does, with half the arithmetic instructions.
__attribute__((target("avx2"))) inline void dot_rows_pair_avx2(const double* h0, const double* h1,
                                                               const double* rows, int64_t stride, int row_count,
                                                               int64_t length, double* sums0, double* sums1) {
    int n = 0;
    for (; n + 4 <= row_count; n += 4) {
        const double* r0 = rows + n * stride;
        const double* r1 = r0 + stride;
        const double* r2 = r1 + stride;
        const double* r3 = r2 + stride;
        Double4 a01 = {0.0, 0.0, 0.0, 0.0}, a23 = a01, b01 = a01, b23 = a01;
        int64_t e = 0;
        for (; e + 2 <= length; e += 2) {
            const Double4 g = joined(h0 + e, h0 + e), h = joined(h1 + e, h1 + e);
            const Double4 v01 = joined(r0 + e, r1 + e), v23 = joined(r2 + e, r3 + e);
            a01 += g * v01;
            a23 += g * v23;
            b01 += h * v01;
            b23 += h * v23;
        }
        finish_four_sums(h0, r0, r1, r2, r3, e, length, a01[0] + a01[1], a01[2] + a01[3], a23[0] + a23[1],
                         a23[2] + a23[3], sums0 + n);
        finish_four_sums(h1, r0, r1, r2, r3, e, length, b01[0] + b01[1], b01[2] + b01[3], b23[0] + b23[1],
                         b23[2] + b23[3], sums1 + n);
    }
    if (n < row_count) {
        dot_rows_baseline(h0, rows + n * stride, stride, row_count - n, length, sums0 + n);
        dot_rows_baseline(h1, rows + n * stride, stride, row_count - n, length, sums1 + n);
    }
}

// dot_rows with two rows side by side in four lanes, as in dot_rows_pair_avx2.
__attribute__((target("avx2"))) inline void dot_rows_avx2(const double* h, const double* rows, int64_t stride,
                                                          int row_count, int64_t length, double* sums) {
    int n = 0;
    for (; n + 4 <= row_count; n += 4) {
        const double* r0 = rows + n * stride;
        const double* r1 = r0 + stride;
        const double* r2 = r1 + stride;
        const double* r3 = r2 + stride;
        Double4 a01 = {0.0, 0.0, 0.0, 0.0}, a23 = a01;
        int64_t e = 0;
        for (; e + 2 <= length; e += 2) {
            const Double4 g = joined(h + e, h + e);
            a01 += g * joined(r0 + e, r1 + e);
            a23 += g * joined(r2 + e, r3 + e);
        }
        finish_four_sums(h, r0, r1, r2, r3, e, length, a01[0] + a01[1], a01[2] + a01[3], a23[0] + a23[1],
                         a23[2] + a23[3], sums + n);
    }
    if (n < row_count) dot_rows_baseline(h, rows + n * stride, stride, row_count - n, length, sums + n);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// Readable doubles that transform_orders needs after the n_max * orders values it uses.
constexpr int kTransformPadding = 8;

// target[n2 * target_stride + m] += sum over n < n_max of beta[n2 * n_max + n] * values[n * orders + m], for
// n2 < n_max and m < orders. Every sum starts from zero and adds its terms in order of n, one rounding per
// operation, so the result is the same for any number of lanes. Orders are taken two registers at a time;
// lanes past the last order read on into the next row or the padding, and are never stored.
template <class Vector>
inline __attribute__((always_inline)) void transform_orders_lanes(const double* beta, const double* values, int n_max,
                                                                   int orders, double* target, int64_t target_stride) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    static_assert(2 * kLanes - 1 <= kTransformPadding, "padding covers the last pair of registers");
    auto add_into = [](double* t, const Vector& value, int valid) {
        if (valid >= kLanes) {
            const Vector sum = load_lanes<Vector>(t) + value;
            std::memcpy(t, &sum, sizeof sum);
        } else {
            for (int lane = 0; lane < valid; ++lane) t[lane] += value[lane];
        }
    };
    for (int n2 = 0; n2 < n_max; ++n2) {
        const double* b = beta + static_cast<int64_t>(n2) * n_max;
        double* t = target + n2 * target_stride;
        for (int m = 0; m < orders; m += 2 * kLanes) {
            Vector low = {}, high = {};
            for (int n = 0; n < n_max; ++n) {
                const double* row = values + n * orders + m;
                low += b[n] * load_lanes<Vector>(row);
                high += b[n] * load_lanes<Vector>(row + kLanes);
            }
            add_into(t + m, low, orders - m);
            if (m + kLanes < orders) add_into(t + m + kLanes, high, orders - m - kLanes);
        }
    }
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) inline void transform_orders_avx2(const double* beta, const double* values, int n_max,
                                                                  int orders, double* target, int64_t target_stride) {
    transform_orders_lanes<Double4>(beta, values, n_max, orders, target, target_stride);
}

// Whether this processor runs the AVX2 paths. The contractions leave FMA out on purpose, so each of
// their operations rounds as on the two-lane path.
inline bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// The eight-lane paths: AVX-512 F, DQ and VL. Without FMA contraction (see CMakeLists) their results are
// bitwise those of the two-lane path.
inline bool cpu_has_avx512() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl");
    }();
    return has;
}

inline void dot_rows_pair(const double* h0, const double* h1, const double* rows, int64_t stride, int row_count,
                          int64_t length, double* sums0, double* sums1) {
    if (cpu_has_avx2())
        dot_rows_pair_avx2(h0, h1, rows, stride, row_count, length, sums0, sums1);
    else
        dot_rows_pair_baseline(h0, h1, rows, stride, row_count, length, sums0, sums1);
}

inline void transform_orders(const double* beta, const double* values, int n_max, int orders, double* target,
                             int64_t target_stride) {
    if (cpu_has_avx2())
        transform_orders_avx2(beta, values, n_max, orders, target, target_stride);
    else
        transform_orders_lanes<Double2>(beta, values, n_max, orders, target, target_stride);
}

inline void dot_rows(const double* h, const double* rows, int64_t stride, int row_count, int64_t length,
                     double* sums) {
    if (cpu_has_avx2())
        dot_rows_avx2(h, rows, stride, row_count, length, sums);
    else
        dot_rows_baseline(h, rows, stride, row_count, length, sums);
}

}  // namespace korvex
