/*
 * Computes SOAP descriptor rows for a batch of structures and routes gradient requests to kernels
 * that depend on the averaging mode. Every public call takes the state lock, then checks the
 * batch, its species and the options before doing any work. A batch with one structure spreads its
 * atoms over the threads, while a larger batch gives each thread whole structures. Averaged rows
 * are built by summing per-atom values in fixed blocks of atoms, combining the block sums in block
 * order, and dividing by the atom count.
 */
#include "descriptors/soap/calculator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/finite.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "descriptors/soap/expansion.hpp"
#include "descriptors/soap/gradient_kernels.hpp"
#include "descriptors/soap/mean_gradients.hpp"
#include "descriptors/soap/power_spectrum.hpp"

namespace korvex {

namespace {

// Upper bound on l_max, enforced by validate_soap_options.
constexpr int kMaxDegree = 20;

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }
bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Size of a basis list as N * N * L may exceed 64 bits for absurd n_max; compare in 128 bits.
bool has_size(const std::vector<double>& values, unsigned __int128 expected) {
    return static_cast<unsigned __int128>(values.size()) == expected;
}

}  // namespace

// Inner and outer are each resolved first within the options and within the call, with inner
// winning. Across the two sources, none beats outer and outer beats inner. For example, options
// inner with call outer gives outer, and options inner with a call asking for neither gives none.
SoapAveraging resolve_soap_averaging(const SoapOptions& options, bool call_inner, bool call_outer) {
    auto choice = [](bool inner, bool outer) {
        return inner ? SoapAveraging::inner : (outer ? SoapAveraging::outer : SoapAveraging::none);
    };
    const SoapAveraging from_options = choice(options.inner_average, options.outer_average);
    const SoapAveraging from_call = choice(call_inner, call_outer);
    if (from_options == SoapAveraging::none || from_call == SoapAveraging::none) return SoapAveraging::none;
    if (from_options == SoapAveraging::outer || from_call == SoapAveraging::outer) return SoapAveraging::outer;
    return SoapAveraging::inner;
}

// Throws std::invalid_argument at the first rule that fails, so a maintainer adding a rule should
// place it after any size checks it relies on.
void validate_soap_options(const SoapOptions& o) {
    if (!finite_positive(o.r_cut) || !finite_positive(o.sigma) || o.n_max < 1 || o.l_max < 0 || o.l_max > kMaxDegree ||
        o.num_threads < 0 || (o.radial_basis != 0 && o.radial_basis != 1) || o.compression < 0 || o.compression > 3 ||
        o.species_weights.size() != o.species.size())
        throw std::invalid_argument("invalid SOAP parameters");

    // Widened to 128 bits so that n * n * degrees cannot wrap. For example, n_max = 3 and l_max =
    // 2 require 9 alphas and 27 betas.
    const unsigned __int128 n = static_cast<unsigned>(o.n_max), degrees = static_cast<unsigned>(o.l_max + 1);
    if (o.radial_basis == 0) {
        if (!has_size(o.alphas, n * degrees) || !has_size(o.betas, n * n * degrees))
            throw std::invalid_argument("invalid SOAP radial basis size");
    } else {
        // The other basis needs a grid of at least two points, one weight per point and n_max
        // values per point. For example, 50 points with n_max = 3 need 150 radial values.
        const size_t points = o.radial_grid.size();
        if (points < 2 || o.radial_weights.size() != points || !has_size(o.radial_values, n * points))
            throw std::invalid_argument("invalid SOAP polynomial radial basis size");
    }

    // A non-positive exponent has no normalisable primitive; it is as unusable as a non-finite one.
    if (!std::all_of(o.alphas.begin(), o.alphas.end(), finite_positive) || !all_finite(o.betas))
        throw std::invalid_argument("SOAP radial basis must be finite");
    // Each grid radius must lie in [0, r_cut]. An empty list passes all_of, so basis 0 with no
    // grid is accepted here.
    if (!std::all_of(o.radial_grid.begin(), o.radial_grid.end(),
                     [&](double r) { return std::isfinite(r) && r >= 0.0 && r <= o.r_cut; }))
        throw std::invalid_argument("SOAP polynomial radial grid must be finite and in range");
    if (!std::all_of(o.radial_weights.begin(), o.radial_weights.end(), finite_positive))
        throw std::invalid_argument("SOAP polynomial radial weights must be positive and finite");
    if (!all_finite(o.radial_values)) throw std::invalid_argument("SOAP polynomial radial basis must be finite");
    if (!all_finite(o.species_weights)) throw std::invalid_argument("SOAP species weights must be finite");

    // The function parameters are only checked when a function is set; w0 has its own check below,
    // whether or not a function is present.
    if (o.weighting_has_function) {
        if (o.weighting_function < 1 || o.weighting_function > 3 || !finite_positive(o.weighting_r0) ||
            !finite_non_negative(o.weighting_c) || !finite_non_negative(o.weighting_d) ||
            !finite_non_negative(o.weighting_m))
            throw std::invalid_argument(kBadWeighting);
        // The power law peaks at the centre's own image (unless w0 replaces it) and the exponential form
        // at the neighbour cutoff: a weight that is not finite there would turn rows into NaN.
        if (!o.weighting_has_w0 && !std::isfinite(radial_weight(o, 0.0))) throw std::invalid_argument(kBadWeighting);
        if (!std::isfinite(radial_weight(o, neighbor_cutoff(o)))) throw std::invalid_argument(kBadWeighting);
    }
    if (o.weighting_has_w0 && !finite_non_negative(o.weighting_w0))
        throw std::invalid_argument("invalid SOAP w0 weighting");
}

// Delegates to soap_feature_count, so it depends only on the options and not on any batch.
int64_t SoapCalculator::feature_count() const { return soap_feature_count(options_); }

namespace {

// A row is checked as soon as it is written, while it is still in cache: a NaN or inf never reaches the
// caller as a result.
void refuse_non_finite_row(const SoapContext& context, const double* row) {
    refuse_non_finite(row, static_cast<size_t>(context.shape.feature_count),
                      {"SOAP", "sigma, r_cut and the species weights"});
}

// Reads ws.coefficients, so expand_centre must already have filled them for this atom.
void write_atom_row(const SoapContext& context, SoapWorkspace& ws, double* row) {
    write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.spectrum_scratch.data(), row);
    refuse_non_finite_row(context, row);
}

// Values summed per atom: the coefficient vector for inner averaging, the spectrum for outer averaging.
int64_t averaged_length(const SoapContext& context, SoapAveraging averaging) {
    // For inner averaging the mean is taken over coefficient vectors and the spectrum is computed
    // once at the end; for outer averaging each atom's spectrum is summed.
    return averaging == SoapAveraging::inner ? context.coefficient_count : context.shape.feature_count;
}

void add_into(double* target, const double* values, int64_t length) {
    for (int64_t i = 0; i < length; ++i) target[i] += values[i];
}

// The structure's sum starts at zero; it is padded like a coefficient vector, for the power spectrum.
void clear_total(const SoapContext& context, SoapAveraging averaging, SoapWorkspace& ws) {
    // The kCoefficientPadding extra zeros let write_power_spectrum read ws.total as if it were a
    // coefficient vector in the inner case.
    ws.total.assign(averaged_length(context, averaging) + kCoefficientPadding, 0.0);
}

// Adds the block's atoms (coefficient vectors for inner, spectra for outer averaging) into `sum`.
void sum_block(const SoapContext& context, const NeighborList& list, int64_t first_atom, int64_t block_begin,
               int64_t block_end, SoapAveraging averaging, const ComputeControl* control, double* sum,
               SoapWorkspace& ws) {
    const int64_t length = averaged_length(context, averaging);
    for (int64_t a = block_begin; a < block_end; ++a) {
        // Cancellation is polled once per atom, so a cancel takes effect after at most one
        // expansion.
        throw_if_cancelled(control);
        expand_centre(context, list, a, first_atom + a, ws);
        const double* values = ws.coefficients.data();
        if (averaging == SoapAveraging::outer) {
            write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.spectrum_scratch.data(),
                                 ws.spectrum.data());
            values = ws.spectrum.data();
        }
        add_into(sum, values, length);
    }
}

// The structure's row from the sum over its atoms (ws.total): a structure without atoms gives zeros.
void finish_average(const SoapContext& context, SoapAveraging averaging, int64_t atoms, SoapWorkspace& ws,
                    double* row) {
    const int64_t features = context.shape.feature_count;
    if (atoms == 0) {
        std::fill(row, row + features, 0.0);
        return;
    }
    // For example, with 4 atoms every summed value is multiplied by 0.25.
    const double inverse = 1.0 / static_cast<double>(atoms);
    for (double& value : ws.total) value *= inverse;
    // The power spectrum of the mean coefficients differs from the mean of the spectra, because
    // the spectrum is quadratic in the coefficients. That is why the two modes sum different
    // quantities.
    if (averaging == SoapAveraging::inner)
        write_power_spectrum(context.shape, context.prefactors, ws.total.data(), ws.spectrum_scratch.data(), row);
    else
        std::copy(ws.total.begin(), ws.total.begin() + features, row);
    refuse_non_finite_row(context, row);
}

// One structure in the calling thread (the structure-parallel path).
void compute_structure_serial(const SoapContext& context, const StructureBatch& batch, int64_t structure,
                              SoapAveraging averaging, ComputeControl* control, double* out) {
    // Each thread reuses one workspace; prepare sizes it for this context before use.
    SoapWorkspace& ws = thread_workspace();
    ws.prepare(context);
    // The list is built on a single thread because the structures themselves are already spread
    // over threads.
    const NeighborList list = build_structure_neighbor_list(batch, structure, context.neighbor_cutoff, control,
                                                            NeighborOptions{1});
    const int64_t first = batch.first_atom(structure), atoms = batch.atoms_in(structure);
    const int64_t features = context.shape.feature_count;
    if (averaging == SoapAveraging::none) {
        for (int64_t a = 0; a < atoms; ++a) {
            throw_if_cancelled(control);
            expand_centre(context, list, a, first + a, ws);
            // Rows are indexed by the atom's batch-wide index, first + a, so structures fill
            // disjoint row ranges.
            write_atom_row(context, ws, out + (first + a) * features);
        }
        return;
    }
    const int64_t length = averaged_length(context, averaging);
    clear_total(context, averaging, ws);
    // Each block is summed into ws.partial before being added to the total. This matches the
    // grouping used by the parallel path, so both paths add the same values in the same order.
    const AtomBlocks blocks(atoms);
    for (int64_t b = 0; b < blocks.count; ++b) {
        ws.partial.assign(length, 0.0);
        sum_block(context, list, first, b * blocks.size, std::min(atoms, (b + 1) * blocks.size), averaging, control,
                  ws.partial.data(), ws);
        add_into(ws.total.data(), ws.partial.data(), length);
    }
    // With averaging, the structure's single row sits at index `structure`.
    finish_average(context, averaging, atoms, ws, out + structure * features);
}

// The single structure of a batch, its atoms spread over the threads.
void compute_structure_parallel(const SoapContext& context, const StructureBatch& batch, SoapAveraging averaging,
                                int num_threads, ComputeControl* control, double* out) {
    // With one structure its first atom is atom 0, so the list's local index equals the batch
    // index, which is why `a` is passed twice.
    const NeighborList list =
        build_neighbor_list(batch, context.neighbor_cutoff, control, NeighborOptions{num_threads});
    const int64_t atoms = batch.atoms_in(0);
    const int64_t features = context.shape.feature_count;
    if (averaging == SoapAveraging::none) {
        parallel_for(
            atoms, num_threads, control,
            [&](int64_t a, int) {
                SoapWorkspace& ws = thread_workspace();
                ws.prepare(context);
                expand_centre(context, list, a, a, ws);
                write_atom_row(context, ws, out + a * features);
            },
            Progress::poll_only);
        return;
    }
    const int64_t length = averaged_length(context, averaging);
    const AtomBlocks blocks(atoms);
    // One slot of `length` values per block, each written by exactly one task, so the tasks never
    // share an output range.
    std::vector<double> block_sums(static_cast<size_t>(blocks.count * length), 0.0);
    parallel_for(
        blocks.count, num_threads, control,
        [&](int64_t b, int) {
            SoapWorkspace& ws = thread_workspace();
            ws.prepare(context);
            sum_block(context, list, 0, b * blocks.size, std::min(atoms, (b + 1) * blocks.size), averaging, control,
                      block_sums.data() + b * length, ws);
        },
        Progress::poll_only);
    // The block sums are combined in block order in the calling thread, independent of which
    // thread produced each one.
    SoapWorkspace& ws = thread_workspace();
    ws.prepare(context);
    clear_total(context, averaging, ws);
    for (int64_t b = 0; b < blocks.count; ++b) add_into(ws.total.data(), block_sums.data() + b * length, length);
    finish_average(context, averaging, atoms, ws, out);
}

}  // namespace

// Validation order: batch layout, then species against the configured list, then the options.
void SoapCalculator::check_call(const StructureBatch& batch) const {
    validate_batch(batch);
    check_batch_species(batch, options_.species);
    validate_soap_options(options_);
}

void SoapCalculator::compute(const StructureBatch& batch, bool call_inner, bool call_outer, ComputeControl& control,
                             const Allocate& allocate) {
    // The lock is held for the whole computation, so calls on one calculator run one at a time.
    const auto lock = state_.lock_then_check();
    check_call(batch);

    const SoapAveraging averaging = resolve_soap_averaging(options_, call_inner, call_outer);
    // Without averaging there is one row per atom; otherwise there is one row per structure.
    const int64_t rows = averaging == SoapAveraging::none ? batch.atom_count : batch.structure_count;
    double* out = allocate(rows, feature_count());
    // Progress is counted in structures. The single-structure path records its one completion
    // itself, after a final cancellation check.
    control.start(batch.structure_count);

    const SoapContext context(options_, batch);
    const int num_threads = options_.num_threads;
    if (batch.structure_count == 1) {
        compute_structure_parallel(context, batch, averaging, num_threads, &control, out);
        throw_if_cancelled(&control);
        control.completed_count.fetch_add(1);
        return;
    }
    // Each structure is computed serially inside its task and writes only its own rows of `out`.
    parallel_for(batch.structure_count, num_threads, &control, [&](int64_t structure, int) {
        compute_structure_serial(context, batch, structure, averaging, &control, out);
    });
}

JacobianResult SoapCalculator::jacobian(const StructureBatch& batch, bool call_inner, bool call_outer,
                                        GradientRequest request, ComputeControl& control,
                                        const GradientChecks& checks) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    control.reset(batch.structure_count);
    const SoapAveraging averaging = resolve_soap_averaging(options_, call_inner, call_outer);
    // Inner averaging uses SoapMeanGradients, which also receives the control. Outer averaging and
    // no averaging share SoapGradientKernels, which are told the mode.
    if (averaging == SoapAveraging::inner) {
        SoapMeanGradients kernels(options_, batch, control);
        return compute_jacobian(batch, kernels, request, options_.num_threads, control, checks);
    }
    SoapGradientKernels kernels(options_, batch, averaging);
    return compute_jacobian(batch, kernels, request, options_.num_threads, control, checks);
}

void SoapCalculator::backward(const StructureBatch& batch, bool call_inner, bool call_outer, const double* dl_dx,
                              int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps,
                              ComputeControl& control, const GradientChecks& checks) {
    const auto lock = state_.lock_then_check();
    check_call(batch);
    const SoapAveraging averaging = resolve_soap_averaging(options_, call_inner, call_outer);
    const int64_t rows = averaging == SoapAveraging::none ? batch.atom_count : batch.structure_count;
    // dl_dx must be shaped rows by feature_count for the resolved averaging; this is checked
    // before the control is reset.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, rows, feature_count());
    control.reset(batch.structure_count);
    if (averaging == SoapAveraging::inner) {
        SoapMeanGradients kernels(options_, batch, control);
        compute_backward(batch, kernels, dl_dx, options_.num_threads, control, checks, dl_dr, dl_deps);
        return;
    }
    SoapGradientKernels kernels(options_, batch, averaging);
    compute_backward(batch, kernels, dl_dx, options_.num_threads, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
