#pragma once
// LODE's reciprocal-space tables of one structure, shared by its values (lode.cpp) and their gradients
// (lode_gradients.cpp): the reciprocal vectors, every atom's phases, the species' structure factors and the
// projections of every (l, m, n) on the vectors, contracted with the phases by one blocked matrix product.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/featomic/basis.hpp"
#include "descriptors/featomic/featomic.hpp"

namespace korvex {

// The contraction runs as a blocked matrix product: a block of kLodeVectorBlock reciprocal vectors of the
// projections (at most ~400 KiB) stays in cache while every block of kLodeRowBlock phase rows passes over it,
// kLodeColumnBlock columns at a time in registers.
constexpr int64_t kLodeRowBlock = 4, kLodeColumnBlock = 8, kLodeVectorBlock = 128;

inline int64_t padded_to(int64_t count, int64_t block) { return (count + block - 1) / block * block; }

// sums[r][c] += sum_k phases[k][r] projection[k][c] for every padded row r and column c; each sum runs over
// k in order, so a sum never depends on which other rows or columns share the call.
void accumulate_products(const double* phases, int64_t rows, const double* projection, int64_t columns,
                         int64_t vectors, double* sums);

struct LodeReciprocalVector {
    double k[3];
    double norm;
};

// What a structure's tables hold beyond the values: the strain derivatives of the projections, and the
// radial slopes they need.
enum class LodeTables { values, strain };

// Refuses a structure without reciprocal vectors below k_cutoff, or whose tables would exceed 1 GiB.
void check_lode_table_sizes(const StructureBatch& batch, const FeatomicParameters& p, LodeTables tables);

class LodeStructure {
public:
    // The columns of one parity of l (with their harmonic index l^2 + l + m, radial index l N + n and sign
    // omega_l) and their projections omega_l w(k) Y_lm(k) g_l(|k|)(n) [k][column], padded to whole column
    // blocks; with strain tables also strain[k][(3 alpha + beta) padded + column] = -k_alpha d projection /
    // d k_beta, the projection's derivative by eps[alpha][beta] short of the -delta_alpha,beta projection of 1/V.
    struct Parity {
        bool even = true;
        std::vector<int64_t> columns, harmonic, radial;
        std::vector<double> omega;
        int64_t padded = 0;
        std::vector<double> projection, strain;
    };
    // A phase row: centre atom (structure-local) and neighbour species present in the structure.
    struct Row {
        int64_t species, atom;
    };

    LodeStructure(const std::vector<FeatomicRadialBasis>& bases, const FeatomicParameters& p,
                  const std::vector<int32_t>& species_of);

    // Reciprocal vectors, phases, structure factors, projections and rows of structure s. A cancel is seen
    // between atoms and between blocks of reciprocal vectors: one large structure may take seconds.
    // The phases and structure factors are spread over `items`.
    void prepare(const StructureBatch& batch, int64_t s, LodeTables tables, const StructureItems& items,
                 const ComputeControl* control);

    // Phase block of the rows [begin, end) at the vectors [k0, k0 + kb): even[k][row - begin] = C_t c_i + S_t s_i,
    // odd = C_t s_i - S_t c_i, with `stride` (a multiple of kLodeRowBlock) padded rows.
    void row_phases(int64_t begin, int64_t end, int64_t k0, int64_t kb, int64_t stride, double* even,
                    double* odd) const;

    // visit(index, k0, kb, phases) for every block [k0, k0 + kb) of at most kLodeVectorBlock vectors and both
    // parities: the phases of the rows [begin, end) that parity `index` multiplies (row_phases' even or odd,
    // kept in `even` and `odd`, `padded_rows` a row).
    template <class Visit>
    void for_each_phase_block(int64_t begin, int64_t end, int64_t padded_rows, std::vector<double>& even,
                              std::vector<double>& odd, Visit&& visit) const {
        for (int64_t k0 = 0; k0 < vector_count(); k0 += kLodeVectorBlock) {
            const int64_t kb = std::min(kLodeVectorBlock, vector_count() - k0);
            even.assign(static_cast<size_t>(kb * padded_rows), 0.0);
            odd.assign(static_cast<size_t>(kb * padded_rows), 0.0);
            row_phases(begin, end, k0, kb, padded_rows, even.data(), odd.data());
            for (int index = 0; index < 2; ++index)
                visit(index, k0, kb, parities_[index].even ? even.data() : odd.data());
        }
    }

    // Row `row` of both parities' sums ([row][padded column]) into the columns of its block.
    void write_row_sums(const std::vector<double> (&sums)[2], int64_t row, double* block) const {
        for (int index = 0; index < 2; ++index) {
            const Parity& parity = parities_[index];
            const double* row_sums = sums[index].data() + row * parity.padded;
            for (size_t c = 0; c < parity.columns.size(); ++c) block[parity.columns[c]] = row_sums[c];
        }
    }

    // Adds the k = 0 term of species t (p > 3) to the l = 0 columns of a block.
    void add_zero_term(int64_t t, double* block) const;

    int64_t species() const { return species_; }
    int64_t width() const { return width_; }  // (L + 1)^2 N columns of one species block
    int radial_count() const { return n_; }
    int64_t vector_count() const { return static_cast<int64_t>(vectors_.size()); }
    const double* vector(int64_t k) const { return vectors_[k].k; }
    int64_t first_atom() const { return first_; }
    int64_t atom_count() const { return atoms_; }
    int32_t species_of(int64_t local_atom) const { return species_of_[first_ + local_atom]; }
    const double* cos_of(int64_t atom) const { return cos_.data() + atom * vector_count(); }
    const double* sin_of(int64_t atom) const { return sin_.data() + atom * vector_count(); }
    const std::vector<Row>& rows() const { return rows_; }
    const Parity& parity(int index) const { return parities_[index]; }

private:
    void add_strain_projections(int64_t k, double potential, double potential_slope, const double* g,
                                const double* g_slope);

    const std::vector<FeatomicRadialBasis>& bases_;
    const FeatomicParameters& p_;
    const std::vector<int32_t>& species_of_;
    int64_t species_;
    int n_;
    int64_t harmonic_count_, width_;
    FeatomicHarmonics harmonics_;
    HarmonicTables gradient_tables_;
    Parity parities_[2];
    std::vector<LodeReciprocalVector> vectors_;
    int64_t first_ = 0, atoms_ = 0;
    double volume_ = 0.0;
    std::vector<Row> rows_;
    std::vector<double> cos_, sin_, factor_cos_, factor_sin_, x_, y_, z_, harmonic_rows_, raw_, zero_term_;
    std::vector<double> ones_, solid_rows_, solid_gradients_;
    std::vector<int64_t> count_;  // atoms of each species in the structure
};

}  // namespace korvex
