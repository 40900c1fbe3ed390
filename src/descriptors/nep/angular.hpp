#pragma once
// NEP's angular sums in its own normalisation, on top of the shared real solid harmonics.
//
// NEP accumulates S(l, 0) = sum g P_l0(z), S(l, m, c/s) = sum g P_lm(z) Re/Im((x + iy)^m) with
// polynomials P_lm proportional to d^m P_l / dz^m. Each is a fixed multiple of the orthonormal real
// harmonic at harmonic index l^2 + l -/+ m (cosine part at -m, sine part at +m), so the sums are
// taken over the harmonics and scaled once per centre.
#include <vector>

#include "descriptors/nep/model.hpp"
#include "math/solid_harmonics.hpp"

namespace korvex {

// The invariants read degrees up to 4 even when l_max is lower; those sums stay zero.
constexpr int kNepInvariantDegree = 4;

struct NepAngularTables {
    explicit NepAngularTables(int l_max);

    int l_max;
    int sum_degree;                 // max(l_max, kNepInvariantDegree)
    int sum_count;                  // (sum_degree + 1)^2 sums per radial function
    HarmonicTables harmonics;       // evaluated up to l_max
    std::vector<double> nep_scale;  // per harmonic index up to l_max: NEP sum / harmonic sum
};

// Three-body value of degree l (1 ... 8) from NEP-scaled sums in harmonic-index order.
double nep_three_body(const double* sums, int l);

// Optional invariant `flag` (0 ... 5) from NEP-scaled sums in harmonic-index order (degrees 0 ... 4).
double nep_angular_invariant(int flag, const double* sums);

// gradient[k] += weight * d(three-body value of degree l) / d sums[k].
void add_nep_three_body_gradient(const double* sums, int l, double weight, double* gradient);

// One product of an invariant's expansion: coefficient * prod sums[sums[i]] for i < count.
constexpr int kNepInvariantOrder = 4;
struct NepInvariantTerm {
    double coefficient;
    int count;
    int sums[kNepInvariantOrder];
};

// The expansion of invariant `flag` into products of sums, for its gradient.
std::vector<NepInvariantTerm> nep_invariant_terms(int flag);

// gradient[k] += weight * d(invariant) / d sums[k], for the invariant expanded into `terms`.
void add_nep_invariant_gradient(const std::vector<NepInvariantTerm>& terms, const double* sums, double weight,
                                double* gradient);

}  // namespace korvex
