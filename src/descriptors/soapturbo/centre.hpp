#pragma once
// One central atom of SOAPTurbo, shared by the values and the gradients: the call's tables, the per-thread
// scratch, the expansion of a centre's density, its power spectrum, compression and normalisation.
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "descriptors/soapturbo/compression.hpp"
#include "descriptors/soapturbo/expansion.hpp"

namespace korvex {

// Everything one call derives from the options; read-only during the parallel work.
struct TurboContext {
    const SoapTurboOptions& options;
    SpeciesIndex species_index;
    std::vector<char> central;            // per species
    std::vector<SoapTurboBasis> bases;    // per species
    std::vector<int32_t> block_offsets;   // per species, then the total
    CompressionMap compression;
    int64_t full_count = 0;
    int64_t columns = 0;

    TurboContext(const SoapTurboOptions& o, CompressionMap map);
};

// Per-thread scratch, reused across the atoms and structures a thread computes.
struct TurboWorkspace {
    SoapTurboExpansion expansion;
    std::vector<double> vectors, squared_distances, full;
    std::vector<int32_t> neighbor_species;
    std::vector<int64_t> entries;  // each gathered neighbour's position among the centre's list entries

    explicit TurboWorkspace(const TurboContext& context)
        : expansion(context.options, context.bases, context.block_offsets), full(context.full_count) {}
};

// The species index of every atom of the batch (whose species are checked).
std::vector<int32_t> soapturbo_atom_species(const TurboContext& context, const StructureBatch& batch);

// Expands the density of batch atom `atom` (row `local` of its structure's list, its own zero-shift image
// left out) into ws.expansion; false, with nothing done, when the atom's species is not central.
bool expand_centre(const TurboContext& context, const NeighborList& list, int64_t local, int64_t atom,
                   const int32_t* atom_species, TurboWorkspace& ws);

// The full power spectrum (n <= n', l fastest) of the expanded coefficients.
void power_spectrum(const SoapTurboExpansion& expansion, int l_max, double* full);

// out = the compressed row of `full` (a copy without compression).
void compress_row(const CompressionMap& map, const double* full, double* out);

// Compresses `full` into `row` and divides it by its Euclidean norm, left as it is when that norm is below
// 1e-5; returns the norm divided by, 0 for a row left as it is.
double compress_and_normalise(const CompressionMap& map, const double* full, double* row);

}  // namespace korvex
