#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "core/parallel.hpp"
#include "core/species.hpp"
#include "descriptors/featomic/basis.hpp"
#include "descriptors/featomic/featomic.hpp"
#include "math/confluent.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Lattice points scanned for one structure: beyond this the reciprocal sum would take hours and
// gigabytes, so such a k_cutoff is treated as a parameter error rather than attempted.
constexpr double kMaxLatticePoints = 16777216.0;
// Values of a structure's tables (every (l, m, n) at every k): beyond 1 GiB per thread the call is refused
// instead of exhausting memory.
constexpr double kMaxTableValues = 134217728.0;
// Values kept in a thread's |k| tables (32 MiB); a new distinct |k| beyond this starts them afresh.
constexpr size_t kMaxRadialCacheValues = size_t{1} << 22;

struct ReciprocalVector {
    double k[3];
    double norm;
};

using Vector3 = std::array<double, 3>;

Vector3 cross(const double* a, const double* b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

double dot(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double norm(const Vector3& a) { return std::sqrt(dot(a.data(), a.data())); }

std::vector<ReciprocalVector> lode_reciprocal_vectors(const double* cell, double k_cutoff) {
    const double* a1 = cell;
    const double* a2 = cell + 3;
    const double* a3 = cell + 6;
    const Vector3 a23 = cross(a2, a3), a31 = cross(a3, a1), a12 = cross(a1, a2);
    const double det = dot(a1, a23.data());
    if (!std::isfinite(det) || std::fabs(det) < 1e-14) throw std::invalid_argument("cell matrix is singular");
    Vector3 b[3];
    for (int c = 0; c < 3; ++c) {
        b[0][c] = 2.0 * kPi * a23[c] / det;
        b[1][c] = 2.0 * kPi * a31[c] / det;
        b[2][c] = 2.0 * kPi * a12[c] / det;
    }
    const Vector3 b23 = cross(b[1].data(), b[2].data()), b31 = cross(b[2].data(), b[0].data()),
                  b12 = cross(b[0].data(), b[1].data());
    const double volume = std::fabs(dot(b[0].data(), b23.data()));
    // Ranges in floating point first: a huge k_cutoff must not overflow the integer ranges.
    const double m1 = std::max(1.0, std::ceil(norm(b23) / volume * k_cutoff));
    const double m2 = std::max(1.0, std::ceil(norm(b31) / volume * k_cutoff));
    const double m3 = std::max(1.0, std::ceil(norm(b12) / volume * k_cutoff));
    if (!(m1 * (2.0 * m2 + 1.0) * (2.0 * m3 + 1.0) <= kMaxLatticePoints))
        throw std::invalid_argument("LODE k_cutoff spans more than 16777216 reciprocal lattice points of a cell; lower "
                                    "k_cutoff");
    const int64_t n1 = static_cast<int64_t>(m1), n2 = static_cast<int64_t>(m2), n3 = static_cast<int64_t>(m3);
    const double limit = k_cutoff * k_cutoff;
    std::vector<ReciprocalVector> result;
    auto keep = [&](int64_t h1, int64_t h2, int64_t h3) {
        ReciprocalVector v;
        for (int c = 0; c < 3; ++c) v.k[c] = h1 * b[0][c] + h2 * b[1][c] + h3 * b[2][c];
        const double q = dot(v.k, v.k);
        if (q < limit) {
            v.norm = std::sqrt(q);
            result.push_back(v);
        }
    };
    for (int64_t h3 = 1; h3 <= n3; ++h3) keep(0, 0, h3);
    for (int64_t h2 = 1; h2 <= n2; ++h2)
        for (int64_t h3 = -n3; h3 <= n3; ++h3) keep(0, h2, h3);
    for (int64_t h1 = 1; h1 <= n1; ++h1)
        for (int64_t h2 = -n2; h2 <= n2; ++h2)
            for (int64_t h3 = -n3; h3 <= n3; ++h3) keep(h1, h2, h3);
    return result;
}

double gamma_half(int p) {
    const double value = std::tgamma(0.5 * p);
    if (!std::isfinite(value) || !(value > 0.0)) throw std::invalid_argument(kFeatomicSingular);
    return value;
}

// Fourier coefficient of the smeared 1/r^p potential at |k|.
double lode_potential_coefficient(double k, double sigma, int p) {
    const double x = 0.5 * k * k * sigma * sigma;
    if (p == 1) return 4.0 * kPi / (k * k) * std::exp(-x);
    const double sqrt_pi = std::sqrt(kPi);
    const double ex = std::exp(-x);
    double f = 0.0;
    switch (p) {
        case 2: f = std::erfc(std::sqrt(x)) * std::sqrt(kPi / x); break;
        case 3: f = exponential_integral_e1(x); break;
        case 4: f = 2.0 * (ex - std::sqrt(kPi * x) * std::erfc(std::sqrt(x))); break;
        case 5: f = ex - x * exponential_integral_e1(x); break;
        case 6: f = (4.0 * sqrt_pi * std::pow(x, 1.5) * std::erfc(std::sqrt(x)) + ex * (2.0 - 4.0 * x)) / 3.0; break;
        case 7: f = exponential_integral_e1(x) * x * x / 2.0 + ex * (1.0 - x) / 2.0; break;
        case 8:
            f = -(2.0 / 15.0) * (4.0 * sqrt_pi * std::pow(x, 2.5) * std::erfc(std::sqrt(x)) + ex * (2.0 * x - 3.0 - 4.0 * x * x));
            break;
        default: f = ex * (x * x - x + 2.0) / 6.0 - exponential_integral_e1(x) * x * x * x / 6.0; break;
    }
    return f * std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * std::pow(kPi, 1.5) / gamma_half(p);
}

// The limit of the coefficient at k = 0, the integral of the smeared potential over space: finite only for
// p > 3, where x^((p - 3) / 2) Gamma((3 - p) / 2, x) tends to 2 / (p - 3).
double lode_potential_coefficient_at_zero(double sigma, int p) {
    return 2.0 / (p - 3.0) * std::pow(2.0 * sigma * sigma, (3.0 - p) / 2.0) * std::pow(kPi, 1.5) / gamma_half(p);
}

// g_l(n) at |k| for l = 0 ... L, as (L + 1) x N.
void lode_radial_transform(const std::vector<FeatomicRadialBasis>& bases, double k, std::vector<double>& raw,
                           double* out) {
    const int n_count = bases.front().n_count;
    raw.resize(static_cast<size_t>(n_count));
    for (size_t l = 0; l < bases.size(); ++l) {
        const FeatomicRadialBasis& basis = bases[l];
        const double b = l + 1.5;
        for (int n = 0; n < n_count; ++n) {
            const double sigma = basis.sigma[n];
            const double a = (n + l + 3.0) / 2.0;
            raw[n] = basis.gamma_a[n] / basis.gamma_b * hypergeometric_1f1(a, b, -0.5 * k * k * sigma * sigma) *
                     basis.lode_prefactor[n] * std::sqrt(kPi / 2.0) *
                     std::pow(sigma * k / std::sqrt(2.0), static_cast<double>(l));
        }
        double* g = out + l * n_count;
        for (int n = 0; n < n_count; ++n) {
            double sum = 0.0;
            for (int m = 0; m < n_count; ++m) sum += basis.transform[m * n_count + n] * raw[m];
            g[n] = sum;
        }
    }
}

struct LodeRadialCache {
    bool valid = false;
    int32_t max_radial = 0, max_angular = 0;
    double radius = 0.0;
    std::unordered_map<double, std::vector<double>> tables;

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
        std::vector<double> table(bases.size() * static_cast<size_t>(bases.front().n_count));
        lode_radial_transform(bases, k, raw, table.data());
        if ((tables.size() + 1) * table.size() > kMaxRadialCacheValues) tables.clear();
        return tables.emplace(k, std::move(table)).first->second;
    }
};

LodeRadialCache& lode_radial_cache() {
    thread_local LodeRadialCache cache;
    return cache;
}

class LodeKernel {
public:
    LodeKernel(const std::vector<FeatomicRadialBasis>& bases, const FeatomicParameters& p,
               const std::vector<int32_t>& species_of)
        : bases_(bases), p_(p), species_of_(species_of), species_(static_cast<int64_t>(p.species.size())),
          n_(p.max_radial + 1), harmonic_count_((p.max_angular + 1) * (p.max_angular + 1)),
          harmonics_(p.max_angular) {}

    // A cancel is seen between atoms: one large structure may take seconds.
    void compute_structure(const StructureBatch& batch, int64_t s, double* out, const ComputeControl* control) {
        const std::vector<ReciprocalVector> vectors = lode_reciprocal_vectors(batch.cell(s), p_.k_cutoff);
        const double* c = batch.cell(s);
        const double volume = std::fabs(dot(c, cross(c + 3, c + 6).data()));
        const int64_t kc = static_cast<int64_t>(vectors.size());
        const int64_t first = batch.first_atom(s), atoms = batch.atoms_in(s);

        // Structure factors of every species. Each atom's phases are computed again where they are used
        // rather than kept, so memory does not grow with the atoms of the structure.
        factor_cos_.assign(static_cast<size_t>(species_ * kc), 0.0);
        factor_sin_.assign(static_cast<size_t>(species_ * kc), 0.0);
        count_.assign(static_cast<size_t>(species_), 0);
        cos_.resize(static_cast<size_t>(kc));
        sin_.resize(static_cast<size_t>(kc));
        for (int64_t j = 0; j < atoms; ++j) {
            throw_if_cancelled(control);
            const int32_t t = species_of_[first + j];
            ++count_[t];
            phases(batch.position(first + j), vectors);
            for (int64_t k = 0; k < kc; ++k) {
                factor_cos_[t * kc + k] += cos_[k];
                factor_sin_[t * kc + k] += sin_[k];
            }
        }

        // A[(l, m), n][k] = Y_lm(k) g_l(|k|)(n), with the potential weight folded into a per-k factor.
        weight_.resize(static_cast<size_t>(kc));
        x_.resize(static_cast<size_t>(kc));
        y_.resize(static_cast<size_t>(kc));
        z_.resize(static_cast<size_t>(kc));
        for (int64_t k = 0; k < kc; ++k) {
            weight_[k] = 2.0 * (4.0 * kPi / volume) *
                         lode_potential_coefficient(vectors[k].norm, p_.density_width, p_.exponent);
            x_[k] = vectors[k].k[0];
            y_[k] = vectors[k].k[1];
            z_[k] = vectors[k].k[2];
        }
        harmonic_rows_.resize(static_cast<size_t>(harmonic_count_ * kc));
        harmonics_.evaluate(x_.data(), y_.data(), z_.data(), kc, harmonic_rows_.data(), kc);
        const int64_t width = harmonic_count_ * n_;
        projection_.resize(static_cast<size_t>(width * kc));
        LodeRadialCache& cache = lode_radial_cache();
        for (int64_t k = 0; k < kc; ++k) {
            if (k % 256 == 0) throw_if_cancelled(control);
            const std::vector<double>& g = cache.lookup(bases_, p_, vectors[k].norm, raw_);
            for (int l = 0; l <= p_.max_angular; ++l)
                for (int m = -l; m <= l; ++m) {
                    const int64_t index = l * l + l + m;
                    const double y = harmonic_rows_[index * kc + k];
                    for (int n = 0; n < n_; ++n) projection_[(index * n_ + n) * kc + k] = y * g[l * n_ + n];
                }
        }

        // For p > 3 the lattice sum converges and its k = 0 term, the cell average of the potential of species t,
        // adds N_t (4 pi / V) e(0) Y_00 g_0(0)(n) to the l = 0 channel of every atom.
        zero_term_.assign(static_cast<size_t>(n_), 0.0);
        if (p_.exponent > 3) {
            const std::vector<double>& g = cache.lookup(bases_, p_, 0.0, raw_);
            const double y00 = 0.5 / std::sqrt(kPi);
            const double scale = 4.0 * kPi / volume * lode_potential_coefficient_at_zero(p_.density_width, p_.exponent);
            for (int n = 0; n < n_; ++n) zero_term_[n] = scale * y00 * g[n];
        }

        even_.resize(static_cast<size_t>(kc));
        odd_.resize(static_cast<size_t>(kc));
        const int64_t row_width = species_ * species_ * width;
        for (int64_t i = 0; i < atoms; ++i) {
            throw_if_cancelled(control);
            phases(batch.position(first + i), vectors);
            const double* ci = cos_.data();
            const double* si = sin_.data();
            std::fill(out + (first + i) * row_width, out + (first + i + 1) * row_width, 0.0);
            double* row = out + (first + i) * row_width + species_of_[first + i] * species_ * width;
            for (int64_t t = 0; t < species_; ++t) {
                if (!count_[t]) continue;
                const double* ct = factor_cos_.data() + t * kc;
                const double* st = factor_sin_.data() + t * kc;
                for (int64_t k = 0; k < kc; ++k) {
                    even_[k] = weight_[k] * (ct[k] * ci[k] + st[k] * si[k]);
                    odd_[k] = weight_[k] * (ct[k] * si[k] - st[k] * ci[k]);
                }
                double* block = row + t * width;
                for (int n = 0; n < n_; ++n) block[n] = static_cast<double>(count_[t]) * zero_term_[n];
                for (int l = 0; l <= p_.max_angular; ++l) {
                    const double* phase = l % 2 == 0 ? even_.data() : odd_.data();
                    const double omega = (l % 4 == 0 || l % 4 == 3) ? 1.0 : -1.0;
                    for (int64_t column = static_cast<int64_t>(l) * l * n_; column < (l + 1) * (l + 1) * n_; ++column) {
                        const double* a = projection_.data() + column * kc;
                        double sum = 0.0;
                        for (int64_t k = 0; k < kc; ++k) sum += a[k] * phase[k];
                        block[column] += omega * sum;
                    }
                }
            }
        }
    }

private:
    // cos(k . r) and sin(k . r) of every vector k, into cos_ and sin_.
    void phases(const double* r, const std::vector<ReciprocalVector>& vectors) {
        for (size_t k = 0; k < vectors.size(); ++k) {
            const double phase = dot(vectors[k].k, r);
            cos_[k] = std::cos(phase);
            sin_[k] = std::sin(phase);
        }
    }

    const std::vector<FeatomicRadialBasis>& bases_;
    const FeatomicParameters& p_;
    const std::vector<int32_t>& species_of_;
    int64_t species_;
    int n_;
    int64_t harmonic_count_;
    FeatomicHarmonics harmonics_;
    std::vector<double> cos_, sin_;  // phases of one atom
    std::vector<double> factor_cos_, factor_sin_, weight_, x_, y_, z_, harmonic_rows_, projection_,
        even_, odd_, raw_, zero_term_;
    std::vector<int64_t> count_;  // atoms of each species in the structure
};

}  // namespace

void prepare_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p) {
    if (p.exponent > 9) throw std::invalid_argument("LODE exponent must be between 1 and 9");
    const double width = (p.max_angular + 1.0) * (p.max_angular + 1.0) * (p.max_radial + 1.0);
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        const size_t count = lode_reciprocal_vectors(batch.cell(s), p.k_cutoff).size();
        if (count == 0) throw std::invalid_argument("no LODE reciprocal vectors for the current cell and k_cutoff");
        if (static_cast<double>(count) * (width + 2.0 * static_cast<double>(p.species.size()) + 8.0) > kMaxTableValues)
            throw std::invalid_argument("LODE tables of one structure would exceed 1 GiB: too many reciprocal vectors "
                                        "below k_cutoff for (max_radial + 1)(max_angular + 1)^2 values each; lower "
                                        "k_cutoff, max_radial or max_angular");
    }
    update_featomic_basis(lode_basis_cache(), p, p.radial_radius, "radial_radius");
    check_featomic_density_width(p, p.radial_radius, "radial_radius");
}

void compute_featomic_lode(const StructureBatch& batch, const FeatomicParameters& p, double* out,
                           ComputeControl& control) {
    const std::vector<FeatomicRadialBasis>& bases = lode_basis_cache().update(p.max_radial, p.max_angular, p.radial_radius);
    const std::vector<int32_t> species_of = species_of_atoms(batch, p.species);
    const int threads = team_size(p.num_threads, batch.structure_count);
    std::vector<std::unique_ptr<LodeKernel>> kernels(static_cast<size_t>(threads));
    parallel_for(batch.structure_count, p.num_threads, &control, [&](int64_t s, int thread) {
        auto& kernel = kernels[thread];
        if (!kernel) kernel = std::make_unique<LodeKernel>(bases, p, species_of);
        kernel->compute_structure(batch, s, out, &control);
    });
}

}  // namespace korvex
