#pragma once
// MLIP-4 JSON potentials: the model (species, radial basis, coefficients and the basis functions compiled
// into an evaluation plan) and its per-atom evaluation. Reached through load_official_mtp_model when a
// file starts with '{' or '['.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "descriptors/mtp/mlip2_reader.hpp"
#include "descriptors/mtp/mtp_kernels.hpp"

namespace korvex {

class ModelFile;

struct Mtp4RadialBasis {
    std::string class_name;
    int32_t basis_size = 0;
    double mindist = 0.0;
    double maxdist = 0.0;
    double support = 0.0;     // RadialBasisCinf: squared distance from which the basis vanishes
    double exponent = 0.0;    // RadialBasisCinf
    double normaliser = 0.0;  // RadialBasisCinf
    std::vector<std::array<double, 3>> recurrence;  // (alpha, beta, gamma) per basis index (Vdw, Cinf)
    std::vector<double> damping;                    // RadialBasisVdwDamped
};

// One step of the plan. Kind 0: a basic moment summed over neighbours; kind 1: sum of coefficient x
// node; kind 2: sum of coefficient x node x node. Terms [term_begin, term_end) of the model's `terms`.
struct Mtp4Node {
    int32_t kind = 0;
    int64_t term_begin = 0;
    int64_t term_end = 0;
};

struct Mtp4Term {
    double coefficient;
    int32_t left;
    int32_t right;  // unused by kind 1
};

struct NativeMtp4Model {
    int32_t species_count = 0;
    int32_t radial_funcs_count = 0;
    std::vector<int32_t> species_order;
    std::vector<double> params;
    double scaling = 1.0;
    Mtp4RadialBasis radial_basis;
    bool is_orth = false;
    // Each: d radial indices, then the d x d matrix row by row; ordered by d, then lexicographically.
    std::vector<std::vector<int32_t>> basis_functions;
    std::vector<std::array<int32_t, 4>> basic_moments;  // (mu, a, b, c)
    std::vector<Mtp4Node> nodes;
    std::vector<Mtp4Term> terms;
    std::vector<int32_t> features;

    // Derived at load: the kind-0 nodes, and the other nodes the features need, children first.
    std::vector<int32_t> summed_moments;
    std::vector<int32_t> evaluation_order;
    int32_t max_power = 0;  // largest a + b + c of a summed moment
};

// Throws std::invalid_argument with the MLIP-4 messages (JSON syntax, schema, radial basis, basis functions).
std::shared_ptr<const NativeMtp4Model> load_native_mtp4_model(const std::string& path);
// The same from an open file, read from its current position (offsets count from its start).
std::shared_ptr<const NativeMtp4Model> load_native_mtp4_model(ModelFile& file);

// Loads an open file as an MLIP-4 potential into a model with `is_mlip4` set; throws std::invalid_argument.
std::shared_ptr<const OfficialMtpModel> load_mlip4_potential(ModelFile& file);

// Largest accepted node count and node rank of a basis function: canonical forms try every node order and a
// node of rank v has 3^v components, so both must stay small for loading to finish.
constexpr int32_t kMaxMlip4Nodes = 8;
constexpr int32_t kMaxMlip4Rank = 12;
// Upper bound on the products enumerated while compiling (one per component and contracted-index assignment).
constexpr int64_t kMaxMlip4Terms = int64_t{1} << 24;

struct Mtp4Scratch {
    std::vector<double> basis;   // radial basis values
    std::vector<double> basis_slopes;
    std::vector<double> radial;  // radial functions
    std::vector<double> powers;  // 3 x (max power + 1)
    std::vector<double> values;  // one per node
};

// The radial functions f_mu (mu < radial_funcs_count) of a neighbour into `radial`, and d f_mu / d r into
// `slopes` when it is not null; false for a neighbour where the radial basis vanishes or that lies beyond
// maxdist. Throws "RadialBasisVdwDamped params do not cover MLIP-4 species".
bool mlip4_radial_functions(const NativeMtp4Model& model, int32_t centre_species, const MtpNeighbor& n,
                            Mtp4Scratch& scratch, double* radial, double* slopes);

// The nodes of `evaluation_order` from the summed moments already in `values` (one entry per node).
void evaluate_mlip4_nodes(const NativeMtp4Model& model, double* values);

// Fills `out_row` (one column per feature) for one centre of species index `centre_species`.
void compute_mlip4_atom(const NativeMtp4Model& model, int32_t centre_species, const std::vector<MtpNeighbor>& neighbors,
                        Mtp4Scratch& scratch, double* out_row);

}  // namespace korvex
