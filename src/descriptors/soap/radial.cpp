#include "descriptors/soap/radial.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "descriptors/soap/simd.hpp"

// Every lane-generic helper here is always inlined into a kernel of its own width (see simd.hpp); the
// note about passing wide vectors, which GCC gives once the file is done, does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace korvex {

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kGoldenRatio = 0x9e3779b9ULL;
// Memory of one memo, whatever the block size (a few MiB per thread at most).
constexpr size_t kMemoBytes = size_t{4} << 20;
constexpr size_t kMinMemoSlots = 16;

uint64_t bits_of(double value) {
    if (value == 0.0) value = 0.0;  // -0 and +0 are the same distance
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

uint64_t fnv1a(double value) {
    const uint64_t bits = bits_of(value);
    uint64_t hash = kFnvOffset;
    for (int byte = 0; byte < 8; ++byte) {
        hash ^= (bits >> (8 * byte)) & 0xffULL;
        hash *= kFnvPrime;
    }
    return hash;
}

}  // namespace

ExpTable::ExpTable() {
    for (int j = 0; j < 64; ++j) values[j] = std::exp2(j / 64.0);
}
const ExpTable kExpTable;

GtoTables prepare_gto_tables(double sigma, int l_max, int n_max, const std::vector<double>& alphas) {
    GtoTables tables;
    tables.groups = row_groups(n_max);
    const double c = 1.0 / (2.0 * sigma * sigma);
    const size_t size = static_cast<size_t>(l_max + 1) * tables.groups * kPairBlock;
    tables.lane_exponent.assign(size, 0.0);
    tables.lane_prefactor.assign(size, 0.0);
    double c_power = 1.0;
    for (int l = 0; l <= l_max; ++l) {
        for (int n = 0; n < n_max; ++n) {
            const double alpha = alphas[l * n_max + n];
            const size_t lane = (static_cast<size_t>(l) * tables.groups + n / kRowGroup) * kPairBlock +
                                2 * (n % kRowGroup);
            for (size_t entry : {lane, lane + 1}) {
                tables.lane_prefactor[entry] = c_power * std::pow(alpha + c, -l - 1.5);
                tables.lane_exponent[entry] = -(alpha * c / (alpha + c));
            }
        }
        c_power *= c;
    }
    return tables;
}

namespace {

template <class Vector, class Integers>
inline __attribute__((always_inline)) void fill_gto_paired_rows(const double* d2, const double* weights,
                                                                 int64_t pairs, const GtoTables& tables,
                                                                 double* rows) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    const int64_t blocks = static_cast<int64_t>(tables.lane_exponent.size()) / kPairBlock;
    for (int64_t b = 0; b < blocks; ++b) {
        const double* exponent = tables.lane_exponent.data() + b * kPairBlock;
        const double* prefactor = tables.lane_prefactor.data() + b * kPairBlock;
        double* out = rows + b * pairs * kPairBlock;
        for (int64_t p = 0; p < pairs; ++p) {
            const Vector distance = repeat_pair<Vector>(d2 + 2 * p), weight = repeat_pair<Vector>(weights + 2 * p);
            for (int lane = 0; lane < kPairBlock; lane += kLanes) {
                const Vector value =
                    exp_nonpositive_lanes<Vector, Integers>(load_lanes<Vector>(exponent + lane) * distance) *
                    load_lanes<Vector>(prefactor + lane) * weight;
                store_lanes(out + p * kPairBlock + lane, value);
            }
        }
    }
}

// Flattened so that the exponential's table lookup becomes one gather.
KORVEX_TARGET_AVX512 void gto_paired_rows_avx512(const double* d2, const double* weights, int64_t pairs,
                                                 const GtoTables& tables, double* rows) {
    fill_gto_paired_rows<Double8, Int8>(d2, weights, pairs, tables, rows);
}

KORVEX_TARGET_AVX2 void gto_paired_rows_avx2(const double* d2, const double* weights, int64_t pairs,
                                             const GtoTables& tables, double* rows) {
    fill_gto_paired_rows<Double4, Int4>(d2, weights, pairs, tables, rows);
}

}  // namespace

void gto_paired_rows(const double* d2, const double* weights, int64_t pairs, const GtoTables& tables, double* rows) {
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return gto_paired_rows_avx512(d2, weights, pairs, tables, rows);
        case LaneWidth::four:
            return gto_paired_rows_avx2(d2, weights, pairs, tables, rows);
        case LaneWidth::two:
            return fill_gto_paired_rows<Double2, Int2>(d2, weights, pairs, tables, rows);
    }
}

PolynomialProjector prepare_polynomial_projector(int n_max, const std::vector<double>& grid,
                                                 const std::vector<double>& weights,
                                                 const std::vector<double>& values) {
    PolynomialProjector result;
    const size_t points = grid.size();
    result.grid_size = static_cast<int>(points);
    result.projector.assign(static_cast<size_t>(n_max) * points, 0.0);
    for (size_t g = 0; g < points; ++g) {
        if (grid[g] <= kRadialOrigin) continue;
        const double measure = grid[g] * grid[g] * weights[g];
        for (int n = 0; n < n_max; ++n) result.projector[n * points + g] = values[n * points + g] * measure;
    }
    return result;
}

void bessel_gaussian_kernel(double r, const std::vector<double>& grid, double a, int l_max, double* out) {
    const size_t points = grid.size();
    if (r <= kRadialOrigin) {
        for (size_t g = 0; g < points; ++g) out[g] = grid[g] <= kRadialOrigin ? 0.0 : std::exp(-a * grid[g] * grid[g]);
        std::fill(out + points, out + points * (l_max + 1), 0.0);
        return;
    }
    for (size_t g = 0; g < points; ++g) {
        const double rg = grid[g];
        if (rg <= kRadialOrigin) {
            for (int l = 0; l <= l_max; ++l) out[l * points + g] = 0.0;
            continue;
        }
        const double j = 0.25 / (rg * a * r);
        const double e1 = std::exp(-a * (rg - r) * (rg - r));
        const double e2 = std::exp(-a * (rg + r) * (rg + r));
        const double k0 = (e1 - e2) * j;
        out[g] = k0;
        if (l_max >= 1) out[points + g] = (e1 + e2 - 2.0 * k0) * j;
        for (int l = 2; l <= l_max; ++l) {
            const double value = out[(l - 2) * points + g] - (4.0 * l - 2.0) * j * out[(l - 1) * points + g];
            out[l * points + g] = std::max(value, 0.0);
        }
    }
}

uint64_t radial_basis_fingerprint(double sigma, int l_max, int n_max,
                                  std::initializer_list<const std::vector<double>*> arrays) {
    uint64_t hash = fnv1a(sigma);
    for (uint64_t v : {static_cast<uint64_t>(static_cast<int64_t>(l_max)), static_cast<uint64_t>(static_cast<int64_t>(n_max))})
        hash ^= v + kGoldenRatio + (hash << 6) + (hash >> 2);
    for (const std::vector<double>* array : arrays)
        for (double value : *array) hash ^= (hash << 6) + (hash >> 2) + fnv1a(value);
    return hash;
}

void RadialMemo::prepare(uint64_t fingerprint, const std::vector<double>& basis_key, size_t block_size) {
    const bool same_basis = !keys_.empty() && fingerprint == fingerprint_ && block_size == block_size_ &&
                            basis_key.size() == basis_key_.size() &&
                            std::memcmp(basis_key.data(), basis_key_.data(), sizeof(double) * basis_key.size()) == 0;
    if (same_basis) return;
    fingerprint_ = fingerprint;
    basis_key_ = basis_key;
    block_size_ = block_size;
    const size_t slots = std::max(kMinMemoSlots, kMemoBytes / (sizeof(double) * std::max<size_t>(block_size, 1)));
    keys_.assign(slots, 0);
    filled_.assign(slots, 0);
    blocks_.resize(slots * block_size);
}

const double* RadialMemo::find(double key, size_t& slot_out) const {
    const uint64_t bits = bits_of(key);
    // FNV-1a mixes all eight bytes, so nearby distances spread over the slots.
    const size_t slot = static_cast<size_t>(fnv1a(key) % keys_.size());
    slot_out = slot;
    if (filled_[slot] && keys_[slot] == bits) return blocks_.data() + slot * block_size_;
    return nullptr;
}

double* RadialMemo::claim(size_t slot, double key) {
    keys_[slot] = bits_of(key);
    filled_[slot] = 1;
    return blocks_.data() + slot * block_size_;
}

}  // namespace korvex
