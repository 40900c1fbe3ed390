#pragma once
// The SOAPTurbo calculator's configuration record; fields are validated on every compute call.
#include <cstdint>
#include <string>
#include <vector>

namespace korvex {

struct SoapTurboOptions {
    std::vector<int32_t> species;
    std::vector<int32_t> alpha_max;        // radial functions per species
    std::vector<int32_t> central_species;  // empty: every species
    std::vector<double> atom_sigma_r;
    std::vector<double> atom_sigma_r_scaling;
    std::vector<double> atom_sigma_t;
    std::vector<double> atom_sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    int32_t l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    int32_t radial_enhancement = 0;  // 0, 1 or 2
    int32_t basis = 0;               // 0 polynomials, 1 polynomials then one Gaussian
    std::string compression;         // "", "trivial" or x_y
    int32_t num_threads = 0;
};

}  // namespace korvex
