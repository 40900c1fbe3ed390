#pragma once
// One centre's neighbour density expanded on the SOAP basis: what the value and the derivative kernels share.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbor_list.hpp"
#include "math/solid_harmonics.hpp"
#include "descriptors/soap/power_spectrum.hpp"
#include "descriptors/soap/radial.hpp"
#include "descriptors/soap/simd.hpp"
#include "descriptors/soap/soap_options.hpp"

namespace korvex {

constexpr double kPiToThreeHalves = 5.568327996831708;
constexpr double kFourPi = 12.566370614359172;
constexpr const char* kBadWeighting = "invalid SOAP weighting parameters";

// Every image whose Gaussian still exceeds 0.001 of its peak at r_cut.
double neighbor_cutoff(const SoapOptions& options);

// The weighting function at distance r and its derivative with respect to r.
double radial_weight(const SoapOptions& options, double r);
double radial_weight_derivative(const SoapOptions& options, double r);

// Everything derived from the options once per call; read-only during the parallel work.
struct SoapContext {
    const SoapOptions& options;
    int species_count = 0;
    int channels = 0;
    int n_max = 0;
    int degrees = 0;
    int harmonics = 0;  // L^2
    int64_t coefficient_count = 0;
    double gaussian_a = 0.0;
    bool polynomial = false;
    double neighbor_cutoff = 0.0;
    SpectrumShape shape;
    HarmonicTables harmonic_tables;
    std::vector<double> prefactors;
    GtoTables gto;
    std::vector<double> transform_betas;  // beta(l, n', n) pi^(3/2) as [l][n][n'], rows of beta_stride
    std::vector<double> adjoint_betas;    // the same as [l][n'][n], rows of beta_stride
    int64_t beta_stride = 0;
    PolynomialProjector projector;
    uint64_t fingerprint = 0;
    std::vector<double> basis_key;  // polynomial basis: what its kernel memo is keyed on
    size_t memo_block = 0;
    std::vector<int32_t> atom_species;  // per batch atom

    SoapContext(const SoapOptions& o, const StructureBatch& batch);
};

// Scratch of one thread, reused across centres, structures and calls. A centre's entries (its neighbours)
// are grouped by species channel. Every channel starts at an even entry, so that entries pair up within
// channels: a channel of odd size is followed by one padding entry at the origin, of zero weight.
struct SoapWorkspace {
    std::vector<double> x, y, z, squared, distance, weight;
    std::vector<unsigned char> self;
    std::vector<int32_t> species;
    std::vector<int64_t> origin;  // the neighbour-list entry (from the centre's first) of each slot; -1 for padding
    std::vector<int64_t> channel_begin;
    std::vector<int64_t> channel_size;
    std::vector<int64_t> channel_next;  // where the channel's next entry goes while gathering
    AlignedDoubles harmonics;          // [k][entry], then kMaxLanes zeros
    AlignedDoubles harmonic_gradients; // derivative passes only: [axis][k][entry], then kMaxLanes zeros
    AlignedDoubles radial;             // Gaussian-type: paired rows (radial.hpp), weights included
    std::vector<double> density;       // polynomial: [channel][k][g]
    std::vector<double> density_factors;  // polynomial: two entries' scales [l] and factors [m] of one degree
    std::vector<double> order_sums;    // [m][n] sums over a channel's entries
    AlignedDoubles coefficients;       // [channel][k][n], then the power spectrum's padding
    std::vector<double> spectrum;
    std::vector<double> spectrum_scratch;
    std::vector<double> partial;       // averaging: sum over the current block of atoms
    std::vector<double> total;         // averaging: sum over the structure (padded like coefficients)
    RadialMemo memo;  // polynomial kernels only: Gaussian-type factors are cheaper to evaluate than to look up

    void prepare(const SoapContext& context) {
        if (context.polynomial) memo.prepare(context.fingerprint, context.basis_key, context.memo_block);
        coefficients.resize(context.coefficient_count + kCoefficientPadding);
        spectrum.resize(context.shape.feature_count);
        spectrum_scratch.resize(spectrum_scratch_size(context.n_max, context.degrees - 1));
        order_sums.resize(static_cast<size_t>(2 * context.degrees) * context.n_max);
        channel_begin.resize(context.channels + 1);
        channel_size.resize(context.channels);
        density_factors.resize(static_cast<size_t>(6 * context.degrees));
    }
};

SoapWorkspace& thread_workspace();

// Atoms of a structure are summed in fixed blocks whose size depends only on the atom count, and the
// block sums are added in block order, so averages do not depend on the number of threads.
struct AtomBlocks {
    int64_t size = 1;
    int64_t count = 0;
    explicit AtomBlocks(int64_t atoms) {
        size = std::max<int64_t>(16, (atoms + 63) / 64);
        count = (atoms + size - 1) / size;
    }
};


// Gathers the centre's entries into species channels and evaluates their weights and harmonics (with their
// gradients when asked, for the Jacobians).
void gather_centre(const SoapContext& context, const NeighborList& list, int64_t list_row, int64_t centre,
                   SoapWorkspace& ws, bool harmonic_gradients);

// Gaussian-type basis: the gathered entries' paired radial rows.
void gto_radial_rows(const SoapContext& context, SoapWorkspace& ws);

// Projects every channel of the gathered entries (with their radial rows) onto the radial basis:
// workspace.coefficients = c[channel][k][n].
void project_centre(const SoapContext& context, SoapWorkspace& ws);

// The three above, without the harmonics' gradients.
void expand_centre(const SoapContext& context, const NeighborList& list, int64_t list_row, int64_t centre,
                   SoapWorkspace& ws);

}  // namespace korvex
