/*
 * Validates SOAPTurbo options and runs the calculator's three calls: compute, jacobian and
 * backward. Each call takes the state lock, runs check_call, then builds a TurboContext from the
 * options and the resulting compression map. compute fills one row per atom from per-slot
 * workspaces: each row is expanded, turned into a power spectrum, then compressed and normalised.
 * jacobian and backward wrap the context and batch in SoapTurboGradientKernels and pass them to
 * the shared gradient drivers.
 */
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
#include "descriptors/soapturbo/centre.hpp"
#include "descriptors/soapturbo/gradient_kernels.hpp"

namespace korvex {

namespace {

// Upper bound for l_max in validate_soapturbo_options.
constexpr int kMaxDegree = 20;

void fail(const std::string& message) { throw std::invalid_argument(message); }

// Rejects NaN, infinities, zero and negatives alike.
bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }

// The size is checked before finiteness, so a wrong-length vector reports its length, not a bad
// value.
void check_per_species(const std::vector<double>& values, size_t species, const char* name) {
    if (values.size() != species) fail(std::string("SOAPTurbo ") + name + " must have one value per species");
    for (double value : values)
        if (!std::isfinite(value)) fail(std::string("SOAPTurbo ") + name + " must be finite");
}

// Row of batch atom `atom`, whose entries are those of row `local` of its structure's list; atoms outside
// central_species get zeros.
void compute_centre(const TurboContext& context, const NeighborList& list, int64_t local, int64_t atom,
                    const int32_t* atom_species, TurboWorkspace& ws, double* out) {
    // Rows are contiguous: atom 3 with 10 columns starts at out[30].
    double* row = out + atom * context.columns;
    // Zeroing first leaves a zero row when expand_centre returns false, as it does for atoms
    // outside central_species.
    std::fill(row, row + context.columns, 0.0);
    if (!expand_centre(context, list, local, atom, atom_species, ws)) return;
    // The uncompressed spectrum goes to ws.full; only the compressed, normalised form reaches the
    // output row.
    power_spectrum(ws.expansion, context.options.l_max, ws.full.data());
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
    // The allowed alpha_max range depends on the basis: up to 11 for basis 1 and up to 10 for
    // basis 0.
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
        // The widths at the hard cutoff must stay positive: with rcut_hard 5, sigma 0.5 and
        // scaling -0.2, 5 * -0.2 + 0.5 = -0.5 fails.
        if (o.atom_sigma_r[s] <= 0.0 || o.atom_sigma_t[s] <= 0.0 ||
            o.rcut_hard * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] <= 0.0 ||
            o.rcut_hard * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s] <= 0.0 || o.amplitude_scaling[s] < 0.0)
            fail("SOAPTurbo species parameters must remain positive and finite");
    }

    // The name is normalised before it is tested. Only the three-character forms 0_0 through 2_2
    // then require equal alpha_max.
    const std::string compression = normalise_soapturbo_compression(o.compression);
    if (!is_soapturbo_compression(compression))
        fail("SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2");
    if (compression.size() == 3 &&
        std::any_of(o.alpha_max.begin(), o.alpha_max.end(), [&](int32_t a) { return a != o.alpha_max[0]; }))
        fail("SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max");
    // Every central species must appear in species; an empty central_species passes this loop.
    for (int32_t number : o.central_species)
        if (std::find(o.species.begin(), o.species.end(), number) == o.species.end())
            fail("SOAPTurbo central_species must be contained in species");
}

int64_t SoapTurboCalculator::feature_count() const { return soapturbo_feature_count(options_); }

CompressionMap SoapTurboCalculator::check_call(const StructureBatch& batch) const {
    // Batch checks run first, then options, then species, so the first failing message follows
    // that order.
    validate_batch(batch);
    validate_soapturbo_options(options_);
    check_batch_species(batch, options_.species);

    CompressionMap map = build_soapturbo_compression(options_);
    // The array is as wide as feature_count says, and rows are written through the map: the two must agree.
    if (map.output_count != feature_count())
        throw std::logic_error("SOAPTurbo compression map disagrees with feature_count");
    return map;
}

void SoapTurboCalculator::compute(const StructureBatch& batch, ComputeControl& control, const Allocate& allocate) {
    // The lock is a local, so it is held until the call returns, through allocation and the centre
    // loop.
    const auto lock = state_.check_then_lock();
    CompressionMap map = check_call(batch);
    // The column count is read here because the map is moved into the context below.
    const int64_t columns = map.output_count;
    // Allocation comes before the empty-batch return, so a batch with no atoms still receives a 0
    // x columns array.
    double* out = allocate(batch.atom_count, columns);
    if (batch.atom_count == 0) return;

    control.start(batch.structure_count);
    const TurboContext context(options_, std::move(map));
    const std::vector<int32_t> atom_species = soapturbo_atom_species(context, batch);

    // Inclusive cutoff, every image, shifts kept (the defaults); one structure's list at a time.
    std::vector<std::unique_ptr<TurboWorkspace>> workspaces(structure_loop_slots(options_.num_threads));
    for_each_centre(batch, options_.rcut_hard, NeighborOptions{}, options_.num_threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        auto& ws = workspaces[slot];
                        if (!ws) ws = std::make_unique<TurboWorkspace>(context);
                        compute_centre(context, list, local, atom, atom_species.data(), *ws, out);
                    });
}

JacobianResult SoapTurboCalculator::jacobian(const StructureBatch& batch, GradientRequest request,
                                             ComputeControl& control, const GradientChecks& checks) {
    const auto lock = state_.check_then_lock();
    CompressionMap map = check_call(batch);
    control.start(batch.structure_count);
    const TurboContext context(options_, std::move(map));
    // The kernels are rebuilt on each call from the call's own context.
    SoapTurboGradientKernels kernels(context, batch);
    return compute_jacobian(batch, kernels, request, options_.num_threads, control, checks);
}

void SoapTurboCalculator::backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows,
                                   int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                                   const GradientChecks& checks) {
    const auto lock = state_.check_then_lock();
    CompressionMap map = check_call(batch);
    // dL/dX is checked only after check_call, so option and batch errors take precedence over
    // shape errors.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, map.output_count);
    control.start(batch.structure_count);
    const TurboContext context(options_, std::move(map));
    SoapTurboGradientKernels kernels(context, batch);
    compute_backward(batch, kernels, dl_dx, options_.num_threads, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
