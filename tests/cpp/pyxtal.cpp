// PyXtal internals that Python cannot reach: the SO3 Bessel factors, Clebsch-Gordan values and U matrices.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "descriptors/pyxtal/so3.hpp"
#include "descriptors/pyxtal/so4.hpp"
#include "math/spherical_bessel.hpp"

#include "check.hpp"

namespace {

using korvex::testing::expect;

void so3_bessel_factors_match_the_shared_evaluation() {
    // Every branch (upward, series and downward, shared) against the shared Miller evaluation.
    double worst = 0.0;
    // Sized for the largest l_max in the loop, 100, so each call can write orders 0 to l_max into
    // 101 slots.
    std::vector<double> fast(101), reference(101);
    // The arguments run from 1e-9 to 1e5, with close neighbours such as 19.9, 20.0 and 20.1, so
    // nearby values on both sides of a change of method are all compared.
    for (int l_max : {0, 1, 2, 4, 7, 12, 20, 40, 100})
        for (double x : {1e-9, 0.003, 0.4, 0.99, 1.0, 2.5, 3.99, 4.0, 9.0, 19.9, 20.0, 20.1, 35.0, 99.0, 400.0, 2500.0,
                         2600.0, 1e5}) {
            korvex::so3_scaled_bessel_i(l_max, x, fast.data());
            korvex::scaled_modified_spherical_bessel_i(l_max, x, reference.data());
            for (int l = 0; l <= l_max; ++l)
                if (reference[l] > 1e-300) worst = std::max(worst, std::fabs(fast[l] / reference[l] - 1.0));
        }
    expect(worst < 3e-14, "SO3 Bessel factors agree with the shared evaluation (worst " + std::to_string(worst) + ")");
}

void clebsch_gordan_matches_sympy_and_is_orthogonal() {
    // (j1, j2, j, m1, m2) in doubled units with m counted from -j/2, and
    // sympy.physics.wigner.clebsch_gordan(j1/2, j2/2, j/2, m1 - j1/2, m2 - j2/2, m1 + m2 - (j1 + j2)/2).
    struct Case {
        // All five are doubled quantum numbers, with the m values counted upward from their lowest
        // allowed value.
        int j1, j2, j, m1, m2;
        double value;
    };
    const Case cases[] = {
        {1, 1, 2, 0, 1, 0.70710678118654757},  {2, 2, 4, 1, 1, 0.81649658092772603},
        {2, 1, 1, 0, 1, -0.81649658092772603}, {3, 3, 2, 1, 2, -0.22360679774997896},
        {4, 2, 4, 3, 0, 0.70710678118654757},  {6, 4, 6, 2, 1, -0.5},
        {5, 3, 4, 2, 2, -0.2672612419124244},  {8, 8, 8, 4, 4, 0.40229114064090676},
        {3, 1, 4, 3, 1, 1.0},
    };
    // Each value must agree with the SymPy reference to within 1e-14.
    for (const Case& c : cases)
        expect(std::fabs(korvex::clebsch_gordan(c.j1, c.j2, c.j, c.m1, c.m2) - c.value) < 1e-14,
               "Clebsch-Gordan " + std::to_string(c.j1) + " " + std::to_string(c.j2) + " " + std::to_string(c.j) +
                   " equals SymPy's value");
    // Sum over m1 + m2 = m of <..|j m><..|j' m> is 1 for j = j' and 0 otherwise.
    bool orthogonal = true;
    for (int j1 = 0; j1 <= 8; ++j1)
        for (int j2 = 0; j2 <= 8; ++j2)
            for (int j = std::abs(j1 - j2); j <= j1 + j2; j += 2)
                for (int k = std::abs(j1 - j2); k <= j1 + j2; k += 2)
                    for (int total = 0; total <= j1 + j2; ++total) {
                        double sum = 0.0;
                        for (int m1 = 0; m1 <= j1; ++m1) {
                            // With m1 counted from 0, the partner m2 = total - m1 has to fall
                            // within 0 to j2, or the term is skipped.
                            const int m2 = total - m1;
                            if (m2 < 0 || m2 > j2) continue;
                            sum += korvex::clebsch_gordan(j1, j2, j, m1, m2) * korvex::clebsch_gordan(j1, j2, k, m1, m2);
                        }
                        // Projection m = total - (j1 + j2)/2 must lie within both j and k to give 1.
                        const int doubled_m = 2 * total - j1 - j2;
                        // For example, j1 = 2, j2 = 1 and total = 0 give doubled_m = -3, which
                        // only j = 3 allows, so the sum for j = k = 1 must be 0.
                        const double expected = (j == k && std::abs(doubled_m) <= j) ? 1.0 : 0.0;
                        orthogonal = orthogonal && std::fabs(sum - expected) < 1e-12;
                    }
    expect(orthogonal, "Clebsch-Gordan coefficients are orthonormal");
}

void u_matrices_are_unitary() {
    const int twojmax = 10;
    // One buffer holds the blocks for every j from 0 to twojmax, each at the start
    // so4_block_offset gives.
    std::vector<std::complex<double>> u(korvex::so4_u_length(twojmax));
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    bool unitary = true;
    for (int trial = 0; trial < 20; ++trial) {
        const double d[3] = {uniform(generator), uniform(generator), uniform(generator)};
        // Odd trials pass 0.3 as the fifth argument and even trials pass 0.0, so both settings are
        // checked on the same random displacements.
        korvex::so4_u_list(d, twojmax, 4.0, 0.99363, trial % 2 ? 0.3 : 0.0, u.data());
        for (int j = 0; j <= twojmax; ++j) {
            const std::complex<double>* block = u.data() + korvex::so4_block_offset(j);
            for (int a = 0; a <= j; ++a)
                for (int b = 0; b <= j; ++b) {
                    std::complex<double> product = 0.0;
                    // Each block is a (j + 1) by (j + 1) row-major matrix. Row a times the
                    // conjugate of row b is entry (a, b) of U U†, which must be the identity.
                    for (int c = 0; c <= j; ++c) product += block[a * (j + 1) + c] * std::conj(block[b * (j + 1) + c]);
                    unitary = unitary && std::abs(product - (a == b ? 1.0 : 0.0)) < 1e-12;
                }
        }
    }
    expect(unitary, "U matrices are unitary for every block");
}

}  // namespace

void pyxtal_internals() {
    so3_bessel_factors_match_the_shared_evaluation();
    clebsch_gordan_matches_sympy_and_is_orthogonal();
    u_matrices_are_unitary();
}
