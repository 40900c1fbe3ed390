#include "descriptors/mbtr/mbtr.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked_size.hpp"
#include "core/neighbor_list.hpp"
#include "core/species.hpp"
#include "core/structure_loop.hpp"
#include "core/wrapped_structure.hpp"

namespace korvex {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Entries this close to the centre are the centre itself (or an atom on top of it): no geometry.
constexpr double kCoincident = 1e-12;
// Contributions centred farther than this many widths outside the grid are dropped.
constexpr double kGridReach = 8.0;
// erf rounds to exactly +-1 beyond this argument, so a bin whose two edges both lie farther out
// would receive exactly 0: skipping it leaves the result unchanged.
constexpr double kErfSaturation = 6.5;
constexpr const char* kSizeMessage = "MBTR descriptor size overflows";

MbtrWeighting weighting_of(int32_t code) {
    switch (code) {
        case 1: return MbtrWeighting::Exp;
        case 2: return MbtrWeighting::InverseSquare;
        case 3: return MbtrWeighting::SmoothCutoff;
        default: return MbtrWeighting::Unity;
    }
}

MbtrNormalization normalization_of(int32_t code) {
    switch (code) {
        case 1: return MbtrNormalization::L2;
        case 2: return MbtrNormalization::NAtoms;
        case 3: return MbtrNormalization::ValleOganov;
        default: return MbtrNormalization::None;
    }
}

bool is_known_geometry(int32_t code) { return code >= 0 && code <= 4; }

bool is_three_body(MbtrGeometry geometry) {
    return geometry == MbtrGeometry::Angle || geometry == MbtrGeometry::Cosine;
}

// Position of the unordered pair a <= b among the pairs of `count` kinds.
int64_t pair_index(int64_t count, int64_t a, int64_t b) { return a * count - a * (a + 1) / 2 + b; }

int64_t block_count(MbtrGeometry geometry, bool local, int64_t species) {
    const int64_t pairs = checked_mul(species, checked_add(species, 1, kSizeMessage), kSizeMessage) / 2;
    switch (geometry) {
        case MbtrGeometry::AtomicNumber: return species;
        case MbtrGeometry::Distance:
        case MbtrGeometry::InverseDistance: return local ? species + 1 : pairs;
        default:
            // Local: pairs of the extended list (centre + species), then (vertex neighbour, other) pairs.
            return local ? checked_mul(species + 1, checked_add(checked_mul(3, species, kSizeMessage), 2, kSizeMessage),
                                       kSizeMessage) / 2
                         : checked_mul(species, pairs, kSizeMessage);
    }
}

// Cosine of the angle between sides p and q opposite side o.
double angle_cosine(double p, double q, double o) {
    const double denominator = 2.0 * p * q;
    if (denominator <= 0.0) return 1.0;
    return std::clamp((p * p + q * q - o * o) / denominator, -1.0, 1.0);
}

double cell_volume(const double* c) {
    return std::fabs((c[8] * c[4] - c[7] * c[5]) * c[0] - (c[8] * c[3] - c[6] * c[5]) * c[1] +
                     (c[7] * c[3] - c[6] * c[4]) * c[2]);
}

// add_gaussian: the bin averages of one Gaussian on the grid.
class GaussianGrid {
public:
    explicit GaussianGrid(const MbtrParameters& p)
        : min_(p.grid_min),
          max_(p.grid_max),
          sigma_(p.grid_sigma),
          count_(p.grid_n),
          spacing_((p.grid_max - p.grid_min) / (p.grid_n - 1)),
          first_edge_(p.grid_min - 0.5 * spacing_),
          inverse_width_(1.0 / (std::sqrt(2.0) * p.grid_sigma)),
          bin_factor_((p.normalize_gaussians ? 1.0 : std::sqrt(2.0 * kPi) * p.grid_sigma) / (2.0 * spacing_)) {}

    void add(double* bins, double x, double w) const {
        if (w == 0.0 || x < min_ - kGridReach * sigma_ || x > max_ + kGridReach * sigma_) return;
        // Bin k lies between edges k and k + 1; only edges within the saturation reach of x matter.
        const double reach = kErfSaturation / inverse_width_;
        const int32_t first = edge_at_or_below(x - reach);
        const int32_t last = edge_at_or_above(x + reach);
        // Locals, not members: a store into `bins` could otherwise alias them and force reloads.
        const double scale = w * bin_factor_, first_edge = first_edge_, spacing = spacing_,
                     inverse_width = inverse_width_;
        double lower = std::erf((first_edge + first * spacing - x) * inverse_width);
        for (int32_t k = first; k < last; ++k) {
            const double upper = std::erf((first_edge + (k + 1) * spacing - x) * inverse_width);
            bins[k] += scale * (upper - lower);
            lower = upper;
        }
    }

private:
    int32_t edge_at_or_below(double x) const {
        return static_cast<int32_t>(std::clamp(std::floor((x - first_edge_) / spacing_), 0.0, double(count_)));
    }
    int32_t edge_at_or_above(double x) const {
        return static_cast<int32_t>(std::clamp(std::ceil((x - first_edge_) / spacing_), 0.0, double(count_)));
    }

    double min_, max_, sigma_;
    int32_t count_;
    double spacing_, first_edge_, inverse_width_, bin_factor_;
};

// mbtr_weight(r1, r2, r3).
class MbtrWeight {
public:
    explicit MbtrWeight(const MbtrParameters& p)
        : kind_(weighting_of(p.weighting)), scale_(p.scale), threshold_(p.threshold), r_cut_(p.r_cut),
          sharpness_(p.sharpness) {}

    double operator()(double r1, double r2, double r3) const {
        switch (kind_) {
            case MbtrWeighting::Exp: {
                const double w = std::exp(-scale_ * (r1 + r2 + r3));
                return w < threshold_ ? 0.0 : w;
            }
            case MbtrWeighting::InverseSquare: return r1 <= r_cut_ ? 1.0 / std::max(1e-30, r1 * r1) : 0.0;
            case MbtrWeighting::SmoothCutoff:
                if (!(r1 <= r_cut_ && r2 <= r_cut_)) return 0.0;
                return falloff(r1 / r_cut_) * falloff(r2 / r_cut_);
            default: return 1.0;
        }
    }

private:
    double falloff(double x) const {
        x = std::clamp(x, 0.0, 1.0);
        return 1.0 + sharpness_ * std::pow(x, sharpness_ + 1.0) - (sharpness_ + 1.0) * std::pow(x, sharpness_);
    }

    MbtrWeighting kind_;
    double scale_, threshold_, r_cut_, sharpness_;
};

// Neighbour entries of one centre that carry geometry (not the centre itself).
struct Neighbourhood {
    std::vector<double> x, y, z, r;
    std::vector<int32_t> species;

    void clear() {
        x.clear(), y.clear(), z.clear(), r.clear(), species.clear();
    }
    size_t size() const { return r.size(); }
    double distance_between(size_t a, size_t b) const {
        const double dx = x[a] - x[b], dy = y[a] - y[b], dz = z[a] - z[b];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
};

// Per-thread scratch of the kernel, a cache line each: its vectors' headers change with every neighbour.
struct alignas(64) MbtrScratch {
    Neighbourhood around;
};

// Most doubles the partial rows of one structure may hold: bounds the memory of chunked accumulation.
constexpr int64_t kPartialRowBudget = int64_t{1} << 22;
// Fewest atoms a chunk of a global row holds, and most chunks one structure is split into.
constexpr int64_t kMinChunkAtoms = 32;
constexpr int64_t kMaxChunks = 64;

class MbtrKernel {
public:
    MbtrKernel(const StructureBatch& batch, const MbtrParameters& p)
        : batch_(batch),
          geometry_(static_cast<MbtrGeometry>(p.geometry)),
          normalization_(normalization_of(p.normalization)),
          local_(p.local),
          species_count_(static_cast<int64_t>(p.species.size())),
          pair_count_(species_count_ * (species_count_ + 1) / 2),
          grid_points_(p.grid_n),
          columns_(block_count(geometry_, p.local, species_count_) * p.grid_n),
          grid_(p),
          weight_(p),
          species_of_(static_cast<size_t>(batch.atom_count)) {
        const SpeciesIndex index = build_species_index(p.species);
        for (int64_t atom = 0; atom < batch.atom_count; ++atom) species_of_[atom] = index.at(batch.numbers[atom]);
    }

    // One structure's rows. A global row is summed over fixed chunks of atoms, each into its own partial
    // row, then the partial rows in chunk order: the chunking depends only on the structure and the row
    // length, so the sum is the same on any number of threads.
    void compute_structure(int64_t s, const NeighborList& list, const StructureItems& items,
                           std::vector<MbtrScratch>& scratch, std::vector<double>& partial, double* out,
                           const ComputeControl* control) const {
        const int64_t first = batch_.first_atom(s), atoms = batch_.atoms_in(s);
        if (local_) {
            items.for_each(atoms, [&](int64_t i, int slot) {
                double* row = out + (first + i) * columns_;
                add_local(first + i, first, list, scratch[slot], row);
                normalize_row(row, atoms, 0.0, s);
            });
            return;
        }
        double* row = out + s * columns_;
        const int64_t chunk_atoms = chunk_size(atoms);
        const int64_t chunks = (atoms + chunk_atoms - 1) / chunk_atoms;
        auto add_chunk = [&](int64_t chunk, int slot, double* target) {
            const int64_t end = std::min(atoms, (chunk + 1) * chunk_atoms);
            for (int64_t i = chunk * chunk_atoms; i < end; ++i) {
                throw_if_cancelled(control);  // a chunk of three-body work can take a while
                add_global(first + i, first, list, scratch[slot], target);
            }
        };
        if (chunks <= 1) {
            items.for_each(chunks, [&](int64_t chunk, int slot) { add_chunk(chunk, slot, row); });
        } else {
            partial.assign(static_cast<size_t>(chunks * columns_), 0.0);
            items.for_each(chunks, [&](int64_t chunk, int slot) { add_chunk(chunk, slot, &partial[chunk * columns_]); });
            for (int64_t chunk = 0; chunk < chunks; ++chunk)
                for (int64_t k = 0; k < columns_; ++k) row[k] += partial[chunk * columns_ + k];
        }
        normalize_row(row, atoms, cell_volume(batch_.cell(s)), s);
    }

private:
    int64_t chunk_size(int64_t atoms) const {
        const int64_t chunks = std::clamp<int64_t>(kPartialRowBudget / std::max<int64_t>(columns_, 1), 1, kMaxChunks);
        return std::max(kMinChunkAtoms, (atoms + chunks - 1) / chunks);
    }

    double* block(double* row, int64_t index) const { return row + index * grid_points_; }

    double geometry_value(double distance) const {
        return geometry_ == MbtrGeometry::Distance ? distance : 1.0 / distance;
    }
    double angle_value(double cosine) const {
        return geometry_ == MbtrGeometry::Cosine ? cosine : std::acos(cosine) * 180.0 / kPi;
    }

    static bool shifted(const NeighborList& list, int64_t entry) {
        const int32_t* shift = list.shifts.data() + 3 * entry;
        return shift[0] != 0 || shift[1] != 0 || shift[2] != 0;
    }

    // `atom` is global; the list's rows and neighbour indices are local to the structure starting at `first`.
    void gather(int64_t atom, int64_t first, const NeighborList& list, Neighbourhood& around) const {
        around.clear();
        for (int64_t e = list.begin(atom - first); e < list.end(atom - first); ++e) {
            const double r = std::sqrt(list.squared_distances[e]);
            if (r <= kCoincident) continue;
            around.x.push_back(list.vectors[3 * e]);
            around.y.push_back(list.vectors[3 * e + 1]);
            around.z.push_back(list.vectors[3 * e + 2]);
            around.r.push_back(r);
            around.species.push_back(species_of_[first + list.neighbors[e]]);
        }
    }

    // The contributions of one atom to its structure's row.
    void add_global(int64_t atom, int64_t first, const NeighborList& list, MbtrScratch& scratch, double* row) const {
        const int32_t centre = species_of_[atom];
        if (geometry_ == MbtrGeometry::AtomicNumber) {
            grid_.add(block(row, centre), batch_.numbers[atom], 1.0);
        } else if (!is_three_body(geometry_)) {
            for (int64_t e = list.begin(atom - first); e < list.end(atom - first); ++e) {
                const double r = std::sqrt(list.squared_distances[e]);
                if (r <= kCoincident) continue;
                const int64_t other = first + list.neighbors[e];
                const bool periodic = shifted(list, e);
                // In-cell pairs once; a periodic pair is met from both ends, so half each time.
                if (!periodic && other < atom) continue;
                const double w = weight_(r, 0.0, 0.0) * (periodic ? 0.5 : 1.0);
                const int32_t partner = species_of_[other];
                grid_.add(block(row, pair_index(species_count_, std::min(centre, partner), std::max(centre, partner))),
                          geometry_value(r), w);
            }
        } else {
            Neighbourhood& around = scratch.around;
            gather(atom, first, list, around);
            for (size_t a = 0; a < around.size(); ++a)
                for (size_t b = a + 1; b < around.size(); ++b) {
                    const double ra = around.r[a], rb = around.r[b], rab = around.distance_between(a, b);
                    const double w = weight_(ra, rb, rab);
                    if (w == 0.0) continue;
                    const int32_t sa = around.species[a], sb = around.species[b];
                    const int64_t index = centre * pair_count_ + pair_index(species_count_, std::min(sa, sb), std::max(sa, sb));
                    grid_.add(block(row, index), angle_value(angle_cosine(ra, rb, rab)), w);
                }
        }
    }

    // One atom's own row. Block 0 of the two-body layout and position 0 of the extended three-body
    // species list stand for the centre.
    void add_local(int64_t atom, int64_t first, const NeighborList& list, MbtrScratch& scratch, double* row) const {
        if (geometry_ == MbtrGeometry::AtomicNumber) {
            // The atom's own share of the one-body histogram: the local rows of a structure add up to
            // its global row.
            grid_.add(block(row, species_of_[atom]), batch_.numbers[atom], 1.0);
            return;
        }
        Neighbourhood& around = scratch.around;
        gather(atom, first, list, around);
        if (!is_three_body(geometry_)) {
            for (size_t a = 0; a < around.size(); ++a)
                grid_.add(block(row, 1 + around.species[a]), geometry_value(around.r[a]),
                          weight_(around.r[a], 0.0, 0.0));
            return;
        }
        const int64_t extended = species_count_ + 1;
        const int64_t vertex_region = extended * (extended + 1) / 2;
        for (size_t a = 0; a < around.size(); ++a)
            for (size_t b = a + 1; b < around.size(); ++b) {
                const double ra = around.r[a], rb = around.r[b], rab = around.distance_between(a, b);
                const double w = weight_(ra, rb, rab);
                if (w == 0.0) continue;
                const int64_t sa = around.species[a], sb = around.species[b];
                grid_.add(block(row, pair_index(extended, std::min(sa, sb) + 1, std::max(sa, sb) + 1)),
                          angle_value(angle_cosine(ra, rb, rab)), w);
                grid_.add(block(row, vertex_region + sa * extended + sb + 1), angle_value(angle_cosine(ra, rab, rb)), w);
                grid_.add(block(row, vertex_region + sb * extended + sa + 1), angle_value(angle_cosine(rb, rab, ra)), w);
            }
    }

    // normalize_mbtr_row.
    void normalize_row(double* row, int64_t atoms, double volume, int64_t s) const {
        switch (normalization_) {
            case MbtrNormalization::L2: {
                double sum = 0.0;
                for (int64_t k = 0; k < columns_; ++k) sum += row[k] * row[k];
                const double norm = std::sqrt(sum);
                if (norm > 0.0) scale_block(row, columns_, 1.0 / norm);
                break;
            }
            case MbtrNormalization::NAtoms:
                if (atoms > 0) scale_block(row, columns_, 1.0 / static_cast<double>(atoms));
                break;
            case MbtrNormalization::ValleOganov:
                if (!local_ && geometry_ != MbtrGeometry::AtomicNumber) valle_oganov(row, volume, species_counts(s));
                break;
            default: break;
        }
    }

    std::vector<int64_t> species_counts(int64_t s) const {
        std::vector<int64_t> counts(static_cast<size_t>(species_count_), 0);
        for (int64_t atom = batch_.first_atom(s); atom < batch_.end_atom(s); ++atom) ++counts[species_of_[atom]];
        return counts;
    }

    void valle_oganov(double* row, double volume, const std::vector<int64_t>& counts) const {
        for (int64_t a = 0; a < species_count_; ++a)
            for (int64_t b = a; b < species_count_; ++b) {
                const double na = static_cast<double>(counts[a]), nb = static_cast<double>(counts[b]);
                if (!is_three_body(geometry_)) {
                    if (na * nb == 0.0) continue;
                    const double pairs = a == b ? na * na / 2.0 : na * nb;
                    scale_block(block(row, pair_index(species_count_, a, b)), grid_points_,
                                volume / (4.0 * kPi * pairs));
                    continue;
                }
                for (int64_t v = 0; v < species_count_; ++v) {
                    const double triplets = static_cast<double>(counts[v]) * na * nb;
                    if (triplets == 0.0) continue;
                    scale_block(block(row, v * pair_count_ + pair_index(species_count_, a, b)), grid_points_,
                                volume / triplets);
                }
            }
    }

    static void scale_block(double* values, int64_t count, double factor) {
        for (int64_t k = 0; k < count; ++k) values[k] *= factor;
    }

    const StructureBatch& batch_;
    MbtrGeometry geometry_;
    MbtrNormalization normalization_;
    bool local_;
    int64_t species_count_, pair_count_, grid_points_, columns_;
    GaussianGrid grid_;
    MbtrWeight weight_;
    std::vector<int32_t> species_of_;
};

// Weighting parameters that would give NaN or a row that can only be zero.
void check_weighting(const MbtrParameters& p) {
    const MbtrWeighting weighting = weighting_of(p.weighting);
    if (!(p.r_cut >= 0.0)) throw std::invalid_argument("MBTR r_cut must not be negative");
    if ((weighting == MbtrWeighting::InverseSquare || weighting == MbtrWeighting::SmoothCutoff) && !(p.r_cut > 0.0))
        throw std::invalid_argument("MBTR r_cut must be positive for this weighting");
    if (weighting == MbtrWeighting::Exp) {
        if (!(p.scale >= 0.0 && std::isfinite(p.scale)))
            throw std::invalid_argument("MBTR scale must be finite and not negative");
        if (p.threshold >= 1.0) throw std::invalid_argument("MBTR threshold must be below 1");
    }
    if (weighting == MbtrWeighting::SmoothCutoff && !(p.sharpness > 0.0 && std::isfinite(p.sharpness)))
        throw std::invalid_argument("MBTR sharpness must be finite and positive");
}

}  // namespace

MbtrShape validate_mbtr(const StructureBatch& batch, const MbtrParameters& p) {
    validate_matrix_batch(batch);
    check_batch_species(batch, p.species);
    const double spacing = (p.grid_max - p.grid_min) / (p.grid_n - 1.0);
    if (p.grid_n < 2 || !(p.grid_min < p.grid_max) || !(p.grid_sigma > 0.0) || !std::isfinite(p.grid_sigma) ||
        !std::isfinite(spacing) || !(spacing > 0.0))
        throw std::invalid_argument("invalid MBTR grid");
    if (!is_known_geometry(p.geometry)) throw std::invalid_argument("invalid MBTR geometry");
    build_strict_species_index(p.species);
    check_weighting(p);

    MbtrShape shape;
    shape.rows = p.local ? batch.atom_count : batch.structure_count;
    const int64_t blocks = block_count(static_cast<MbtrGeometry>(p.geometry), p.local,
                                       static_cast<int64_t>(p.species.size()));
    shape.columns = checked_mul(blocks, p.grid_n, kSizeMessage);
    checked_mul(shape.rows, shape.columns, kSizeMessage);
    return shape;
}

double mbtr_neighbor_radius(const MbtrParameters& p) {
    const MbtrWeighting weighting = weighting_of(p.weighting);
    double radius = p.r_cut > 0.0 ? p.r_cut : (weighting == MbtrWeighting::Unity ? p.grid_max : 0.0);
    if (weighting == MbtrWeighting::Exp && p.scale > 0.0) {
        // A triangle whose perimeter meets the threshold has no side longer than half of it.
        const double share = is_three_body(static_cast<MbtrGeometry>(p.geometry)) ? 0.5 : 1.0;
        const double reach = -std::log(p.threshold) * share / p.scale;
        // A NaN reach (negative threshold) must reach the neighbour search's radius check.
        if (std::isnan(reach) || reach > radius) radius = reach;
    }
    if (radius <= 0.0) radius = p.grid_max;
    return radius;
}

void compute_mbtr(const StructureBatch& batch, const MbtrParameters& p, double* out, ComputeControl& control) {
    const bool needs_neighbors = static_cast<MbtrGeometry>(p.geometry) != MbtrGeometry::AtomicNumber;
    const double radius = mbtr_neighbor_radius(p);
    if (needs_neighbors) check_neighbor_cutoff(radius);
    control.start(batch.structure_count);
    const MbtrKernel kernel(batch, p);
    std::vector<MbtrScratch> scratch(static_cast<size_t>(structure_loop_slots(0)));
    std::vector<std::vector<double>> partial(scratch.size());
    NeighborOptions options;
    options.inclusive_cutoff = true;
    options.prune_images = true;
    options.store_shifts = true;
    for_each_structure(batch, 0, control, [&](int64_t s, const StructureItems& items) {
        NeighborOptions structure_options = options;
        structure_options.num_threads = items.num_threads();
        const NeighborList list =
            needs_neighbors
                ? build_structure_neighbor_list(WrappedStructure(batch, s).batch(), 0, radius, &control, structure_options)
                : NeighborList();
        kernel.compute_structure(s, list, items, scratch, partial[items.slot()], out, &control);
    });
}

}  // namespace korvex
