/*
 * Computes LODE features of a batch in reciprocal space. Each structure gets the half lattice of
 * reciprocal vectors below k_cutoff and every atom's phases at those vectors. It then gets each
 * species' structure factors and, for every (l, m, n), a projection w(k) Y_lm(k) g_l(|k|)(n),
 * where w carries the smeared potential's Fourier coefficient. Each feature is a blocked product
 * of phase rows and projections, plus a k = 0 term for exponents above 3. prepare_featomic_lode
 * checks the exponent and table sizes and updates the shared basis cache. compute_featomic_lode
 * keeps one reusable LodeStructure per thread slot, prepares it for each structure and splits its
 * rows into chunks written straight into the atoms' output blocks.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/structure_loop.hpp"
#include "core/species.hpp"
#include "descriptors/featomic/basis.hpp"
#include "descriptors/featomic/featomic.hpp"
#include "descriptors/featomic/lode.hpp"
#include "math/confluent.hpp"
#include "math/direction_gradient.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Lattice points scanned for one structure: beyond this the reciprocal sum would take hours and
// gigabytes, so such a k_cutoff is treated as a parameter error rather than attempted.
constexpr double kMaxLatticePoints = 16777216.0;
// Values of a structure's tables (every (l, m, n) and every atom's phases at every k): beyond 1 GiB per
// thread the call is refused as a parameter error instead of exhausting memory.
constexpr double kMaxTableValues = 134217728.0;
// Values kept in a thread's |k| tables (32 MiB); a new distinct |k| beyond this starts them afresh.
constexpr size_t kMaxRadialCacheValues = size_t{1} << 22;

using Vector3 = std::array<double, 3>;

Vector3 cross(const double* a, const double* b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double norm(const Vector3& a) { return std::sqrt(dot(a.data(), a.data())); }

// Builds reciprocal vectors b_i = 2 pi (a_j x a_k) / det from the cell rows. It then keeps every
// h1 b1 + h2 b2 + h3 b3 from one half of the lattice. k = 0 is skipped, and of each pair +k, -k
// only the one whose first nonzero index is positive is kept.
std::vector<LodeReciprocalVector> lode_reciprocal_vectors(const double* cell, double k_cutoff) {
    const double* a1 = cell;
    const double* a2 = cell + 3;
    const double* a3 = cell + 6;
    const Vector3 a23 = cross(a2, a3), a31 = cross(a3, a1), a12 = cross(a1, a2);
    const double det = dot(a1, a23.data());
    // Determinants that are zero, below 1e-14 in magnitude, NaN or infinite are refused before
    // anything divides by them.
    if (!std::isfinite(det) || std::fabs(det) < 1e-14) throw std::invalid_argument("cell matrix is singular");
    Vector3 b[3];
    for (int c = 0; c < 3; ++c) {
        b[0][c] = 2.0 * kPi * a23[c] / det;
        b[1][c] = 2.0 * kPi * a31[c] / det;
        b[2][c] = 2.0 * kPi * a12[c] / det;
    }
    const Vector3 b23 = cross(b[1].data(), b[2].data()), b31 = cross(b[2].data(), b[0].data()),
                  b12 = cross(b[0].data(), b[1].data());
    // This is the reciprocal cell's volume. Since h1 = k . (b2 x b3) / volume, |h1| <= |k| |b2 x
    // b3| / volume, which bounds the scan. Example: a cubic cell of side 10 has |b| ~ 0.628, the
    // ratio is ~1.59, and k_cutoff 2 gives m = ceil(3.18) = 4.
    const double volume = std::fabs(dot(b[0].data(), b23.data()));
    // Ranges in floating point first: a huge k_cutoff must not overflow the integer ranges.
    const double m1 = std::max(1.0, std::ceil(norm(b23) / volume * k_cutoff));
    const double m2 = std::max(1.0, std::ceil(norm(b31) / volume * k_cutoff));
    const double m3 = std::max(1.0, std::ceil(norm(b12) / volume * k_cutoff));
    // The half-space scan visits at most m1 (2 m2 + 1)(2 m3 + 1) points. The negated test also
    // refuses a NaN product, and it runs before the casts to int64_t.
    if (!(m1 * (2.0 * m2 + 1.0) * (2.0 * m3 + 1.0) <= kMaxLatticePoints))
        throw std::invalid_argument("LODE k_cutoff spans more than 16777216 reciprocal lattice points of a cell; lower "
                                    "k_cutoff");
    const int64_t n1 = static_cast<int64_t>(m1), n2 = static_cast<int64_t>(m2), n3 = static_cast<int64_t>(m3);
    const double limit = k_cutoff * k_cutoff;
    std::vector<LodeReciprocalVector> result;
    // Keeps a vector only when |k|^2 < k_cutoff^2, so vectors exactly at the cutoff are dropped.
    // The norm is stored for the potential and radial tables.
    auto keep = [&](int64_t h1, int64_t h2, int64_t h3) {
        LodeReciprocalVector v;
        for (int c = 0; c < 3; ++c) v.k[c] = h1 * b[0][c] + h2 * b[1][c] + h3 * b[2][c];
        const double q = dot(v.k, v.k);
        if (q < limit) {
            v.norm = std::sqrt(q);
            result.push_back(v);
        }
    };
    // The three loops fix the half lattice and its order: (0, 0, h3 > 0), then (0, h2 > 0, any
    // h3), then (h1 > 0, any h2, any h3). Later tables index vectors by this position.
    for (int64_t h3 = 1; h3 <= n3; ++h3) keep(0, 0, h3);
    for (int64_t h2 = 1; h2 <= n2; ++h2)
        for (int64_t h3 = -n3; h3 <= n3; ++h3) keep(0, h2, h3);
    for (int64_t h1 = 1; h1 <= n1; ++h1)
        for (int64_t h2 = -n2; h2 <= n2; ++h2)
            for (int64_t h3 = -n3; h3 <= n3; ++h3) keep(h1, h2, h3);
    return result;
}

// Returns Gamma(p / 2) for the potential's normalisation. A non-finite or non-positive result, as
// tgamma gives at poles, is refused.
double gamma_half(int p) {
    const double value = std::tgamma(0.5 * p);
    if (!std::isfinite(value) || !(value > 0.0)) throw std::invalid_argument(kFeatomicSingular);
    return value;
}

// f_p(x) = x^((p - 3) / 2) Gamma((3 - p) / 2, x) for p = -1 ... 9 (p <= 1 only for the slopes).
double incomplete_gamma_power(int p, double x) {
    const double sqrt_pi = std::sqrt(kPi);
    const double ex = std::exp(-x);
    // Cases p <= 2 divide by x, which never vanishes on the lattice because k = 0 is excluded. The
    // default branch is the p = 9 form, and prepare_featomic_lode refuses exponents above 9.
    switch (p) {
        case -1: return (1.0 + x) * ex / (x * x);
        case 0: return (0.5 * sqrt_pi * std::erfc(std::sqrt(x)) + std::sqrt(x) * ex) / (x * std::sqrt(x));
        case 1: return ex / x;
        case 2: return std::erfc(std::sqrt(x)) * std::sqrt(kPi / x);
        case 3: return exponential_integral_e1(x);
        case 4: return 2.0 * (ex - std::sqrt(kPi * x) * std::erfc(std::sqrt(x)));
        case 5: return ex - x * exponential_integral_e1(x);
        case 6: return (4.0 * sqrt_pi * std::pow(x, 1.5) * std::erfc(std::sqrt(x)) + ex * (2.0 - 4.0 * x)) / 3.0;
        case 7: return exponential_integral_e1(x) * x * x / 2.0 + ex * (1.0 - x) / 2.0;
        case 8:
            return -(2.0 / 15.0) *
                   (4.0 * sqrt_pi * std::pow(x, 2.5) * std::erfc(std::sqrt(x)) + ex * (2.0 * x - 3.0 - 4.0 * x * x));
        default: return ex * (x * x - x + 2.0) / 6.0 - exponential_integral_e1(x) * x * x * x / 6.0;
    }
}

// Fourier coefficient of the smeared 1/r^p potential at |k|.
double lode_potential_coefficient(double k, double sigma, int p) {
    const double x = 0.5 * k * k * sigma * sigma;
    // This gives the same value as the general formula, since f_1 = e^-x / x and Gamma(1/2) =
    // sqrt(pi): (2 sigma^2) pi^1.5 / sqrt(pi) e^-x 2 / (k^2 sigma^2) = 4 pi e^-x / k^2.
    if (p == 1) return 4.0 * kPi / (k * k) * std::exp(-x);
    return incomplete_gamma_power(p, x) * std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * std::pow(kPi, 1.5) /
           gamma_half(p);
}

// Its derivative by |k|, through d f_p / dx = -f_(p - 2).
double lode_potential_slope(double k, double sigma, int p) {
    const double x = 0.5 * k * k * sigma * sigma;
    // By the chain rule, dx / dk = k sigma^2, so exponent 1 needs f_-1 and exponent 2 needs f_0.
    return -incomplete_gamma_power(p - 2, x) * std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * std::pow(kPi, 1.5) /
           gamma_half(p) * k * sigma * sigma;
}

// The limit of the coefficient at k = 0, the integral of the smeared potential over space: finite only for
// p > 3, where x^((p - 3) / 2) Gamma((3 - p) / 2, x) tends to 2 / (p - 3).
double lode_potential_coefficient_at_zero(double sigma, int p) {
    return 2.0 / (p - 3.0) * std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * std::pow(kPi, 1.5) / gamma_half(p);
}

// g_l(n) at |k| for l = 0 ... L, as (L + 1) x N; with `slopes`, their derivatives by |k| follow in a second
// (L + 1) x N table, through d M(a, b, z) / dz = a / b M(a + 1, b + 1, z).
void lode_radial_transform(const std::vector<FeatomicRadialBasis>& bases, double k, bool slopes,
                           std::vector<double>& raw, double* out) {
    // Every basis is assumed to have the first one's n_count, and `bases` must not be empty. `raw`
    // is caller-owned scratch of 2N values, values then slopes, reused across calls.
    const int n_count = bases.front().n_count;
    const size_t table = bases.size() * static_cast<size_t>(n_count);
    raw.resize(2 * static_cast<size_t>(n_count));
    double* raw_slope = raw.data() + n_count;
    for (size_t l = 0; l < bases.size(); ++l) {
        const FeatomicRadialBasis& basis = bases[l];
        // For each l and n: a = (n + l + 3) / 2, b = l + 3/2 and z = -k^2 sigma_n^2 / 2 feed M(a,
        // b, z). The result is scaled by the gamma ratio, the prefactor, sqrt(pi / 2) and (sigma k
        // / sqrt 2)^l, so at k = 0 only l = 0 is nonzero.
        const double b = l + 1.5;
        for (int n = 0; n < n_count; ++n) {
            const double sigma = basis.sigma[n];
            const double a = (n + l + 3.0) / 2.0;
            const double z = -0.5 * k * k * sigma * sigma;
            raw[n] = basis.gamma_a[n] / basis.gamma_b * hypergeometric_1f1(a, b, z) * basis.lode_prefactor[n] *
                     std::sqrt(kPi / 2.0) * std::pow(sigma * k / std::sqrt(2.0), static_cast<double>(l));
            if (!slopes) continue;
            const double scale = sigma / std::sqrt(2.0);
            const double power = std::pow(scale * k, static_cast<double>(l));
            // At l = 0 the power is constant. The guard also avoids 0 * pow(0, -1) = NaN at k = 0,
            // which the zero-term lookup reaches through the slope cache.
            const double power_slope = l == 0 ? 0.0 : l * scale * std::pow(scale * k, l - 1.0);
            raw_slope[n] = basis.gamma_a[n] / basis.gamma_b * basis.lode_prefactor[n] * std::sqrt(kPi / 2.0) *
                           (hypergeometric_1f1(a + 1.0, b + 1.0, z) * (a / b) * (-k * sigma * sigma) * power +
                            hypergeometric_1f1(a, b, z) * power_slope);
        }
        // The per-n values are mixed by the basis' N x N transform, read as transform[m][n]. The
        // slopes go through the same matrix because it does not depend on k.
        for (int n = 0; n < n_count; ++n) {
            double sum = 0.0, slope = 0.0;
            for (int m = 0; m < n_count; ++m) {
                sum += basis.transform[m * n_count + n] * raw[m];
                if (slopes) slope += basis.transform[m * n_count + n] * raw_slope[m];
            }
            out[l * n_count + n] = sum;
            if (slopes) out[table + l * n_count + n] = slope;
        }
    }
}

// The tables g(|k|) of one thread, with or without their slopes.
struct LodeRadialCache {
    explicit LodeRadialCache(bool with_slopes) : slopes(with_slopes) {}

    bool slopes;
    bool valid = false;
    int32_t max_radial = 0, max_angular = 0;
    double radius = 0.0;
    // Keys are exact doubles, so only bitwise-equal norms share a table, as equal-length vectors
    // of a symmetric cell often do. Tables survive across vectors and across structures with the
    // same radial parameters.
    std::unordered_map<double, std::vector<double>> tables;

    // The map is dropped whenever max_radial, max_angular or radial_radius differ from the last
    // call. The returned reference lives in the map and stays valid only until the next lookup,
    // which may clear it.
    const std::vector<double>& lookup(const std::vector<FeatomicRadialBasis>& bases, const FeatomicParameters& p,
                                      double k, std::vector<double>& raw) {
        if (!valid || max_radial != p.max_radial || max_angular != p.max_angular || radius != p.radial_radius) {
            tables.clear();
            tables.reserve(512);
            max_radial = p.max_radial;
            max_angular = p.max_angular;
            radius = p.radial_radius;
            valid = true;
        }
        auto found = tables.find(k);
        if (found != tables.end()) return found->second;
        std::vector<double> table((slopes ? 2 : 1) * bases.size() * static_cast<size_t>(bases.front().n_count));
        lode_radial_transform(bases, k, slopes, raw, table.data());
        // The size check clears before inserting, so the new table is always kept and returned.
        // Example: 56-value tables (L = 6, N = 8, values only) fit 74,898 before a clear.
        if ((tables.size() + 1) * table.size() > kMaxRadialCacheValues) tables.clear();
        return tables.emplace(k, std::move(table)).first->second;
    }
};

// Keeps one cache per thread and table kind, so value tables ((L + 1) N) and value-plus-slope
// tables (twice that) never share a map.
LodeRadialCache& lode_radial_cache(LodeTables tables) {
    thread_local LodeRadialCache values(false);
    thread_local LodeRadialCache with_slopes(true);
    return tables == LodeTables::strain ? with_slopes : values;
}

}  // namespace

// Plain loops: the AVX2 clone keeps the 4 x 8 sums in registers, four wide, without FMA.
__attribute__((target_clones("avx2", "default"))) void accumulate_products(const double* phases, int64_t rows,
                                                                           const double* projection,
                                                                           int64_t columns, int64_t vectors,
                                                                           double* sums) {
    // There is no tail loop, so rows must be a multiple of kLodeRowBlock and columns of
    // kLodeColumnBlock. Callers pass padded counts with zeroed padding. Each 4 x 8 tile of sums is
    // loaded once, accumulated over all vectors of the call and stored back.
    for (int64_t r0 = 0; r0 < rows; r0 += kLodeRowBlock)
        for (int64_t c0 = 0; c0 < columns; c0 += kLodeColumnBlock) {
            double block[kLodeRowBlock][kLodeColumnBlock];
            for (int64_t r = 0; r < kLodeRowBlock; ++r)
                for (int64_t c = 0; c < kLodeColumnBlock; ++c) block[r][c] = sums[(r0 + r) * columns + c0 + c];
            for (int64_t k = 0; k < vectors; ++k) {
                const double* phase = phases + k * rows + r0;
                const double* a = projection + k * columns + c0;
                for (int64_t r = 0; r < kLodeRowBlock; ++r)
                    for (int64_t c = 0; c < kLodeColumnBlock; ++c) block[r][c] += phase[r] * a[c];
            }
            for (int64_t r = 0; r < kLodeRowBlock; ++r)
                for (int64_t c = 0; c < kLodeColumnBlock; ++c) sums[(r0 + r) * columns + c0 + c] = block[r][c];
        }
}

// Holds references to bases, parameters and species_of, which must outlive the object. Columns are
// split by parity of l: even l later multiply the cosine phases and odd l the sine phases, each
// kept in (l, m, n) order.
LodeStructure::LodeStructure(const std::vector<FeatomicRadialBasis>& bases, const FeatomicParameters& p,
                             const std::vector<int32_t>& species_of)
    : bases_(bases), p_(p), species_of_(species_of), species_(static_cast<int64_t>(p.species.size())),
      n_(p.max_radial + 1), harmonic_count_((p.max_angular + 1) * (p.max_angular + 1)), width_(harmonic_count_ * n_),
      harmonics_(p.max_angular) {
    parities_[0].even = true;
    parities_[1].even = false;
    for (int l = 0; l <= p.max_angular; ++l)
        for (int m = -l; m <= l; ++m)
            for (int n = 0; n < n_; ++n) {
                // Column (l^2 + l + m) N + n is the position inside one species block of width (L
                // + 1)^2 N. `harmonic` indexes harmonic_rows_ and `radial` indexes the g table.
                Parity& parity = parities_[l % 2];
                parity.columns.push_back((l * l + l + m) * n_ + n);
                parity.harmonic.push_back(l * l + l + m);
                parity.radial.push_back(l * n_ + n);
                // By l = 0, 1, 2, 3, 4, 5 this gives +1, -1, -1, +1, +1, -1, repeating every 4.
                parity.omega.push_back((l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0);
            }
    // Example: L = 2, N = 3. Even l = 0, 2 give (1 + 5) 3 = 18 columns, padded to 24; odd l = 1
    // gives 9, padded to 16.
    for (Parity& parity : parities_)
        parity.padded = padded_to(static_cast<int64_t>(parity.columns.size()), kLodeColumnBlock);
}

void LodeStructure::prepare(const StructureBatch& batch, int64_t s, LodeTables tables, const StructureItems& items,
                            const ComputeControl* control) {
    vectors_ = lode_reciprocal_vectors(batch.cell(s), p_.k_cutoff);
    const double* c = batch.cell(s);
    // volume_ is the real-space cell volume |a1 . (a2 x a3)|, used in every 4 pi / V weight.
    volume_ = std::fabs(dot(c, cross(c + 3, c + 6).data()));
    const int64_t kc = vector_count();
    first_ = batch.first_atom(s);
    atoms_ = batch.atoms_in(s);

    // Phases of every atom and structure factors of every species.
    cos_.assign(static_cast<size_t>(atoms_ * kc), 0.0);
    sin_.assign(static_cast<size_t>(atoms_ * kc), 0.0);
    factor_cos_.assign(static_cast<size_t>(species_ * kc), 0.0);
    factor_sin_.assign(static_cast<size_t>(species_ * kc), 0.0);
    count_.assign(static_cast<size_t>(species_), 0);
    // species_of_ is indexed by the batch-wide atom index first_ + j, while cos_ and sin_ rows are
    // structure-local.
    for (int64_t j = 0; j < atoms_; ++j) ++count_[species_of_[first_ + j]];
    // Item j writes only row j of cos_ and sin_, both laid out [atom][k].
    items.for_each(atoms_, [&](int64_t j, int) {
        const double* r = batch.position(first_ + j);
        for (int64_t k = 0; k < kc; ++k) {
            const double phase = dot(vectors_[k].k, r);
            cos_[j * kc + k] = std::cos(phase);
            sin_[j * kc + k] = std::sin(phase);
        }
    });
    // Each factor sums its atoms in order, whichever thread takes its block of vectors.
    items.for_each((kc + kLodeVectorBlock - 1) / kLodeVectorBlock, [&](int64_t block, int) {
        const int64_t k0 = block * kLodeVectorBlock, k1 = std::min(kc, k0 + kLodeVectorBlock);
        for (int64_t j = 0; j < atoms_; ++j) {
            const int64_t t = species_of_[first_ + j];
            for (int64_t k = k0; k < k1; ++k) {
                factor_cos_[t * kc + k] += cos_[j * kc + k];
                factor_sin_[t * kc + k] += sin_[j * kc + k];
            }
        }
    });

    // A[k][(l, m), n] = omega_l w(k) Y_lm(k) g_l(|k|)(n), one matrix per parity of l, columns padded.
    x_.resize(static_cast<size_t>(kc));
    y_.resize(static_cast<size_t>(kc));
    z_.resize(static_cast<size_t>(kc));
    // The components are copied into separate arrays because the harmonic routines take x, y and z
    // apart. harmonic_rows_ is [harmonic][k] with stride kc.
    for (int64_t k = 0; k < kc; ++k) {
        x_[k] = vectors_[k].k[0];
        y_[k] = vectors_[k].k[1];
        z_[k] = vectors_[k].k[2];
    }
    harmonic_rows_.resize(static_cast<size_t>(harmonic_count_ * kc));
    harmonics_.evaluate(x_.data(), y_.data(), z_.data(), kc, harmonic_rows_.data(), kc);
    const bool strain = tables == LodeTables::strain;
    if (strain) {
        // The gradients of the harmonics' polynomials at the unit directions x_, y_, z_.
        if (gradient_tables_.scale.empty()) gradient_tables_ = make_harmonic_tables(p_.max_angular);
        ones_.assign(static_cast<size_t>(kc), 1.0);
        solid_rows_.resize(static_cast<size_t>(harmonic_count_ * kc));
        solid_gradients_.resize(static_cast<size_t>(3 * harmonic_count_ * kc));
        solid_harmonic_gradient_rows(gradient_tables_, x_.data(), y_.data(), z_.data(), ones_.data(), kc,
                                     solid_rows_.data(), solid_gradients_.data(), kc);
    }
    LodeRadialCache& cache = lode_radial_cache(tables);
    for (Parity& parity : parities_) {
        parity.projection.assign(static_cast<size_t>(kc * parity.padded), 0.0);
        // Strain tables hold 9 rows (alpha, beta) per vector; value-only tables leave them empty.
        parity.strain.assign(strain ? static_cast<size_t>(9 * kc * parity.padded) : 0, 0.0);
    }
    const size_t table = static_cast<size_t>((p_.max_angular + 1) * n_);
    for (int64_t k = 0; k < kc; ++k) {
        // Checks for a cancel once every 256 vectors.
        if (k % 256 == 0) throw_if_cancelled(control);
        const double potential = lode_potential_coefficient(vectors_[k].norm, p_.density_width, p_.exponent);
        // w(k) = 2 (4 pi / V) e(|k|), where the factor 2 stands for the -k partner left out of the
        // half lattice.
        const double weight = 2.0 * (4.0 * kPi / volume_) * potential;
        // g holds (L + 1) N values and, for strain tables, the same number of slopes from offset
        // `table`. It is read before the next lookup can clear it.
        const std::vector<double>& g = cache.lookup(bases_, p_, vectors_[k].norm, raw_);
        for (Parity& parity : parities_) {
            double* a = parity.projection.data() + k * parity.padded;
            for (size_t c = 0; c < parity.columns.size(); ++c)
                a[c] = parity.omega[c] * weight * harmonic_rows_[parity.harmonic[c] * kc + k] * g[parity.radial[c]];
        }
        if (strain)
            add_strain_projections(k, potential,
                                   lode_potential_slope(vectors_[k].norm, p_.density_width, p_.exponent), g.data(),
                                   g.data() + table);
    }

    // For p > 3 the lattice sum converges and its k = 0 term, the cell average of the potential of species t,
    // adds N_t (4 pi / V) e(0) Y_00 g_0(0)(n) to the l = 0 channel of every atom.
    zero_term_.assign(static_cast<size_t>(n_), 0.0);
    if (p_.exponent > 3) {
        const std::vector<double>& g = cache.lookup(bases_, p_, 0.0, raw_);
        // y00 is Y_00 = 1 / (2 sqrt pi). This term has no factor 2, since k = 0 has no partner.
        const double y00 = 0.5 / std::sqrt(kPi);
        const double scale = 4.0 * kPi / volume_ * lode_potential_coefficient_at_zero(p_.density_width, p_.exponent);
        for (int n = 0; n < n_; ++n) zero_term_[n] = scale * y00 * g[n];
    }

    // Row (t, i) of the phase matrices for every species t present.
    rows_.clear();
    // Rows are species-major. Absent species get no rows, which is why the caller zeroes the whole
    // output range first.
    for (int64_t t = 0; t < species_; ++t)
        if (count_[t])
            for (int64_t i = 0; i < atoms_; ++i) rows_.push_back({t, i});
}

// Since k . r is unchanged by a strain (k -> (1 + eps)^-T k), only the projections and 1/V depend on it:
// d A(k) / d eps[alpha][beta] = -k_alpha dA / dk_beta - delta_alpha,beta A(k).
void LodeStructure::add_strain_projections(int64_t k, double potential, double potential_slope, const double* g,
                                           const double* g_slope) {
    // Called once per vector from prepare after solid_gradients_ is filled. scale is 2 (4 pi / V),
    // and the potential enters through radial and radial_slope.
    const int64_t kc = vector_count();
    const double unit[3] = {x_[k], y_[k], z_[k]};
    const double norm = vectors_[k].norm;
    const double scale = 2.0 * (4.0 * kPi / volume_);
    for (Parity& parity : parities_) {
        double* strain = parity.strain.data() + 9 * k * parity.padded;
        for (size_t c = 0; c < parity.columns.size(); ++c) {
            const int64_t h = parity.harmonic[c];
            const int64_t l = parity.radial[c] / n_;
            // m runs from -l to l. For odd negative m, m % 2 is -1 in C++, which still selects
            // sign -1 as (-1)^m requires.
            const int64_t m = h - l * l - l;
            // The Featomic harmonic (l, m) is (-1)^m times the shared one at (l, -m).
            const int64_t source = l * l + l - m;
            const double sign = (m % 2 == 0) ? 1.0 : -1.0;
            const double y = harmonic_rows_[h * kc + k];
            const double radial = potential * g[parity.radial[c]];
            // Applies the product rule to e(|k|) g_l(|k|)(n), using the potential's slope and the
            // radial table's slope.
            const double radial_slope = potential_slope * g[parity.radial[c]] + potential * g_slope[parity.radial[c]];
            double across[3], gradient[3];
            for (int a = 0; a < 3; ++a)
                across[a] = radial * sign * solid_gradients_[(a * harmonic_count_ + source) * kc + k];
            // direction_gradient combines the along-direction part radial_slope * y with the
            // harmonic part `across`, at `unit` and length norm, into gradient[beta] = dA /
            // dk_beta.
            direction_gradient(radial_slope * y, across, unit, norm, gradient);
            for (int alpha = 0; alpha < 3; ++alpha)
                for (int beta = 0; beta < 3; ++beta)
                    strain[(3 * alpha + beta) * parity.padded + c] =
                        -parity.omega[c] * scale * vectors_[k].k[alpha] * gradient[beta];
        }
    }
}

// even = sum over atoms j of species t of cos(k . (r_j - r_i)), and odd = the same sum of sin(k .
// (r_i - r_j)), by the angle-difference identities. Both include j = i when t is atom i's own
// species.
void LodeStructure::row_phases(int64_t begin, int64_t end, int64_t k0, int64_t kb, int64_t stride, double* even,
                               double* odd) const {
    const int64_t kc = vector_count();
    for (int64_t row = begin; row < end; ++row) {
        const int64_t t = rows_[row].species, i = rows_[row].atom;
        const double* ct = factor_cos_.data() + t * kc + k0;
        const double* st = factor_sin_.data() + t * kc + k0;
        const double* ci = cos_.data() + i * kc + k0;
        const double* si = sin_.data() + i * kc + k0;
        for (int64_t k = 0; k < kb; ++k) {
            even[k * stride + row - begin] = ct[k] * ci[k] + st[k] * si[k];
            odd[k * stride + row - begin] = ct[k] * si[k] - st[k] * ci[k];
        }
    }
}

// The l = 0, m = 0 columns are the first N of a block, (0 + 0 + 0) N + n, so zero_term_ lands
// there, scaled by the count of species t.
void LodeStructure::add_zero_term(int64_t t, double* block) const {
    for (int n = 0; n < n_; ++n) block[n] += static_cast<double>(count_[t]) * zero_term_[n];
}

namespace {

// Phase rows per item of a structure that has the team to itself: enough work to share, few enough rows for
// their sums to stay in cache.
constexpr int64_t kRowChunk = 32;

// Each slot has its own scratch, so chunks running at once never share buffers.
struct RowScratch {
    std::vector<double> even, odd, sums[2];
};

// The rows [begin, end) of a structure's prepared tables, written into its atoms' rows of `out`.
void write_row_chunk(const LodeStructure& structure, int64_t begin, int64_t end, double* out, RowScratch& scratch) {
    // Example: a full 32-row chunk needs no padding, while a final 5-row chunk pads to 8. Padded
    // rows get zero phases and their sums are never read.
    const int64_t padded_rows = padded_to(end - begin, kLodeRowBlock);
    for (int index = 0; index < 2; ++index)
        scratch.sums[index].assign(static_cast<size_t>(padded_rows * structure.parity(index).padded), 0.0);
    structure.for_each_phase_block(begin, end, padded_rows, scratch.even, scratch.odd,
                                   [&](int index, int64_t k0, int64_t kb, const double* phases) {
                                       const LodeStructure::Parity& parity = structure.parity(index);
                                       accumulate_products(phases, padded_rows,
                                                           parity.projection.data() + k0 * parity.padded,
                                                           parity.padded, kb, scratch.sums[index].data());
                                   });

    const int64_t species = structure.species(), width = structure.width();
    const int64_t first = structure.first_atom(), row_width = species * species * width;
    for (int64_t row = begin; row < end; ++row) {
        const int64_t t = structure.rows()[row].species, i = structure.rows()[row].atom;
        // out holds S x S blocks of width W per atom, centre species major. Example: S = 2, global
        // atom 5 of species 1, neighbour species 0 gives out + 5 (4 W) + (1 2 + 0) W = out + 22 W.
        double* block = out + (first + i) * row_width + (structure.species_of(i) * species + t) * width;
        structure.write_row_sums(scratch.sums, row - begin, block);
        structure.add_zero_term(t, block);
    }
}

}  // namespace

// Counts in doubles so large sizes cannot overflow. Per vector it counts every atom's cos and sin
// plus the projections: 1, or 10 with strain (one value and 9 strain rows per column). Example: L
// = 6, N = 8, values only and 1000 atoms give 392 + 2000 = 2392 values per vector, or at most
// 56,111 vectors.
void check_lode_table_sizes(const StructureBatch& batch, const FeatomicParameters& p, LodeTables tables) {
    const int projections = tables == LodeTables::strain ? 10 : 1;
    const double width = projections * (p.max_angular + 1.0) * (p.max_angular + 1.0) * (p.max_radial + 1.0);
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        // Builds the vectors only to count them. This also raises the singular-cell and
        // lattice-point errors before any other work.
        const size_t count = lode_reciprocal_vectors(batch.cell(s), p.k_cutoff).size();
        if (count == 0) throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        const double per_vector = width + 2.0 * static_cast<double>(batch.atoms_in(s));
        if (static_cast<double>(count) * per_vector > kMaxTableValues)
            throw std::invalid_argument("LODE tables of structure " + std::to_string(s) + " would exceed 1 GiB: its " +
                                        std::to_string(count) + " reciprocal vectors below k_cutoff each hold the "
                                        "phases of its " + std::to_string(batch.atoms_in(s)) + " atoms and " +
                                        (projections > 1 ? std::to_string(projections) + " " : std::string()) +
                                        "(max_radial + 1)(max_angular + 1)^2 values; lower k_cutoff, max_radial or "
                                        "max_angular");
    }
}

// Refusals come before the shared basis cache is touched; incomplete_gamma_power's closed forms
// stop at exponent 9.
void prepare_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p) {
    if (p.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    check_lode_table_sizes(batch, p, LodeTables::values);
    update_featomic_basis(lode_basis_cache(), p, p.radial_radius, "radial_radius");
    check_featomic_density_width(p, p.radial_radius, "radial_radius");
}

void compute_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p, double* out,
                           ComputeControl& control) {
    // bases refers into the shared basis cache and must not change while the loop runs. species_of
    // maps every batch atom to its species index.
    const std::vector<FeatomicRadialBasis>& bases = lode_basis_cache().update(p.max_radial, p.max_angular, p.radial_radius);
    const std::vector<int32_t> species_of = species_of_atoms(batch, p.species);
    const int slots = structure_loop_slots(p.num_threads);
    // Keeps one LodeStructure and one scratch per slot, created on first use and reused so later
    // structures keep their buffers. The outer slot picks the structure, and each row chunk uses
    // the scratch of the slot running it.
    std::vector<std::unique_ptr<LodeStructure>> structures(static_cast<size_t>(slots));
    std::vector<RowScratch> scratch(static_cast<size_t>(slots));
    for_each_structure(batch, p.num_threads, control, [&](int64_t s, const StructureItems& items) {
        std::unique_ptr<LodeStructure>& structure = structures[items.slot()];
        if (!structure) structure = std::make_unique<LodeStructure>(bases, p, species_of);
        structure->prepare(batch, s, LodeTables::values, items, &control);
        // Only the blocks of the species present are written.
        const int64_t row_width = structure->species() * structure->species() * structure->width();
        // A structure's atoms occupy a contiguous range of output rows, each S^2 W values wide.
        std::fill(out + batch.first_atom(s) * row_width, out + batch.end_atom(s) * row_width, 0.0);
        const int64_t rows = static_cast<int64_t>(structure->rows().size());
        // Example: 2 species present and 50 atoms give 100 rows, so 4 chunks of kRowChunk, the
        // last holding 4 rows.
        items.for_each((rows + kRowChunk - 1) / kRowChunk, [&](int64_t chunk, int slot) {
            write_row_chunk(*structure, chunk * kRowChunk, std::min(rows, (chunk + 1) * kRowChunk), out,
                            scratch[slot]);
        });
    });
}

}  // namespace korvex
