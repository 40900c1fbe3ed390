/*
 * Computes moment tensor descriptor rows per atom with one of three bases: the built-in basis when
 * no potential file is named, or the MLIP-2 or MLIP-4 basis of a loaded file. Every public
 * computation first takes the calculator state's lock. It then runs check_call, which validates
 * the batch, the options and the species and maps each atom to its species index, and only then
 * calls control.start. compute walks the centres with for_each_atom and writes one row per atom.
 * jacobian and backward instead build gradient kernels for the same basis and hand them to the
 * shared gradient drivers. Built-in options are judged only at call time, with overflow-checked
 * feature counts.
 */
#include "descriptors/mtp/mtp.hpp"

#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <stdexcept>
#include <utility>

#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "core/species.hpp"
#include "descriptors/mtp/mlip4.hpp"
#include "descriptors/mtp/mtp_gradients.hpp"
#include "descriptors/mtp/mtp_kernels.hpp"

namespace korvex {

namespace {

// Prefix of every options error. The overflow checks below throw it bare, and
// builtin_options_problem catches that throw.
constexpr const char* kInvalidParameters = "invalid MTP parameters";

// Signed on purpose: the feature count is reported for invalid (even negative) options too.
int64_t multiply(int64_t a, int64_t b) {
    int64_t result = 0;
    // A product past the int64 range throws instead of wrapping, so a huge option combination
    // never yields a small or negative count.
    if (__builtin_mul_overflow(a, b, &result)) throw std::invalid_argument(kInvalidParameters);
    return result;
}

int64_t add(int64_t a, int64_t b) {
    int64_t result = 0;
    if (__builtin_add_overflow(a, b, &result)) throw std::invalid_argument(kInvalidParameters);
    return result;
}

// Default stream formatting with six significant digits, so 5.0 prints as 5 and 0.1 as 0.1 in an
// error message.
std::string number_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Rounds toward negative infinity, where plain division truncates toward zero. For example, 5
// gives 2, -1 gives -1 and -3 gives -2, so a negative max_rank still yields a defined count.
int64_t floor_half(int64_t value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

// F = species x radial functions x basis size, each product overflow-checked. With the defaults
// and two species this is 2 x 1 x 4 = 8.
int64_t builtin_channel_count(const MtpOptions& o) {
    return multiply(multiply(static_cast<int64_t>(o.species.size()), o.radial_funcs_count), o.radial_basis_size);
}

// F * (floor(L/2) + 1) + (L + 1) * F * (F + 1) / 2, F = species x radial functions x basis size.
int64_t builtin_feature_count(const MtpOptions& o) {
    // Example with one species and the defaults (basis size 4, one radial function, max_rank 2): F
    // = 4, traces 4 x (1 + 1) = 8, pairs 4 x 5 / 2 = 10 times 3 ranks = 30, giving 38 features.
    const int64_t channels = builtin_channel_count(o);
    // F * (F + 1) is even (or overflows first), so halving is exact.
    const int64_t pairs = multiply(channels, add(channels, 1)) / 2;
    // max_rank is widened before adding 1, so the addition happens in 64 bits. Any overflow throws
    // kInvalidParameters.
    return add(multiply(channels, floor_half(o.max_rank) + 1), multiply(static_cast<int64_t>(o.max_rank) + 1, pairs));
}

// What is wrong with the built-in basis options, or an empty text.
std::string builtin_options_problem(const MtpOptions& o) {
    // Checks run in this order and only the first failure is reported.
    if (!std::isfinite(o.min_dist) || !std::isfinite(o.max_dist) || !(o.min_dist >= 0.0) || !(o.min_dist < o.max_dist))
        return "min_dist and max_dist must be finite with 0 <= min_dist < max_dist, got " + number_text(o.min_dist) +
               " and " + number_text(o.max_dist);
    if (o.radial_basis_size <= 0)
        return "radial_basis_size must be positive, got " + std::to_string(o.radial_basis_size);
    if (o.radial_funcs_count <= 0)
        return "radial_funcs_count must be positive, got " + std::to_string(o.radial_funcs_count);
    if (o.max_rank < 0 || o.max_rank > kMaxBuiltinRank)
        return "max_rank must be in [0, " + std::to_string(kMaxBuiltinRank) + "], got " + std::to_string(o.max_rank);
    if (o.num_threads < 0) return "num_threads must not be negative, got " + std::to_string(o.num_threads);
    int64_t features = 0;
    // An overflowing count is treated as larger than any limit. It falls into the check below and
    // is reported as too many.
    try {
        features = builtin_feature_count(o);
    } catch (const std::invalid_argument&) {
        features = INT64_MAX;
    }
    // Reached only after every other option has passed, so a count is computed only for otherwise
    // sensible options.
    if (features > kMaxBuiltinMtpFeatures) {
        const std::string count = features == INT64_MAX ? "too many" : std::to_string(features);
        return "the built-in basis would have " + count + " features per atom, more than the limit of " +
               std::to_string(kMaxBuiltinMtpFeatures) +
               "; lower radial_basis_size, radial_funcs_count or max_rank, or use fewer species";
    }
    return {};
}

// Valid exactly when no problem text is produced.
bool builtin_options_valid(const MtpOptions& o) { return builtin_options_problem(o).empty(); }

std::string species_text(const std::vector<int32_t>& species) {
    std::string text;
    // Joins with commas: {1, 8} becomes "[1, 8]", and an empty list becomes "[]".
    for (const int32_t z : species) text += (text.empty() ? "" : ", ") + std::to_string(z);
    return "[" + text + "]";
}

// The species-count mismatch of a potential file, naming what the calculator was given.
[[noreturn]] void species_mismatch(const char* what, int64_t file_count, const std::vector<int32_t>& species) {
    throw std::invalid_argument(std::string(what) + ": the potential has " + std::to_string(file_count) +
                                " species, the calculator " + std::to_string(species.size()) + " " +
                                species_text(species) + "; give the potential's species, in its order");
}

// The loop every mode shares: a batch's structures, or a lone structure's atoms, spread over the team.
// worker(atom, neighbours, slot, row) fills one row.
template <class Worker>
void for_each_atom(const StructureBatch& batch, double cutoff, int num_threads, int64_t columns,
                   const std::vector<int32_t>& atom_species, ComputeControl& control, double* out,
                   Worker&& worker) {
    // One neighbour buffer per loop slot, so concurrent workers never share a vector. The slot
    // index comes from for_each_centre.
    std::vector<std::vector<MtpNeighbor>> neighbors(static_cast<size_t>(structure_loop_slots(num_threads)));
    // Inclusive cutoff, no pruning, shifts stored (the defaults).
    for_each_centre(batch, cutoff, NeighborOptions{}, num_threads, control,
                    [&](const NeighborList& list, int64_t local, int64_t atom, int slot) {
                        // Fills the slot's buffer with the centre's neighbours, using the per-atom
                        // species indices from check_call.
                        select_mtp_neighbors(list, local, atom, atom_species.data(), neighbors[slot]);
                        // Rows are addressed by the atom's index in the batch, so each row lands
                        // at atom x columns whichever thread computes it.
                        worker(atom, neighbors[slot], slot, out + atom * columns);
                    });
}

}  // namespace

MtpCalculator::MtpCalculator(MtpOptions options) : options_(std::move(options)) {
    // With no file named, model_ stays null, which every method reads as the built-in basis.
    if (!options_.potential_path.empty()) model_ = load_official_mtp_model(options_.potential_path);
}

int64_t MtpCalculator::feature_count() const {
    // For the built-in basis the count follows the options even when they are invalid, and it
    // throws kInvalidParameters on overflow.
    if (!model_) return builtin_feature_count(options_);
    if (model_->is_mlip4) return static_cast<int64_t>(model_->mlip4_model->features.size());
    // MLIP-2 rows begin with a constant column, then one column per mapped moment.
    return 1 + static_cast<int64_t>(model_->alpha_moment_mapping.size());
}

int64_t MtpCalculator::output_columns() const {
    // Validity is tested first, so options whose count would overflow give 0 instead of throwing.
    if (!model_) return builtin_options_valid(options_) ? builtin_feature_count(options_) : 0;
    return feature_count();
}

// The MLIP-4 mode replaces the membership test of the batch's atomic numbers by its own: neighbours of
// other species are left out, while a centre of another species is an error, found here rather than by
// whichever worker meets it first.
std::vector<int32_t> MtpCalculator::check_call(const StructureBatch& batch) const {
    // Batch validation comes first, so a malformed batch is reported before any species or option
    // error.
    validate_batch(batch);
    if (model_ && model_->is_mlip4) {
        // Species indices are positions in the calculator's list, so its length must match the
        // file's species count.
        if (options_.species.size() != static_cast<size_t>(model_->mlip4_model->species_count))
            species_mismatch("MLIP-4 potential species_order does not match calculator species",
                             model_->mlip4_model->species_count, options_.species);
        std::vector<int32_t> atom_species = species_of_atoms(batch, options_.species);
        // A negative index marks an atomic number outside the list and is refused here for any
        // atom.
        for (int32_t species : atom_species)
            if (species < 0) throw std::invalid_argument("batch contains an atomic number outside MLIP-4 species_order");
        return atom_species;
    }
    // The other modes require every atomic number of the batch to be in the list, before options
    // are judged.
    check_batch_species(batch, options_.species);
    if (!model_) {
        const std::string problem = builtin_options_problem(options_);
        // Built-in options are validated on every call, and the first problem is put into the
        // error.
        if (!problem.empty()) throw std::invalid_argument(std::string(kInvalidParameters) + ": " + problem);
    }
    // An MLIP-2 file's species_count must equal the list length.
    if (model_ && options_.species.size() != static_cast<size_t>(model_->species_count))
        species_mismatch("MLIP-2 potential species_count does not match calculator species", model_->species_count,
                         options_.species);
    return species_of_atoms(batch, options_.species);
}

void MtpCalculator::compute(const StructureBatch& batch, double* out, ComputeControl& control) {
    // The lock is held for the whole computation, including the checks.
    const auto lock = state_.check_then_lock();
    const std::vector<int32_t> atom_species = check_call(batch);
    // Progress is started only after every check has passed.
    control.start(batch.structure_count);
    if (model_ && model_->is_mlip4) {
        // MLIP-4 is dispatched before the empty-batch shortcut below.
        compute_mlip4(batch, atom_species, out, control);
        return;
    }
    // An empty batch has nothing to write; control has already been started.
    if (batch.atom_count == 0) return;

    const int threads = options_.num_threads;
    const int slots = structure_loop_slots(threads);
    // check_call has passed, so this is the real feature count, never the 0 of invalid options.
    const int64_t columns = output_columns();

    if (!model_) {
        // The basis tables are built on each call from the options just validated.
        const BuiltinMtpBasis basis(static_cast<int32_t>(options_.species.size()), options_.min_dist,
                                    options_.max_dist, options_.radial_basis_size, options_.radial_funcs_count,
                                    options_.max_rank);
        // Per-slot scratch, like the neighbour buffers, keeps workers from sharing state.
        std::vector<BuiltinMtpScratch> scratch(static_cast<size_t>(slots));
        // The built-in basis searches neighbours up to max_dist.
        for_each_atom(batch, options_.max_dist, threads, columns, atom_species, control, out,
                      [&](int64_t, const std::vector<MtpNeighbor>& selected, int slot, double* row) {
                          compute_builtin_mtp_atom(basis, selected, scratch[slot], row);
                      });
        return;
    }

    const OfficialMtpModel& model = *model_;
    // Computed once per call and shared by every atom's kernel.
    const int32_t max_power = mlip2_max_power(model);
    std::vector<Mlip2Scratch> scratch(static_cast<size_t>(slots));
    for_each_atom(batch, model.max_dist, threads, columns, atom_species, control, out,
                  [&](int64_t atom, const std::vector<MtpNeighbor>& selected, int slot, double* row) {
                      // Each atom's species index is passed with its selected neighbours and its
                      // slot's scratch.
                      compute_mlip2_atom(model, max_power, atom_species[atom], selected, scratch[slot], row);
                  });
}

void MtpCalculator::compute_mlip4(const StructureBatch& batch, const std::vector<int32_t>& atom_species, double* out,
                                  ComputeControl& control) {
    const NativeMtp4Model& model = *model_->mlip4_model;
    std::vector<Mtp4Scratch> scratch(static_cast<size_t>(structure_loop_slots(options_.num_threads)));
    // The neighbour cutoff of MLIP-4 is the file's radial basis maxdist.
    for_each_atom(batch, model.radial_basis.maxdist, options_.num_threads, output_columns(), atom_species, control, out,
                  [&](int64_t atom, const std::vector<MtpNeighbor>& selected, int slot, double* row) {
                      compute_mlip4_atom(model, atom_species[atom], selected, scratch[slot], row);
                  });
}

JacobianResult MtpCalculator::jacobian(const StructureBatch& batch, GradientRequest request, ComputeControl& control,
                                       const GradientChecks& checks) {
    const auto lock = state_.check_then_lock();
    std::vector<int32_t> atom_species = check_call(batch);
    control.start(batch.structure_count);
    // atom_species is moved into the kernels, which keep it for the whole pass. The feature count
    // is known valid after check_call.
    const auto kernels = make_mtp_gradient_kernels(options_, model_.get(), feature_count(), std::move(atom_species));
    return compute_jacobian(batch, *kernels, request, options_.num_threads, control, checks);
}

void MtpCalculator::backward(const StructureBatch& batch, const double* dl_dx, int64_t dl_dx_rows,
                             int64_t dl_dx_columns, double* dl_dr, double* dl_deps, ComputeControl& control,
                             const GradientChecks& checks, double* values) {
    const auto lock = state_.check_then_lock();
    std::vector<int32_t> atom_species = check_call(batch);
    // The shape of dL/dX is checked against atoms x features after the batch checks and before
    // progress starts.
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, feature_count());
    control.start(batch.structure_count);
    const auto kernels = make_mtp_gradient_kernels(options_, model_.get(), feature_count(), std::move(atom_species));
    // values, when given, is filled by the same backward pass.
    compute_backward(batch, *kernels, dl_dx, options_.num_threads, control, checks, dl_dr, dl_deps, values);
}

}  // namespace korvex
