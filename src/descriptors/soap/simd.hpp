#pragma once
// Loops of the SOAP hot path written so that the compiler can keep two doubles per register.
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

// 2^(j/64) for j = 0 ... 63.
struct ExpTable {
    double values[64];
    ExpTable();
};
extern const ExpTable kExpTable;

// exp of two arguments <= 0, within about one ulp of the C library's exp: reduction by ln(2)/64 with a
// 64-entry table of 2^(j/64) and a degree-6 Taylor polynomial on |r| <= ln(2)/128. Arguments below
// -708 give 0.
inline Double2 exp_nonpositive2(Double2 x) {
    constexpr double kScale = 92.332482616893656;                   // 64 / ln 2
    constexpr double kStepHigh = 6.93147180369123816490e-01 / 64;  // ln(2)/64, trailing bits zero
    constexpr double kStepLow = 1.90821492927058770002e-10 / 64;
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52: adding it rounds to an integer
    const Int2 keep = x >= -708.0;
    const Double2 v = x < -708.0 ? Double2{-708.0, -708.0} : x;
    const Double2 shifted = v * kScale + kRound;
    const Double2 k = shifted - kRound;
    const Double2 r = (v - k * kStepHigh) - k * kStepLow;
    Double2 p = r * (1.0 / 720.0) + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    Int2 bits;
    std::memcpy(&bits, &shifted, sizeof bits);
    const Int2 steps = bits - 0x4338000000000000LL;
    const Int2 scale_bits = ((steps >> 6) + 1023) << 52;
    Double2 scale;
    std::memcpy(&scale, &scale_bits, sizeof scale);
    const Double2 table = {kExpTable.values[steps[0] & 63], kExpTable.values[steps[1] & 63]};
    const Double2 result = table * p * scale;
    Int2 result_bits;
    std::memcpy(&result_bits, &result, sizeof result_bits);
    result_bits &= keep;
    Double2 masked;
    std::memcpy(&masked, &result_bits, sizeof masked);
    return masked;
}

// out[i] = exp(x[i]) for x[i] <= 0 (out may alias x).
inline void exp_nonpositive(const double* x, double* out, int64_t count) {
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const Double2 y0 = exp_nonpositive2(load2(x + i));
        const Double2 y1 = exp_nonpositive2(load2(x + i + 2));
        std::memcpy(out + i, &y0, sizeof y0);
        std::memcpy(out + i + 2, &y1, sizeof y1);
    }
    for (; i + 2 <= count; i += 2) {
        const Double2 y = exp_nonpositive2(load2(x + i));
        std::memcpy(out + i, &y, sizeof y);
    }
    if (i < count) out[i] = exp_nonpositive2(Double2{x[i], 0.0})[0];
}

// sums[n] = sum over e < length of h[e] * rows[n * stride + e], for n < row_count.
inline void dot_rows(const double* h, const double* rows, int64_t stride, int row_count, int64_t length,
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
        double s0 = a0[0] + a0[1], s1 = a1[0] + a1[1], s2 = a2[0] + a2[1], s3 = a3[0] + a3[1];
        for (; e < length; ++e) {
            s0 += h[e] * r0[e];
            s1 += h[e] * r1[e];
            s2 += h[e] * r2[e];
            s3 += h[e] * r3[e];
        }
        sums[n] = s0;
        sums[n + 1] = s1;
        sums[n + 2] = s2;
        sums[n + 3] = s3;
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
inline void dot_rows_pair(const double* h0, const double* h1, const double* rows, int64_t stride, int row_count,
                          int64_t length, double* sums0, double* sums1) {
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
        double s0 = a0[0] + a0[1], s1 = a1[0] + a1[1], s2 = a2[0] + a2[1], s3 = a3[0] + a3[1];
        double t0 = b0[0] + b0[1], t1 = b1[0] + b1[1], t2 = b2[0] + b2[1], t3 = b3[0] + b3[1];
        for (; e < length; ++e) {
            s0 += h0[e] * r0[e];
            s1 += h0[e] * r1[e];
            s2 += h0[e] * r2[e];
            s3 += h0[e] * r3[e];
            t0 += h1[e] * r0[e];
            t1 += h1[e] * r1[e];
            t2 += h1[e] * r2[e];
            t3 += h1[e] * r3[e];
        }
        sums0[n] = s0;
        sums0[n + 1] = s1;
        sums0[n + 2] = s2;
        sums0[n + 3] = s3;
        sums1[n] = t0;
        sums1[n + 1] = t1;
        sums1[n + 2] = t2;
        sums1[n + 3] = t3;
    }
    if (n < row_count) {
        dot_rows(h0, rows + n * stride, stride, row_count - n, length, sums0 + n);
        dot_rows(h1, rows + n * stride, stride, row_count - n, length, sums1 + n);
    }
}

}  // namespace korvex
