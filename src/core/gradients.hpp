#pragma once
// Gradients of descriptor rows with respect to atomic positions and to a strain of the cell, for every
// family whose rows depend on the geometry only through the displacement vectors
// d_k = r(neighbour image) - r(centre) of the neighbour-list entries of their centres.
//
// How a family plugs in
// ---------------------
// 1. Derive a per-call object from GradientKernels (options already checked, batch validated, species
//    mapped and tables built in its constructor): feature_count, rows, cutoff, neighbor_options,
//    reserve_slots and the two kernels below. Kernels sit next to the family's value kernels and
//    share their tables; scratch is per slot (reserve_slots says how many), grown and reused.
// 2. jacobian(centre, values, pair_derivatives): ADD the centre's contribution to `values` (its row:
//    F values) and to `pair_derivatives`, laid out [k][alpha][f] for k over the centre's entries
//    [list.begin(row), list.end(row)) in list order: d values[f] / d d_k[alpha]. Both buffers come zeroed;
//    the self entry's block stays zero.
// 3. backward(centre, dl_dx, pair_gradients): given dL/dX of the row (F values), ADD
//    pair_gradients[k][alpha] = sum_f dl_dx[f] * d X[f] / d d_k[alpha] over the same entries; the
//    buffer comes zeroed. Contract as early as possible: never form the 3 x F blocks here.
// 4. In the family's calculator: lock, validate exactly as for values, control.start(structures), build
//    the kernels object and call compute_jacobian or compute_backward; bind it in a small file of
//    src/bindings/gradients/ (see acsf.cpp there) and list it in the gradient module's registration.
//
// The road turns those blocks into the outputs. An entry k adds its block to atom j(k) and subtracts it
// from the centre (images of one atom summed into it; an image of the centre itself cancels); strain
// is sum_k block_k[alpha] * d_k[beta], for positions and cell both mapped by r -> (1 + eps) r (column
// vectors). Rows that average over the centres of a structure (GradientRows::structures): every centre's
// kernel adds its share of the structure's row (already divided by the centre count) and the blocks of
// that row with respect to its own entries; all atoms of the structure are then the row's samples.
//
// Results do not depend on the thread count, bit for bit: every centre writes only its own slices, and
// sums over centres run in a fixed order.
//
// Families whose rows depend on every atom of their structure, or on its cell beyond the displacements of
// a neighbour list (rows over all pairs of a structure, reciprocal-space sums), plug in through
// StructureGradientKernels instead: they differentiate a whole structure at a time, writing dense blocks
// for every (row, atom) of it and the strain derivatives themselves; the road sizes, refuses, checks and
// runs them exactly as above.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/finite.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"

namespace korvex {

enum class GradientRows { atoms, structures };

// One centre handed to a family's kernels.
struct GradientCentre {
    const NeighborList& list;  // the centre's structure: rows local, neighbour indices global
    int64_t row;               // the centre's row in `list`
    int64_t atom;              // the centre's index in the batch
    int64_t structure;
    int slot;                  // scratch slot of the calling thread, below reserve_slots' count
};

// Receives a centre's blocks one entry axis at a time (see GradientKernels::streams_blocks).
class EntryBlockSink {
public:
    // `derivative`: d values[f] / d d_entry[alpha] over the features, entry counted from the centre's first.
    virtual void add(int64_t entry, int alpha, const double* derivative) = 0;

protected:
    ~EntryBlockSink() = default;
};

// What every family with gradients declares, whichever kernels it plugs in.
class GradientFamily {
public:
    virtual ~GradientFamily() = default;

    virtual int64_t feature_count() const = 0;
    virtual GradientRows rows() const = 0;
    // Called once before any kernel, with the number of slots the loops hand out.
    virtual void reserve_slots(int slots) = 0;
};

class GradientKernels : public GradientFamily {
public:
    virtual double cutoff() const = 0;
    // The search the values use; its thread setting is replaced by the road's.
    virtual NeighborOptions neighbor_options() const { return NeighborOptions{}; }

    // Per-atom rows: the features [first, second) outside which the centre's row and its blocks are zero (a
    // row with one block per centre species, say). The road then neither clears nor adds the rest of the
    // blocks, and the kernel must not write there.
    virtual std::pair<int64_t, int64_t> nonzero_features(const GradientCentre&) const { return {0, feature_count()}; }

    // Pure unless the family streams its blocks (below), in which case the road's own collects them.
    virtual void jacobian(const GradientCentre& centre, double* values, double* pair_derivatives);
    virtual void backward(const GradientCentre& centre, const double* dl_dx, double* pair_gradients) = 0;

    // Rows unchanged when their centre's environment turns: their strain derivatives are then symmetric (the
    // antisymmetric part of a strain is a rotation), so the road sums the upper triangle alone and mirrors it.
    virtual bool rotation_invariant() const { return false; }

    // A family that makes its blocks one entry axis at a time may hand each to the road as soon as it is made,
    // while it is still in cache, instead of filling pair_derivatives: streams_blocks returns true and
    // jacobian_streamed does what jacobian does, but calls sink.add at most once per entry and axis, in
    // increasing entry order; blocks it never hands over are zero. Per-atom rows are added straight from them;
    // where the road needs a centre's whole buffer (structure rows), its jacobian collects them there.
    virtual bool streams_blocks() const { return false; }
    virtual void jacobian_streamed(const GradientCentre& centre, double* values, EntryBlockSink& sink);

    // Per-atom families whose backward computes the centre's row on its way may hand it out, so that a
    // linear model's forces and stress cost one pass: return true, and backward_with_values does what
    // backward does and also ADDs the row (F values, zeroed, equal to the values call's bit for bit) to
    // `values`.
    virtual bool backward_gives_values() const { return false; }
    virtual void backward_with_values(const GradientCentre& centre, const double* dl_dx, double* pair_gradients,
                                      double* values);
};

// One structure handed to whole-structure kernels. Its rows are [first_row, first_row + row_count): its
// atoms, or its one row.
struct GradientStructure {
    int64_t index;
    int64_t first_atom;
    int64_t atom_count;
    int64_t first_row;
    int64_t row_count;
    // The structure's items on the team when it has the team to itself, else on this thread; its slot()
    // is the scratch slot of work done outside items.for_each.
    const StructureItems& items;
};

class StructureGradientKernels : public GradientFamily {
public:
    // ADD the structure's values (row_count x F), positions derivatives laid out [row][atom][alpha][f] for
    // every structure-local atom (null unless requested) and strain derivatives [row][alpha][beta][f] (null
    // unless requested); all come zeroed.
    virtual void jacobian(const GradientStructure& structure, double* values, double* positions,
                          double* strain) = 0;
    // Given dL/dX of the structure's rows (row_count x F), ADD dL/dr (atom_count x 3) and dL/deps (3 x 3);
    // both come zeroed. Contract as early as possible.
    virtual void backward(const GradientStructure& structure, const double* dl_dx, double* dl_dr,
                          double* dl_deps) = 0;
};

struct GradientRequest {
    bool positions = true;
    bool strain = true;
};

// Messages for results that are not finite: the values', and the gradients' (whose singular points,
// such as a power below 1 at zero, may differ from the values').
struct GradientChecks {
    FiniteResultCheck values;
    FiniteResultCheck gradients;
};

// Zeroed memory for `bytes`, with transparent huge pages asked for over a large buffer: results of hundreds of
// megabytes are first touched page by page, and 4 KiB pages would make that a page fault every 512 doubles.
// Large blocks come zeroed from the system, so nothing is written twice. Freed with std::free.
void* allocate_result(size_t bytes);

// Zeroed storage that the bindings hand to NumPy without copying.
template <class T>
struct GradientBuffer {
    struct Free {
        void operator()(T* memory) const { std::free(memory); }
    };
    std::unique_ptr<T[], Free> data;
    int64_t size = 0;

    GradientBuffer() = default;
    explicit GradientBuffer(int64_t count)
        : data(static_cast<T*>(allocate_result(sizeof(T) * static_cast<size_t>(count)))), size(count) {}
};

// Values with the sparse positions Jacobian and the strain derivatives.
struct JacobianResult {
    int64_t row_count = 0;
    int64_t feature_count = 0;
    int64_t sample_count = 0;
    GradientBuffer<double> values;     // row_count x F
    GradientBuffer<int64_t> samples;   // sample_count x 2: (row, atom), sorted by row then atom
    GradientBuffer<double> positions;  // sample_count x 3 x F: d values[row] / d r_atom (when requested)
    GradientBuffer<double> strain;     // row_count x 3 x 3 x F: d values[row] / d eps (when requested)
};

// Rows of a batch for `family`: atoms or structures.
int64_t gradient_row_count(const StructureBatch& batch, const GradientFamily& family);

// Refused before allocating when the result's sizes cannot fit in this machine's memory.
void refuse_oversized(const JacobianResult& result, GradientRequest request);

// Neighbour lists first, to count the samples; refused before allocating when the results cannot fit in
// memory. Non-finite values or gradients are refused with the checks' messages.
JacobianResult compute_jacobian(const StructureBatch& batch, GradientKernels& kernels, GradientRequest request,
                                int num_threads, ComputeControl& control, const GradientChecks& checks);

// The vector-Jacobian product: dl_dr (atoms x 3) and dl_deps (structures x 3 x 3), both overwritten, for
// dl_dx (rows x F) without storing the Jacobian. Memory: one structure's per-entry gradients per slot.
// `values` (rows x F, overwritten with the rows) may be given only when kernels.backward_gives_values().
void compute_backward(const StructureBatch& batch, GradientKernels& kernels, const double* dl_dx, int num_threads,
                      ComputeControl& control, const GradientChecks& checks, double* dl_dr, double* dl_deps,
                      double* values = nullptr);

// The same for whole-structure kernels: every (row, atom) of a structure is a sample.
JacobianResult compute_jacobian(const StructureBatch& batch, StructureGradientKernels& kernels,
                                GradientRequest request, int num_threads, ComputeControl& control,
                                const GradientChecks& checks);
void compute_backward(const StructureBatch& batch, StructureGradientKernels& kernels, const double* dl_dx,
                      int num_threads, ComputeControl& control, const GradientChecks& checks, double* dl_dr,
                      double* dl_deps);

// Throws unless dL/dX has the shape (rows, features) and finite entries; call before control.reset.
void check_backward_input(const double* dl_dx, int64_t given_rows, int64_t given_columns, int64_t rows,
                          int64_t features);

}  // namespace korvex
