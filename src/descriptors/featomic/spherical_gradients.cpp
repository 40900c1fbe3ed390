// Gradients of the spherical expansion and its spectra on the road of core/gradients.hpp.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/gradients.hpp"
#include "core/species.hpp"
#include "descriptors/featomic/featomic.hpp"
#include "descriptors/featomic/spherical_kernel.hpp"

namespace korvex {

namespace {

// Adapts SphericalKernel to the GradientKernels interface for the expansion and both spectra.
// reserve_slots must run before any per-centre call, since it sizes the per-slot kernels and rank
// scratch; each slot then lazily gets its own gradient-enabled kernel.
class SphericalGradientKernels final : public GradientKernels {
public:
    SphericalGradientKernels(const StructureBatch& batch, const FeatomicParameters& p, int32_t kind, int64_t columns)
        : p_(p), kind_(kind), columns_(columns), block_(columns / static_cast<int64_t>(p.species.size())),
          radial_(expansion_table(p)), species_of_(species_of_atoms(batch, p.species)) {}

    int64_t feature_count() const override { return columns_; }
    // Only the block of the centre's own species.
    std::pair<int64_t, int64_t> nonzero_features(const GradientCentre& centre) const override {
        // For example, centre species 2 with a block of 40 gives features 80 to 120.
        const int64_t first = species_of_[centre.atom] * block_;
        return {first, first + block_};
    }
    GradientRows rows() const override { return GradientRows::atoms; }
    double cutoff() const override { return p_.cutoff; }
    // The spectra sum over m: a rotation of the environment leaves them; the expansion's (l, m) turn with it.
    bool rotation_invariant() const override { return kind_ == kRadialSpectrum || kind_ == kPowerSpectrum; }
    void reserve_slots(int slots) override {
        kernels_.resize(static_cast<size_t>(slots));
        // One rank per species, as rank_present_species writes an entry for every species index.
        ranks_.assign(static_cast<size_t>(slots), std::vector<int64_t>(p_.species.size()));
    }

    void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives) override {
        kernel(centre.slot).jacobian(centre.list, centre.row, centre.atom, species_of_, values, pair_derivatives,
                                     nullptr);
    }

    // featomic's keys: (centre species, neighbour species) for the expansion and the radial spectrum, (centre
    // species, s1 <= s2) for the power spectrum, centre species first.
    FeatureBlocks feature_blocks() const override {
        const int64_t species = static_cast<int64_t>(p_.species.size()), width = sub_block_width(p_, kind_);
        // Sub-blocks per centre species: the neighbour species count, or the number of species
        // pairs for the power spectrum.
        const int64_t per_centre = block_ / width;
        FeatureBlocks blocks{species * per_centre, width, {}};
        blocks.features.resize(static_cast<size_t>(blocks.count * width));
        for (int64_t b = 0; b < blocks.count; ++b)
            for (int64_t w = 0; w < width; ++w)
                blocks.features[b * width + w] = (b / per_centre) * block_ + (b % per_centre) * width + w;
        return blocks;
    }
    int64_t blocks_per_entry(const GradientCentre& centre) const override {
        if (kind_ != kPowerSpectrum) return 1;
        // Each entry touches one pair per present partner species, so the count of present species
        // is the number of blocks per entry.
        return rank_present_species(centre.list, centre.row, species_of_, rank_scratch(centre.slot));
    }
    void entry_blocks(const GradientCentre& centre, int64_t* blocks) const override {
        const int64_t species = static_cast<int64_t>(p_.species.size()), c = species_of_[centre.atom];
        const int64_t pairs = species * (species + 1) / 2;
        std::vector<int64_t>& rank = rank_scratch(centre.slot);
        // Ranks are rebuilt for this centre before use; only their sign is read here.
        if (kind_ == kPowerSpectrum) rank_present_species(centre.list, centre.row, species_of_, rank);
        for (int64_t e = centre.list.begin(centre.row); e < centre.list.end(centre.row); ++e) {
            const int64_t s = species_of_[centre.list.neighbors[e]];
            if (kind_ != kPowerSpectrum) {
                *blocks++ = c * species + s;
                continue;
            }
            // The pairs (min(s, t), max(s, t)) by the present species t, ascending as pairs are numbered row by row.
            for (int64_t t = 0; t < species; ++t) {
                if (rank[t] < 0) continue;
                const int64_t low = std::min(s, t), high = std::max(s, t);
                *blocks++ = c * pairs + low * species - low * (low - 1) / 2 + (high - low);
            }
        }
    }
    void blocked_jacobian(const GradientCentre& centre, double* values, double* entry_derivatives) override {
        kernel(centre.slot).jacobian(centre.list, centre.row, centre.atom, species_of_, values, entry_derivatives,
                                     nullptr, true);
    }

    void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) override {
        kernel(centre.slot).backward(centre.list, centre.row, centre.atom, species_of_, dl_dx, pair_gradients,
                                     nullptr);
    }

private:
    // ranks_ is mutable so the const overrides can fill this per-slot scratch.
    std::vector<int64_t>& rank_scratch(int slot) const { return ranks_[static_cast<size_t>(slot)]; }

    SphericalKernel& kernel(int slot) {
        auto& mine = kernels_[slot];
        // The gradient flag makes the kernel allocate its derivative buffers.
        if (!mine) mine = std::make_unique<SphericalKernel>(radial_, p_, kind_, true);
        return *mine;
    }

    // Held by reference: the entry points pass their own by-value parameters, which outlive these
    // kernels.
    const FeatomicParameters& p_;
    int32_t kind_;
    int64_t columns_, block_;
    // The calling thread's table, fetched once in the constructor and read by every worker slot.
    const FeatomicRadialTable& radial_;
    std::vector<int32_t> species_of_;
    std::vector<std::unique_ptr<SphericalKernel>> kernels_;
    // Per slot: the ranks of the species present around the centre, for entry_blocks.
    mutable std::vector<std::vector<int64_t>> ranks_;
};

// The checks of the values, in their order; returns the row width.
int64_t prepare_gradients(const StructureBatch& batch, FeatomicParameters& p, int32_t& kind) {
    // kind is normalised in the caller's variable, passed by reference, so later calls see the
    // effective kind.
    kind = effective_kind(kind);
    if (kind == kLode)
        throw std::invalid_argument(
            "the LODE kind has gradient entries of its own: featomic_lode_jacobian and featomic_lode_backward");
    return prepare_featomic_spherical(batch, p, kind);
}

}  // namespace

JacobianResult featomic_spherical_jacobian(const StructureBatch& batch, FeatomicParameters p, int32_t kind,
                                           GradientRequest request, ComputeControl& control,
                                           const GradientChecks& checks) {
    const int64_t columns = prepare_gradients(batch, p, kind);
    // Cancellation is checked after the validations and before any progress is started.
    throw_if_cancelled(&control);
    control.start(batch.structure_count);
    SphericalGradientKernels kernels(batch, p, kind, columns);
    return compute_jacobian(batch, kernels, request, p.num_threads, control, checks);
}

void featomic_spherical_backward(const StructureBatch& batch, FeatomicParameters p, int32_t kind,
                                 const double* dl_dx, int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr,
                                 double* dl_deps, ComputeControl& control, const GradientChecks& checks) {
    const int64_t columns = prepare_gradients(batch, p, kind);
    // The dL/dX shape is checked against the atom count and row width before any work.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, columns);
    throw_if_cancelled(&control);
    control.start(batch.structure_count);
    SphericalGradientKernels kernels(batch, p, kind, columns);
    compute_backward(batch, kernels, dl_dx, p.num_threads, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
