/*
 * Builds the radial part of the SOAP expansion: Gaussian-type tables and their per-pair rows, a
 * polynomial projector on a quadrature grid, the Bessel-Gaussian kernel by upward recurrence, the
 * accumulation of density rows, and a direct-mapped memo of per-distance radial blocks. Each
 * public entry checks widest_lanes() and runs the same always-inlined template at eight, four or
 * two lanes, so every width does the same operations. RadialMemo carries state between calls:
 * prepare must run before find and claim, and find's slot is what claim takes.
 */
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

// The FNV-1a offset basis and prime, used by fnv1a; kGoldenRatio is the additive constant in the
// integer mixing step of radial_basis_fingerprint.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint64_t kGoldenRatio = 0x9e3779b9ULL;
// Memory of one memo, whatever the block size (a few MiB per thread at most).
constexpr size_t kMemoBytes = size_t{4} << 20;
// Floor on the slot count: when a block is so large that kMemoBytes holds fewer than 16 of them,
// the memo still gets 16 slots. For example 65536 doubles per block gives 4 MiB / 512 KiB = 8,
// raised to 16, so that memo takes 8 MiB.
constexpr size_t kMinMemoSlots = 16;

// The raw bit pattern is the memo's key, so two distances match only when their bits agree, apart
// from the sign of zero.
uint64_t bits_of(double value) {
    if (value == 0.0) value = 0.0;  // -0 and +0 are the same distance
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// FNV-1a over the eight bytes of the bit pattern, lowest first; the bytes are taken by shifting
// the integer, so the hash depends only on the value's bits and not on how memory orders them.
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

// Fills values[j] = 2^(j/64) for j = 0 … 63; kExpTable below is the one shared copy, built during
// static initialisation.
ExpTable::ExpTable() {
    for (int j = 0; j < 64; ++j) values[j] = std::exp2(j / 64.0);
}
const ExpTable kExpTable;

// With c = 1/(2 sigma^2), each (l, n) gets the prefactor c^l (alpha + c)^(-l - 1.5) and the
// exponent -alpha c/(alpha + c), so a row is prefactor * exp(exponent * d^2). Rows are grouped
// kRowGroup at a time into blocks of kPairBlock lanes, [l][group][lane]. Lanes of a last, partial
// group keep the zero prefactor from assign, so they come out as zero. Example: sigma = 0.5 gives
// c = 2.
GtoTables prepare_gto_tables(double sigma, int l_max, int n_max, const std::vector<double>& alphas) {
    GtoTables tables;
    tables.groups = row_groups(n_max);
    const double c = 1.0 / (2.0 * sigma * sigma);
    const size_t size = static_cast<size_t>(l_max + 1) * tables.groups * kPairBlock;
    tables.lane_exponent.assign(size, 0.0);
    tables.lane_prefactor.assign(size, 0.0);
    // c_power holds c^l for the current degree; it is multiplied by c only after all n of that
    // degree are written.
    double c_power = 1.0;
    for (int l = 0; l <= l_max; ++l) {
        for (int n = 0; n < n_max; ++n) {
            // alphas is read as [l][n], so it must hold (l_max + 1) * n_max exponents.
            const double alpha = alphas[l * n_max + n];
            const size_t lane = (static_cast<size_t>(l) * tables.groups + n / kRowGroup) * kPairBlock +
                                2 * (n % kRowGroup);
            // Row n takes two adjacent lanes, 2(n % kRowGroup) and the one after, holding the same
            // constants, so one vector of table values meets both distances of a pair.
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
    // One block per (degree, row group). Output is laid out [block][pair][kPairBlock], so rows
    // needs blocks * pairs * kPairBlock values and d2 and weights 2 * pairs each.
    const int64_t blocks = static_cast<int64_t>(tables.lane_exponent.size()) / kPairBlock;
    for (int64_t b = 0; b < blocks; ++b) {
        const double* exponent = tables.lane_exponent.data() + b * kPairBlock;
        const double* prefactor = tables.lane_prefactor.data() + b * kPairBlock;
        double* out = rows + b * pairs * kPairBlock;
        for (int64_t p = 0; p < pairs; ++p) {
            const Vector distance = repeat_pair<Vector>(d2 + 2 * p), weight = repeat_pair<Vector>(weights + 2 * p);
            for (int lane = 0; lane < kPairBlock; lane += kLanes) {
                // The exponent is never positive and d2 is a squared distance, so the product
                // stays in the non-positive range that exp_nonpositive_lanes takes. The weight
                // multiplies in last, per lane.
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

// projector[n][g] = values[n][g] * r_g^2 * w_g, the radial measure folded into the basis. Points
// at or inside kRadialOrigin stay zero, so the origin adds nothing. values must hold n_max *
// grid.size() entries, [n][g].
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
    // by_point is the transpose, [g][n], with each point padded to whole_vectors(n_max)
    // zero-filled entries. project_profile_lanes loads whole vectors from it and needs that
    // padding.
    result.point_stride = whole_vectors(n_max);
    result.by_point.assign(points * result.point_stride, 0.0);
    for (size_t g = 0; g < points; ++g)
        for (int n = 0; n < n_max; ++n) result.by_point[g * result.point_stride + n] = result.projector[n * points + g];
    return result;
}

namespace {

// Grid points [first, first + kLanes) of the kernel from their exponentials e1 and e2 (`e1_of` and
// `e2_of` start at the first point); lanes at or past `end` repeat the last point and are not stored.
// Lanes at the origin are computed through an infinite J and cleared before the store, so the recurrence
// reads zeros there, as the rows it continues are stored.
template <class Vector, class Integers>
inline __attribute__((always_inline)) void bessel_gaussian_lanes(double r, const double* grid, const double* e1_of,
                                                                  const double* e2_of, int64_t first, int64_t end,
                                                                  int64_t points, double a, int l_max, double* out) {
    // valid counts the lanes holding real points. Lanes past it repeat the last point, so their
    // arithmetic stays finite, and they are never stored.
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    const int valid = end - first < kLanes ? static_cast<int>(end - first) : kLanes;
    Vector rg, e1, e2;
    for (int lane = 0; lane < kLanes; ++lane) {
        const int source = lane < valid ? lane : valid - 1;
        rg[lane] = grid[first + source];
        e1[lane] = e1_of[source];
        e2[lane] = e2_of[source];
    }
    const Integers inside = rg > kRadialOrigin;
    // j = 1/(4 a r r_g). It is infinite where r_g is zero, and kept_lanes clears those lanes after
    // each row.
    const Vector j = 0.25 / (rg * a * r);
    Vector previous = kept_lanes<Vector, Integers>((e1 - e2) * j, inside);
    store_lane_range(out + first, previous, 0, valid);
    if (l_max < 1) return;
    // Row 1 uses row 0 after its origin lanes are cleared, matching what was stored. With l_max =
    // 0 the function has already returned after row 0.
    Vector current = kept_lanes<Vector, Integers>((e1 + e2 - 2.0 * previous) * j, inside);
    store_lane_range(out + points + first, current, 0, valid);
    for (int l = 2; l <= l_max; ++l) {
        // Upward recurrence row_l = row_{l-2} - (4l - 2) j row_{l-1}. Results below zero, which
        // cancellation can give at high degree, are clamped to zero before the origin mask.
        const Vector value = previous - (4.0 * l - 2.0) * j * current;
        const Vector next = kept_lanes<Vector, Integers>(value < 0.0 ? Vector{} : value, inside);
        store_lane_range(out + l * points + first, next, 0, valid);
        previous = current;
        current = next;
    }
}

// Works in chunks of 64 points, so e1 and e2 fit on the stack. The lanes' end is the chunk's end,
// so no lane reads past the chunk's exponentials. Example with 100 points at eight lanes: chunks
// [0, 64) and [64, 100); the last lane group starts at 96 with four valid lanes.
template <class Vector, class Integers>
inline __attribute__((always_inline)) void bessel_gaussian_rows(double r, const double* grid, int64_t points,
                                                                 double a, int l_max, double* out) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    constexpr int64_t kChunk = 64;
    // The library's exponential, point by point and before any vector work, so that no vector is live
    // across its calls: the upward recurrence amplifies any change in the last bits of e1 and e2 far
    // beyond them at high degree, so these stay exactly as in the scalar kernel.
    double e1[kChunk], e2[kChunk];
    for (int64_t start = 0; start < points; start += kChunk) {
        const int64_t end = std::min(points, start + kChunk);
        for (int64_t g = start; g < end; ++g) {
            const double rg = grid[g];
            e1[g - start] = std::exp(-a * (rg - r) * (rg - r));
            e2[g - start] = std::exp(-a * (rg + r) * (rg + r));
        }
        for (int64_t first = start; first < end; first += kLanes)
            bessel_gaussian_lanes<Vector, Integers>(r, grid, e1 + (first - start), e2 + (first - start), first,
                                                    end, points, a, l_max, out);
    }
}

KORVEX_TARGET_AVX512 void bessel_gaussian_rows_avx512(double r, const double* grid, int64_t points, double a,
                                                      int l_max, double* out) {
    bessel_gaussian_rows<Double8, Int8>(r, grid, points, a, l_max, out);
}

KORVEX_TARGET_AVX2 void bessel_gaussian_rows_avx2(double r, const double* grid, int64_t points, double a, int l_max,
                                                  double* out) {
    bessel_gaussian_rows<Double4, Int4>(r, grid, points, a, l_max, out);
}

// rows[o][g] += factors[o] * kernel[g] for each order o. One kernel load serves every order; a
// scalar loop covers the points past the last whole vector. rows is laid out [order][point].
template <class Vector>
inline __attribute__((always_inline)) void accumulate_orders(const double* factors, int orders, const double* kernel,
                                                              int64_t points, double* rows) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    int64_t g = 0;
    for (; g + kLanes <= points; g += kLanes) {
        const Vector k = load_lanes<Vector>(kernel + g);
        for (int o = 0; o < orders; ++o) {
            double* row = rows + o * points + g;
            store_lanes(row, load_lanes<Vector>(row) + factors[o] * k);
        }
    }
    for (; g < points; ++g)
        for (int o = 0; o < orders; ++o) rows[o * points + g] += factors[o] * kernel[g];
}

// Adds two kernels' terms in one pass over rows. The scalar tail keeps the vector body's
// left-to-right order: row, then first term, then second.
template <class Vector>
inline __attribute__((always_inline)) void accumulate_order_pairs(const double* first_factors,
                                                                   const double* first_kernel,
                                                                   const double* second_factors,
                                                                   const double* second_kernel, int orders,
                                                                   int64_t points, double* rows) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    int64_t g = 0;
    for (; g + kLanes <= points; g += kLanes) {
        const Vector first = load_lanes<Vector>(first_kernel + g), second = load_lanes<Vector>(second_kernel + g);
        for (int o = 0; o < orders; ++o) {
            double* row = rows + o * points + g;
            store_lanes(row, load_lanes<Vector>(row) + first_factors[o] * first + second_factors[o] * second);
        }
    }
    for (; g < points; ++g)
        for (int o = 0; o < orders; ++o)
            rows[o * points + g] = rows[o * points + g] + first_factors[o] * first_kernel[g] +
                                   second_factors[o] * second_kernel[g];
}

KORVEX_TARGET_AVX512 void accumulate_order_pairs_avx512(const double* first_factors, const double* first_kernel,
                                                        const double* second_factors, const double* second_kernel,
                                                        int orders, int64_t points, double* rows) {
    accumulate_order_pairs<Double8>(first_factors, first_kernel, second_factors, second_kernel, orders, points, rows);
}

KORVEX_TARGET_AVX2 void accumulate_order_pairs_avx2(const double* first_factors, const double* first_kernel,
                                                    const double* second_factors, const double* second_kernel,
                                                    int orders, int64_t points, double* rows) {
    accumulate_order_pairs<Double4>(first_factors, first_kernel, second_factors, second_kernel, orders, points, rows);
}

KORVEX_TARGET_AVX512 void accumulate_orders_avx512(const double* factors, int orders, const double* kernel,
                                                   int64_t points, double* rows) {
    accumulate_orders<Double8>(factors, orders, kernel, points, rows);
}

KORVEX_TARGET_AVX2 void accumulate_orders_avx2(const double* factors, int orders, const double* kernel,
                                               int64_t points, double* rows) {
    accumulate_orders<Double4>(factors, orders, kernel, points, rows);
}

// values[n] = sum_g projector[n][g] * value_profile[g], and slopes the same with slope_profile.
// Each step loads kLanes consecutive n of one point from by_point and adds over points in grid
// order. Only the lanes below n_max are stored.
template <class Vector>
inline __attribute__((always_inline)) void project_profile_lanes(const PolynomialProjector& projector, int n_max,
                                                                  const double* value_profile,
                                                                  const double* slope_profile, double* values,
                                                                  double* slopes) {
    constexpr int kLanes = sizeof(Vector) / sizeof(double);
    const int64_t points = projector.grid_size, stride = projector.point_stride;
    for (int first = 0; first < n_max; first += kLanes) {
        Vector value = {}, slope = {};
        const double* column = projector.by_point.data() + first;
        for (int64_t g = 0; g < points; ++g) {
            const Vector b = load_lanes<Vector>(column + g * stride);
            value = value + b * value_profile[g];
            slope = slope + b * slope_profile[g];
        }
        const int valid = n_max - first < kLanes ? n_max - first : kLanes;
        store_lane_range(values + first, value, 0, valid);
        store_lane_range(slopes + first, slope, 0, valid);
    }
}

KORVEX_TARGET_AVX512 void project_profiles_avx512(const PolynomialProjector& projector, int n_max,
                                                  const double* value_profile, const double* slope_profile,
                                                  double* values, double* slopes) {
    project_profile_lanes<Double8>(projector, n_max, value_profile, slope_profile, values, slopes);
}

KORVEX_TARGET_AVX2 void project_profiles_avx2(const PolynomialProjector& projector, int n_max,
                                              const double* value_profile, const double* slope_profile,
                                              double* values, double* slopes) {
    project_profile_lanes<Double4>(projector, n_max, value_profile, slope_profile, values, slopes);
}

}  // namespace

void project_profiles(const PolynomialProjector& projector, int n_max, const double* value_profile,
                      const double* slope_profile, double* values, double* slopes) {
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return project_profiles_avx512(projector, n_max, value_profile, slope_profile, values, slopes);
        case LaneWidth::four:
            return project_profiles_avx2(projector, n_max, value_profile, slope_profile, values, slopes);
        case LaneWidth::two:
            return project_profile_lanes<Double2>(projector, n_max, value_profile, slope_profile, values, slopes);
    }
}

// Fills out as [l][g] and needs points * (l_max + 1) values. When the centre distance r is at the
// origin, only row 0 is nonzero, exp(-a r_g^2), with zero at the origin itself, and every higher
// row is cleared. Otherwise the recurrence kernels are used.
void bessel_gaussian_kernel(double r, const std::vector<double>& grid, double a, int l_max, double* out) {
    const int64_t points = static_cast<int64_t>(grid.size());
    if (r <= kRadialOrigin) {
        for (int64_t g = 0; g < points; ++g)
            out[g] = grid[g] <= kRadialOrigin ? 0.0 : std::exp(-a * grid[g] * grid[g]);
        std::fill(out + points, out + points * (l_max + 1), 0.0);
        return;
    }
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return bessel_gaussian_rows_avx512(r, grid.data(), points, a, l_max, out);
        case LaneWidth::four:
            return bessel_gaussian_rows_avx2(r, grid.data(), points, a, l_max, out);
        case LaneWidth::two:
            return bessel_gaussian_rows<Double2, Int2>(r, grid.data(), points, a, l_max, out);
    }
}

// Dispatches to the widest accumulate_orders. rows must hold orders * points values.
void accumulate_density(const double* factors, int orders, const double* kernel, int64_t points, double* rows) {
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return accumulate_orders_avx512(factors, orders, kernel, points, rows);
        case LaneWidth::four:
            return accumulate_orders_avx2(factors, orders, kernel, points, rows);
        case LaneWidth::two:
            return accumulate_orders<Double2>(factors, orders, kernel, points, rows);
    }
}

// Same as accumulate_density, adding two factor and kernel sets in one pass over rows.
void accumulate_density_pair(const double* first_factors, const double* first_kernel, const double* second_factors,
                             const double* second_kernel, int orders, int64_t points, double* rows) {
    switch (widest_lanes()) {
        case LaneWidth::eight:
            return accumulate_order_pairs_avx512(first_factors, first_kernel, second_factors, second_kernel, orders,
                                                 points, rows);
        case LaneWidth::four:
            return accumulate_order_pairs_avx2(first_factors, first_kernel, second_factors, second_kernel, orders,
                                               points, rows);
        case LaneWidth::two:
            return accumulate_order_pairs<Double2>(first_factors, first_kernel, second_factors, second_kernel, orders,
                                                   points, rows);
    }
}

// Hashes sigma, then mixes in l_max and n_max, then every value of every array in the given order.
// Reordering arrays or values changes the result. Equal inputs always give equal hashes, but
// unequal ones can collide, so prepare also compares the basis key itself.
uint64_t radial_basis_fingerprint(double sigma, int l_max, int n_max,
                                  std::initializer_list<const std::vector<double>*> arrays) {
    uint64_t hash = fnv1a(sigma);
    for (uint64_t v : {static_cast<uint64_t>(static_cast<int64_t>(l_max)), static_cast<uint64_t>(static_cast<int64_t>(n_max))})
        hash ^= v + kGoldenRatio + (hash << 6) + (hash >> 2);
    for (const std::vector<double>* array : arrays)
        for (double value : *array) hash ^= (hash << 6) + (hash >> 2) + fnv1a(value);
    return hash;
}

// The memo is kept only when fingerprint, block size and the basis key's bytes all match. A first
// call never matches because keys_ is empty. Otherwise every slot is marked empty. Example: a
// block of 512 doubles gives 4 MiB / 4 KiB = 1024 slots. A block size of zero is counted as one,
// so the division is defined.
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
    // resize keeps old block contents, but filled_ was just cleared, so find never returns them.
    blocks_.resize(slots * block_size);
}

// Direct-mapped: each key has exactly one slot and there is no probing. A hit needs the slot to be
// filled and its key bits to be equal. On a miss, slot_out is the slot a following claim should
// take. prepare must have run, or the modulo is by zero.
const double* RadialMemo::find(double key, size_t& slot_out) const {
    const uint64_t bits = bits_of(key);
    // FNV-1a mixes all eight bytes, so nearby distances spread over the slots.
    const size_t slot = static_cast<size_t>(fnv1a(key) % keys_.size());
    slot_out = slot;
    if (filled_[slot] && keys_[slot] == bits) return blocks_.data() + slot * block_size_;
    return nullptr;
}

// Overwrites whatever key held the slot and marks it filled before its values exist. The caller
// must write all block_size_ values of the returned block before the next find of that key.
double* RadialMemo::claim(size_t slot, double key) {
    keys_[slot] = bits_of(key);
    filled_[slot] = 1;
    return blocks_.data() + slot * block_size_;
}

}  // namespace korvex
