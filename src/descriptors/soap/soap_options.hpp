#pragma once
// The SOAP calculator's configuration record; fields are validated on every compute call.
#include <cstdint>
#include <vector>

namespace korvex {

struct SoapOptions {
    std::vector<int32_t> species;
    double r_cut = 6.0;
    int32_t n_max = 8;
    int32_t l_max = 6;
    double sigma = 1.0;
    int32_t radial_basis = 0;  // 0 Gaussian-type, 1 tabulated polynomial
    std::vector<double> alphas;
    std::vector<double> betas;
    std::vector<double> radial_grid;
    std::vector<double> radial_weights;
    std::vector<double> radial_values;
    int32_t weighting_function = 0;  // 1 polynomial cutoff, 2 power law, 3 exponential
    bool weighting_has_w0 = false;
    bool weighting_has_function = false;
    double weighting_r0 = 1.0;
    double weighting_c = 1.0;
    double weighting_d = 0.0;
    double weighting_m = 1.0;
    double weighting_threshold = 0.01;  // kept for the caller; the computation does not read it
    double weighting_w0 = 1.0;
    std::vector<double> species_weights;
    int32_t compression = 0;  // 0 all pairs, 1 species-agnostic, 2 against the summed density, 3 same species
    bool inner_average = true;
    bool outer_average = false;
    int32_t num_threads = 0;
};

}  // namespace korvex
