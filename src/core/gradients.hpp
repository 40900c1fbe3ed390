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
// a neighbour list (rows over all pairs of a structure, reciprocal-space sums), or whose rows are best
// differentiated a structure at a time (one row of the structure's mean coefficients), plug in through
// StructureGradientKernels instead: they differentiate a whole structure at a time, writing dense blocks
// for every (row, atom) of it and the strain derivatives themselves; the road sizes, refuses, checks and
// runs them exactly as above.
//
// The blocked layout
// ------------------
// Where a row is made of feature blocks that a neighbour moves one or a few at a time (a block per
// neighbour species, a matrix row with its column), the dense 3 x F block of every (row, atom) is mostly
// zeros. A family that declares its blocks (feature_blocks: a gather map, so that a block may be a range
// or a scattered set) also offers the blocked layout: a sample is (row, atom, block) with a 3 x width
// value, and the strain is keyed (row, block) with a 3 x 3 x width value. Scattering every sample's value
// by the block's features and adding gives the dense layout, bit for bit. Per-centre kernels say which
// blocks each entry reaches (entry_blocks) and write an entry's derivatives straight into them
// (blocked_jacobian); the centre's own samples and the strain are derived by the road as for the dense
// layout. Whole-structure kernels give every atom of a row one block of its own (blocked_jacobian there).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/finite.hpp"
#include "core/neighbor_list.hpp"
#include "core/result_memory.hpp"
#include "core/structure_loop.hpp"

namespace korvex {

enum class GradientRows { atoms, structures };

// A row's feature blocks, all of one width: block b holds the row's features features[b * width + w].
struct FeatureBlocks {
    int64_t count = 0;
    int64_t width = 0;
    std::vector<int64_t> features;  // count x width
};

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
    // The blocks of the blocked layout; none (count 0) where the family offers only the dense layout.
    virtual FeatureBlocks feature_blocks() const { return {}; }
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

    // Blocked layout (per-atom rows of a family with feature_blocks): every entry of the centre reaches
    // blocks_per_entry(centre) blocks, which entry_blocks writes [k][b], ascending in b, for the centre's
    // entries k in list order.
    virtual int64_t blocks_per_entry(const GradientCentre&) const { return 1; }
    virtual void entry_blocks(const GradientCentre& centre, int64_t* blocks) const;
    // As jacobian, with the derivatives laid out [k][b][alpha][w]: d values[features of the entry's b-th block,
    // w] / d d_k[alpha]. The buffer comes zeroed.
    virtual void blocked_jacobian(const GradientCentre& centre, double* values, double* entry_derivatives);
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

    // Blocked layout: every (row, atom) has one block, distinct within the row. Writes atom_blocks[row][atom]
    // and ADDs the values, positions [row][atom][alpha][w] (null unless requested) for the atom's block, and
    // strain [row][rank][alpha][beta][w] (null unless requested), rank ordering the row's blocks ascending;
    // all come zeroed.
    virtual void blocked_jacobian(const GradientStructure& structure, double* values, int64_t* atom_blocks,
                                  double* positions, double* strain);
};

enum class JacobianLayout { dense, blocks };

struct GradientRequest {
    bool positions = true;
    bool strain = true;
    JacobianLayout layout = JacobianLayout::dense;
};

// Messages for results that are not finite: the values', and the gradients' (whose singular points,
// such as a power below 1 at zero, may differ from the values').
struct GradientChecks {
    FiniteResultCheck values;
    FiniteResultCheck gradients;
};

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

// Values with the sparse positions Jacobian and the strain derivatives. W is F in the dense layout and the
// blocks' width in the blocked one.
struct JacobianResult {
    JacobianLayout layout = JacobianLayout::dense;
    int64_t row_count = 0;
    int64_t feature_count = 0;
    int64_t sample_count = 0;
    int64_t strain_sample_count = 0;   // dense: row_count
    GradientBuffer<double> values;     // row_count x F
    // sample_count x 2: (row, atom), sorted by row then atom; blocked: x 3, (row, atom, block), sorted
    GradientBuffer<int64_t> samples;
    GradientBuffer<double> positions;  // sample_count x 3 x W: d values[row] / d r_atom (when requested)
    GradientBuffer<int64_t> strain_samples;  // blocked: strain_sample_count x 2, (row, block), sorted
    GradientBuffer<double> strain;     // strain_sample_count x 3 x 3 x W: d values[row] / d eps (when requested)
    FeatureBlocks blocks;              // blocked only

    int64_t sample_width() const { return layout == JacobianLayout::blocks ? 3 : 2; }
    int64_t gradient_width() const { return layout == JacobianLayout::blocks ? blocks.width : feature_count; }
};

// Rows of a batch for `family`: atoms or structures.
int64_t gradient_row_count(const StructureBatch& batch, const GradientFamily& family);

// Refused before allocating when the result's sizes cannot fit in this machine's memory.
void refuse_oversized(const JacobianResult& result, GradientRequest request);

// The family's blocks for a blocked request (refused where it declares none); nothing for a dense one. A batch
// whose `row_count` rows alone cannot fit in memory is refused first: a family's block table may grow with
// its rows' width.
FeatureBlocks requested_blocks(const GradientFamily& family, GradientRequest request, int64_t row_count);
// The result's buffers for its counts: refused when too large, then allocated zeroed.
void allocate_jacobian(JacobianResult& result, GradientRequest request);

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

// ADDs the per-entry gradients g[k][alpha] of one structure's list (all its entries) to dL/dr (the structure's
// atoms x 3) and dL/deps (3 x 3): entry k to its atom and minus to its centre (an image of the centre cancels),
// g_k d_k^T to the strain. One thread, entry order: the sums do not depend on the thread count.
void add_pair_gradients(const NeighborList& list, int64_t first_atom, int64_t atoms, const double* pair_gradients,
                        double* dl_dr, double* dl_deps);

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
