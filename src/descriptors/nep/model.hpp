#pragma once
// NEP model files (versions 3, 4 and 5): species, cutoffs, basis sizes and descriptor coefficients.
// The network weights are counted, to find where the descriptor coefficients start, but not kept.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvex {

constexpr int kNepMaxLMax = 8;
constexpr int kNepFlagCount = 6;
constexpr int64_t kNepMaxDescriptors = 256;

struct NepModel {
    std::string model_path;
    int32_t version = 0;
    int32_t num_types = 0;
    int32_t n_max_radial = 0;
    int32_t n_max_angular = 0;
    int32_t basis_size_radial = 0;
    int32_t basis_size_angular = 0;
    int32_t l_max = 0;
    std::array<bool, kNepFlagCount> angular_flags{};
    int32_t dim_angular = 0;
    int32_t dim = 0;
    double radial_cutoff = 0.0;
    double angular_cutoff = 0.0;
    std::vector<int32_t> atomic_numbers;
    std::unordered_map<int32_t, int32_t> type_of_element;  // the first type of each atomic number
    std::vector<double> type_radial_cutoff;
    std::vector<double> type_angular_cutoff;
    std::vector<double> pair_radial_cutoff;   // num_types^2, ordered pair (i, j) at i * num_types + j
    std::vector<double> pair_angular_cutoff;
    // ((p * (n_max + 1)) + n) * (basis_size + 1) + k: one contiguous block per ordered type pair p.
    std::vector<double> pair_radial_coefficients;
    std::vector<double> pair_angular_coefficients;
    std::vector<double> descriptor_scale;  // dim
};

// Reads and checks a model file. Errors: std::runtime_error when the file cannot be opened,
// std::invalid_argument for format errors, std::overflow_error for sizes beyond 64 bits.
std::shared_ptr<const NepModel> load_nep_model(const std::string& path);

}  // namespace korvex
