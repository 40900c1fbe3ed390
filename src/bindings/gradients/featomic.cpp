/*
 * Registers the gradient entry points of the Featomic spherical expansion. The Jacobian and
 * backward entries go through def_function_gradient_entries, with kind carried next to the
 * expansion parameters in FeatomicKindParameters. The by-pair entry returns, for each pair, the
 * coefficients and their derivatives with respect to that pair's displacement vector. It computes
 * with the GIL released, checks both buffers for NaN or infinity, and only then gives the buffers
 * to NumPy.
 */
#include "bindings/gradients/gradient_entry.hpp"
#include "bindings/gradients/registry.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex::bindings {

namespace {

// The first check covers values, the second gradients; both point to density_width.
constexpr GradientChecks kFeatomicChecks{{"Featomic descriptor", "density_width"},
                                         {"Featomic descriptor", "density_width", "gradients"}};

// (coefficients, pair offsets, pairs, d coefficients / d displacement): the by-pair expansion with the gradient
// of each row with respect to its own pair's displacement vector.
py::tuple featomic_spherical_by_pair_gradients(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                                               IntArray pbc, LongArray offsets, std::vector<int32_t> species,
                                               double cutoff, double density_width, int32_t max_radial,
                                               int32_t max_angular, int32_t num_threads,
                                               const ControlPtr& control_arg) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    FeatomicParameters params =
        featomic_expansion_parameters(std::move(species), cutoff, density_width, max_radial, max_angular, num_threads);
    const ControlPtr control = resolve_control(control_arg);
    FeatomicPairs pairs = without_gil([&] {
        // The final true asks the expansion to fill displacement_gradients as well.
        FeatomicPairs computed = compute_featomic_spherical_by_pair(batch, params, *control, true);
        // Values and gradients are checked separately so that the error names which of the two
        // failed.
        refuse_non_finite(computed.coefficients.data(), computed.coefficients.size(), kFeatomicChecks.values);
        refuse_non_finite(computed.displacement_gradients.data(), computed.displacement_gradients.size(),
                          kFeatomicChecks.gradients);
        return computed;
    });
    const auto count = static_cast<py::ssize_t>(pairs.records.size() / kPairRecordWidth);
    // For example, the defaults of max_angular 4 and max_radial 6 give 25 * 7 = 175 coefficients
    // per pair; widening to int64 keeps the product from overflowing int.
    const auto width = static_cast<py::ssize_t>((static_cast<int64_t>(params.max_angular) + 1) *
                                                (params.max_angular + 1) * (params.max_radial + 1));
    // displacement_gradients holds count * 3 * width values, one block of 3 rows (one per
    // displacement component) per pair. The three buffers are adopted without a copy, and
    // pair_offsets is copied.
    return py::make_tuple(
        adopt_as_array(pairs.coefficients, {count, width}),
        copy_to_array(pairs.pair_offsets, {static_cast<py::ssize_t>(pairs.pair_offsets.size())}),
        adopt_as_array(pairs.records, {count, kPairRecordWidth}),
        adopt_as_array(pairs.displacement_gradients, {count, py::ssize_t{3}, width}));
}

// Bundles kind with the expansion parameters, since the generic entry passes a single parameter
// object to both lambdas.
struct FeatomicKindParameters {
    FeatomicParameters params;
    int32_t kind;
};

// Maps the entry's keyword arguments in order, and leaves the kind-specific fields besides kind at
// their defaults.
FeatomicKindParameters featomic_kind_parameters(std::vector<int32_t> species, double cutoff, double density_width,
                                                int32_t max_radial, int32_t max_angular, int32_t kind,
                                                int32_t num_threads) {
    return {featomic_expansion_parameters(std::move(species), cutoff, density_width, max_radial, max_angular,
                                          num_threads),
            kind};
}

}  // namespace

void register_featomic_gradients(py::module_& m) {
    def_function_gradient_entries(
        m, "featomic_spherical", "compute_featomic_spherical (every kind but LODE)", "atoms",
        featomic_kind_parameters,
        [](const StructureBatch& batch, const FeatomicKindParameters& p, GradientRequest request,
           ComputeControl& control) {
            return featomic_spherical_jacobian(batch, p.params, p.kind, request, control, kFeatomicChecks);
        },
        [](const StructureBatch& batch, const FeatomicKindParameters& p, const double* dl_dx, int64_t rows,
           int64_t columns, double* dl_dr, double* dl_deps, ComputeControl& control) {
            featomic_spherical_backward(batch, p.params, p.kind, dl_dx, rows, columns, dl_dr, dl_deps, control,
                                        kFeatomicChecks);
        },
        py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
        py::arg("max_angular") = 4, py::arg("kind") = 0, py::arg("num_threads") = 0);
    // Takes the same defaults as compute_featomic_spherical_by_pair, and returns its three arrays
    // plus the displacement derivatives.
    m.def("featomic_spherical_by_pair_gradients", &featomic_spherical_by_pair_gradients, KORVEX_BATCH_ARGS,
          py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("num_threads") = 0, py::arg("control") = py::none(),
          "compute_featomic_spherical_by_pair's (coefficients, pair_offsets, pairs) and the derivatives of each "
          "row with respect to its pair's displacement vector, (pairs, 3, coefficients).");
}

}  // namespace korvex::bindings
