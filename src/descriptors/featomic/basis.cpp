#include "descriptors/featomic/basis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "core/linalg.hpp"
#include "math/confluent.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;

double checked_gamma(double x) {
    const double value = std::tgamma(x);
    if (!std::isfinite(value) || !(value > 0.0)) throw std::invalid_argument(kFeatomicSingular);
    return value;
}

// (b - a + j - 1)(j - a) / j for a = (k + l + 3)/2, b = l + 3/2, at (j - 1) N + k.
void fill_large_z_ratios(int32_t n_count, int32_t l, std::vector<double>& ratios) {
    ratios.resize(static_cast<size_t>(kLargeZTerms) * static_cast<size_t>(n_count));
    const double b = l + 1.5;
    for (int j = 1; j <= kLargeZTerms; ++j)
        for (int32_t k = 0; k < n_count; ++k) {
            const double a = (k + l + 3.0) / 2.0;
            ratios[static_cast<size_t>(j - 1) * n_count + k] = (b - a + j - 1.0) * (j - a) * (1.0 / j);
        }
}

// The l-dependent part of a basis: its gamma values and large-z ratios.
void set_channel(FeatomicRadialBasis& basis, int32_t l) {
    basis.l = l;
    basis.gamma_a.resize(static_cast<size_t>(basis.n_count));
    for (int32_t k = 0; k < basis.n_count; ++k) basis.gamma_a[k] = checked_gamma((k + l + 3.0) / 2.0);
    basis.gamma_b = checked_gamma(l + 1.5);
    fill_large_z_ratios(basis.n_count, l, basis.large_z_ratios);
}

}  // namespace

FeatomicRadialBasis build_featomic_radial_basis(int32_t n_count, double radius, int32_t l) {
    // Gamma(n + 3/2) overflows from n = 171 on, so larger bases fail before anything is allocated.
    if (n_count > 171) throw std::invalid_argument(kFeatomicSingular);
    FeatomicRadialBasis basis;
    basis.n_count = n_count;
    basis.radius = radius;
    set_channel(basis, l);
    const size_t n = static_cast<size_t>(n_count);
    basis.sigma.resize(n);
    basis.inv_two_sigma2.resize(n);
    basis.lode_prefactor.resize(n);
    std::vector<double> norm(n), gamma_half(n);
    for (size_t k = 0; k < n; ++k) {
        const double sigma = std::max(1.0, std::sqrt(static_cast<double>(k))) * radius / n_count;
        basis.sigma[k] = sigma;
        basis.inv_two_sigma2[k] = 1.0 / (2.0 * sigma * sigma);
        basis.lode_prefactor[k] = std::pow(sigma, k + 3.0) * std::pow(std::sqrt(2.0), static_cast<double>(k));
        gamma_half[k] = checked_gamma(k + 1.5);
        norm[k] = std::sqrt(2.0 / (std::pow(sigma, 2.0 * k + 3.0) * gamma_half[k]));
    }

    std::vector<double> overlap(n * n);
    for (size_t j = 0; j < n; ++j)
        for (size_t k = j; k < n; ++k) {
            const double s = (j + k + 3.0) / 2.0;
            const double sj = basis.sigma[j], sk = basis.sigma[k];
            const double value = checked_gamma(s) * std::pow(basis.inv_two_sigma2[j] + basis.inv_two_sigma2[k], -s) /
                                 (std::pow(sj, static_cast<double>(j)) * std::pow(sk, static_cast<double>(k)) *
                                  std::pow(sj * sk, 1.5) * std::sqrt(gamma_half[j] * gamma_half[k]));
            overlap[j * n + k] = overlap[k * n + j] = value;
        }
    basis.transform = symmetric_inverse_sqrt(n_count, overlap);
    for (size_t k = 0; k < n; ++k)
        for (size_t m = 0; m < n; ++m) basis.transform[k * n + m] *= norm[k];
    return basis;
}

double featomic_cutoff_factor(double r, double cutoff) {
    const double width = std::min(cutoff, 0.5);
    if (r >= cutoff) return 0.0;
    if (r <= cutoff - width) return 1.0;
    return 0.5 * (std::cos(kPi * (r - cutoff + width) / width) + 1.0);
}

double featomic_cutoff_derivative(double r, double cutoff) {
    const double width = std::min(cutoff, 0.5);
    if (r >= cutoff || r <= cutoff - width) return 0.0;
    return -0.5 * kPi / width * std::sin(kPi * (r - cutoff + width) / width);
}

FeatomicHarmonics::FeatomicHarmonics(int l_max) : tables_(make_harmonic_tables(l_max)) {
    const int size = (l_max + 1) * (l_max + 1);
    source_.resize(static_cast<size_t>(size));
    sign_.resize(static_cast<size_t>(size));
    // The shared harmonics carry the Condon-Shortley phase (-1)^m and keep cosine parts at negative m.
    for (int l = 0; l <= l_max; ++l)
        for (int m = -l; m <= l; ++m) {
            source_[l * l + l + m] = l * l + l - m;
            sign_[l * l + l + m] = (m % 2 == 0) ? 1.0 : -1.0;
        }
}

void FeatomicHarmonics::normalise(double* x, double* y, double* z, int64_t count) {
    if (static_cast<int64_t>(ones_.size()) < count) ones_.assign(static_cast<size_t>(count), 1.0);
    if (static_cast<int64_t>(rho_.size()) < count) rho_.resize(static_cast<size_t>(count));
    for (int64_t e = 0; e < count; ++e) {
        const double rho = std::sqrt(x[e] * x[e] + y[e] * y[e] + z[e] * z[e]);
        rho_[e] = rho;
        if (rho < 1e-6) {
            x[e] = y[e] = 0.0;
            z[e] = 1.0;
        } else {
            x[e] /= rho;
            y[e] /= rho;
            z[e] /= rho;
        }
    }
}

void FeatomicHarmonics::evaluate(double* x, double* y, double* z, int64_t count, double* out, int64_t stride) {
    normalise(x, y, z, count);
    const size_t size = source_.size();
    if (rows_.size() < size * static_cast<size_t>(count)) rows_.resize(size * static_cast<size_t>(count));
    solid_harmonic_rows(tables_, x, y, z, ones_.data(), count, rows_.data(), count);
    for (size_t k = 0; k < size; ++k) {
        const double* row = rows_.data() + static_cast<size_t>(source_[k]) * count;
        const double sign = sign_[k];
        double* target = out + static_cast<int64_t>(k) * stride;
        for (int64_t e = 0; e < count; ++e) target[e] = sign * row[e];
    }
}

void FeatomicHarmonics::evaluate_with_gradients(double* x, double* y, double* z, int64_t count, double* out,
                                                double* gradients, int64_t stride) {
    normalise(x, y, z, count);
    const size_t size = source_.size();
    const size_t rows = size * static_cast<size_t>(count);
    if (rows_.size() < rows) rows_.resize(rows);
    if (gradient_rows_.size() < 3 * rows) gradient_rows_.resize(3 * rows);
    solid_harmonic_gradient_rows(tables_, x, y, z, ones_.data(), count, rows_.data(), gradient_rows_.data(), count);
    const double* unit[3] = {x, y, z};
    for (size_t k = 0; k < size; ++k) {
        const double* row = rows_.data() + static_cast<size_t>(source_[k]) * count;
        const double sign = sign_[k];
        double* target = out + static_cast<int64_t>(k) * stride;
        for (int64_t e = 0; e < count; ++e) target[e] = sign * row[e];
        // Y(d) = S(d / |d|) with S of degree l: dY/dd = (grad S(u) - l S(u) u) / |d|.
        const double degree = std::floor(std::sqrt(static_cast<double>(k)));
        for (int a = 0; a < 3; ++a) {
            const double* slope = gradient_rows_.data() + a * rows + static_cast<size_t>(source_[k]) * count;
            double* along = gradients + (a * static_cast<int64_t>(size) + static_cast<int64_t>(k)) * stride;
            for (int64_t e = 0; e < count; ++e)
                along[e] = rho_[e] < 1e-6 ? 0.0
                                          : sign * (slope[e] - degree * row[e] * unit[a][e]) / rho_[e];
        }
    }
}

void featomic_spherical_harmonics(const double* vector, int l_max, double* out) {
    FeatomicHarmonics harmonics(l_max);
    double x = vector[0], y = vector[1], z = vector[2];
    harmonics.evaluate(&x, &y, &z, 1, out, 1);
}

void prepare_radial_integrals(const FeatomicRadialBasis& basis, const double* r, int64_t count, double sigma,
                              RadialIntegralScratch& s) {
    const size_t n = static_cast<size_t>(basis.n_count);
    const size_t entries = static_cast<size_t>(count);
    const double alpha = 1.0 / (2.0 * sigma * sigma);
    s.count = count;
    s.prefactor = std::pow(kPi / (sigma * sigma), 0.75);
    s.beta.resize(entries);
    s.gaussian.resize(entries);
    for (auto* v : {&s.c, &s.z, &s.inv_z, &s.large_z_scale, &s.sums, &s.raw}) v->resize(n * entries);
    const double log_prefactor = std::log(s.prefactor);
    for (size_t e = 0; e < entries; ++e) {
        const double beta = alpha * r[e];
        const double z0 = beta * beta;
        s.beta[e] = beta;
        s.gaussian[e] = std::exp(-r[e] * beta);
        for (size_t k = 0; k < n; ++k) {
            const size_t at = k * entries + e;
            const double c = alpha + basis.inv_two_sigma2[k];
            const double z = z0 / c;
            s.c[at] = c;
            s.z[at] = z;
            s.inv_z[at] = 0.0;
            if (z > 30.0) {
                // exp(l ln(beta) + ln A - r beta - a ln c + z + (a - b) ln z) with a = (k + l + 3)/2, b = l + 3/2
                // does not depend on l, since c z = beta^2; taken at l = 0, where exp(z) alone would overflow.
                // z - r beta = -r beta / (2 sigma_k^2 c) is formed directly: the difference of the two large terms
                // would lose their last digits, and the exponential turns that into a relative error.
                const double a = (k + 3.0) / 2.0;
                s.inv_z[at] = 1.0 / z;
                s.large_z_scale[at] = std::exp(log_prefactor - r[e] * beta * basis.inv_two_sigma2[k] / c -
                                               a * std::log(c) + (a - 1.5) * std::log(z));
            }
        }
    }
}

// Sums of the large-z series of `Lanes` entries of one raw function; ratios advance by `stride` per term.
template <int Lanes>
inline void large_z_series(const double* ratios, int stride, const double* inv_z, double* sums) {
    double term[Lanes], sum[Lanes];
    for (int q = 0; q < Lanes; ++q) term[q] = sum[q] = 1.0;
    for (int j = 1; j <= kLargeZTerms; ++j, ratios += stride) {
        const double ratio = *ratios;
        for (int q = 0; q < Lanes; ++q) {
            term[q] *= ratio * inv_z[q];
            sum[q] += term[q];
        }
    }
    for (int q = 0; q < Lanes; ++q) sums[q] = sum[q];
}

// Plain loops over entries: the AVX2 clone runs them four wide with the same operations (no FMA).
__attribute__((target_clones("avx2", "default"))) void radial_integrals_of_channel(const FeatomicRadialBasis& basis,
                                                                                   int l, RadialIntegralScratch& s,
                                                                                   double* out) {
    const int n_count = basis.n_count;
    const int64_t entries = s.count;
    const int64_t size = n_count * entries;
    const double b = l + 1.5;
    const bool cached = l == basis.l;
    const double gamma_b = cached ? basis.gamma_b : checked_gamma(b);
    bool large_z = false;
    for (int64_t at = 0; at < size; ++at) large_z = large_z || s.z[at] > 30.0;
    if (large_z) {
        // Every raw function and entry advances on its own; a series that terminates keeps adding exact
        // zeros, and entries of small z (inv_z = 0) are not used.
        const double* ratios = basis.large_z_ratios.data();
        if (!cached) {
            fill_large_z_ratios(n_count, l, s.ratios);
            ratios = s.ratios.data();
        }
        for (int k = 0; k < n_count; ++k) {
            double* sum = s.sums.data() + k * entries;
            const double* w = s.inv_z.data() + k * entries;
            int64_t e = 0;
            // Blocks of eight entries keep their terms and sums in registers through the 30 steps.
            for (; e + 8 <= entries; e += 8) large_z_series<8>(ratios + k, n_count, w + e, sum + e);
            for (; e < entries; ++e) large_z_series<1>(ratios + k, n_count, w + e, sum + e);
        }
    }
    double* raw = s.raw.data();
    for (int64_t e = 0; e < entries; ++e) {
        const double small_z_scale = s.gaussian[e] * s.prefactor * std::pow(s.beta[e], static_cast<double>(l));
        for (int k = 0; k < n_count; ++k) {
            const int64_t at = k * entries + e;
            if (s.z[at] > 30.0) {
                raw[at] = s.large_z_scale[at] * s.sums[at];
            } else if (small_z_scale == 0.0) {
                raw[at] = 0.0;  // beta^l at the centre itself (l > 0): the series would only be multiplied by 0
            } else {
                const double a = (k + l + 3.0) / 2.0;
                const double gamma_a = cached ? basis.gamma_a[k] : checked_gamma(a);
                raw[at] = hypergeometric_1f1(a, b, s.z[at]) * (gamma_a / gamma_b) * std::pow(s.c[at], -a) * small_z_scale;
            }
        }
    }
    for (int64_t e = 0; e < entries; ++e) {
        double* target = out + e * n_count;
        for (int m = 0; m < n_count; ++m) target[m] = 0.0;
        for (int k = 0; k < n_count; ++k) {
            const double* row = basis.transform.data() + static_cast<size_t>(k) * n_count;
            const double value = raw[k * entries + e];
            for (int m = 0; m < n_count; ++m) target[m] += row[m] * value;
        }
    }
}

void featomic_radial_integral(const FeatomicRadialBasis& basis, double r, int l, double sigma,
                              RadialIntegralScratch& scratch, double* out) {
    prepare_radial_integrals(basis, &r, 1, sigma, scratch);
    radial_integrals_of_channel(basis, l, scratch, out);
}

const std::vector<FeatomicRadialBasis>& FeatomicBasisCache::update(int32_t max_radial, int32_t max_angular,
                                                                   double radius) {
    if (valid_ && max_radial == max_radial_ && max_angular == max_angular_ && radius == radius_) return bases_;
    // Built aside and installed with its key only when every channel succeeded, so a failed build
    // never leaves a key that describes a short list.
    const int32_t n_count = max_radial >= 171 ? 172 : max_radial + 1;
    std::vector<FeatomicRadialBasis> bases{build_featomic_radial_basis(n_count, radius, 0)};
    // The transform does not depend on l; only the gamma values of each channel are new.
    for (int32_t l = 1; l <= max_angular; ++l) {
        FeatomicRadialBasis channel = bases.front();
        set_channel(channel, l);
        bases.push_back(std::move(channel));
    }
    bases_ = std::move(bases);
    max_radial_ = max_radial;
    max_angular_ = max_angular;
    radius_ = radius;
    valid_ = true;
    return bases_;
}

FeatomicBasisCache& expansion_basis_cache() {
    thread_local FeatomicBasisCache cache;
    return cache;
}

FeatomicBasisCache& lode_basis_cache() {
    thread_local FeatomicBasisCache cache;
    return cache;
}

}  // namespace korvex
