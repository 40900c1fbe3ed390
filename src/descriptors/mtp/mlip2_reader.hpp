#pragma once
// Reader of MLIP-2 potential files (text format, version 1.1.0; basis part only). A file whose first
// non-blank character is '{' or '[' is an MLIP-4 JSON potential and goes to the MLIP-4 loader.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

struct NativeMtp4Model;  // the MLIP-4 model; defined by the MLIP-4 loader

struct OfficialMtpModel {
    bool is_mlip4 = false;
    std::shared_ptr<const NativeMtp4Model> mlip4_model;  // empty for MLIP-2
    int32_t species_count = 0;
    double scaling = 1.0;
    std::string radial_basis_type;  // "RBChebyshev" or "RBChebyshev_repuls" (MLIP-4: the JSON class name)
    double min_dist = 0.0;
    double max_dist = 0.0;
    int32_t radial_basis_size = 0;
    int32_t radial_funcs_count = 0;
    int32_t alpha_moments_count = 0;
    std::vector<std::array<int32_t, 4>> alpha_index_basic;  // (mu, a, b, c)
    std::vector<std::array<int32_t, 4>> alpha_index_times;  // (p, q, multiplier, target)
    std::vector<int32_t> alpha_moment_mapping;
    // Coefficient k of radial function mu for the ordered pair (centre i, neighbour j) at
    // ((i * species_count + j) * radial_funcs_count + mu) * radial_basis_size + k.
    std::vector<double> radial_coeffs;
};

// Largest a + b + c accepted in an alpha_index_basic row: far beyond the rank of any published basis
// (level 28 reaches 26), and it keeps the per-neighbour power tables small.
constexpr int32_t kMaxMomentRank = 64;

// Throws std::invalid_argument "invalid MLIP-2 MTP potential '<path>': <detail>"; MLIP-4 files carry the
// MLIP-4 loader's own messages.
std::shared_ptr<const OfficialMtpModel> load_official_mtp_model(const std::string& path);

}  // namespace korvex
