#include <stdexcept>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "core/neighbor_list.hpp"

namespace korvex::bindings {

namespace {

py::tuple build_neighbor_graph(const AtomicNumberArray& numbers, const DoubleArray& positions, const DoubleArray& cell,
                               const IntArray& pbc, double cutoff) {
    if (cell.ndim() != 2 || cell.shape(0) != 3 || cell.shape(1) != 3 || pbc.ndim() != 1 || pbc.shape(0) != 3)
        throw std::invalid_argument("invalid single-structure neighbor graph shapes");
    if (positions.ndim() != 2 || positions.shape(1) != 3 || positions.shape(0) != numbers.shape(0))
        throw std::invalid_argument("invalid single-structure neighbor positions");

    // The graph treats the structure as periodic in all three directions whatever pbc holds.
    static const int32_t kPeriodic[3] = {1, 1, 1};
    const int64_t offsets[2] = {0, numbers.shape(0)};
    StructureBatch batch;
    batch.numbers = numbers.data();
    batch.positions = positions.data();
    batch.cells = cell.data();
    batch.pbc = kPeriodic;
    batch.offsets = offsets;
    batch.structure_count = 1;
    batch.atom_count = numbers.shape(0);

    NeighborOptions options;  // all threads, inclusive, no pruning, shifts stored
    const NeighborList list = without_gil([&] { return build_neighbor_list(batch, cutoff, nullptr, options); });

    const py::ssize_t entries = list.entry_count();
    return py::make_tuple(copy_to_array(list.offsets, {static_cast<py::ssize_t>(list.offsets.size())}),
                          copy_to_array(list.neighbors, {entries}), copy_to_array(list.shifts, {entries, 3}),
                          copy_to_array(list.vectors, {entries, 3}), copy_to_array(list.squared_distances, {entries}));
}

}  // namespace

void register_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace korvex::bindings
