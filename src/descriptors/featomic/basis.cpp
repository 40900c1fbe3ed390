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

}  // namespace

FeatomicRadialBasis build_featomic_radial_basis(int32_t n_count, double radius, int32_t l) {
    // Gamma(n + 3/2) overflows from n = 171 on, so larger bases fail before anything is allocated.
    if (n_count > 171) throw std::invalid_argument(kFeatomicSingular);
    FeatomicRadialBasis basis;
    basis.n_count = n_count;
    basis.radius = radius;
    basis.l = l;
    const size_t n = static_cast<size_t>(n_count);
    basis.sigma.resize(n);
    basis.inv_two_sigma2.resize(n);
    basis.gamma_a.resize(n);
    basis.lode_prefactor.resize(n);
    std::vector<double> norm(n), gamma_half(n);
    for (size_t k = 0; k < n; ++k) {
        const double sigma = std::max(1.0, std::sqrt(static_cast<double>(k))) * radius / n_count;
        basis.sigma[k] = sigma;
        basis.inv_two_sigma2[k] = 1.0 / (2.0 * sigma * sigma);
        basis.gamma_a[k] = checked_gamma((k + l + 3.0) / 2.0);
        basis.lode_prefactor[k] = std::pow(sigma, k + 3.0) * std::pow(std::sqrt(2.0), static_cast<double>(k));
        gamma_half[k] = checked_gamma(k + 1.5);
        norm[k] = std::sqrt(2.0 / (std::pow(sigma, 2.0 * k + 3.0) * gamma_half[k]));
    }
    basis.gamma_b = checked_gamma(l + 1.5);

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

void FeatomicHarmonics::evaluate(double* x, double* y, double* z, int64_t count, double* out, int64_t stride) {
    if (static_cast<int64_t>(ones_.size()) < count) ones_.assign(static_cast<size_t>(count), 1.0);
    const size_t size = source_.size();
    if (rows_.size() < size * static_cast<size_t>(count)) rows_.resize(size * static_cast<size_t>(count));
    for (int64_t e = 0; e < count; ++e) {
        const double rho = std::sqrt(x[e] * x[e] + y[e] * y[e] + z[e] * z[e]);
        if (rho < 1e-6) {
            x[e] = y[e] = 0.0;
            z[e] = 1.0;
        } else {
            x[e] /= rho;
            y[e] /= rho;
            z[e] /= rho;
        }
    }
    solid_harmonic_rows(tables_, x, y, z, ones_.data(), count, rows_.data(), count);
    for (size_t k = 0; k < size; ++k) {
        const double* row = rows_.data() + static_cast<size_t>(source_[k]) * count;
        const double sign = sign_[k];
        double* target = out + static_cast<int64_t>(k) * stride;
        for (int64_t e = 0; e < count; ++e) target[e] = sign * row[e];
    }
}

void featomic_spherical_harmonics(const double* vector, int l_max, double* out) {
    FeatomicHarmonics harmonics(l_max);
    double x = vector[0], y = vector[1], z = vector[2];
    harmonics.evaluate(&x, &y, &z, 1, out, 1);
}

void prepare_radial_integrals(const FeatomicRadialBasis& basis, double r, double sigma, RadialIntegralScratch& s) {
    const size_t n = static_cast<size_t>(basis.n_count);
    const double alpha = 1.0 / (2.0 * sigma * sigma);
    s.r = r;
    s.prefactor = std::pow(kPi / (sigma * sigma), 0.75);
    s.beta = alpha * r;
    s.z0 = s.beta * s.beta;
    s.gaussian = std::exp(-r * s.beta);
    for (auto* v : {&s.c, &s.z, &s.inv_z, &s.log_c, &s.large_z_scale}) v->resize(n);
    const double log_prefactor = std::log(s.prefactor);
    for (size_t k = 0; k < n; ++k) {
        const double c = alpha + basis.inv_two_sigma2[k];
        const double z = s.z0 / c;
        s.c[k] = c;
        s.z[k] = z;
        if (z > 30.0) {
            // exp(l ln(beta) + ln A - r beta - a ln c + z + (a - b) ln z) with a = (k + l + 3)/2, b = l + 3/2
            // does not depend on l, since c z = beta^2; taken at l = 0, where exp(z) alone would overflow.
            const double a = (k + 3.0) / 2.0;
            s.inv_z[k] = 1.0 / z;
            s.log_c[k] = std::log(c);
            s.large_z_scale[k] = std::exp(log_prefactor - r * s.beta - a * s.log_c[k] + z + (a - 1.5) * std::log(z));
        }
    }
}

void radial_integrals_of_channel(const FeatomicRadialBasis& basis, int l, RadialIntegralScratch& s, double* out) {
    // 1 / j for the 30 terms of the large-z expansion, so that its terms need no division.
    static const std::array<double, 31> inverse = [] {
        std::array<double, 31> values{};
        for (int j = 1; j <= 30; ++j) values[j] = 1.0 / j;
        return values;
    }();
    const int n_count = basis.n_count;
    const double b = l + 1.5;
    const bool cached = l == basis.l;
    const double gamma_b = cached ? basis.gamma_b : checked_gamma(b);
    const double small_z_scale = s.gaussian * s.prefactor * std::pow(s.beta, static_cast<double>(l));
    s.raw.resize(static_cast<size_t>(n_count));
    double* raw = s.raw.data();
    for (int k = 0; k < n_count; ++k) {
        const double a = (k + l + 3.0) / 2.0;
        const double z = s.z[k];
        if (z > 30.0) {
            double term = 1.0, sum = 1.0;
            for (int j = 1; j <= 30 && term != 0.0; ++j) {
                term *= (b - a + j - 1.0) * (j - a) * inverse[j] * s.inv_z[k];
                sum += term;
            }
            raw[k] = s.large_z_scale[k] * sum;
        } else {
            const double gamma_a = cached ? basis.gamma_a[k] : checked_gamma(a);
            raw[k] = hypergeometric_1f1(a, b, z) * (gamma_a / gamma_b) * std::pow(s.c[k], -a) * small_z_scale;
        }
    }
    for (int n = 0; n < n_count; ++n) out[n] = 0.0;
    for (int k = 0; k < n_count; ++k) {
        const double* row = basis.transform.data() + static_cast<size_t>(k) * n_count;
        for (int n = 0; n < n_count; ++n) out[n] += row[n] * raw[k];
    }
}

void featomic_radial_integral(const FeatomicRadialBasis& basis, double r, int l, double sigma,
                              RadialIntegralScratch& scratch, double* out) {
    prepare_radial_integrals(basis, r, sigma, scratch);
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
        channel.l = l;
        for (int32_t k = 0; k < n_count; ++k) channel.gamma_a[k] = checked_gamma((k + l + 3.0) / 2.0);
        channel.gamma_b = checked_gamma(l + 1.5);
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
