#include "descriptors/soap/power_spectrum.hpp"

#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "descriptors/soap/simd.hpp"
#include "descriptors/soap/soap_options.hpp"

namespace korvex {

namespace {

constexpr const char* kCountOverflow = "SOAP feature count overflows";

// One block of features: channel a against channel b (both [k][n]), all n2 or n2 >= n.
struct PairBlock {
    const double* prefactors;
    int degrees;
    int n_max;
    const double* a_channel;
    const double* b_channel;
    bool triangle;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // always inlined, see simd.hpp

// kRows consecutive rows n of one degree l: each feature is the prefactor times the sum over the orders m
// taken in order, `Vector` n2 per register: the same operations in the same order whatever the width.
// The rows share every load of channel b, and their sums are independent, which keeps the adder busy.
// Vectors start on multiples of the width and only the lanes of the block's features are stored;
// reads past the channel's last value stay inside the caller's padding. Returns the features written.
template <class Vector, int kRows>
inline __attribute__((always_inline)) int64_t write_rows(const PairBlock& block, int l, int n, double* out) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    const int n_max = block.n_max;
    const int orders = 2 * l + 1;
    const Vector prefactor = Vector{} + block.prefactors[l];
    const double* a_degree = block.a_channel + static_cast<int64_t>(l * l) * n_max;
    const double* b_degree = block.b_channel + static_cast<int64_t>(l * l) * n_max;
    int from[kRows];
    int64_t row_start[kRows];  // lane n2 of row r goes to out[row_start[r] + n2], inside the block's output
    int64_t written = 0;
    for (int r = 0; r < kRows; ++r) {
        from[r] = block.triangle ? n + r : 0;
        row_start[r] = written - from[r];
        written += n_max - from[r];
    }
    for (int n2 = from[0] - from[0] % kLanes; n2 < n_max; n2 += kLanes) {
        Vector sum[kRows] = {};
        for (int m = 0; m < orders; ++m) {
            const Vector b = load_lanes<Vector>(b_degree + m * n_max + n2);
            for (int r = 0; r < kRows; ++r) sum[r] += a_degree[m * n_max + n + r] * b;
        }
        const int end_lane = n_max - n2 < kLanes ? n_max - n2 : kLanes;
        for (int r = 0; r < kRows; ++r)
            store_lane_range(out + row_start[r] + n2, sum[r] * prefactor, n2 < from[r] ? from[r] - n2 : 0, end_lane);
    }
    return written;
}

template <class Vector>
inline __attribute__((always_inline)) int64_t write_pair_block(const PairBlock& block, double* out) {
    constexpr int kRowsAtOnce = 4;
    int64_t written = 0;
    for (int l = 0; l < block.degrees; ++l) {
        int n = 0;
        for (; n + kRowsAtOnce <= block.n_max; n += kRowsAtOnce)
            written += write_rows<Vector, kRowsAtOnce>(block, l, n, out + written);
        for (; n < block.n_max; ++n) written += write_rows<Vector, 1>(block, l, n, out + written);
    }
    return written;
}

#pragma GCC diagnostic pop

KORVEX_TARGET_AVX512 int64_t write_pair_block_avx512(const PairBlock& block, double* out) {
    return write_pair_block<Double8>(block, out);
}

KORVEX_TARGET_AVX2 int64_t write_pair_block_avx2(const PairBlock& block, double* out) {
    return write_pair_block<Double4>(block, out);
}

int64_t write_pair_block_widest(const PairBlock& block, double* out) {
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return write_pair_block_avx512(block, out);
        case LaneWidth::four:
            return write_pair_block_avx2(block, out);
        case LaneWidth::two:
            break;
    }
    return write_pair_block<Double2>(block, out);
}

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
                          double* scratch, double* out) {
    const int n_max = shape.n_max;
    const int degrees = shape.l_max + 1;
    const int64_t channel_stride = static_cast<int64_t>(degrees) * degrees * n_max;
    double* species_sum = scratch;
    int64_t written = 0;

    auto pair_block = [&](const double* a_channel, const double* b_channel, bool triangle) {
        const PairBlock block{prefactors.data(), degrees, n_max, a_channel, b_channel, triangle};
        written += write_pair_block_widest(block, out + written);
    };
    auto channel = [&](int c) { return coefficients + c * channel_stride; };

    switch (shape.compression) {
        case 0:
            for (int i = 0; i < shape.species; ++i)
                for (int j = i; j < shape.species; ++j) pair_block(channel(i), channel(j), j == i);
            break;
        case 1:
            pair_block(channel(0), channel(0), true);
            break;
        case 2:
            for (int64_t v = 0; v < channel_stride; ++v) {
                double sum = 0.0;
                for (int s = 0; s < shape.species; ++s) sum += channel(s)[v];
                species_sum[v] = sum;
            }
            for (int i = 0; i < shape.species; ++i) pair_block(channel(i), species_sum, false);
            break;
        default:
            for (int i = 0; i < shape.species; ++i) pair_block(channel(i), channel(i), true);
            break;
    }
    if (written != shape.feature_count) throw std::logic_error("internal SOAP feature layout mismatch");
}

}  // namespace korvex
