#include <memory>
#include <stdexcept>
#include <type_traits>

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
    auto list = std::make_unique<NeighborList>(
        without_gil([&] { return build_neighbor_list(batch, cutoff, nullptr, options); }));

    // The arrays share the list's storage, which lives until the last of them is freed: copying megabytes
    // of entries on one thread would cost a sizeable part of a parallel search.
    const NeighborList& entries = *list;
    py::capsule owner(list.get(), [](void* held) { delete static_cast<NeighborList*>(held); });
    list.release();
    auto shared = [&](const auto& values, std::vector<py::ssize_t> shape) {
        using Value = typename std::decay_t<decltype(values)>::value_type;
        return py::array_t<Value>(std::move(shape), values.data(), owner);
    };
    const py::ssize_t count = entries.entry_count();
    return py::make_tuple(shared(entries.offsets, {static_cast<py::ssize_t>(entries.offsets.size())}),
                          shared(entries.neighbors, {count}), shared(entries.shifts, {count, 3}),
                          shared(entries.vectors, {count, 3}), shared(entries.squared_distances, {count}));
}

}  // namespace

void register_neighbor_graph(py::module_& m) {
    m.def("build_neighbor_graph", &build_neighbor_graph, py::arg("numbers"), py::arg("positions"), py::arg("cell"),
          py::arg("pbc"), py::arg("cutoff"));
}

}  // namespace korvex::bindings
