// The chain rule from the matrix entries' derivatives to the rows: through the atom order of "none" and
// "sorted_l2" (held at the given geometry), or through v^T dM v for each eigenvalue.
#include "descriptors/matrix/gradients.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace korvex {

namespace {

struct MatrixScratch {
    MatrixEntries matrix;             // n x n, as the values build it
    std::vector<double> work;         // destroyed by the eigensolver
    std::vector<double> pair;         // n x n x 3: dM[l][c] / dr_c
    std::vector<double> strain;       // n x n x 9: dM[l][c] / d eps
    std::vector<double> eigenvalues;  // eigenspectrum: the row's values
    std::vector<double> vectors;      // and their eigenvectors, as columns: [atom][value]
    std::vector<double> sums;         // eigenspectrum: the 9 strain sums of every value, and a product row
    std::vector<double> weights;      // backward: dL/dM[l][c]
    std::vector<double> tables;       // the Ewald kernel's
    std::vector<int64_t> order;       // "none" and "sorted_l2": the atom of each row and column of the row
    std::vector<int64_t> place;       // and the inverse: the row and column of each atom
    std::vector<double> norms;        // "sorted_l2": the rows' norms that give the order
};

// Rows [0, 3) of `block` over values [first, first + Width): plus the sum over l of pair[l][m][a] v[l][k], each
// value's terms in l order. A fixed width keeps the three sums in registers.
template <int64_t Width>
inline __attribute__((always_inline)) void add_eigenvalue_sums(const double* pair, const double* v, int64_t n,
                                                                int64_t m, int64_t first, int64_t width,
                                                                double* block, int64_t f_count) {
    const int64_t count = Width > 0 ? Width : width;
    double sums[3][Width > 0 ? Width : 8];
    for (int a = 0; a < 3; ++a)
        for (int64_t k = 0; k < count; ++k) sums[a][k] = block[a * f_count + first + k];
    for (int64_t l = 0; l < n; ++l) {
        const double* d = pair + (l * n + m) * 3;
        const double* row = v + l * n + first;
        for (int a = 0; a < 3; ++a)
            for (int64_t k = 0; k < count; ++k) sums[a][k] += d[a] * row[k];
    }
    for (int a = 0; a < 3; ++a)
        for (int64_t k = 0; k < count; ++k) block[a * f_count + first + k] = sums[a][k];
}

// Atom m's block of eigenvalue_positions: the sums over l first, then the factor 2 v_m; each value's terms in
// the same order at every vector width.
__attribute__((target_clones("avx512f", "avx2", "default"))) void add_eigenvalue_positions(
    const double* pair, const double* v, int64_t n, int64_t m, double* block, int64_t f_count) {
    int64_t first = 0;
    for (; first + 8 <= n; first += 8) add_eigenvalue_sums<8>(pair, v, n, m, first, 8, block, f_count);
    if (first < n) add_eigenvalue_sums<0>(pair, v, n, m, first, n - first, block, f_count);
    for (int a = 0; a < 3; ++a)
        for (int64_t k = 0; k < n; ++k) block[a * f_count + k] *= 2.0 * v[m * n + k];
}

class MatrixGradientKernels final : public StructureGradientKernels {
public:
    MatrixGradientKernels(const StructureBatch& batch, const MatrixSettings& settings, ComputeControl& control)
        : batch_(batch), settings_(settings), control_(control), width_(matrix_row_length(settings)) {}

    int64_t feature_count() const override { return width_; }
    GradientRows rows() const override { return GradientRows::structures; }
    void reserve_slots(int slots) override { scratch_.resize(static_cast<size_t>(slots)); }

    void jacobian(const GradientStructure& structure, double* values, double* positions, double* strain) override {
        const int64_t n = structure.atom_count;
        if (n == 0) return;
        MatrixScratch& scratch = prepare(structure, strain != nullptr);
        if (eigenspectrum()) {
            std::copy(scratch.eigenvalues.begin(), scratch.eigenvalues.end(), values);
            if (positions) eigenvalue_positions(structure, scratch, positions);
            if (strain) eigenvalue_strain(scratch, n, strain);
            return;
        }
        write_ordered_row(scratch.matrix.data(), n, settings_.n_atoms_max, scratch.order.data(), values,
                          structure.items);
        place_atoms(scratch, n);
        const int64_t big_n = settings_.n_atoms_max;
        if (positions)
            add_entry_positions(structure, scratch, positions, width_,
                                [big_n](int64_t, int64_t i, int64_t j) { return i * big_n + j; });
        if (strain) entry_strain(structure, scratch, strain);
    }

    // An atom moves only the row and the column of its place: block p is row p, then column p without the
    // diagonal. The eigenspectrum's values all move with every atom: it keeps the dense layout.
    FeatureBlocks feature_blocks() const override {
        if (eigenspectrum()) return {};
        const int64_t big_n = settings_.n_atoms_max, width = 2 * big_n - 1;
        FeatureBlocks blocks{big_n, width, {}};
        blocks.features.resize(static_cast<size_t>(big_n * width));
        for (int64_t p = 0; p < big_n; ++p)
            for (int64_t w = 0; w < width; ++w) blocks.features[p * width + w] = feature_of(p, w);
        return blocks;
    }

    void blocked_jacobian(const GradientStructure& structure, double* values, int64_t* atom_blocks, double* positions,
                          double* strain) override {
        const int64_t n = structure.atom_count;
        if (n == 0) return;
        MatrixScratch& scratch = prepare(structure, strain != nullptr);
        write_ordered_row(scratch.matrix.data(), n, settings_.n_atoms_max, scratch.order.data(), values,
                          structure.items);
        place_atoms(scratch, n);
        std::copy(scratch.place.begin(), scratch.place.end(), atom_blocks);
        if (positions)
            add_entry_positions(structure, scratch, positions, 2 * settings_.n_atoms_max - 1,
                                [this](int64_t p, int64_t i, int64_t j) { return place_in_block(p, i, j); });
        if (strain) blocked_entry_strain(structure, scratch, strain);
    }

    void backward(const GradientStructure& structure, const double* dl_dx, double* dl_dr, double* dl_deps) override {
        const int64_t n = structure.atom_count;
        if (n == 0) return;
        MatrixScratch& scratch = prepare(structure, true);
        // dL/dM[l][c], then the entries' derivatives contracted with it.
        std::vector<double>& w = scratch.weights;
        w.assign(static_cast<size_t>(n * n), 0.0);
        if (eigenspectrum()) {
            const double* v = scratch.vectors.data();
            for (int64_t l = 0; l < n; ++l)
                for (int64_t c = 0; c < n; ++c) {
                    double sum = 0.0;
                    for (int64_t k = 0; k < n; ++k) sum += dl_dx[k] * v[l * n + k] * v[c * n + k];
                    w[l * n + c] = sum;
                }
        } else {
            for (int64_t i = 0; i < n; ++i)
                for (int64_t j = 0; j < n; ++j)
                    w[scratch.order[i] * n + scratch.order[j]] = dl_dx[i * settings_.n_atoms_max + j];
        }
        const double* pair = scratch.pair.data();
        structure.items.for_each(n, [&](int64_t m, int) {
            for (int64_t other = 0; other < n; ++other)
                for (int a = 0; a < 3; ++a)
                    dl_dr[3 * m + a] += w[other * n + m] * pair[(other * n + m) * 3 + a] -
                                        w[m * n + other] * pair[(m * n + other) * 3 + a];
        });
        const double* by_strain = scratch.strain.data();
        for (int64_t lc = 0; lc < n * n; ++lc)
            for (int ab = 0; ab < 9; ++ab) dl_deps[ab] += w[lc] * by_strain[lc * 9 + ab];
    }

private:
    // Atom m enters the row at its own place i_m: as the row of entries [m][c] (derivative -dM[m][c]/dr_c)
    // and as the column of entries [l][m] (derivative dM[l][m]/dr_m). Atom m's block holds `stride` values per
    // axis; place(p, i, j) is where in it entry [i][j] goes, p = i_m.
    template <class Place>
    void add_entry_positions(const GradientStructure& structure, const MatrixScratch& scratch, double* positions,
                             int64_t stride, Place&& place) const {
        const int64_t n = structure.atom_count;
        const double* pair = scratch.pair.data();
        structure.items.for_each(n, [&](int64_t m, int) {
            double* block = positions + m * 3 * stride;
            const int64_t i_m = scratch.place[m];
            for (int64_t j = 0; j < n; ++j) {
                const int64_t other = scratch.order[j];
                if (other == m) continue;
                const int64_t row = place(i_m, i_m, j), column = place(i_m, j, i_m);
                for (int a = 0; a < 3; ++a) {
                    block[a * stride + row] -= pair[(m * n + other) * 3 + a];
                    block[a * stride + column] += pair[(other * n + m) * 3 + a];
                }
            }
        });
    }

    void entry_strain(const GradientStructure& structure, const MatrixScratch& scratch, double* strain) const {
        const int64_t n = structure.atom_count, f_count = width_, big_n = settings_.n_atoms_max;
        structure.items.for_each(n, [&](int64_t i, int) {
            for (int64_t j = 0; j < n; ++j) {
                const double* e = scratch.strain.data() + (scratch.order[i] * n + scratch.order[j]) * 9;
                for (int ab = 0; ab < 9; ++ab) strain[ab * f_count + i * big_n + j] += e[ab];
            }
        });
    }

    // Block p's w-th feature: entry [p][w] of the row, then [q][p] for q != p.
    int64_t feature_of(int64_t p, int64_t w) const {
        const int64_t big_n = settings_.n_atoms_max;
        if (w < big_n) return p * big_n + w;
        const int64_t q = w - big_n;
        return (q < p ? q : q + 1) * big_n + p;
    }

    // The place in block p of entry [i][j], which block p holds (i == p or j == p).
    int64_t place_in_block(int64_t p, int64_t i, int64_t j) const {
        if (i == p) return j;
        return settings_.n_atoms_max + (i < p ? i : i - 1);
    }

    static void place_atoms(MatrixScratch& scratch, int64_t n) {
        scratch.place.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) scratch.place[scratch.order[i]] = i;
    }

    // entry_strain with entry [i][j] in block min(i, j), each entry once; the blocks come in place order.
    void blocked_entry_strain(const GradientStructure& structure, const MatrixScratch& scratch, double* strain) const {
        const int64_t n = structure.atom_count, width = 2 * settings_.n_atoms_max - 1;
        structure.items.for_each(n, [&](int64_t i, int) {
            for (int64_t j = 0; j < n; ++j) {
                const int64_t p = std::min(i, j);
                double* block = strain + p * 9 * width + place_in_block(p, i, j);
                const double* e = scratch.strain.data() + (scratch.order[i] * n + scratch.order[j]) * 9;
                for (int ab = 0; ab < 9; ++ab) block[ab * width] += e[ab];
            }
        });
    }

    // d lambda_k / dr_m = sum_lc v_l v_c dM[l][c]/dr_m = 2 v_m sum_l v_l dM[l][m]/dr_m.
    void eigenvalue_positions(const GradientStructure& structure, const MatrixScratch& scratch,
                              double* positions) const {
        const int64_t n = structure.atom_count, f_count = width_;
        const double* pair = scratch.pair.data();
        const double* v = scratch.vectors.data();
        structure.items.for_each(
            n, [&](int64_t m, int) { add_eigenvalue_positions(pair, v, n, m, positions + m * 3 * f_count, f_count); });
    }

    // d lambda_k / d eps = sum_lc v_l v_c dM[l][c]/d eps, every value at once; v_l v_c = v_c v_l, so the entries
    // [l][c] and [c][l] share one product.
    void eigenvalue_strain(MatrixScratch& scratch, int64_t n, double* strain) const {
        const double* v = scratch.vectors.data();
        std::vector<double>& sums = scratch.sums;
        sums.assign(static_cast<size_t>(10 * n), 0.0);
        double* product = sums.data() + 9 * n;
        for (int64_t l = 0; l < n; ++l)
            for (int64_t c = l; c < n; ++c) {
                const double* upper = scratch.strain.data() + (l * n + c) * 9;
                const double* lower = scratch.strain.data() + (c * n + l) * 9;
                for (int64_t k = 0; k < n; ++k) product[k] = v[l * n + k] * v[c * n + k];
                for (int ab = 0; ab < 9; ++ab) {
                    const double entry = c == l ? upper[ab] : upper[ab] + lower[ab];
                    double* sum = sums.data() + ab * n;
                    for (int64_t k = 0; k < n; ++k) sum[k] += entry * product[k];
                }
            }
        for (int ab = 0; ab < 9; ++ab)
            for (int64_t k = 0; k < n; ++k) strain[ab * width_ + k] += sums[ab * n + k];
    }

    bool eigenspectrum() const { return settings_.permutation == MatrixPermutation::eigenspectrum; }

    // The structure's matrix exactly as the values build it, its entries' derivatives (the Coulomb matrix's
    // strain derivatives only when `with_strain`), and the atom order or the eigenvectors of its row.
    MatrixScratch& prepare(const GradientStructure& structure, bool with_strain) {
        MatrixScratch& scratch = scratch_[static_cast<size_t>(structure.items.slot())];
        const int64_t s = structure.index, n = structure.atom_count;
        switch (settings_.kind) {
            case kCoulombMatrix: scratch.matrix = coulomb_matrix(batch_, s, settings_.exponent, structure.items); break;
            case kSineMatrix: scratch.matrix = sine_matrix(batch_, s, settings_.exponent, structure.items); break;
            case kEwaldMatrix: scratch.matrix = ewald_matrix(batch_, s, settings_.ewald, structure.items); break;
        }
        refuse_non_finite(scratch.matrix.data(), scratch.matrix.size(), settings_.finite);
        scratch.pair.resize(static_cast<size_t>(n * n * 3));
        scratch.strain.resize(static_cast<size_t>(n * n * 9));
        switch (settings_.kind) {
            case kCoulombMatrix:
                coulomb_matrix_derivatives(batch_, s, structure.items, scratch.pair.data(),
                                           with_strain ? scratch.strain.data() : nullptr);
                break;
            case kSineMatrix:
                sine_matrix_derivatives(batch_, s, structure.items, scratch.pair.data(), scratch.strain.data());
                break;
            case kEwaldMatrix:
                ewald_matrix_derivatives(batch_, s, settings_.ewald, structure.items, scratch.tables,
                                         scratch.pair.data(), scratch.strain.data());
                break;
        }
        if (eigenspectrum()) {
            scratch.work.assign(scratch.matrix.begin(), scratch.matrix.end());
            symmetric_eigenpairs(scratch.work, n, scratch.eigenvalues, scratch.vectors);
        } else {
            matrix_atom_order(scratch.matrix.data(), n, settings_.permutation, structure.items, scratch.order,
                              scratch.norms);
        }
        return scratch;
    }

    const StructureBatch& batch_;
    const MatrixSettings settings_;
    ComputeControl& control_;
    const int64_t width_;
    std::vector<MatrixScratch> scratch_;
};

void check_rows_fit(const StructureBatch& batch, int64_t n_atoms_max, MatrixPermutation permutation) {
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        if (batch.atoms_in(s) > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        if (permutation == MatrixPermutation::unknown)
            throw std::invalid_argument("permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
    }
}

bool squared_overflows(int64_t n_atoms_max) {
    return n_atoms_max > std::numeric_limits<int64_t>::max() / n_atoms_max;
}

void start(ComputeControl& control, const StructureBatch& batch) {
    throw_if_cancelled(&control);
    control.start(batch.structure_count);
}

}  // namespace

MatrixSettings check_coulomb_matrix_gradients(const StructureBatch& batch, int64_t n_atoms_max,
                                              const std::string& permutation_text, double exponent) {
    if (n_atoms_max <= 0 || squared_overflows(n_atoms_max))
        throw std::invalid_argument("n_atoms_max must be a positive value");
    validate_matrix_batch(batch);
    const MatrixPermutation permutation = parse_matrix_permutation(permutation_text);
    if (!std::isfinite(exponent) || permutation == MatrixPermutation::unknown)
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        if (batch.atoms_in(s) < 1) throw std::invalid_argument("matrix descriptors do not accept empty structures");
        if (batch.atoms_in(s) > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
    }
    return MatrixSettings{kCoulombMatrix, n_atoms_max, permutation, exponent, EwaldParameters{}, kCoulombMatrixFinite};
}

MatrixSettings check_matrix_gradients(const StructureBatch& batch, int64_t n_atoms_max,
                                      const std::string& permutation_text, double exponent, int kind,
                                      const EwaldParameters& ewald) {
    check_matrix_call(batch, n_atoms_max, exponent, kind, ewald);
    if (kind == kEwaldMatrix)
        for (int64_t s = 0; s < batch.structure_count; ++s) check_ewald_split(batch, s, ewald);
    const MatrixPermutation permutation = parse_matrix_permutation(permutation_text);
    if (permutation != MatrixPermutation::eigenspectrum && squared_overflows(n_atoms_max))
        throw std::invalid_argument("invalid matrix descriptor parameters");
    check_rows_fit(batch, n_atoms_max, permutation);
    return MatrixSettings{static_cast<MatrixKind>(kind), n_atoms_max, permutation, exponent, ewald, kMatrixFinite};
}

int64_t matrix_row_length(const MatrixSettings& settings) {
    const int64_t n = settings.n_atoms_max;
    return settings.permutation == MatrixPermutation::eigenspectrum ? n : n * n;
}

JacobianResult matrix_jacobian(const StructureBatch& batch, const MatrixSettings& settings, GradientRequest request,
                               ComputeControl& control, const GradientChecks& checks) {
    start(control, batch);
    MatrixGradientKernels kernels(batch, settings, control);
    return compute_jacobian(batch, kernels, request, 0, control, checks);
}

void matrix_backward(const StructureBatch& batch, const MatrixSettings& settings, const double* dl_dx,
                     int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps,
                     ComputeControl& control, const GradientChecks& checks) {
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.structure_count, matrix_row_length(settings));
    start(control, batch);
    MatrixGradientKernels kernels(batch, settings, control);
    compute_backward(batch, kernels, dl_dx, 0, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
