// SOAP's vector kernels: every width this processor runs gives bitwise the same rows.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "descriptors/soap/calculator.hpp"
#include "descriptors/soap/derivatives.hpp"
#include "descriptors/soap/radial.hpp"
#include "descriptors/soap/simd.hpp"
#include "math/solid_harmonics.hpp"

#include "check.hpp"

namespace {

using korvex::testing::expect;
using korvex::testing::OwnedBatch;

// Three rattled two-species cells of 13 to 15 atoms: odd and even neighbour counts per species.
OwnedBatch rattled_cells() {
    // A fixed seed gives the same cells on every run, so each lane width sees identical input.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    OwnedBatch b;
    b.offsets = {0};
    for (int s = 0; s < 3; ++s) {
        // The cells hold 13, 14 and 15 atoms, so offsets ends as {0, 13, 27, 42}.
        const int atoms = 13 + s;
        const double length = 5.6 + 0.1 * s;
        for (int a = 0; a < atoms; ++a) {
            // Alternating numbers give both species in every cell; 13 atoms split 7 to 6.
            b.numbers.push_back(a % 2 == 0 ? 11 : 17);
            for (int k = 0; k < 3; ++k) b.positions.push_back(length * unit(random));
        }
        // Nine cell entries, two of them nonzero off the diagonal, so the cell is not orthogonal;
        // every cell is periodic along all three directions.
        b.cells.insert(b.cells.end(), {length, 0, 0, 0.3, length, 0, 0, -0.2, length});
        b.pbc.insert(b.pbc.end(), {1, 1, 1});
        b.offsets.push_back(b.offsets.back() + atoms);
    }
    return b;
}

// A Gaussian-type basis with arbitrary exponents and transform: enough to compare bits.
korvex::SoapOptions options_for(int n_max, int l_max, int compression, bool inner, bool outer) {
    korvex::SoapOptions o;
    o.species = {11, 17};
    o.species_weights = {1.0, 0.8};
    o.r_cut = 4.5;
    o.sigma = 0.5;
    o.n_max = n_max;
    o.l_max = l_max;
    o.compression = compression;
    o.inner_average = inner;
    o.outer_average = outer;
    // One thread, so only the lane width changes between the runs being compared.
    o.num_threads = 1;
    // A fixed seed makes equal sizes give the same basis at every lane cap.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> exponent(0.2, 4.0), entry(-1.0, 1.0);
    // One exponent per radial function and degree, and an n_max by n_max transform per degree:
    // n_max 5 and l_max 4 give 25 alphas and 125 betas.
    for (int i = 0; i < n_max * (l_max + 1); ++i) o.alphas.push_back(exponent(random));
    for (int i = 0; i < n_max * n_max * (l_max + 1); ++i) o.betas.push_back(entry(random));
    return o;
}

std::vector<double> compute(const korvex::SoapOptions& options, const OwnedBatch& batch) {
    korvex::SoapCalculator calculator(options);
    korvex::ComputeControl control;
    std::vector<double> rows;
    // The callback is given the row and column counts, sizes rows to hold them and returns the
    // buffer the calculator writes into.
    calculator.compute(batch.view(), options.inner_average, options.outer_average, control,
                       [&](int64_t count, int64_t columns) {
                           rows.assign(static_cast<size_t>(count * columns), 0.0);
                           return rows.data();
                       });
    return rows;
}

// The points' coordinates, each in a column of its own, and their squared lengths.
std::array<std::vector<double>, 4> columns_of(const std::vector<std::array<double, 3>>& points) {
    // A structure of arrays: slots 0 to 2 hold x, y and z, and slot 3 holds the squared length.
    std::array<std::vector<double>, 4> columns;
    for (const auto& p : points) {
        for (int axis = 0; axis < 3; ++axis) columns[axis].push_back(p[axis]);
        columns[3].push_back(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    }
    return columns;
}

}  // namespace

void soap_vector_widths_agree() {
    using korvex::LaneWidth;
    const OwnedBatch batch = rattled_cells();
    // Radial sizes that fill no whole vector, every compression and averaging.
    for (const auto& [n_max, l_max] : {std::pair{5, 4}, std::pair{8, 6}, std::pair{3, 9}, std::pair{9, 2}})
        for (int compression = 0; compression < 4; ++compression)
            for (const auto& [inner, outer] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
                const korvex::SoapOptions options = options_for(n_max, l_max, compression, inner, outer);
                // Two lanes give the reference; the runs at 4 and 8 lanes must reproduce it.
                korvex::lane_cap().store(2);
                const std::vector<double> reference = compute(options, batch);
                for (const int cap : {4, 8}) {
                    korvex::lane_cap().store(cap);
                    const std::vector<double> rows = compute(options, batch);
                    // memcmp compares bits, so results that differ only in the order of their sums
                    // fail even when they agree to rounding.
                    expect(rows.size() == reference.size() &&
                               std::memcmp(rows.data(), reference.data(), sizeof(double) * rows.size()) == 0,
                           "SOAP rows at " + std::to_string(cap) + " lanes equal the two-lane rows (n_max " +
                               std::to_string(n_max) + ", l_max " + std::to_string(l_max) + ", compression " +
                               std::to_string(compression) + ")");
                }
            }
    // Leaves the cap at 8, the widest width used, for the tests that follow.
    korvex::lane_cap().store(8);
}

// The harmonics' gradient rows: the same values bit for bit, and slopes equal to central differences, for
// degrees up to 12, at random displacements and on the axes (where the recursion's factors vanish).
void solid_harmonic_gradients_match_differences() {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
    std::vector<std::array<double, 3>> points = {{0.0, 0.0, 1.3}, {0.0, -0.7, 0.0}, {1.1, 0.0, 0.0}};
    for (int i = 0; i < 6; ++i) points.push_back({coordinate(random), coordinate(random), coordinate(random)});
    for (const int l_max : {0, 1, 4, 7, 12}) {
        const korvex::HarmonicTables tables = korvex::make_harmonic_tables(l_max);
        const int64_t count = static_cast<int64_t>(points.size());
        // One row per harmonic up to l_max: (l_max + 1)^2, which is 169 at l_max 12.
        const int64_t harmonics = static_cast<int64_t>(l_max + 1) * (l_max + 1);
        const auto [x, y, z, r2] = columns_of(points);
        std::vector<double> plain(harmonics * count), rows(harmonics * count), gradients(3 * harmonics * count);
        // The last argument is the row stride, so harmonic k at point e lands at k * count + e.
        korvex::solid_harmonic_rows(tables, x.data(), y.data(), z.data(), r2.data(), count, plain.data(), count);
        korvex::solid_harmonic_gradient_rows(tables, x.data(), y.data(), z.data(), r2.data(), count, rows.data(),
                                             gradients.data(), count);
        expect(std::memcmp(plain.data(), rows.data(), sizeof(double) * rows.size()) == 0,
               "harmonic rows beside their gradients are bitwise the plain rows, l_max " + std::to_string(l_max));
        // largest starts at 1, so the error is absolute where the gradients stay below 1 and
        // relative where they are larger.
        double worst = 0.0, largest = 1.0;
        for (const double g : gradients) largest = std::max(largest, std::abs(g));
        // With h = 1e-5 the central difference has an O(h^2) truncation error and rounding near
        // 1e-11, both far below the 1e-6 bound.
        const double h = 1e-5;
        for (int axis = 0; axis < 3; ++axis) {
            std::vector<double> up(harmonics * count), down(harmonics * count);
            for (const double sign : {1.0, -1.0}) {
                std::vector<double> moved[3] = {x, y, z};
                for (int64_t e = 0; e < count; ++e) moved[axis][e] += sign * h;
                std::vector<double> moved_r2(count);
                for (int64_t e = 0; e < count; ++e)
                    moved_r2[e] = moved[0][e] * moved[0][e] + moved[1][e] * moved[1][e] + moved[2][e] * moved[2][e];
                korvex::solid_harmonic_rows(tables, moved[0].data(), moved[1].data(), moved[2].data(), moved_r2.data(),
                                            count, sign > 0 ? up.data() : down.data(), count);
            }
            for (int64_t v = 0; v < harmonics * count; ++v) {
                const double difference = (up[v] - down[v]) / (2.0 * h);
                // Gradients are stacked one axis after another, each block laid out like rows:
                // axis * harmonics * count + v.
                const double analytic = gradients[axis * harmonics * count + v];
                worst = std::max(worst, std::abs(difference - analytic) / largest);
            }
        }
        expect(worst < 1e-6, "harmonic gradients equal central differences, l_max " + std::to_string(l_max) +
                                 " (worst " + std::to_string(worst) + ")");
    }
}

// The polynomial basis' kernel and density accumulation (of one entry and of two), several grid points at a
// time, against the plain one-point-at-a-time loops bit for bit at every width: grids whose size fills no
// whole vector, points at the origin (cleared, not evaluated through an infinite J) and at the far end,
// neighbours near and far.
void polynomial_kernel_matches_plain_loops() {
    // a = 1 / (2 * 0.7^2) = 1 / 0.98, about 1.0204.
    const double a = 1.0 / (2.0 * 0.7 * 0.7);
    auto plain_kernel = [a](double r, const std::vector<double>& grid, int l_max) {
        const size_t points = grid.size();
        std::vector<double> out(points * (l_max + 1), 0.0);
        for (size_t g = 0; g < points; ++g) {
            const double rg = grid[g];
            // Grid points at or below kRadialOrigin keep their zeros; at rg = 0 the factor j would
            // be infinite.
            if (rg <= korvex::kRadialOrigin) continue;
            // j = 0.25 / (rg * a * r); the r = 1e-9 case makes it very large.
            const double j = 0.25 / (rg * a * r);
            const double e1 = std::exp(-a * (rg - r) * (rg - r));
            const double e2 = std::exp(-a * (rg + r) * (rg + r));
            out[g] = (e1 - e2) * j;
            if (l_max >= 1) out[points + g] = (e1 + e2 - 2.0 * out[g]) * j;
            // Degree 1 is built from degree 0, and each higher degree from the two below it,
            // clamped at zero by max. Degree l lives at l * points + g.
            for (int l = 2; l <= l_max; ++l)
                out[l * points + g] =
                    std::max(out[(l - 2) * points + g] - (4.0 * l - 2.0) * j * out[(l - 1) * points + g], 0.0);
        }
        return out;
    };
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const int points : {1, 2, 3, 7, 8, 9, 17, 100})
        for (const int l_max : {0, 1, 2, 9}) {
            std::vector<double> grid(points);
            for (int g = 0; g < points; ++g) grid[g] = 5.0 * (g + unit(random)) / points;
            // The grid is jittered, then its ends are forced to 0 and 5, so the origin and the far
            // end are both covered.
            grid[0] = 0.0;
            grid[points - 1] = 5.0;
            // Distances run from almost zero to 8.9, beyond the last grid point at 5.
            for (const double r : {1e-9, 0.3, 2.71, 8.9}) {
                const std::vector<double> expected = plain_kernel(r, grid, l_max);
                // One factor per output row, 2 * l_max + 1 of them (19 at l_max 9). The rows start
                // random, so accumulation must add to values already there.
                std::vector<double> factors(2 * l_max + 1), second(2 * l_max + 1), rows((2 * l_max + 1) * points);
                for (double& f : factors) f = unit(random) - 0.5;
                for (double& f : second) f = unit(random) - 0.5;
                for (double& v : rows) v = unit(random);
                std::vector<double> expected_rows = rows, expected_pair = rows;
                for (size_t o = 0; o < factors.size(); ++o)
                    for (int g = 0; g < points; ++g) {
                        expected_rows[o * points + g] += factors[o] * expected[l_max * points + g];
                        // The pair result builds on expected_rows, so the degree l_max term is
                        // added before the degree 0 term; that order matters for a bitwise match.
                        expected_pair[o * points + g] = expected_rows[o * points + g] + second[o] * expected[g];
                    }
                for (const int cap : {2, 4, 8}) {
                    korvex::lane_cap().store(cap);
                    // The kernel is prefilled with -1, so any slot left unwritten fails the
                    // comparison.
                    std::vector<double> kernel(expected.size(), -1.0), sums = rows, pair_sums = rows;
                    korvex::bessel_gaussian_kernel(r, grid, a, l_max, kernel.data());
                    // Single accumulation uses only the degree l_max kernel row; the pair below
                    // also uses the degree 0 row at kernel.data().
                    korvex::accumulate_density(factors.data(), static_cast<int>(factors.size()),
                                               kernel.data() + l_max * points, points, sums.data());
                    korvex::accumulate_density_pair(factors.data(), kernel.data() + l_max * points, second.data(),
                                                    kernel.data(), static_cast<int>(factors.size()), points,
                                                    pair_sums.data());
                    const std::string at = " at " + std::to_string(cap) + " lanes (" + std::to_string(points) +
                                           " points, l_max " + std::to_string(l_max) + ", r " + std::to_string(r) + ")";
                    expect(std::memcmp(kernel.data(), expected.data(), sizeof(double) * kernel.size()) == 0,
                           "polynomial kernel equals the plain loop" + at);
                    expect(std::memcmp(sums.data(), expected_rows.data(), sizeof(double) * sums.size()) == 0,
                           "density accumulation equals the plain loop" + at);
                    expect(std::memcmp(pair_sums.data(), expected_pair.data(), sizeof(double) * sums.size()) == 0,
                           "density accumulation of two entries equals one after the other" + at);
                }
            }
        }
    // Restores the cap to 8 for the tests that follow.
    korvex::lane_cap().store(8);
}

// Projections of two radial profiles onto every function of a polynomial basis at once, against one
// function at a time, bit for bit at every width, for basis sizes that fill no whole vector.
void polynomial_projections_match_plain_loops() {
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (const int n_max : {1, 5, 8, 9, 17})
        for (const int points : {2, 13, 100}) {
            // values holds n_max basis functions sampled on the grid; profiles holds two profiles
            // one after the other.
            std::vector<double> grid(points), weights(points), values(n_max * points), profiles(2 * points);
            for (int g = 0; g < points; ++g) {
                grid[g] = 5.0 * (g + unit(random)) / points;
                weights[g] = unit(random);
            }
            for (double& v : values) v = unit(random) - 0.5;
            for (double& v : profiles) v = unit(random) - 0.5;
            const korvex::PolynomialProjector projector =
                korvex::prepare_polynomial_projector(n_max, grid, weights, values);
            std::vector<double> expected(2 * n_max, 0.0);
            // The reference adds grid points in increasing order for each function, which the
            // vector kernel must match to agree bit for bit. projector.projector is laid out as n
            // * points + g.
            for (int n = 0; n < n_max; ++n)
                for (int g = 0; g < points; ++g) {
                    expected[n] += projector.projector[n * points + g] * profiles[g];
                    expected[n_max + n] += projector.projector[n * points + g] * profiles[points + g];
                }
            for (const int cap : {2, 4, 8}) {
                korvex::lane_cap().store(cap);
                // Prefilled with -1 so that an output left unwritten shows up.
                std::vector<double> projected(2 * n_max, -1.0);
                // Both profiles go through in one call, and the results land in the two halves of
                // projected.
                korvex::project_profiles(projector, n_max, profiles.data(), profiles.data() + points,
                                         projected.data(), projected.data() + n_max);
                expect(std::memcmp(projected.data(), expected.data(), sizeof(double) * projected.size()) == 0,
                       "profile projections equal one function at a time at " + std::to_string(cap) +
                           " lanes (n_max " + std::to_string(n_max) + ", " + std::to_string(points) + " points)");
            }
        }
    // Restores the cap to 8 for the tests that follow.
    korvex::lane_cap().store(8);
}

// The backward pass's combinations of lower-degree harmonics give the recursion's gradients at points the
// fit never saw (on the axes too), with at most two terms each, for degrees up to SOAP's largest.
void harmonic_ladder_gives_the_gradients() {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> coordinate(-1.5, 1.5);
    // Three points lie on the axes and one lies outside the random sampling range.
    std::vector<std::array<double, 3>> points = {{0.0, 0.0, 0.9}, {0.0, 1.2, 0.0}, {-0.4, 0.0, 0.0}, {2.5, -1.0, 0.3}};
    for (int i = 0; i < 40; ++i) points.push_back({coordinate(random), coordinate(random), coordinate(random)});
    const int64_t count = static_cast<int64_t>(points.size());
    const auto [x, y, z, r2] = columns_of(points);
    for (const int l_max : {0, 1, 2, 6, 9, 14, 20}) {
        const korvex::HarmonicTables tables = korvex::make_harmonic_tables(l_max);
        const korvex::HarmonicLadder ladder = korvex::make_harmonic_ladder(tables);
        const int64_t harmonics = static_cast<int64_t>(l_max + 1) * (l_max + 1);
        std::vector<double> rows(harmonics * count), gradients(3 * harmonics * count);
        korvex::solid_harmonic_gradient_rows(tables, x.data(), y.data(), z.data(), r2.data(), count, rows.data(),
                                             gradients.data(), count);
        std::vector<double> rebuilt(gradients.size(), 0.0);
        // The sources are the harmonics of degree below l_max, l_max^2 of them (36 at l_max 6). At
        // l_max 0 there are none, so every gradient must be zero.
        for (int64_t j = 0; j < l_max * l_max; ++j)
            for (int axis = 0; axis < 3; ++axis)
                for (int t = 0; t < korvex::HarmonicLadder::kTerms; ++t) {
                    // Each (source j, axis) pair owns kTerms consecutive entries holding a target
                    // harmonic and a factor.
                    const int64_t term = korvex::HarmonicLadder::kTerms * (3 * j + axis) + t;
                    const int64_t k = ladder.source[term];
                    for (int64_t e = 0; e < count; ++e)
                        rebuilt[(axis * harmonics + k) * count + e] += ladder.factor[term] * rows[j * count + e];
                }
        double worst = 0.0, largest = 0.0;
        for (size_t i = 0; i < gradients.size(); ++i) {
            worst = std::max(worst, std::abs(rebuilt[i] - gradients[i]));
            largest = std::max(largest, std::abs(gradients[i]));
        }
        // The bound is 1e-13, scaled by the largest gradient when that exceeds 1.
        expect(worst <= 1e-13 * std::max(largest, 1.0),
               "harmonic ladder gives the gradients, l_max " + std::to_string(l_max) + ": worst " +
                   std::to_string(worst) + " of " + std::to_string(largest));
    }
}
