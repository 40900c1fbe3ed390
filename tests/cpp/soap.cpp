// SOAP's vector kernels: every width this processor runs gives bitwise the same rows.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/control.hpp"
#include "descriptors/soap/calculator.hpp"
#include "descriptors/soap/simd.hpp"

#include "check.hpp"

namespace {

using korvex::testing::expect;
using korvex::testing::OwnedBatch;

// Three rattled two-species cells of 13 to 15 atoms: odd and even neighbour counts per species.
OwnedBatch rattled_cells() {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    OwnedBatch b;
    b.offsets = {0};
    for (int s = 0; s < 3; ++s) {
        const int atoms = 13 + s;
        const double length = 5.6 + 0.1 * s;
        for (int a = 0; a < atoms; ++a) {
            b.numbers.push_back(a % 2 == 0 ? 11 : 17);
            for (int k = 0; k < 3; ++k) b.positions.push_back(length * unit(random));
        }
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
    o.num_threads = 1;
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> exponent(0.2, 4.0), entry(-1.0, 1.0);
    for (int i = 0; i < n_max * (l_max + 1); ++i) o.alphas.push_back(exponent(random));
    for (int i = 0; i < n_max * n_max * (l_max + 1); ++i) o.betas.push_back(entry(random));
    return o;
}

std::vector<double> compute(const korvex::SoapOptions& options, const OwnedBatch& batch) {
    korvex::SoapCalculator calculator(options);
    korvex::ComputeControl control;
    std::vector<double> rows;
    calculator.compute(batch.view(), options.inner_average, options.outer_average, control,
                       [&](int64_t count, int64_t columns) {
                           rows.assign(static_cast<size_t>(count * columns), 0.0);
                           return rows.data();
                       });
    return rows;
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
                korvex::lane_cap().store(2);
                const std::vector<double> reference = compute(options, batch);
                for (const int cap : {4, 8}) {
                    korvex::lane_cap().store(cap);
                    const std::vector<double> rows = compute(options, batch);
                    expect(rows.size() == reference.size() &&
                               std::memcmp(rows.data(), reference.data(), sizeof(double) * rows.size()) == 0,
                           "SOAP rows at " + std::to_string(cap) + " lanes equal the two-lane rows (n_max " +
                               std::to_string(n_max) + ", l_max " + std::to_string(l_max) + ", compression " +
                               std::to_string(compression) + ")");
                }
            }
    korvex::lane_cap().store(8);
}
