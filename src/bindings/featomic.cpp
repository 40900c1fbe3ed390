#include <utility>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex::bindings {

namespace {

py::array_t<double> compute_featomic_spherical(IntArray numbers, DoubleArray positions, DoubleArray cells,
                                               IntArray pbc, LongArray offsets, std::vector<int32_t> species,
                                               double cutoff, double density_width, int32_t max_radial,
                                               int32_t max_angular, int32_t kind, double k_cutoff, int32_t exponent,
                                               double radial_radius, int32_t num_threads, const ControlPtr& control) {
    const BatchArrays arrays{std::move(numbers), std::move(positions), std::move(cells), std::move(pbc),
                             std::move(offsets)};
    const StructureBatch batch = make_structure_batch(arrays);
    FeatomicParameters params;
    params.species = std::move(species);
    params.cutoff = cutoff;
    params.density_width = density_width;
    params.max_radial = max_radial;
    params.max_angular = max_angular;
    params.k_cutoff = k_cutoff;
    params.exponent = exponent;
    params.radial_radius = radial_radius;
    params.num_threads = num_threads;
    // Checks and the radial bases run on this thread before the result is allocated, so a failing call
    // never allocates (or zero-fills) a result sized by bad parameters.
    const int64_t columns = without_gil([&] { return prepare_featomic_spherical(batch, params, kind); });
    return compute_into_new_array({batch.atom_count, columns}, true, control,
                                  [&](double* out, ComputeControl& resolved) {
                                      korvex::compute_featomic_spherical(batch, params, kind, out, resolved);
                                  });
}

}  // namespace

void register_featomic_spherical(py::module_& m) {
    m.def("compute_featomic_spherical", &compute_featomic_spherical, KORVEX_BATCH_ARGS, py::arg("species"),
          py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3, py::arg("max_radial") = 6,
          py::arg("max_angular") = 4, py::arg("kind") = 0, py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1,
          py::arg("radial_radius") = 0.0, py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace korvex::bindings
