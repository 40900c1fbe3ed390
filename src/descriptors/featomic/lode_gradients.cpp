// LODE gradients. Every row depends on every atom of its structure and, through the reciprocal vectors and the
// volume, on its cell: the whole-structure kernels of the gradient road, on the value kernel's tables.
//
// With D = r_a - r_i, the value of row i, neighbour species t, column (l, m, n) is
// sum_k A(k) sum_{a of t} cos(k . D) for even l and -sum_k A(k) sum_{a of t} sin(k . D) for odd l, so the block of
// an atom a != i is sum_k A(k) k (-sin(k . D)) or sum_k A(k) k (-cos(k . D)): antisymmetric, respectively
// symmetric, in (i, a), and computed once per pair. The centre's own block is minus the sum of the others.
// A strain leaves every k . r unchanged (k -> (1 + eps)^-T k), so only the projections and 1/V move.
#include "descriptors/featomic/lode_gradients.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/species.hpp"
#include "descriptors/featomic/basis.hpp"
#include "descriptors/featomic/lode.hpp"

namespace korvex {

namespace {

// Phase rows (centre, species) per item of the values and strain product, and atom pairs per item of the
// positions product: enough work per item to share a structure's team, small enough to stay in cache.
constexpr int64_t kRowChunk = 32, kPairChunk = 64;

struct ProductScratch {
    std::vector<double> even, odd, sums[2], strain_sums[2];
    // Backward mode: the transposed projections and phases of a block of vectors, its contractions.
    std::vector<double> projection_t, phases_t, contracted[2], species_sums, self_sums;
};

// dL/dX gathered by parity: [row][padded column] and its transpose, per structure.
struct RowWeights {
    std::vector<double> by_row[2], by_column[2];
};

class LodeGradientKernels final : public StructureGradientKernels {
public:
    LodeGradientKernels(const StructureBatch& batch, const FeatomicParameters& p, LodeTables tables,
                        const ComputeControl& control)
        : batch_(batch), p_(p), tables_(tables), control_(control),
          bases_(lode_basis_cache().update(p.max_radial, p.max_angular, p.radial_radius)),
          species_of_(species_of_atoms(batch, p.species)), species_(static_cast<int64_t>(p.species.size())),
          width_((p.max_angular + 1) * (p.max_angular + 1) * (p.max_radial + 1)) {}

    int64_t feature_count() const override { return species_ * species_ * width_; }
    GradientRows rows() const override { return GradientRows::atoms; }
    void reserve_slots(int slots) override {
        structures_.resize(static_cast<size_t>(slots));
        scratch_.resize(static_cast<size_t>(slots));
        weights_.resize(static_cast<size_t>(slots));
    }

    void jacobian(const GradientStructure& structure, double* values, double* positions, double* strain) override {
        LodeStructure& tables = prepared(structure);
        const int64_t rows = static_cast<int64_t>(tables.rows().size());
        structure.items.for_each((rows + kRowChunk - 1) / kRowChunk, [&](int64_t chunk, int slot) {
            row_chunk(tables, chunk * kRowChunk, std::min(rows, (chunk + 1) * kRowChunk), values, strain,
                      scratch_[slot]);
        });
        if (!positions) return;
        const int64_t n = structure.atom_count, pairs = n * (n - 1) / 2;
        structure.items.for_each((pairs + kPairChunk - 1) / kPairChunk, [&](int64_t chunk, int slot) {
            pair_chunk(tables, chunk * kPairChunk, std::min(pairs, (chunk + 1) * kPairChunk), positions,
                       scratch_[slot]);
        });
        structure.items.for_each(n, [&](int64_t i, int) { centre_block(tables, i, positions); });
    }

    void backward(const GradientStructure& structure, const double* dl_dx, double* dl_dr, double* dl_deps) override {
        LodeStructure& tables = prepared(structure);
        RowWeights& weights = weights_[structure.items.slot()];
        gather_weights(tables, dl_dx, weights);
        const int64_t n = structure.atom_count, kc = tables.vector_count();
        const int64_t blocks = (kc + kLodeVectorBlock - 1) / kLodeVectorBlock;
        // Each block of vectors adds its own share; the shares are summed in block order, whatever the team.
        std::vector<double> shares(static_cast<size_t>(blocks * (3 * n + 9)), 0.0);
        structure.items.for_each(blocks, [&](int64_t block, int slot) {
            const int64_t k0 = block * kLodeVectorBlock;
            backward_block(tables, weights, k0, std::min(kLodeVectorBlock, kc - k0), scratch_[slot],
                           shares.data() + block * (3 * n + 9));
        });
        for (int64_t block = 0; block < blocks; ++block) {
            const double* share = shares.data() + block * (3 * n + 9);
            for (int64_t e = 0; e < 3 * n; ++e) dl_dr[e] += share[e];
            for (int e = 0; e < 9; ++e) dl_deps[e] += share[3 * n + e];
        }
        // The k = 0 term of the values scales with 1/V.
        const double zero_part = zero_term_weight(tables, dl_dx);
        for (int alpha = 0; alpha < 3; ++alpha) dl_deps[4 * alpha] -= zero_part;
    }

private:
    LodeStructure& prepared(const GradientStructure& structure) {
        std::unique_ptr<LodeStructure>& tables = structures_[structure.items.slot()];
        if (!tables) tables = std::make_unique<LodeStructure>(bases_, p_, species_of_);
        tables->prepare(batch_, structure.index, tables_, structure.items, &control_);
        return *tables;
    }

    // Offset of the block of centre atom i (structure-local) and neighbour species t in a row.
    int64_t block_of(const LodeStructure& tables, int64_t i, int64_t t) const {
        return (tables.species_of(i) * species_ + t) * width_;
    }

    // Values and strain derivatives of the phase rows [begin, end), as the values call computes them.
    void row_chunk(const LodeStructure& tables, int64_t begin, int64_t end, double* values, double* strain,
                   ProductScratch& scratch) const {
        const int64_t count = end - begin, padded_rows = padded_to(count, kLodeRowBlock);
        const int64_t features = feature_count();
        for (int index = 0; index < 2; ++index) {
            const int64_t padded = tables.parity(index).padded;
            scratch.sums[index].assign(static_cast<size_t>(padded_rows * padded), 0.0);
            if (strain) scratch.strain_sums[index].assign(static_cast<size_t>(padded_rows * 9 * padded), 0.0);
        }
        auto accumulate = [&](int index, int64_t k0, int64_t kb, const double* phases) {
            const LodeStructure::Parity& parity = tables.parity(index);
            accumulate_products(phases, padded_rows, parity.projection.data() + k0 * parity.padded, parity.padded, kb,
                                scratch.sums[index].data());
            if (strain)
                accumulate_products(phases, padded_rows, parity.strain.data() + 9 * k0 * parity.padded,
                                    9 * parity.padded, kb, scratch.strain_sums[index].data());
        };
        tables.for_each_phase_block(begin, end, padded_rows, scratch.even, scratch.odd, accumulate);
        for (int64_t row = begin; row < end; ++row) {
            const int64_t t = tables.rows()[row].species, i = tables.rows()[row].atom;
            const int64_t offset = block_of(tables, i, t);
            double* block = values + i * features + offset;
            tables.write_row_sums(scratch.sums, row - begin, block);
            tables.add_zero_term(t, block);
            if (!strain) continue;
            for (int index = 0; index < 2; ++index) {
                const LodeStructure::Parity& parity = tables.parity(index);
                const double* sums = scratch.strain_sums[index].data() + (row - begin) * 9 * parity.padded;
                for (int ab = 0; ab < 9; ++ab) {
                    double* target = strain + (i * 9 + ab) * features + offset;
                    const bool diagonal = ab % 4 == 0;
                    for (size_t c = 0; c < parity.columns.size(); ++c) {
                        const int64_t column = parity.columns[c];
                        target[column] = sums[ab * parity.padded + c] - (diagonal ? block[column] : 0.0);
                    }
                }
            }
        }
    }

    // The blocks (i, a) and (a, i) of the pairs i < a numbered [begin, end) in the order (0, 1), (0, 2) ... (1, 2) ...
    void pair_chunk(const LodeStructure& tables, int64_t begin, int64_t end, double* positions,
                    ProductScratch& scratch) const {
        const int64_t n = tables.atom_count(), kc = tables.vector_count(), features = feature_count();
        int64_t first_i = 0, remaining = begin;
        while (remaining >= n - 1 - first_i) remaining -= n - 1 - first_i++;
        const int64_t first_a = first_i + 1 + remaining;

        const int64_t count = end - begin, padded_rows = padded_to(3 * count, kLodeRowBlock);
        for (int index = 0; index < 2; ++index)
            scratch.sums[index].assign(static_cast<size_t>(padded_rows * tables.parity(index).padded), 0.0);
        for (int64_t k0 = 0; k0 < kc; k0 += kLodeVectorBlock) {
            const int64_t kb = std::min(kLodeVectorBlock, kc - k0);
            scratch.even.assign(static_cast<size_t>(kb * padded_rows), 0.0);
            scratch.odd.assign(static_cast<size_t>(kb * padded_rows), 0.0);
            int64_t i = first_i, a = first_a;
            for (int64_t pair = 0; pair < count; ++pair) {
                const double *ci = tables.cos_of(i) + k0, *si = tables.sin_of(i) + k0;
                const double *ca = tables.cos_of(a) + k0, *sa = tables.sin_of(a) + k0;
                for (int64_t k = 0; k < kb; ++k) {
                    const double* vector = tables.vector(k0 + k);
                    const double sine = ca[k] * si[k] - sa[k] * ci[k];     // -sin(k . (r_a - r_i))
                    const double cosine = -(ca[k] * ci[k] + sa[k] * si[k]);  // -cos(k . (r_a - r_i))
                    for (int alpha = 0; alpha < 3; ++alpha) {
                        scratch.even[k * padded_rows + 3 * pair + alpha] = vector[alpha] * sine;
                        scratch.odd[k * padded_rows + 3 * pair + alpha] = vector[alpha] * cosine;
                    }
                }
                if (++a == n) a = ++i + 1;
            }
            for (int index = 0; index < 2; ++index) {
                const LodeStructure::Parity& parity = tables.parity(index);
                accumulate_products(parity.even ? scratch.even.data() : scratch.odd.data(), padded_rows,
                                    parity.projection.data() + k0 * parity.padded, parity.padded, kb,
                                    scratch.sums[index].data());
            }
        }
        int64_t i = first_i, a = first_a;
        for (int64_t pair = 0; pair < count; ++pair) {
            const int64_t forward = block_of(tables, i, tables.species_of(a));
            const int64_t reverse = block_of(tables, a, tables.species_of(i));
            for (int alpha = 0; alpha < 3; ++alpha) {
                double* ia = positions + ((i * n + a) * 3 + alpha) * features + forward;
                double* ai = positions + ((a * n + i) * 3 + alpha) * features + reverse;
                for (int index = 0; index < 2; ++index) {
                    const LodeStructure::Parity& parity = tables.parity(index);
                    const double* sums = scratch.sums[index].data() + (3 * pair + alpha) * parity.padded;
                    const double sign = parity.even ? -1.0 : 1.0;
                    for (size_t c = 0; c < parity.columns.size(); ++c) {
                        ia[parity.columns[c]] = sums[c];
                        ai[parity.columns[c]] = sign * sums[c];
                    }
                }
            }
            if (++a == n) a = ++i + 1;
        }
    }

    // Moving every atom together changes nothing: the centre's own block is minus the sum of the others.
    void centre_block(const LodeStructure& tables, int64_t i, double* positions) const {
        const int64_t n = tables.atom_count(), features = feature_count();
        for (int alpha = 0; alpha < 3; ++alpha) {
            double* own = positions + ((i * n + i) * 3 + alpha) * features;
            for (int64_t a = 0; a < n; ++a) {
                if (a == i) continue;
                const int64_t offset = block_of(tables, i, tables.species_of(a));
                const double* other = positions + ((i * n + a) * 3 + alpha) * features + offset;
                for (int64_t f = 0; f < width_; ++f) own[offset + f] -= other[f];
            }
        }
    }

    // dL/dX of every phase row by parity, [row][column] and [column][row], rows padded.
    void gather_weights(const LodeStructure& tables, const double* dl_dx, RowWeights& weights) const {
        const int64_t rows = static_cast<int64_t>(tables.rows().size());
        const int64_t padded_rows = padded_to(rows, kLodeRowBlock), features = feature_count();
        for (int index = 0; index < 2; ++index) {
            const LodeStructure::Parity& parity = tables.parity(index);
            weights.by_row[index].assign(static_cast<size_t>(padded_rows * parity.padded), 0.0);
            weights.by_column[index].assign(static_cast<size_t>(parity.padded * padded_rows), 0.0);
            for (int64_t row = 0; row < rows; ++row) {
                const int64_t t = tables.rows()[row].species, i = tables.rows()[row].atom;
                const double* source = dl_dx + i * features + block_of(tables, i, t);
                for (size_t c = 0; c < parity.columns.size(); ++c) {
                    const double weight = source[parity.columns[c]];
                    weights.by_row[index][row * parity.padded + c] = weight;
                    weights.by_column[index][c * padded_rows + row] = weight;
                }
            }
        }
    }

    // The share of the vectors [k0, k0 + kb) in dL/dr (3 n values) and dL/deps (9 values, after them).
    void backward_block(const LodeStructure& tables, const RowWeights& weights, int64_t k0, int64_t kb,
                        ProductScratch& scratch, double* share) const {
        const int64_t rows = static_cast<int64_t>(tables.rows().size()), n = tables.atom_count();
        const int64_t padded_rows = padded_to(rows, kLodeRowBlock), padded_vectors = padded_to(kb, kLodeColumnBlock);
        scratch.even.assign(static_cast<size_t>(kb * padded_rows), 0.0);
        scratch.odd.assign(static_cast<size_t>(kb * padded_rows), 0.0);
        tables.row_phases(0, rows, k0, kb, padded_rows, scratch.even.data(), scratch.odd.data());
        double* strain = share + 3 * n;
        for (int index = 0; index < 2; ++index) {
            const LodeStructure::Parity& parity = tables.parity(index);
            const double* phases = parity.even ? scratch.even.data() : scratch.odd.data();
            const double* projection = parity.projection.data() + k0 * parity.padded;
            // Q[row][k] = sum_c dL/dX[row][c] A[k][c]: what the row's phases at k are worth to the loss.
            scratch.projection_t.assign(static_cast<size_t>(parity.padded * padded_vectors), 0.0);
            for (int64_t k = 0; k < kb; ++k)
                for (int64_t c = 0; c < parity.padded; ++c)
                    scratch.projection_t[c * padded_vectors + k] = projection[k * parity.padded + c];
            scratch.contracted[index].assign(static_cast<size_t>(padded_rows * padded_vectors), 0.0);
            accumulate_products(weights.by_column[index].data(), padded_rows, scratch.projection_t.data(),
                                padded_vectors, parity.padded, scratch.contracted[index].data());
            // Z[k][c] = sum_row P[row](k) dL/dX[row][c], contracted with the projections' strain derivatives.
            scratch.phases_t.assign(static_cast<size_t>(padded_rows * padded_vectors), 0.0);
            for (int64_t k = 0; k < kb; ++k)
                for (int64_t row = 0; row < rows; ++row)
                    scratch.phases_t[row * padded_vectors + k] = phases[k * padded_rows + row];
            std::vector<double>& z = scratch.sums[index];
            z.assign(static_cast<size_t>(padded_vectors * parity.padded), 0.0);
            accumulate_products(scratch.phases_t.data(), padded_vectors, weights.by_row[index].data(), parity.padded,
                                padded_rows, z.data());
            for (int64_t k = 0; k < kb; ++k) {
                const double* zk = z.data() + k * parity.padded;
                const double* derivative = parity.strain.data() + 9 * (k0 + k) * parity.padded;
                double value = 0.0;
                for (int64_t c = 0; c < parity.padded; ++c) value += zk[c] * projection[k * parity.padded + c];
                for (int ab = 0; ab < 9; ++ab) {
                    double sum = 0.0;
                    for (int64_t c = 0; c < parity.padded; ++c) sum += zk[c] * derivative[ab * parity.padded + c];
                    strain[ab] += sum;
                }
                for (int alpha = 0; alpha < 3; ++alpha) strain[4 * alpha] -= value;
            }
        }

        // Per species t: U_t = sum_i (Q_even s_i - Q_odd c_i), V_t = sum_i (Q_even c_i + Q_odd s_i); per atom the
        // centre's own term sum_t (Q_odd P_even - Q_even P_odd).
        const double* q_even = scratch.contracted[0].data();
        const double* q_odd = scratch.contracted[1].data();
        scratch.species_sums.assign(static_cast<size_t>(2 * species_ * kb), 0.0);
        scratch.self_sums.assign(static_cast<size_t>(n * kb), 0.0);
        for (int64_t row = 0; row < rows; ++row) {
            const int64_t t = tables.rows()[row].species, i = tables.rows()[row].atom;
            const double *ci = tables.cos_of(i) + k0, *si = tables.sin_of(i) + k0;
            double* u = scratch.species_sums.data() + 2 * t * kb;
            double* v = u + kb;
            double* self = scratch.self_sums.data() + i * kb;
            for (int64_t k = 0; k < kb; ++k) {
                const double qe = q_even[row * padded_vectors + k], qo = q_odd[row * padded_vectors + k];
                u[k] += qe * si[k] - qo * ci[k];
                v[k] += qe * ci[k] + qo * si[k];
                self[k] += qo * scratch.even[k * padded_rows + row] - qe * scratch.odd[k * padded_rows + row];
            }
        }
        for (int64_t a = 0; a < n; ++a) {
            const double *ca = tables.cos_of(a) + k0, *sa = tables.sin_of(a) + k0;
            const double* u = scratch.species_sums.data() + 2 * tables.species_of(a) * kb;
            const double* v = u + kb;
            const double* self = scratch.self_sums.data() + a * kb;
            double sum[3] = {0.0, 0.0, 0.0};
            for (int64_t k = 0; k < kb; ++k) {
                const double weight = ca[k] * u[k] - sa[k] * v[k] + self[k];
                const double* vector = tables.vector(k0 + k);
                for (int alpha = 0; alpha < 3; ++alpha) sum[alpha] += vector[alpha] * weight;
            }
            for (int alpha = 0; alpha < 3; ++alpha) share[3 * a + alpha] += sum[alpha];
        }
    }

    // sum over rows of dL/dX times the k = 0 term of the values (zero unless exponent > 3).
    double zero_term_weight(const LodeStructure& tables, const double* dl_dx) const {
        std::vector<double> block(static_cast<size_t>(width_));
        double sum = 0.0;
        for (const LodeStructure::Row& row : tables.rows()) {
            std::fill(block.begin(), block.end(), 0.0);
            tables.add_zero_term(row.species, block.data());
            const double* weights = dl_dx + row.atom * feature_count() + block_of(tables, row.atom, row.species);
            for (int n = 0; n < tables.radial_count(); ++n) sum += weights[n] * block[n];
        }
        return sum;
    }

    const StructureBatch& batch_;
    const FeatomicParameters& p_;
    LodeTables tables_;
    const ComputeControl& control_;
    const std::vector<FeatomicRadialBasis>& bases_;
    std::vector<int32_t> species_of_;
    int64_t species_, width_;
    std::vector<std::unique_ptr<LodeStructure>> structures_;  // by the structure's slot
    std::vector<ProductScratch> scratch_;                    // by the item's slot
    std::vector<RowWeights> weights_;                        // by the structure's slot
};

// Every check of the values call, in its order, then the size of the gradient tables.
int64_t check_gradient_call(const StructureBatch& batch, FeatomicParameters& p, LodeTables tables) {
    const int64_t columns = prepare_featomic_spherical(batch, p, kLode);
    check_lode_table_sizes(batch, p, tables);
    return columns;
}

}  // namespace

JacobianResult featomic_lode_jacobian(const StructureBatch& batch, FeatomicParameters& p, GradientRequest request,
                                      ComputeControl& control, const GradientChecks& checks) {
    const LodeTables tables = request.strain ? LodeTables::strain : LodeTables::values;
    check_gradient_call(batch, p, tables);
    control.start(batch.structure_count);
    LodeGradientKernels kernels(batch, p, tables, control);
    return compute_jacobian(batch, kernels, request, p.num_threads, control, checks);
}

void featomic_lode_backward(const StructureBatch& batch, FeatomicParameters& p, const double* dl_dx,
                            int64_t dl_dx_rows, int64_t dl_dx_columns, double* dl_dr, double* dl_deps,
                            ComputeControl& control, const GradientChecks& checks) {
    const int64_t columns = check_gradient_call(batch, p, LodeTables::strain);
    check_backward_input(dl_dx, dl_dx_rows, dl_dx_columns, batch.atom_count, columns);
    control.start(batch.structure_count);
    LodeGradientKernels kernels(batch, p, LodeTables::strain, control);
    compute_backward(batch, kernels, dl_dx, p.num_threads, control, checks, dl_dr, dl_deps);
}

}  // namespace korvex
