#include "descriptors/soapturbo/calculator.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/soapturbo/compression.hpp"
#include "descriptors/soapturbo/expansion.hpp"

namespace korvex {

namespace {

constexpr double kSqrt2 = 1.4142135623730951;
constexpr int kMaxDegree = 20;

void fail(const std::string& message) { throw std::invalid_argument(message); }

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

void check_per_species(const std::vector<double>& values, size_t species, const char* name) {
    if (values.size() != species) fail(std::string("SOAPTurbo ") + name + " must have one value per species");
    for (double value : values)
        if (!std::isfinite(value)) fail(std::string("SOAPTurbo ") + name + " must be finite");
}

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

    TurboContext(const SoapTurboOptions& o, CompressionMap map) : options(o), compression(std::move(map)) {
        species_index = build_species_index(o.species);
        const size_t species = o.species.size();
        central.assign(species, o.central_species.empty() ? 1 : 0);
        for (int32_t number : o.central_species) central[species_index.at(number)] = 1;
        block_offsets.assign(species + 1, 0);
        for (size_t s = 0; s < species; ++s) {
            // Ten polynomials and the Gaussian overlap too closely for double precision, whatever the widths:
            // said here in SOAPTurbo's own terms rather than by the generic overlap message.
            if (o.basis == 1 && o.alpha_max[s] == 11)
                fail("SOAPTurbo alpha_max 11 with basis 1 (poly3gauss) has a singular radial overlap matrix; use "
                     "alpha_max 10 or less");
            bases.push_back(build_soapturbo_basis(o, static_cast<int>(s)));
            block_offsets[s + 1] = block_offsets[s] + o.alpha_max[s];
        }
        full_count = compression.full_count;
        columns = compression.output_count;
    }
};

// Per-thread scratch, reused across the atoms and structures a thread computes.
struct TurboWorkspace {
    SoapTurboExpansion expansion;
    std::vector<double> vectors, squared_distances, full;
    std::vector<int32_t> neighbor_species;

    explicit TurboWorkspace(const TurboContext& context)
        : expansion(context.options, context.bases, context.block_offsets), full(context.full_count) {}
};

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
                const int first = l * (l + 1) / 2;
                double value = re_n[first] * re_np[first] + im_n[first] * im_np[first];
                for (int m = 1; m <= l; ++m)
                    value += 2.0 * (re_n[first + m] * re_np[first + m] + im_n[first + m] * im_np[first + m]);
                full[f] = value * pair_factor;
            }
        }
}

void compress_and_normalise(const CompressionMap& map, const double* full, double* row) {
    if (map.identity) {
        std::copy(full, full + map.output_count, row);
    } else {
        for (int64_t k = 0; k < map.output_count; ++k) {
            double value = 0.0;
            for (int64_t e = map.starts[k]; e < map.starts[k + 1]; ++e) value += full[map.indices[e]] * map.weights[e];
            row[k] = value;
        }
    }
    double squared = 0.0;
    for (int64_t k = 0; k < map.output_count; ++k) squared += row[k] * row[k];
    const double norm = std::sqrt(squared);
    const double divisor = norm < 1e-5 ? 1.0 : norm;
    for (int64_t k = 0; k < map.output_count; ++k) row[k] /= divisor;
}

// Row of batch atom `atom`, whose entries are those of row `local` of its structure's list; atoms outside
// central_species get zeros.
void compute_centre(const TurboContext& context, const NeighborList& list, int64_t local, int64_t atom,
                    const std::vector<int32_t>& atom_species, TurboWorkspace& ws, double* out) {
    double* row = out + atom * context.columns;
    const int species = atom_species[atom];
    if (!context.central[species]) {
        std::fill(row, row + context.columns, 0.0);
        return;
    }
    ws.vectors.clear();
    ws.squared_distances.clear();
    ws.neighbor_species.clear();
    for (int64_t e = list.begin(local); e < list.end(local); ++e) {
        if (list.is_centre_itself(atom, e)) continue;
        ws.vectors.insert(ws.vectors.end(), list.vectors.data() + 3 * e, list.vectors.data() + 3 * e + 3);
        ws.squared_distances.push_back(list.squared_distances[e]);
        ws.neighbor_species.push_back(atom_species[list.neighbors[e]]);
    }
    ws.expansion.expand(species, static_cast<int64_t>(ws.squared_distances.size()), ws.vectors.data(),
                        ws.squared_distances.data(), ws.neighbor_species.data());
    power_spectrum(ws.expansion, context.options.l_max, ws.full.data());
    std::fill(row, row + context.columns, 0.0);
    compress_and_normalise(context.compression, ws.full.data(), row);
}

}  // namespace

void validate_soapturbo_options(const SoapTurboOptions& o) {
    const size_t species = o.species.size();
    if (species == 0 || o.alpha_max.size() != species)
        fail("SOAPTurbo species and alpha_max must have the same non-zero length");
    if (o.l_max < 0 || o.l_max > kMaxDegree || !finite_positive(o.rcut_hard) || !finite_positive(o.rcut_soft) ||
        o.rcut_soft > o.rcut_hard || !finite_positive(o.nf) || (o.basis != 0 && o.basis != 1) ||
        o.radial_enhancement < 0 || o.radial_enhancement > 2)
        fail("invalid SOAPTurbo parameters");
    const int32_t largest_alpha = o.basis == 1 ? 11 : 10;
    for (int32_t alpha : o.alpha_max)
        if (alpha < 1 || alpha > largest_alpha) fail("SOAPTurbo alpha_max exceeds the upstream stable range");

    check_per_species(o.atom_sigma_r, species, "atom_sigma_r");
    check_per_species(o.atom_sigma_r_scaling, species, "atom_sigma_r_scaling");
    check_per_species(o.atom_sigma_t, species, "atom_sigma_t");
    check_per_species(o.atom_sigma_t_scaling, species, "atom_sigma_t_scaling");
    check_per_species(o.amplitude_scaling, species, "amplitude_scaling");
    check_per_species(o.central_weight, species, "central_weight");

    for (size_t s = 0; s < species; ++s) {
        if (o.atom_sigma_r[s] <= 0.0 || o.atom_sigma_t[s] <= 0.0 ||
            o.rcut_hard * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] <= 0.0 ||
            o.rcut_hard * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s] <= 0.0 || o.amplitude_scaling[s] < 0.0)
            fail("SOAPTurbo species parameters must remain positive and finite");
    }

    const std::string compression = normalise_soapturbo_compression(o.compression);
    if (!is_soapturbo_compression(compression))
        fail("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    if (compression.size() == 3 &&
        std::any_of(o.alpha_max.begin(), o.alpha_max.end(), [&](int32_t a) { return a != o.alpha_max[0]; }))
        fail("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
    for (int32_t number : o.central_species)
        if (std::find(o.species.begin(), o.species.end(), number) == o.species.end())
            fail("SOAPTurbo central_species must be contained in species");
}

int64_t SoapTurboCalculator::feature_count() const { return soapturbo_feature_count(options_); }

void SoapTurboCalculator::compute(const StructureBatch& batch, ComputeControl& control, const Allocate& allocate) {
    const auto lock = state_.check_then_lock();
    validate_batch(batch);
    validate_soapturbo_options(options_);
    check_batch_species(batch, options_.species);

    CompressionMap map = build_soapturbo_compression(options_);
    // The array is as wide as feature_count says, and rows are written through the map: the two must agree.
    if (map.output_count != feature_count())
        throw std::logic_error("SOAPTurbo compression map disagrees with feature_count");
    const int64_t columns = map.output_count;
    double* out = allocate(batch.atom_count, columns);
    if (batch.atom_count == 0) return;

    control.start(batch.structure_count);
    const TurboContext context(options_, std::move(map));

    std::vector<int32_t> atom_species(batch.atom_count);
    for (int64_t atom = 0; atom < batch.atom_count; ++atom)
        atom_species[atom] = context.species_index.at(batch.numbers[atom]);

    // Inclusive cutoff, every image, shifts kept (the defaults); one structure's list at a time.
    std::vector<std::unique_ptr<TurboWorkspace>> workspaces(structure_loop_slots(options_.num_threads));
    for_each_centre(batch, options_.rcut_hard, NeighborOptions{}, options_.num_threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        auto& ws = workspaces[slot];
                        if (!ws) ws = std::make_unique<TurboWorkspace>(context);
                        compute_centre(context, list, local, atom, atom_species, *ws, out);
                    });
}

}  // namespace korvex
