/*
 * Python entry points for the Featomic-style descriptors: atomic composition, sorted distances,
 * neighbour list, spherical expansion and the per-pair expansion. Entries with a fixed-size result
 * first run a prepare step without the GIL to learn the size, then fill a freshly allocated array
 * through compute_into_new_array. The neighbour list and the by-pair expansion have sizes known
 * only afterwards. They compute into FeatomicPairs with the GIL released, then turn its buffers
 * into NumPy arrays with the GIL held. Only the spherical entry and the by-pair expansion check
 * their results for NaN or infinity.
 */
#include <utility>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex::bindings {

namespace {

// Shared by the spherical and by-pair entries; the second string names the parameters the error
// message suggests checking.
constexpr FiniteResultCheck kFeatomicFinite{"Featomic descriptor", "density_width, k_cutoff and exponent"};

// Takes its arguments by value so that each array is moved into the BatchArrays rather than
// gaining another reference.
BatchArrays batch_arrays(IntArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc, LongArray offsets) {
    return BatchArrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc), std::move(offsets)};
}

// The pair table (pairs x record) and the pair offsets; the table's memory is taken over, not copied.
py::tuple pair_arrays(FeatomicPairs& pairs) {
    // records is a flat buffer of kPairRecordWidth values per pair, so with a width of 4, 12
    // values give 3 rows. A remainder would be dropped by the integer division.
    const auto count = static_cast<py::ssize_t>(pairs.records.size() / kPairRecordWidth);
    // The records buffer is released to NumPy, leaving pairs.records empty, while pair_offsets is
    // copied. An empty records buffer yields a fresh array of shape (0, width).
    return py::make_tuple(adopt_as_array(pairs.records, {count, kPairRecordWidth}),
                          copy_to_array(pairs.pair_offsets, {static_cast<py::ssize_t>(pairs.pair_offsets.size())}));
}

py::array_t<double> compute_featomic_atomic_composition(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                                                        IntArray pbc, LongArray offsets, std::vector<int32_t> species,
                                                        bool per_system, const ControlPtr& control) {
    const BatchArrays arrays = batch_arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                            std::move(offsets));
    const StructureBatch batch = make_structure_batch(arrays);
    // The prepare step runs without the GIL and returns the row count for this species list and
    // per_system choice before anything is allocated.
    const int64_t rows = without_gil([&] { return prepare_featomic_atomic_composition(batch, species, per_system); });
    // One column per requested species in zero-filled memory; no finiteness check is applied here.
    return compute_into_new_array({rows, static_cast<py::ssize_t>(species.size())}, true, control,
                                  [&](double* out, ComputeControl& resolved) {
                                      // Qualified with korvex:: because the unqualified name would
                                      // find this binding function.
                                      korvex::compute_featomic_atomic_composition(batch, species, per_system, out,
                                                                                  resolved);
                                  });
}

py::array_t<double> compute_featomic_sorted_distances(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                                                      IntArray pbc, LongArray offsets, std::vector<int32_t> species,
                                                      double cutoff, int32_t max_neighbors,
                                                      bool separate_neighbor_types, int32_t num_threads,
                                                      const ControlPtr& control) {
    const BatchArrays arrays = batch_arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                            std::move(offsets));
    const StructureBatch batch = make_structure_batch(arrays);
    // Only species, cutoff and num_threads are set; the other FeatomicParameters fields keep their
    // defaults.
    FeatomicParameters params;
    params.species = std::move(species);
    params.cutoff = cutoff;
    params.num_threads = num_threads;
    // The column count depends on max_neighbors and separate_neighbor_types, and is known only
    // after prepare.
    const int64_t columns = without_gil(
        [&] { return prepare_featomic_sorted_distances(batch, params, max_neighbors, separate_neighbor_types); });
    // The result has one zero-filled row per atom in the batch.
    return compute_into_new_array({batch.atom_count, columns}, true, control,
                                  [&](double* out, ComputeControl& resolved) {
                                      korvex::compute_featomic_sorted_distances(batch, params, max_neighbors,
                                                                                separate_neighbor_types, out, resolved);
                                  });
}

py::tuple compute_featomic_neighbor_list(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                                         LongArray offsets, double cutoff, bool full_neighbor_list, bool self_pairs,
                                         const ControlPtr& control_arg) {
    const BatchArrays arrays = batch_arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                            std::move(offsets));
    const StructureBatch batch = make_structure_batch(arrays);
    // The control is resolved with the GIL held, because compute_into_new_array is not used here:
    // the pair count is known only after the computation.
    const ControlPtr control = resolve_control(control_arg);
    FeatomicPairs pairs = without_gil([&] {
        return korvex::compute_featomic_neighbor_list(batch, cutoff, full_neighbor_list, self_pairs, *control);
    });
    // Runs with the GIL held again, since it creates Python objects.
    return pair_arrays(pairs);
}

py::array_t<double> compute_featomic_spherical(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells,
                                               IntArray pbc, LongArray offsets, std::vector<int32_t> species,
                                               double cutoff, double density_width, int32_t max_radial,
                                               int32_t max_angular, int32_t kind, double k_cutoff, int32_t exponent,
                                               double radial_radius, int32_t num_threads, const ControlPtr& control) {
    const BatchArrays arrays = batch_arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                            std::move(offsets));
    const StructureBatch batch = make_structure_batch(arrays);
    // The helper fills the fields shared with the by-pair expansion; the kind-specific fields are
    // set afterwards.
    FeatomicParameters params =
        featomic_expansion_parameters(std::move(species), cutoff, density_width, max_radial, max_angular, num_threads);
    params.k_cutoff = k_cutoff;
    params.exponent = exponent;
    params.radial_radius = radial_radius;
    // Checks and the radial bases run on this thread before the result is allocated, so a failing call
    // never allocates (or zero-fills) a result sized by bad parameters.
    const int64_t columns = without_gil([&] { return prepare_featomic_spherical(batch, params, kind); });
    // Not zero-filled, because the rows are written in full by the computation, and the finite
    // check applies.
    return compute_into_new_array({batch.atom_count, columns}, false, control, kFeatomicFinite,
                                  [&](double* out, ComputeControl& resolved) {
                                      korvex::compute_featomic_spherical(batch, params, kind, out, resolved);
                                  });
}

py::tuple compute_featomic_spherical_by_pair(AtomicNumberArray numbers, DoubleArray positions, DoubleArray cells, IntArray pbc,
                                             LongArray offsets, std::vector<int32_t> species, double cutoff,
                                             double density_width, int32_t max_radial, int32_t max_angular,
                                             int32_t num_threads, const ControlPtr& control_arg) {
    const BatchArrays arrays = batch_arrays(std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                                            std::move(offsets));
    const StructureBatch batch = make_structure_batch(arrays);
    FeatomicParameters params =
        featomic_expansion_parameters(std::move(species), cutoff, density_width, max_radial, max_angular, num_threads);
    // Resolved with the GIL held, before the computation releases it.
    const ControlPtr control = resolve_control(control_arg);
    FeatomicPairs pairs = without_gil([&] {
        FeatomicPairs computed = korvex::compute_featomic_spherical_by_pair(batch, params, *control);
        // The check runs inside the GIL-released block, so a non-finite result throws before any
        // memory passes to NumPy.
        refuse_non_finite(computed.coefficients.data(), computed.coefficients.size(), kFeatomicFinite);
        return computed;
    });
    const auto count = static_cast<py::ssize_t>(pairs.records.size() / kPairRecordWidth);
    // Each row holds (max_angular + 1)^2 * (max_radial + 1) coefficients, for example 25 * 7 = 175
    // with the defaults. The first factor is widened to int64 so the product cannot overflow int.
    const auto width = static_cast<py::ssize_t>((static_cast<int64_t>(params.max_angular) + 1) *
                                                (params.max_angular + 1) * (params.max_radial + 1));
    // Adopted before pair_arrays, which takes over records; each buffer is released only once.
    py::array_t<double> coefficients = adopt_as_array(pairs.coefficients, {count, width});
    const py::tuple records = pair_arrays(pairs);
    // Reorders to (coefficients, pair offsets, pair records).
    return py::make_tuple(coefficients, records[1], records[0]);
}

}  // namespace

void register_featomic_atomic_composition(py::module_& m) {
    // per_system defaults to true; species is required.
    m.def("compute_featomic_atomic_composition", &compute_featomic_atomic_composition, KORVEX_BATCH_ARGS,
          py::arg("species"), py::arg("per_system") = true, py::arg("control") = py::none());
}

void register_featomic_sorted_distances(py::module_& m) {
    // cutoff and max_neighbors are required; a num_threads of 0 is passed through unchanged.
    m.def("compute_featomic_sorted_distances", &compute_featomic_sorted_distances, KORVEX_BATCH_ARGS,
          py::arg("species"), py::arg("cutoff"), py::arg("max_neighbors"), py::arg("separate_neighbor_types") = true,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
}

void register_featomic_neighbor_list(py::module_& m) {
    // By default the list is full and excludes self pairs.
    m.def("compute_featomic_neighbor_list", &compute_featomic_neighbor_list, KORVEX_BATCH_ARGS, py::arg("cutoff"),
          py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false, py::arg("control") = py::none());
}

void register_featomic_spherical_by_pair(py::module_& m) {
    // The defaults match compute_featomic_spherical except that kind, k_cutoff, exponent and
    // radial_radius are not taken.
    m.def("compute_featomic_spherical_by_pair", &compute_featomic_spherical_by_pair, KORVEX_BATCH_ARGS,
          py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

void register_featomic_spherical(py::module_& m) {
    // kind defaults to 0; k_cutoff, exponent and radial_radius are set on the parameters after the
    // shared helper.
    m.def("compute_featomic_spherical", &compute_featomic_spherical, KORVEX_BATCH_ARGS, py::arg("species"),
          py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("kind") = 0, py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1,
          py::arg("radial_radius") = 0.0, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace korvex::bindings
