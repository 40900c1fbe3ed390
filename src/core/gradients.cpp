#include "core/gradients.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/structure_loop.hpp"

namespace korvex {

namespace {

// Per-slot storage of the Jacobian pass, grown on demand and reused across centres.
struct alignas(64) JacobianScratch {
    std::vector<double> pair_derivatives;
    std::vector<int64_t> sample_of;  // structure-local atom -> position among the row's samples, else -1
    std::vector<int32_t> atoms;      // the row's distinct atoms
};

int64_t largest_structure(const StructureBatch& batch) {
    int64_t largest = 0;
    for (int64_t s = 0; s < batch.structure_count; ++s) largest = std::max(largest, batch.atoms_in(s));
    return largest;
}

NeighborList structure_list(const StructureBatch& batch, int64_t s, const GradientKernels& kernels,
                            const StructureItems& items, ComputeControl& control) {
    NeighborOptions options = kernels.neighbor_options();
    options.num_threads = items.num_threads();
    return build_structure_neighbor_list(batch, s, kernels.cutoff(), &control, options);
}

double physical_memory_bytes() {
    return static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Counted in floating point: the product of absurd counts must be refused, not wrap.
void refuse_oversized(const JacobianResult& result, GradientRequest request) {
    const double features = static_cast<double>(result.feature_count);
    const double rows = static_cast<double>(result.row_count);
    const double samples = static_cast<double>(result.sample_count);
    double bytes = 8.0 * rows * features + 16.0 * samples;
    if (request.positions) bytes += 8.0 * samples * 3.0 * features;
    if (request.strain) bytes += 8.0 * rows * 9.0 * features;
    const double available = physical_memory_bytes();
    if (bytes <= available && bytes < 9.0e18) return;
    char message[256];
    std::snprintf(message, sizeof message,
                  "gradients of this batch need %.1f GB, more than the %.1f GB of memory of this machine; "
                  "compute fewer structures per call",
                  bytes / 1e9, available / 1e9);
    throw std::invalid_argument(message);
}

// Distinct atoms among the centre and its entries.
int64_t distinct_atoms(const NeighborList& list, int64_t row, int64_t centre, int64_t first, int64_t* stamps) {
    int64_t count = 1;
    stamps[centre - first] = centre;
    for (int64_t k = list.begin(row); k < list.end(row); ++k) {
        const int64_t local = list.neighbors[k] - first;
        if (stamps[local] != centre) {
            stamps[local] = centre;
            ++count;
        }
    }
    return count;
}

// The lists of every structure and the first sample of every row (row_count + 1 offsets).
std::vector<int64_t> search_and_count(const StructureBatch& batch, GradientKernels& kernels, int num_threads,
                                      ComputeControl& control, std::vector<NeighborList>& lists) {
    const bool atom_rows = kernels.rows() == GradientRows::atoms;
    const int64_t row_count = gradient_row_count(batch, kernels);
    std::vector<int64_t> offsets(static_cast<size_t>(row_count) + 1, 0);
    std::vector<std::vector<int64_t>> stamps(static_cast<size_t>(structure_loop_slots(num_threads)));
    lists.resize(static_cast<size_t>(batch.structure_count));
    const int64_t largest = largest_structure(batch);
    for_each_structure(
        batch, num_threads, control,
        [&](int64_t s, const StructureItems& items) {
            lists[s] = structure_list(batch, s, kernels, items, control);
            const int64_t first = batch.first_atom(s);
            if (!atom_rows) {
                offsets[s + 1] = batch.atoms_in(s);
                return;
            }
            items.for_each(batch.atoms_in(s), [&](int64_t local, int slot) {
                std::vector<int64_t>& marks = stamps[slot];
                if (marks.empty()) marks.assign(static_cast<size_t>(largest), -1);
                offsets[first + local + 1] = distinct_atoms(lists[s], local, first + local, first, marks.data());
            });
        },
        Progress::poll_only);
    for (int64_t r = 0; r < row_count; ++r) offsets[r + 1] += offsets[r];
    return offsets;
}

// What the Jacobian pass writes: outputs and the sample offsets of the rows.
struct JacobianOutputs {
    const GradientRequest request;
    const int64_t features;
    const int64_t* sample_offsets;
    double* values;
    int64_t* samples;
    double* positions;
    double* strain;
};

// Zeroes the row's slices; positions and strain slices only when requested.
void clear_row(const JacobianOutputs& out, int64_t row, bool clear_value_row) {
    const int64_t f = out.features;
    if (clear_value_row) std::fill(out.values + row * f, out.values + (row + 1) * f, 0.0);
    if (out.request.positions)
        std::fill(out.positions + out.sample_offsets[row] * 3 * f, out.positions + out.sample_offsets[row + 1] * 3 * f,
                  0.0);
    if (out.request.strain) std::fill(out.strain + row * 9 * f, out.strain + (row + 1) * 9 * f, 0.0);
}

// Runs the family's kernel on a zeroed block buffer and adds its blocks to the row: entry k to its atom's
// sample, minus to the centre's, and to the strain. `sample_of` maps structure-local atoms to samples.
void accumulate_centre(GradientKernels& kernels, const GradientCentre& centre, int64_t first, int64_t row,
                       const int64_t* sample_of, JacobianScratch& scratch, const JacobianOutputs& out) {
    const NeighborList& list = centre.list;
    const int64_t f = out.features, block = 3 * f;
    const int64_t begin = list.begin(centre.row), entries = list.end(centre.row) - begin;
    const size_t needed = static_cast<size_t>(entries * block);
    if (scratch.pair_derivatives.size() < needed) scratch.pair_derivatives.resize(needed);
    double* pair_derivatives = scratch.pair_derivatives.data();
    std::fill(pair_derivatives, pair_derivatives + needed, 0.0);

    kernels.jacobian(centre, out.values + row * f, pair_derivatives);

    double* row_positions = out.positions + out.sample_offsets[row] * block;
    double* centre_sample = row_positions + sample_of[centre.atom - first] * block;
    double* row_strain = out.strain + row * 9 * f;
    for (int64_t k = 0; k < entries; ++k) {
        const double* derivative = pair_derivatives + k * block;
        const int64_t neighbor = list.neighbors[begin + k];
        // An image of the centre moves with it: its block cancels exactly, so it is not added at all.
        if (out.request.positions && neighbor != centre.atom) {
            double* target = row_positions + sample_of[neighbor - first] * block;
            for (int64_t i = 0; i < block; ++i) {
                target[i] += derivative[i];
                centre_sample[i] -= derivative[i];
            }
        }
        if (out.request.strain) {
            const double* d = &list.vectors[3 * (begin + k)];
            for (int alpha = 0; alpha < 3; ++alpha) {
                const double* along = derivative + alpha * f;
                for (int beta = 0; beta < 3; ++beta) {
                    double* target = row_strain + (3 * alpha + beta) * f;
                    const double component = d[beta];
                    for (int64_t i = 0; i < f; ++i) target[i] += along[i] * component;
                }
            }
        }
    }
}

// A per-atom row: its samples are the centre and its distinct neighbours, sorted.
void atom_row(GradientKernels& kernels, const GradientCentre& centre, int64_t first, JacobianScratch& scratch,
              const JacobianOutputs& out) {
    const NeighborList& list = centre.list;
    int64_t* sample_of = scratch.sample_of.data();
    std::vector<int32_t>& atoms = scratch.atoms;
    atoms.clear();
    atoms.push_back(static_cast<int32_t>(centre.atom));
    sample_of[centre.atom - first] = 0;
    for (int64_t k = list.begin(centre.row); k < list.end(centre.row); ++k) {
        const int32_t neighbor = list.neighbors[k];
        if (sample_of[neighbor - first] < 0) {
            sample_of[neighbor - first] = 0;
            atoms.push_back(neighbor);
        }
    }
    std::sort(atoms.begin(), atoms.end());
    const int64_t row = centre.atom;
    int64_t* samples = out.samples + 2 * out.sample_offsets[row];
    for (size_t i = 0; i < atoms.size(); ++i) {
        sample_of[atoms[i] - first] = static_cast<int64_t>(i);
        samples[2 * i] = row;
        samples[2 * i + 1] = atoms[i];
    }
    clear_row(out, row, true);
    accumulate_centre(kernels, centre, first, row, sample_of, scratch, out);
    for (int32_t atom : atoms) sample_of[atom - first] = -1;
}

// A structure's row: every atom is a sample, and the centres add to it one after another on this thread,
// so that the sums do not depend on the thread count.
void structure_row(GradientKernels& kernels, const NeighborList& list, int64_t s, int64_t first, int64_t atoms,
                   int slot, ComputeControl& control, JacobianScratch& scratch, const JacobianOutputs& out) {
    int64_t* samples = out.samples + 2 * out.sample_offsets[s];
    int64_t* sample_of = scratch.sample_of.data();
    for (int64_t i = 0; i < atoms; ++i) {
        samples[2 * i] = s;
        samples[2 * i + 1] = first + i;
        sample_of[i] = i;
    }
    clear_row(out, s, true);
    for (int64_t local = 0; local < atoms; ++local) {
        throw_if_cancelled(&control);
        accumulate_centre(kernels, GradientCentre{list, local, first + local, s, slot}, first, s, sample_of, scratch,
                          out);
    }
    std::fill(sample_of, sample_of + atoms, -1);
}

}  // namespace

int64_t gradient_row_count(const StructureBatch& batch, const GradientKernels& kernels) {
    return kernels.rows() == GradientRows::atoms ? batch.atom_count : batch.structure_count;
}

void check_backward_input(const double* dl_dx, int64_t given_rows, int64_t given_columns, int64_t rows,
                          int64_t features) {
    if (given_rows != rows || given_columns != features)
        throw std::invalid_argument("dL_dX must have shape (" + std::to_string(rows) + ", " +
                                    std::to_string(features) + "), one row per descriptor row, got (" +
                                    std::to_string(given_rows) + ", " + std::to_string(given_columns) + ")");
    for (int64_t i = 0; i < rows * features; ++i)
        if (!std::isfinite(dl_dx[i])) throw std::invalid_argument("dL_dX must be finite");
}

JacobianResult compute_jacobian(const StructureBatch& batch, GradientKernels& kernels, GradientRequest request,
                                int num_threads, ComputeControl& control, const GradientChecks& checks) {
    const int slots = structure_loop_slots(num_threads);
    kernels.reserve_slots(slots);
    std::vector<NeighborList> lists;
    const std::vector<int64_t> sample_offsets = search_and_count(batch, kernels, num_threads, control, lists);

    JacobianResult result;
    result.row_count = gradient_row_count(batch, kernels);
    result.feature_count = kernels.feature_count();
    result.sample_count = sample_offsets.back();
    refuse_oversized(result, request);
    const int64_t f = result.feature_count;
    result.values = GradientBuffer<double>(result.row_count * f);
    result.samples = GradientBuffer<int64_t>(2 * result.sample_count);
    if (request.positions) result.positions = GradientBuffer<double>(result.sample_count * 3 * f);
    if (request.strain) result.strain = GradientBuffer<double>(result.row_count * 9 * f);
    const JacobianOutputs out{request,
                              f,
                              sample_offsets.data(),
                              result.values.data.get(),
                              result.samples.data.get(),
                              result.positions.data.get(),
                              result.strain.data.get()};

    std::vector<JacobianScratch> scratch(static_cast<size_t>(slots));
    const int64_t largest = largest_structure(batch);
    auto scratch_of = [&](int slot) -> JacobianScratch& {
        JacobianScratch& mine = scratch[slot];
        if (mine.sample_of.empty()) mine.sample_of.assign(static_cast<size_t>(largest), -1);
        return mine;
    };
    const bool atom_rows = kernels.rows() == GradientRows::atoms;
    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        const NeighborList& list = lists[s];
        const int64_t first = batch.first_atom(s);
        if (atom_rows) {
            items.for_each(batch.atoms_in(s), [&](int64_t local, int slot) {
                atom_row(kernels, GradientCentre{list, local, first + local, s, slot}, first, scratch_of(slot), out);
            });
        } else {
            structure_row(kernels, list, s, first, batch.atoms_in(s), items.slot(), control, scratch_of(items.slot()),
                          out);
        }
        lists[s] = NeighborList();
    });

    refuse_non_finite(out.values, static_cast<size_t>(result.values.size), checks.values);
    if (request.positions)
        refuse_non_finite(out.positions, static_cast<size_t>(result.positions.size), checks.gradients);
    if (request.strain) refuse_non_finite(out.strain, static_cast<size_t>(result.strain.size), checks.gradients);
    return result;
}

void compute_backward(const StructureBatch& batch, GradientKernels& kernels, const double* dl_dx, int num_threads,
                      ComputeControl& control, const GradientChecks& checks, double* dl_dr, double* dl_deps) {
    const int slots = structure_loop_slots(num_threads);
    kernels.reserve_slots(slots);
    const int64_t f = kernels.feature_count();
    const bool atom_rows = kernels.rows() == GradientRows::atoms;
    std::vector<std::vector<double>> pair_gradients(static_cast<size_t>(slots));

    for_each_structure(batch, num_threads, control, [&](int64_t s, const StructureItems& items) {
        const NeighborList list = structure_list(batch, s, kernels, items, control);
        const int64_t first = batch.first_atom(s), atoms = batch.atoms_in(s);
        std::vector<double>& gradients = pair_gradients[items.slot()];
        const size_t needed = static_cast<size_t>(3 * list.entry_count());
        if (gradients.size() < needed) gradients.resize(needed);
        double* g = gradients.data();

        items.for_each(atoms, [&](int64_t local, int slot) {
            const int64_t begin = list.begin(local), end = list.end(local);
            std::fill(g + 3 * begin, g + 3 * end, 0.0);
            const double* row = dl_dx + (atom_rows ? first + local : s) * f;
            kernels.backward(GradientCentre{list, local, first + local, s, slot}, row, g + 3 * begin);
        });

        // One thread, fixed order: the scatter to the neighbours does not race and its sums do not depend on
        // the thread count.
        double* forces = dl_dr + 3 * first;
        double* strain = dl_deps + 9 * s;
        std::fill(forces, forces + 3 * atoms, 0.0);
        std::fill(strain, strain + 9, 0.0);
        for (int64_t local = 0; local < atoms; ++local) {
            double* centre = forces + 3 * local;
            for (int64_t k = list.begin(local); k < list.end(local); ++k) {
                const double* gk = g + 3 * k;
                const int64_t neighbor = list.neighbors[k] - first;
                if (neighbor != local) {
                    double* target = forces + 3 * neighbor;
                    for (int alpha = 0; alpha < 3; ++alpha) {
                        target[alpha] += gk[alpha];
                        centre[alpha] -= gk[alpha];
                    }
                }
                const double* d = &list.vectors[3 * k];
                for (int alpha = 0; alpha < 3; ++alpha)
                    for (int beta = 0; beta < 3; ++beta) strain[3 * alpha + beta] += gk[alpha] * d[beta];
            }
        }
    });

    refuse_non_finite(dl_dr, static_cast<size_t>(3 * batch.atom_count), checks.gradients);
    refuse_non_finite(dl_deps, static_cast<size_t>(9 * batch.structure_count), checks.gradients);
}

}  // namespace korvex
