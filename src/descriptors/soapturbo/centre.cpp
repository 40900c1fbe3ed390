/*
 * Turns one central atom into a row of SOAPTurbo features. TurboContext is built once per call
 * from the options and a compression map, then only read, while each TurboWorkspace is scratch
 * sized from it. For each centre, expand_centre gathers the neighbour entries into the workspace
 * and fills its expansion. power_spectrum then reads that expansion into the workspace's full
 * buffer, and compress_and_normalise maps the full values to the output row and scales it to unit
 * length. soapturbo_atom_species supplies the per-atom species indices that expand_centre reads.
 */
#include "descriptors/soapturbo/centre.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace korvex {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;

}  // namespace

// Rejects alpha_max 11 with basis 1 before any basis is built. It then records, per species,
// whether that species may be a centre and where its radial rows start in the expansion.
TurboContext::TurboContext(const SoapTurboOptions& o, CompressionMap map) : options(o), compression(std::move(map)) {
    species_index = build_species_index(o.species);
    const size_t species = o.species.size();
    // With no central species listed, every species is central; otherwise all start at 0 and only
    // the listed ones are set to 1.
    central.assign(species, o.central_species.empty() ? 1 : 0);
    for (int32_t number : o.central_species) central[species_index.at(number)] = 1;
    block_offsets.assign(species + 1, 0);
    for (size_t s = 0; s < species; ++s) {
        // Ten polynomials and the Gaussian overlap too closely for double precision, whatever the widths:
        // said here in SOAPTurbo's own terms rather than by the generic overlap message.
        if (o.basis == 1 && o.alpha_max[s] == 11)
            throw std::invalid_argument(
                "SOAPTurbo alpha_max 11 with basis 1 (poly3gauss) has a singular radial overlap matrix; use "
                "alpha_max 10 or less");
        bases.push_back(build_soapturbo_basis(o, static_cast<int>(s)));
        // Prefix sums of alpha_max: alpha_max {3, 5} gives block_offsets {0, 3, 8}, so species 1
        // owns expansion rows 3 to 7, and the last entry is the total row count.
        block_offsets[s + 1] = block_offsets[s] + o.alpha_max[s];
    }
    // Both sizes come from the map, so the workspace's full buffer and the output row width match
    // the compression that will read them.
    full_count = compression.full_count;
    columns = compression.output_count;
}

std::vector<int32_t> soapturbo_atom_species(const TurboContext& context, const StructureBatch& batch) {
    std::vector<int32_t> atom_species(static_cast<size_t>(batch.atom_count));
    for (int64_t atom = 0; atom < batch.atom_count; ++atom)
        atom_species[atom] = context.species_index.at(batch.numbers[atom]);
    return atom_species;
}

// Every scratch vector is cleared first because the workspace is reused across centres. entries
// stores each kept neighbour's offset from list.begin(local), so later code can map a gathered
// neighbour back to its list entry.
bool expand_centre(const TurboContext& context, const NeighborList& list, int64_t local, int64_t atom,
                   const int32_t* atom_species, TurboWorkspace& ws) {
    const int species = atom_species[atom];
    if (!context.central[species]) return false;
    ws.vectors.clear();
    ws.squared_distances.clear();
    ws.neighbor_species.clear();
    ws.entries.clear();
    for (int64_t e = list.begin(local); e < list.end(local); ++e) {
        // The centre's own image is skipped because expand adds the centre's Gaussian itself at
        // the origin; keeping it would count that density twice.
        if (list.is_centre_itself(atom, e)) continue;
        ws.vectors.insert(ws.vectors.end(), list.vectors.data() + 3 * e, list.vectors.data() + 3 * e + 3);
        ws.squared_distances.push_back(list.squared_distances[e]);
        ws.neighbor_species.push_back(atom_species[list.neighbors[e]]);
        ws.entries.push_back(e - list.begin(local));
    }
    ws.expansion.expand(species, static_cast<int64_t>(ws.squared_distances.size()), ws.vectors.data(),
                        ws.squared_distances.data(), ws.neighbor_species.data());
    return true;
}

// For each radial pair n <= n' and each l, sums Re(c_n conj(c_n')) over m. Only m >= 0 columns are
// stored, so m = 0 is taken once and m > 0 twice. Off-diagonal pairs are scaled by sqrt 2 so the
// half triangle keeps the squared norm of the full symmetric matrix. With 2 rows and l_max 1 the
// order is (0,0,l0), (0,0,l1), (0,1,l0), (0,1,l1), (1,1,l0), (1,1,l1).
void power_spectrum(const SoapTurboExpansion& expansion, int l_max, double* full) {
    const int rows = expansion.rows(), columns = expansion.columns();
    const double* re = expansion.real();
    const double* im = expansion.imag();
    int64_t f = 0;
    for (int n = 0; n < rows; ++n)
        for (int np = n; np < rows; ++np) {
            const double* re_n = re + static_cast<size_t>(n) * columns;
            const double* im_n = im + static_cast<size_t>(n) * columns;
            const double* re_np = re + static_cast<size_t>(np) * columns;
            const double* im_np = im + static_cast<size_t>(np) * columns;
            const double pair_factor = n == np ? 1.0 : kSqrt2;
            for (int l = 0; l <= l_max; ++l, ++f) {
                // Column of (l, 0) in the packed m >= 0 layout: l = 2 starts at column 3 and uses
                // columns 3 to 5.
                const int first = l * (l + 1) / 2;
                double value = re_n[first] * re_np[first] + im_n[first] * im_np[first];
                for (int m = 1; m <= l; ++m)
                    value += 2.0 * (re_n[first + m] * re_np[first + m] + im_n[first + m] * im_np[first + m]);
                full[f] = value * pair_factor;
            }
        }
}

void compress_row(const CompressionMap& map, const double* full, double* out) {
    if (map.identity) {
        std::copy(full, full + map.output_count, out);
        return;
    }
    for (int64_t k = 0; k < map.output_count; ++k) {
        double value = 0.0;
        // Entries of output k lie in [starts[k], starts[k + 1]); equal starts leave the output at
        // 0.
        for (int64_t e = map.starts[k]; e < map.starts[k + 1]; ++e) value += full[map.indices[e]] * map.weights[e];
        out[k] = value;
    }
}

// Example: a compressed row {3, 4} has norm 5, becomes {0.6, 0.8} and returns 5. Below 1e-5 the
// row is divided by 1, so it is kept unchanged, and 0 is returned to mark that case.
double compress_and_normalise(const CompressionMap& map, const double* full, double* row) {
    compress_row(map, full, row);
    double squared = 0.0;
    for (int64_t k = 0; k < map.output_count; ++k) squared += row[k] * row[k];
    const double norm = std::sqrt(squared);
    const double divisor = norm < 1e-5 ? 1.0 : norm;
    for (int64_t k = 0; k < map.output_count; ++k) row[k] /= divisor;
    return norm < 1e-5 ? 0.0 : norm;
}

}  // namespace korvex
