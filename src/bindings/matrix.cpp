/*
 * Exposes the Coulomb matrix and the general matrix descriptor to Python. Each entry builds a
 * structure batch from the flat arrays and derives the row width from n_atoms_max and the
 * permutation. compute_into_new_array then allocates a structures-by-width array and fills it
 * through a callback that receives the resolved control. With the eigenspectrum a row holds
 * n_atoms_max values; with any other permutation it holds n_atoms_max squared, and that product is
 * checked for 64-bit overflow before it sizes anything.
 */
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/entry.hpp"
#include "bindings/registry.hpp"
#include "descriptors/matrix/compute.hpp"

namespace korvex::bindings {

namespace {

// N * N, or the message when it does not fit a signed 64-bit integer.
int64_t squared_width(int64_t n_atoms_max, const char* message) {
    int64_t width = 0;
    // __builtin_mul_overflow returns true when the product does not fit: N = 4 gives 16, while N =
    // 2^32 would need 2^64 and throws with the caller's message.
    if (__builtin_mul_overflow(n_atoms_max, n_atoms_max, &width)) throw std::invalid_argument(message);
    return width;
}

py::array_t<double> compute_coulomb_matrix_entry(const AtomicNumberArray& numbers, const DoubleArray& positions,
                                                 const DoubleArray& cells, const IntArray& pbc,
                                                 const LongArray& offsets, int64_t n_atoms_max,
                                                 const std::string& permutation, double exponent,
                                                 std::shared_ptr<ComputeControl> control) {
    const StructureBatch batch = make_structure_batch({numbers, positions, cells, pbc, offsets});
    const char* size_message = "n_atoms_max must be a positive value";
    // N is refused before squaring, so both possible widths are positive for the Coulomb entry.
    if (n_atoms_max <= 0) throw std::invalid_argument(size_message);
    const int64_t squared = squared_width(n_atoms_max, size_message);
    // For N = 5, a row holds 5 values with "eigenspectrum" and 25 with any other permutation
    // string.
    const int64_t width = permutation == "eigenspectrum" ? n_atoms_max : squared;
    return compute_into_new_array({batch.structure_count, width}, true, control,
                                  kCoulombMatrixFinite,
                                  [&](double* out, ComputeControl& resolved) {
                                      compute_coulomb_matrix(batch, n_atoms_max, permutation, exponent, out, resolved);
                                  });
}

py::array_t<double> compute_matrix_entry(const AtomicNumberArray& numbers, const DoubleArray& positions,
                                         const DoubleArray& cells, const IntArray& pbc, const LongArray& offsets,
                                         int64_t n_atoms_max, const std::string& permutation, double exponent,
                                         int kind, double accuracy, double w, double r_cut, double g_cut, double a,
                                         std::shared_ptr<ComputeControl> control) {
    const StructureBatch batch = make_structure_batch({numbers, positions, cells, pbc, offsets});
    // The row length comes from the raw N (a negative N with the eigenspectrum is refused by NumPy as a
    // negative dimension); N * N must not wrap, or rows would be written past the array.
    const int64_t width = permutation == "eigenspectrum"
                              ? n_atoms_max
                              : squared_width(n_atoms_max, "invalid matrix descriptor parameters");
    // The five Ewald values are gathered in the order the keywords are declared, after kind.
    const EwaldParameters ewald{accuracy, w, r_cut, g_cut, a};
    return compute_into_new_array({batch.structure_count, width}, true, control,
                                  kMatrixFinite,
                                  [&](double* out, ComputeControl& resolved) {
                                      compute_matrix(batch, n_atoms_max, permutation, exponent, kind, ewald, out,
                                                     resolved);
                                  });
}

}  // namespace

void register_coulomb_matrix(py::module_& m) {
    // A control of None reaches the entry as an empty shared pointer; exponent defaults to 2.4.
    m.def("compute_coulomb_matrix", &compute_coulomb_matrix_entry, KORVEX_BATCH_ARGS, py::arg("n_atoms_max"),
          py::arg("permutation"), py::arg("exponent") = 2.4, py::arg("control") = py::none());
}

void register_matrix(py::module_& m) {
    // kind defaults to 0, accuracy to 1e-05, w to 1.0, and r_cut, g_cut and a to zero.
    m.def("compute_matrix", &compute_matrix_entry, KORVEX_BATCH_ARGS, py::arg("n_atoms_max"), py::arg("permutation"),
          py::arg("exponent") = 2.4, py::arg("kind") = 0, py::arg("accuracy") = 1e-05, py::arg("w") = 1.0,
          py::arg("r_cut") = 0.0, py::arg("g_cut") = 0.0, py::arg("a") = 0.0, py::arg("control") = py::none());
}

}  // namespace korvex::bindings
