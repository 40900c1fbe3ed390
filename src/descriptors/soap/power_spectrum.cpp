#include "descriptors/soap/power_spectrum.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "descriptors/soap/simd.hpp"
#include "descriptors/soap/soap_options.hpp"

namespace korvex {

namespace {

constexpr const char* kCountOverflow = "SOAP feature count overflows";

// b[n][k] as [k][n]: one order's values over n2 then lie next to each other.
void transpose_channel(const double* channel, int n_max, int64_t harmonics, double* out) {
    for (int n = 0; n < n_max; ++n)
        for (int64_t k = 0; k < harmonics; ++k) out[k * n_max + n] = channel[n * harmonics + k];
}

// One block of features: a channel (rows [n][k]) against a transposed one ([k][n2]), all n2 or n2 >= n.
struct PairBlock {
    const double* prefactors;
    int degrees;
    int n_max;
    int64_t harmonics;
    const double* a_channel;
    const double* b_transposed;
    bool triangle;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined, see simd.hpp

// Each feature is the sum over the orders m taken in order, `Vector` n2 per register: the same
// operations in the same order as one dot product per feature, whatever the width.
template <class Vector>
inline __attribute__((always_inline)) int64_t write_pair_block(const PairBlock& block, double* out) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    const int n_max = block.n_max;
    int64_t written = 0;
    for (int l = 0; l < block.degrees; ++l) {
        const int first = l * l;
        const int orders = 2 * l + 1;
        const double prefactor = block.prefactors[l];
        const double* b_degree = block.b_transposed + static_cast<int64_t>(first) * n_max;
        for (int n = 0; n < n_max; ++n) {
            const double* a = block.a_channel + n * block.harmonics + first;
            int n2 = block.triangle ? n : 0;
            for (; n2 + kLanes <= n_max; n2 += kLanes) {
                Vector sum = {};
                for (int m = 0; m < orders; ++m) sum += a[m] * load_lanes<Vector>(b_degree + m * n_max + n2);
                sum *= prefactor;
                std::memcpy(out + written, &sum, sizeof sum);
                written += kLanes;
            }
            for (; n2 < n_max; ++n2) {
                double sum = 0.0;
                for (int m = 0; m < orders; ++m) sum += a[m] * b_degree[m * n_max + n2];
                out[written++] = prefactor * sum;
            }
        }
    }
    return written;
}

#pragma GCC diagnostic pop

__attribute__((target("avx2"))) int64_t write_pair_block_avx2(const PairBlock& block, double* out) {
    return write_pair_block<Double4>(block, out);
}

int64_t write_pair_block_baseline(const PairBlock& block, double* out) { return write_pair_block<Double2>(block, out); }

}  // namespace

int64_t soap_feature_count(const SoapOptions& options) {
    if (options.n_max < 1 || options.l_max < 0 || options.compression < 0 || options.compression > 3) return 0;
    const int64_t degrees = options.l_max + 1;
    const int64_t n = options.n_max;
    const int64_t species = static_cast<int64_t>(options.species.size());
    switch (options.compression) {
        case 0: {
            const int64_t ns = checked_mul(n, species, kCountOverflow);
            const int64_t pairs = checked_mul(ns, checked_add(ns, 1, kCountOverflow), kCountOverflow) / 2;
            return checked_mul(degrees, pairs, kCountOverflow);
        }
        case 1:
            return checked_mul(degrees, n * (n + 1) / 2, kCountOverflow);
        case 2:
            return checked_mul(checked_mul(n * n, degrees, kCountOverflow), species, kCountOverflow);
        default:
            return checked_mul(checked_mul(degrees, species, kCountOverflow), n * (n + 1) / 2, kCountOverflow);
    }
}

std::vector<double> power_spectrum_prefactors(int l_max) {
    std::vector<double> prefactors(l_max + 1);
    for (int l = 0; l <= l_max; ++l) prefactors[l] = 3.141592653589793 * std::sqrt(8.0 / (2.0 * l + 1.0));
    return prefactors;
}

void write_power_spectrum(const SpectrumShape& shape, const std::vector<double>& prefactors, const double* coefficients,
                          double* transposed, double* out) {
    const int n_max = shape.n_max;
    const int degrees = shape.l_max + 1;
    const int64_t harmonics = static_cast<int64_t>(degrees) * degrees;
    const int64_t channel_stride = n_max * harmonics;
    int64_t written = 0;

    auto pair_block = [&](const double* a_channel, const double* b_transposed, bool triangle) {
        const PairBlock block{prefactors.data(), degrees, n_max, harmonics, a_channel, b_transposed, triangle};
        written += cpu_has_avx2() ? write_pair_block_avx2(block, out + written)
                                  : write_pair_block_baseline(block, out + written);
    };
    auto channel = [&](int c) { return coefficients + c * channel_stride; };
    auto transposed_channel = [&](int c) { return transposed + c * channel_stride; };

    switch (shape.compression) {
        case 0:
            for (int j = 0; j < shape.species; ++j)
                transpose_channel(channel(j), n_max, harmonics, transposed_channel(j));
            for (int i = 0; i < shape.species; ++i)
                for (int j = i; j < shape.species; ++j) pair_block(channel(i), transposed_channel(j), j == i);
            break;
        case 1:
            transpose_channel(channel(0), n_max, harmonics, transposed);
            pair_block(channel(0), transposed, true);
            break;
        case 2:
            for (int n = 0; n < n_max; ++n)
                for (int64_t k = 0; k < harmonics; ++k) {
                    double sum = 0.0;
                    for (int s = 0; s < shape.species; ++s) sum += channel(s)[n * harmonics + k];
                    transposed[k * n_max + n] = sum;
                }
            for (int i = 0; i < shape.species; ++i) pair_block(channel(i), transposed, false);
            break;
        default:
            for (int i = 0; i < shape.species; ++i) {
                transpose_channel(channel(i), n_max, harmonics, transposed);
                pair_block(channel(i), transposed, true);
            }
            break;
    }
    if (written != shape.feature_count) throw std::logic_error("internal SOAP feature layout mismatch");
}

}  // namespace korvex
