// The gradient road for whole-structure kernels: every (row, atom) of a structure is a sample, so a
// structure's positions derivatives are one dense block [row][atom][alpha][f] of the output (or
// [row][atom][alpha][w] of each atom's block in the blocked layout, with one strain sample per atom's block).
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "core/gradients.hpp"

namespace korvex {

namespace {

// With per-atom rows, a structure's first row is its first atom; otherwise each structure is a
// single row, numbered by its structure index.
int64_t first_row_of(const StructureBatch& batch, GradientRows rows, int64_t s) {
    return rows == GradientRows::atoms ? batch.first_atom(s) : s;
}

// row_count is the structure's atom count for per-atom rows, else 1; first_row comes from
// first_row_of.
GradientStructure structure_of(const StructureBatch& batch, GradientRows rows, int64_t s,
                               const StructureItems& items) {
    const int64_t atoms = batch.atoms_in(s);
    return GradientStructure{s, batch.first_atom(s), atoms, first_row_of(batch, rows, s),
                             rows == GradientRows::atoms ? atoms : 1, items};
}

// The blocked layout's samples of a structure from the kernel's atom blocks: (row, atom, block) in row then
// atom order, and (row, block) with each row's blocks ascending, the order of the kernel's strain ranks.
void write_blocked_samples(const GradientStructure& structure, std::vector<int64_t>& atom_blocks, int64_t* samples,
                           int64_t* strain_samples) {
    const int64_t atoms = structure.atom_count;
    for (int64_t row = 0; row < structure.row_count; ++row) {
        // atom_blocks holds row_count x atom_count entries, one run of atoms for each row.
        int64_t* blocks = atom_blocks.data() + row * atoms;
        for (int64_t atom = 0; atom < atoms; ++atom, samples += 3) {
            samples[0] = structure.first_row + row;
            samples[1] = structure.first_atom + atom;
            samples[2] = blocks[atom];
        }
        // The (row, atom, block) samples were already written in the kernel's atom order, so only
        // the strain samples get ascending blocks. Sorting also puts duplicates next to each other
        // for adjacent_find. For blocks {5, 2, 7} the strain samples are (r, 2), (r, 5), (r, 7).
        // The sort reorders the slot's vector in place.
        std::sort(blocks, blocks + atoms);
        if (std::adjacent_find(blocks, blocks + atoms) != blocks + atoms)
            throw std::logic_error("two atoms of a row share a feature block");
        for (int64_t atom = 0; atom < atoms; ++atom, strain_samples += 2) {
            strain_samples[0] = structure.first_row + row;
            strain_samples[1] = blocks[atom];
        }
    }
}

}  // namespace

JacobianResult compute_jacobian(const StructureBatch& batch, StructureGradientKernels& kernels,
                                GradientRequest request, int num_threads, ComputeControl& control,
                                const GradientChecks& checks) {
    // atom_blocks below is sized to the same slot count and indexed by items.slot(), so concurrent
    // structures do not share one vector.
    const int slots = structure_loop_slots(num_threads);
    kernels.reserve_slots(slots);
    const GradientRows rows = kernels.rows();
    JacobianResult result;
    result.layout = request.layout;
    result.blocks = requested_blocks(kernels, request, gradient_row_count(batch, kernels));
    const bool blocked = result.layout == JacobianLayout::blocks;
    result.row_count = gradient_row_count(batch, kernels);
    result.feature_count = kernels.feature_count();
    // A structure's first sample: its rows before it times their atoms, in floating point first so that an
    // absurd batch is refused rather than wrapped around.
    std::vector<int64_t> first_sample(static_cast<size_t>(batch.structure_count) + 1, 0);
    double samples = 0.0;
    for (int64_t s = 0; s < batch.structure_count; ++s) {
        const int64_t row_count = rows == GradientRows::atoms ? batch.atoms_in(s) : 1;
        samples += static_cast<double>(row_count) * static_cast<double>(batch.atoms_in(s));
        // With per-atom rows, structures of 2 and 3 atoms give {0, 4, 13}: 2x2 and then 3x3
        // samples. With one row per structure the same batch gives {0, 2, 5}.
        first_sample[s + 1] = first_sample[s] + row_count * batch.atoms_in(s);
    }
    // Clamping keeps the cast inside int64_t, so refuse_oversized is given a count that has not
    // wrapped.
    result.sample_count = static_cast<int64_t>(std::min(samples, 9e18));
    // Blocked: one strain sample per (row, atom) sample. Dense: one per row.
    result.strain_sample_count = blocked ? result.sample_count : result.row_count;
    refuse_oversized(result, request);
    // Only after the size check does the exact integer sum replace the floating-point estimate.
    result.sample_count = first_sample.back();
    if (blocked) result.strain_sample_count = result.sample_count;
    allocate_jacobian(result, request);

    const int64_t f = result.feature_count, width = result.gradient_width();
    // Left empty in the dense layout, which never touches it.
    std::vector<std::vector<int64_t>> atom_blocks(blocked ? static_cast<size_t>(slots) : 0);

    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        const GradientStructure structure = structure_of(batch, rows, s, items);
        const int64_t sample_begin = first_sample[s], sample_end = first_sample[s + 1];
        // Dense: one strain block per row; blocked: one per (row, atom), as the samples.
        const int64_t strain_begin = blocked ? sample_begin : structure.first_row;
        const int64_t strain_count = blocked ? sample_end - sample_begin : structure.row_count;
        double* values = result.values.data.get() + structure.first_row * f;
        // Each sample takes 3 x width doubles, one run per Cartesian direction, so a structure's
        // slice starts at sample_begin * 3 * width.
        double* positions = request.positions ? result.positions.data.get() + sample_begin * 3 * width : nullptr;
        // Each strain entry takes 9 x width doubles. Strain entries are indexed by sample in the
        // blocked layout and by row in the dense one.
        double* strain = request.strain ? result.strain.data.get() + strain_begin * 9 * width : nullptr;
        const size_t value_count = static_cast<size_t>(structure.row_count * f);
        const size_t position_count = static_cast<size_t>((sample_end - sample_begin) * 3 * width);
        // The results come zeroed from their allocation.
        if (blocked) {
            std::vector<int64_t>& blocks = atom_blocks[static_cast<size_t>(items.slot())];
            // Resizes and zeroes this slot's vector for the current structure, discarding the
            // sorted blocks of the previous one.
            blocks.assign(static_cast<size_t>(sample_end - sample_begin), 0);
            kernels.blocked_jacobian(structure, values, blocks.data(), positions, strain);
            // The blocked layout stores 3 integers per sample and 2 per strain sample, and has one
            // strain sample per sample, so both arrays start at sample_begin.
            write_blocked_samples(structure, blocks, result.samples.data.get() + 3 * sample_begin,
                                  result.strain_samples.data.get() + 2 * sample_begin);
        } else {
            // Dense samples are (row, atom) pairs in row-then-atom order, 2 integers each,
            // matching the [row][atom] order of the positions block.
            int64_t* sample = result.samples.data.get() + 2 * sample_begin;
            for (int64_t row = 0; row < structure.row_count; ++row)
                for (int64_t atom = 0; atom < structure.atom_count; ++atom, sample += 2) {
                    sample[0] = structure.first_row + row;
                    sample[1] = structure.first_atom + atom;
                }
            kernels.jacobian(structure, values, positions, strain);
        }

        // Each structure's outputs are checked right after its kernel writes them, over this
        // structure's slices only.
        refuse_non_finite(values, value_count, checks.values);
        if (positions) refuse_non_finite(positions, position_count, checks.gradients);
        // strain_count is rows in the dense layout and samples in the blocked one, so the checked
        // length follows the layout.
        if (strain) refuse_non_finite(strain, static_cast<size_t>(strain_count * 9 * width), checks.gradients);
    });
    return result;
}

// Default for kernels without a blocked Jacobian: requesting the blocked layout from such a kernel
// throws here.
void StructureGradientKernels::blocked_jacobian(const GradientStructure&, double*, int64_t*, double*, double*) {
    throw std::logic_error("this family declares feature blocks without a blocked Jacobian");
}

// Writes 3 values per atom into dl_dr, starting at 3 * first_atom, and 9 per structure into
// dl_deps, starting at 9 * s. It reads dl_dx rows from first_row * f.
void compute_backward(const StructureBatch& batch, StructureGradientKernels& kernels, const double* dl_dx,
                      int num_threads, ComputeControl& control, const GradientChecks& checks, double* dl_dr,
                      double* dl_deps) {
    kernels.reserve_slots(structure_loop_slots(num_threads));
    const GradientRows rows = kernels.rows();
    const int64_t f = kernels.feature_count();
    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        const GradientStructure structure = structure_of(batch, rows, s, items);
        double* forces = dl_dr + 3 * structure.first_atom;
        double* strain = dl_deps + 9 * s;
        // Unlike the Jacobian's zeroed allocation, these outputs come from the caller, so this
        // structure's slices are cleared before its kernel call.
        std::fill(forces, forces + 3 * structure.atom_count, 0.0);
        std::fill(strain, strain + 9, 0.0);
        kernels.backward(structure, dl_dx + structure.first_row * f, forces, strain);
        refuse_non_finite(forces, static_cast<size_t>(3 * structure.atom_count), checks.gradients);
        refuse_non_finite(strain, 9, checks.gradients);
    });
}

}  // namespace korvex
