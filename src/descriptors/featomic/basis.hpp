#pragma once
// The Featomic radial basis (orthonormalised Gaussian-type functions), its radial integral, the
// Featomic real spherical harmonics and the cosine cutoff smoothing, plus the per-thread basis cache.
#include <cstdint>
#include <vector>

#include "math/solid_harmonics.hpp"

namespace korvex {

constexpr const char* kFeatomicSingular = "Featomic radial basis is numerically singular";

struct FeatomicRadialBasis {
    int32_t n_count = 0;
    double radius = 0.0;
    int32_t l = 0;
    std::vector<double> sigma;           // sigma_n = max(1, sqrt(n)) R / N
    std::vector<double> inv_two_sigma2;  // 1 / (2 sigma_n^2)
    std::vector<double> gamma_a;         // Gamma((n + l + 3) / 2)
    std::vector<double> lode_prefactor;  // sigma_n^(n + 3) sqrt(2)^n
    double gamma_b = 0.0;                // Gamma(l + 3/2)
    std::vector<double> transform;       // N x N row-major: raw function k -> orthonormal function n
    // For the large-z form of the radial integral: z times the ratio of term j to term j - 1, at (j - 1) N + k.
    std::vector<double> large_z_ratios;
};

FeatomicRadialBasis build_featomic_radial_basis(int32_t n_count, double radius, int32_t l);

// Terms of the large-z expansion of the radial integral.
constexpr int kLargeZTerms = 30;

// Weight of a neighbour at distance r: 1 inside r_c - w, 0 from r_c on, a cosine step between
// (w = min(r_c, 0.5)).
double featomic_cutoff_factor(double r, double cutoff);
// Its derivative with respect to r (0 outside the smoothing step).
double featomic_cutoff_derivative(double r, double cutoff);

// Orthonormal real spherical harmonics without the Condon-Shortley phase, cosine parts at m > 0,
// index l(l + 1) + m, of the direction of `vector` ((0, 0, 1) for vectors shorter than 1e-6).
void featomic_spherical_harmonics(const double* vector, int l_max, double* out);

// The same for many directions at once, through the shared solid harmonics: out[k * stride + e].
class FeatomicHarmonics {
public:
    explicit FeatomicHarmonics(int l_max);
    // x, y, z are overwritten by the unit directions.
    void evaluate(double* x, double* y, double* z, int64_t count, double* out, int64_t stride);
    // The same values, bit for bit, and their gradients with respect to the vector (x, y, z) itself:
    // gradients[(a * (l_max + 1)^2 + k) * stride + e] along axis a; zero for vectors shorter than 1e-6.
    void evaluate_with_gradients(double* x, double* y, double* z, int64_t count, double* out, double* gradients,
                                 int64_t stride);

private:
    // Replaces the vectors by their directions; lengths into rho_.
    void normalise(double* x, double* y, double* z, int64_t count);

    HarmonicTables tables_;
    std::vector<int32_t> source_;  // solid-harmonic index of each Featomic index
    std::vector<double> sign_;
    std::vector<double> ones_, rows_, gradient_rows_, rho_;
};

// What the radial integrals of a set of neighbour distances share across the angular channels, laid out
// [raw function k][entry e] so that the loops over entries vectorise; one per thread.
struct RadialIntegralScratch {
    int64_t count = 0;
    double prefactor = 0.0;
    std::vector<double> beta, gaussian;                            // per entry
    std::vector<double> c, z, inv_z, large_z_scale, sums;  // per raw function and entry
    std::vector<double> raw, ratios;
};

// Prepares the channel-independent part of the integrals at the `count` distances r (any channel's basis
// will do: the widths are the same for every l).
void prepare_radial_integrals(const FeatomicRadialBasis& basis, const double* r, int64_t count, double sigma,
                              RadialIntegralScratch& scratch);
// The N orthonormal radial integrals of channel l at each prepared distance e, into out[e N + n].
void radial_integrals_of_channel(const FeatomicRadialBasis& basis, int l, RadialIntegralScratch& scratch, double* out);

// The N orthonormal radial integrals of a Gaussian density of width sigma at distance r, into out.
void featomic_radial_integral(const FeatomicRadialBasis& basis, double r, int l, double sigma,
                              RadialIntegralScratch& scratch, double* out);

// Basis lists for l = 0 ... max_angular, rebuilt only when the key changes; one instance per thread.
class FeatomicBasisCache {
public:
    const std::vector<FeatomicRadialBasis>& update(int32_t max_radial, int32_t max_angular, double radius);

private:
    bool valid_ = false;
    int32_t max_radial_ = 0, max_angular_ = 0;
    double radius_ = 0.0;
    std::vector<FeatomicRadialBasis> bases_;
};

// The calling thread's caches of the expansion kinds and of LODE.
FeatomicBasisCache& expansion_basis_cache();
FeatomicBasisCache& lode_basis_cache();

}  // namespace korvex
