/*
 * Fills one output row per structure with a Coulomb, sine or Ewald sum matrix. Parameters, empty
 * structures and structure sizes are checked before any matrix is built. for_each_structure then
 * builds each matrix, and write_row refuses non-finite entries before permuting the matrix into
 * the row at out + s * width.
 */
#include "descriptors/matrix/compute.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/structure_loop.hpp"
#include "descriptors/matrix/permutation.hpp"

namespace korvex {

namespace {

int64_t row_length(MatrixPermutation permutation, int64_t n_atoms_max) {
    // With n_atoms_max 4, an eigenspectrum row holds 4 values and every other permutation holds
    // the full 4 x 4 = 16 entries.
    return permutation == MatrixPermutation::eigenspectrum ? n_atoms_max : n_atoms_max * n_atoms_max;
}

void check_structure_fits(int64_t n, int64_t n_atoms_max) {
    // A structure with exactly n_atoms_max atoms still fits; only a larger one is refused.
    if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
}

// Writes one structure's row, refusing a matrix with NaN or inf entries first.
void write_row(MatrixEntries& matrix, int64_t n, int64_t n_atoms_max, MatrixPermutation permutation,
               const FiniteResultCheck& finite, double* row, const StructureItems& items) {
    refuse_non_finite(matrix.data(), matrix.size(), finite);
    apply_matrix_permutation(matrix.data(), n, n_atoms_max, permutation, row, items);
}

void check_ewald_parameters(const EwaldParameters& p) {
    // isfinite also rejects NaN, and both bounds are strict, so 0 and 1 are refused.
    if (!std::isfinite(p.accuracy) || p.accuracy <= 0.0 || p.accuracy >= 1.0)
        throw std::invalid_argument("accuracy must be between zero and one");
    // w must be strictly positive, while a, r_cut and g_cut may be zero.
    const bool usable = std::isfinite(p.w) && p.w > 0.0 && std::isfinite(p.a) && p.a >= 0.0 &&
                        std::isfinite(p.r_cut) && p.r_cut >= 0.0 && std::isfinite(p.g_cut) && p.g_cut >= 0.0;
    if (!usable) throw std::invalid_argument("invalid matrix descriptor parameters");
}

}  // namespace

void check_matrix_call(const StructureBatch& batch, int64_t n_atoms_max, double exponent, int kind,
                       const EwaldParameters& ewald) {
    validate_matrix_batch(batch);
    // Written as !(exponent > 0.0) so that a NaN exponent fails too, along with zero and negative
    // values.
    if (n_atoms_max < 1 || !(exponent > 0.0) || !std::isfinite(exponent) ||
        (kind != kSineMatrix && kind != kEwaldMatrix && kind != kCoulombMatrix))
        throw std::invalid_argument("invalid matrix descriptor parameters");
    // The Ewald parameters are checked only for the Ewald kind; the other kinds never read them.
    if (kind == kEwaldMatrix) check_ewald_parameters(ewald);
}

void compute_coulomb_matrix(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation_text,
                            double exponent, double* out, ComputeControl& control) {
    validate_matrix_batch(batch);
    const MatrixPermutation permutation = parse_matrix_permutation(permutation_text);
    // Unlike compute_matrix, any finite exponent passes here, including zero or a negative value.
    if (!std::isfinite(exponent) || permutation == MatrixPermutation::unknown)
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    control.start(batch.structure_count);

    const int64_t width = row_length(permutation, n_atoms_max);
    // Every structure is checked before any row is written, so a bad structure leaves out
    // untouched apart from the control having started.
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        if (batch.atoms_in(s) < 1) throw std::invalid_argument("matrix descriptors do not accept empty structures");
        check_structure_fits(batch.atoms_in(s), n_atoms_max);
    }
    for_each_structure(batch, 0, control, [&](int64_t s, const StructureItems& items) {
        MatrixEntries matrix = coulomb_matrix(batch, s, exponent, items);
        // Each structure owns its own row: with width 16, structure 2 writes from out + 32.
        write_row(matrix, batch.atoms_in(s), n_atoms_max, permutation, kCoulombMatrixFinite, out + s * width, items);
    });
}

void compute_matrix(const StructureBatch& batch, int64_t n_atoms_max, const std::string& permutation_text,
                    double exponent, int kind, const EwaldParameters& ewald, double* out, ComputeControl& control) {
    check_matrix_call(batch, n_atoms_max, exponent, kind, ewald);
    control.start(batch.structure_count);

    // An unknown permutation is reported when the first row is written.
    const MatrixPermutation permutation = parse_matrix_permutation(permutation_text);
    // For an unknown permutation this gives the n x n width, but no row is written with it before
    // the error.
    const int64_t width = row_length(permutation, n_atoms_max);
    // The errors in their usual precedence before any matrix is built: every structure's Ewald split first,
    // then, in structure order, a structure too large for a row or an unknown permutation. Each matrix is
    // then written as soon as it is built, so memory holds one per thread.
    if (kind == kEwaldMatrix)
        for (int64_t s = 0; s < batch.structure_count; ++s) check_ewald_split(batch, s, ewald);
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        check_structure_fits(batch.atoms_in(s), n_atoms_max);
        // With an unknown permutation, only the first structure's size is checked before that
        // error surfaces in write_row.
        if (permutation == MatrixPermutation::unknown) break;
    }
    for_each_structure(batch, 0, control, [&](int64_t s, const StructureItems& items) {
        MatrixEntries matrix = kind == kEwaldMatrix    ? ewald_matrix(batch, s, ewald, items)
                               : kind == kCoulombMatrix ? coulomb_matrix(batch, s, exponent, items)
                                                        : sine_matrix(batch, s, exponent, items);
        // kMatrixFinite blames the Ewald parameters as well, since one finiteness check serves all
        // three kinds.
        write_row(matrix, batch.atoms_in(s), n_atoms_max, permutation, kMatrixFinite, out + s * width, items);
    });
}

}  // namespace korvex
