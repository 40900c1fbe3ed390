#pragma once
// The MBTR kernel shared by the values and their gradients: one traversal of the contributions (block,
// geometry value x, weight w) of a centre, which the values broaden onto the grid and the gradients
// differentiate through the same Gaussian bins, weights and geometry functions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbor_list.hpp"
#include "core/structure_loop.hpp"
#include "descriptors/mbtr/mbtr.hpp"

namespace korvex::mbtr {

constexpr double kPi = 3.14159265358979323846;
// Entries this close to the centre are the centre itself (or an atom on top of it): no geometry.
constexpr double kCoincident = 1e-12;
// Contributions centred farther than this many widths outside the grid are dropped.
constexpr double kGridReach = 8.0;
// erf rounds to exactly +-1 beyond this argument, so a bin whose two edges both lie farther out
// would receive exactly 0: skipping it leaves the result unchanged.
constexpr double kErfSaturation = 6.5;
constexpr const char* kSizeMessage = "MBTR descriptor size overflows";

MbtrWeighting weighting_of(int32_t code);
MbtrNormalization normalization_of(int32_t code);
bool is_three_body(MbtrGeometry geometry);
int64_t block_count(MbtrGeometry geometry, bool local, int64_t species);
double cell_volume(const double* cell);

// The values' neighbour search (its thread count aside).
inline NeighborOptions mbtr_search_options() {
    NeighborOptions options;
    options.inclusive_cutoff = true;
    options.prune_images = true;
    options.store_shifts = true;
    return options;
}

// Position of the unordered pair a <= b among the pairs of `count` kinds.
inline int64_t pair_index(int64_t count, int64_t a, int64_t b) { return a * count - a * (a + 1) / 2 + b; }

// Cosine of the angle between sides p and q opposite side o.
inline double angle_cosine(double p, double q, double o) {
    const double denominator = 2.0 * p * q;
    if (denominator <= 0.0) return 1.0;
    return std::clamp((p * p + q * q - o * o) / denominator, -1.0, 1.0);
}

// The bins one contribution reaches: per unit weight, the erf differences (values are w * factor times
// them) and the slopes d bin / dx (factor included).
struct BinProfile {
    int32_t first = 0, last = 0;
    std::vector<double> difference, slope;  // [k - first], grid_n long
    std::vector<double> gaussian;           // exp(-u^2) at edges first..last, grid_n + 1 long
};

// add_gaussian: the bin averages of one Gaussian on the grid.
class GaussianGrid {
public:
    explicit GaussianGrid(const MbtrParameters& p);

    void add(double* bins, double x, double w) const {
        if (w == 0.0 || outside(x)) return;
        const int32_t first = first_edge_for(x), last = last_edge_for(x);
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

    // The bins `add` would fill for x, with their slopes; false when it would fill none.
    bool profile(double x, BinProfile& out) const {
        if (outside(x)) return false;
        out.first = first_edge_for(x);
        out.last = last_edge_for(x);
        if (out.last <= out.first) return false;
        const double first_edge = first_edge_, spacing = spacing_, inverse_width = inverse_width_;
        double lower = std::erf((first_edge + out.first * spacing - x) * inverse_width);
        for (int32_t k = out.first; k < out.last; ++k) {
            const double upper = std::erf((first_edge + (k + 1) * spacing - x) * inverse_width);
            out.difference[k - out.first] = upper - lower;
            lower = upper;
        }
        edge_gaussians(x, out);
        // d/dx erf((e - x) s) = -2 s / sqrt(pi) exp(-((e - x) s)^2).
        const double slope_factor = -bin_factor_ * inverse_width * 1.12837916709551257390;
        const double* gaussian = out.gaussian.data();
        for (int32_t k = 0; k < out.last - out.first; ++k) out.slope[k] = slope_factor * (gaussian[k + 1] - gaussian[k]);
        return true;
    }

    double bin_factor() const { return bin_factor_; }
    int32_t count() const { return count_; }

private:
    // exp(-u_e^2) at the edges first..last, u_e = (edge_e - x) s: one exp at the edge nearest x, then ratios
    // outward, each step's ratio the previous one times exp(-2 h^2) (h = spacing s). Every ratio is at most
    // 1, so nothing overflows; what underflows is below 1e-300 anyway.
    void edge_gaussians(double x, BinProfile& out) const {
        const double h = spacing_ * inverse_width_, step = std::exp(-2.0 * h * h);
        const int32_t count = out.last - out.first;
        double* gaussian = out.gaussian.data();
        const double u_first = (first_edge_ + out.first * spacing_ - x) * inverse_width_;
        const int32_t centre = std::clamp(static_cast<int32_t>(std::lround(-u_first / h)), 0, count);
        const double u = u_first + centre * h;
        gaussian[centre] = std::exp(-u * u);
        double ratio = std::exp(-(2.0 * u * h + h * h));
        for (int32_t e = centre; e < count; ++e, ratio *= step) gaussian[e + 1] = gaussian[e] * ratio;
        ratio = std::exp(2.0 * u * h - h * h);
        for (int32_t e = centre; e > 0; --e, ratio *= step) gaussian[e - 1] = gaussian[e] * ratio;
    }

    bool outside(double x) const { return x < min_ - kGridReach * sigma_ || x > max_ + kGridReach * sigma_; }
    // Bin k lies between edges k and k + 1; only edges within the saturation reach of x matter.
    int32_t first_edge_for(double x) const { return edge_at_or_below(x - kErfSaturation / inverse_width_); }
    int32_t last_edge_for(double x) const { return edge_at_or_above(x + kErfSaturation / inverse_width_); }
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

// mbtr_weight(r1, r2, r3) and its partial derivatives by r1, r2, r3.
struct WeightSlopes {
    double value;
    double by[3];
};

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

    // The same value, bit for bit, with its slopes. Where a weight is cut to 0 (threshold, r_cut) its
    // slopes are 0: the one-sided derivative of the part that is kept.
    WeightSlopes slopes(double r1, double r2, double r3) const {
        WeightSlopes out{(*this)(r1, r2, r3), {0.0, 0.0, 0.0}};
        if (out.value == 0.0) return out;
        switch (kind_) {
            case MbtrWeighting::Exp: out.by[0] = out.by[1] = out.by[2] = -scale_ * out.value; break;
            case MbtrWeighting::InverseSquare:
                if (r1 * r1 > 1e-30) out.by[0] = -2.0 * out.value / r1;
                break;
            case MbtrWeighting::SmoothCutoff: {
                const double f1 = falloff(r1 / r_cut_), f2 = falloff(r2 / r_cut_);
                out.by[0] = falloff_slope(r1 / r_cut_) / r_cut_ * f2;
                out.by[1] = f1 * falloff_slope(r2 / r_cut_) / r_cut_;
                break;
            }
            default: break;
        }
        return out;
    }

private:
    double falloff(double x) const {
        x = std::clamp(x, 0.0, 1.0);
        return 1.0 + sharpness_ * std::pow(x, sharpness_ + 1.0) - (sharpness_ + 1.0) * std::pow(x, sharpness_);
    }
    // f'(x) = p (p + 1) x^(p - 1) (x - 1); at x = 0 (a side of no length: only the unused sides of two-body
    // calls) it is left 0.
    double falloff_slope(double x) const {
        if (!(x > 0.0 && x < 1.0)) return 0.0;
        return sharpness_ * (sharpness_ + 1.0) * std::pow(x, sharpness_ - 1.0) * (x - 1.0);
    }

    MbtrWeighting kind_;
    double scale_, threshold_, r_cut_, sharpness_;
};

// Neighbour entries of one centre that carry geometry (not the centre itself).
struct Neighbourhood {
    std::vector<double> x, y, z, r;
    std::vector<int32_t> species;
    std::vector<int64_t> entry;

    void clear() { x.clear(), y.clear(), z.clear(), r.clear(), species.clear(), entry.clear(); }
    size_t size() const { return r.size(); }
    double distance_between(size_t a, size_t b) const {
        const double dx = x[a] - x[b], dy = y[a] - y[b], dz = z[a] - z[b];
        return std::sqrt(dx * dx + dy * dy + dz * dz);
    }
};

// One broadened contribution: block, x and w, and (when slopes are asked for) the derivatives of x and w
// by the displacement vectors of the `count` neighbour entries it depends on.
struct Contribution {
    int64_t block;
    double x, w;
    int count;
    int64_t entry[2];
    double dx[2][3];
    double dw[2][3];
};

// Per-thread scratch of the kernels, a cache line each: its vectors' headers change with every neighbour.
struct alignas(64) MbtrScratch {
    Neighbourhood around;
    BinProfile bins;
    std::vector<double> row, gradient;  // one row each
};

// Where a centre's entries lead: its row in the list is atom - first, a neighbour index n is the batch's
// atom n + neighbour_base (the values' lists number neighbours within the structure, the gradient road's
// within the batch).
struct CentreInList {
    const NeighborList& list;
    int64_t atom;
    int64_t first;
    int64_t neighbour_base;

    int64_t begin() const { return list.begin(atom - first); }
    int64_t end() const { return list.end(atom - first); }
    int64_t atom_of(int64_t entry) const { return neighbour_base + list.neighbors[entry]; }
};

// Most doubles the partial rows of one structure may hold: bounds the memory of chunked accumulation.
constexpr int64_t kPartialRowBudget = int64_t{1} << 22;
// Fewest atoms a chunk of a global row holds, and most chunks one structure is split into.
constexpr int64_t kMinChunkAtoms = 32;
constexpr int64_t kMaxChunks = 64;

class MbtrKernel {
public:
    MbtrKernel(const StructureBatch& batch, const MbtrParameters& p);

    // One structure's rows. A global row is summed over fixed chunks of atoms, each into its own partial
    // row, then the partial rows in chunk order: the chunking depends only on the structure and the row
    // length, so the sum is the same on any number of threads.
    void compute_structure(int64_t s, const NeighborList& list, const StructureItems& items,
                           std::vector<MbtrScratch>& scratch, std::vector<double>& partial, double* out,
                           const ComputeControl* control) const;

    // A global row without its normalisation, summed on this thread exactly as compute_structure sums it:
    // add(atom, target) adds one atom's contributions to `target`.
    template <class AddCentre>
    void sum_global_row(int64_t s, std::vector<double>& partial, double* row, const ComputeControl* control,
                        AddCentre&& add) const {
        const int64_t first = batch_.first_atom(s), atoms = batch_.atoms_in(s);
        const int64_t chunk_atoms = chunk_size(atoms);
        const int64_t chunks = (atoms + chunk_atoms - 1) / chunk_atoms;
        if (chunks > 1) partial.assign(static_cast<size_t>(chunks * columns_), 0.0);
        for (int64_t chunk = 0; chunk < chunks; ++chunk) {
            double* target = chunks > 1 ? &partial[chunk * columns_] : row;
            for (int64_t i = chunk * chunk_atoms; i < std::min(atoms, (chunk + 1) * chunk_atoms); ++i) {
                throw_if_cancelled(control);
                add(first + i, target);
            }
        }
        if (chunks > 1)
            for (int64_t chunk = 0; chunk < chunks; ++chunk)
                for (int64_t k = 0; k < columns_; ++k) row[k] += partial[chunk * columns_ + k];
    }

    void add_centre(const CentreInList& centre, Neighbourhood& around, double* row) const {
        contributions<false>(centre, around, [&](const Contribution& c) {
            grid_.add(row + c.block * grid_points_, c.x, c.w);
        });
    }

    // normalize_mbtr_row.
    void normalize_row(double* row, int64_t atoms, double volume, int64_t s) const;
    // The Valle-Oganov factor of every block of structure s's global row (1 where it leaves a block alone).
    std::vector<double> valle_oganov_factors(int64_t s, double volume) const;

    // sink(contribution) for every contribution of `centre` to its row (local) or to its structure's row
    // (global), in the order the values add them.
    template <bool Slopes, class Sink>
    void contributions(const CentreInList& centre, Neighbourhood& around, Sink&& sink) const {
        if (local_)
            local_contributions<Slopes>(centre, around, sink);
        else
            global_contributions<Slopes>(centre, around, sink);
    }

    int64_t columns() const { return columns_; }
    int64_t grid_points() const { return grid_points_; }
    bool local() const { return local_; }
    MbtrGeometry geometry() const { return geometry_; }
    MbtrNormalization normalization() const { return normalization_; }
    const GaussianGrid& grid() const { return grid_; }
    const StructureBatch& batch() const { return batch_; }
    int64_t chunk_size(int64_t atoms) const {
        const int64_t chunks = std::clamp<int64_t>(kPartialRowBudget / std::max<int64_t>(columns_, 1), 1, kMaxChunks);
        return std::max(kMinChunkAtoms, (atoms + chunks - 1) / chunks);
    }
    MbtrScratch make_scratch() const {
        MbtrScratch scratch;
        scratch.bins.difference.resize(static_cast<size_t>(grid_points_));
        scratch.bins.slope.resize(static_cast<size_t>(grid_points_));
        scratch.bins.gaussian.resize(static_cast<size_t>(grid_points_) + 1);
        scratch.row.resize(static_cast<size_t>(columns_));
        scratch.gradient.resize(static_cast<size_t>(columns_));
        return scratch;
    }

private:
    double geometry_value(double distance) const {
        return geometry_ == MbtrGeometry::Distance ? distance : 1.0 / distance;
    }
    double angle_value(double cosine) const {
        return geometry_ == MbtrGeometry::Cosine ? cosine : std::acos(cosine) * 180.0 / kPi;
    }

    // The angle at the vertex between sides p and q opposite o, with its slopes by p, q and o (0 where the
    // cosine is clamped: a degenerate triangle, whose angle has no derivative).
    struct AngleSlopes {
        double value, by_p, by_q, by_o;
    };
    AngleSlopes angle_slopes(double p, double q, double o) const {
        AngleSlopes out{angle_value(angle_cosine(p, q, o)), 0.0, 0.0, 0.0};
        const double denominator = 2.0 * p * q;
        if (denominator <= 0.0) return out;
        const double cosine = (p * p + q * q - o * o) / denominator;
        if (!(cosine > -1.0 && cosine < 1.0)) return out;
        double factor = 1.0;
        if (geometry_ == MbtrGeometry::Angle) factor = -180.0 / kPi / std::sqrt(1.0 - cosine * cosine);
        out.by_p = factor * (1.0 / q - cosine / p);
        out.by_q = factor * (1.0 / p - cosine / q);
        out.by_o = factor * (-o / (p * q));
        return out;
    }

    static bool shifted(const NeighborList& list, int64_t entry) {
        const int32_t* shift = list.shifts.data() + 3 * entry;
        return shift[0] != 0 || shift[1] != 0 || shift[2] != 0;
    }

    void gather(const CentreInList& centre, Neighbourhood& around) const {
        around.clear();
        const NeighborList& list = centre.list;
        for (int64_t e = centre.begin(); e < centre.end(); ++e) {
            const double r = std::sqrt(list.squared_distances[e]);
            if (r <= kCoincident) continue;
            around.x.push_back(list.vectors[3 * e]);
            around.y.push_back(list.vectors[3 * e + 1]);
            around.z.push_back(list.vectors[3 * e + 2]);
            around.r.push_back(r);
            around.species.push_back(species_of_[centre.atom_of(e)]);
            around.entry.push_back(e);
        }
    }

    // A two-body contribution of entry e at distance r, weight scaled by `share`.
    template <bool Slopes>
    Contribution pair_contribution(const NeighborList& list, int64_t e, double r, int64_t block, double share) const {
        Contribution c;
        c.block = block;
        c.x = geometry_value(r);
        c.count = 0;
        if constexpr (!Slopes) {
            c.w = weight_(r, 0.0, 0.0) * share;
        } else {
            const WeightSlopes w = weight_.slopes(r, 0.0, 0.0);
            c.w = w.value * share;
            c.count = 1;
            c.entry[0] = e;
            const double x_by_r = geometry_ == MbtrGeometry::Distance ? 1.0 : -c.x * c.x;
            for (int alpha = 0; alpha < 3; ++alpha) {
                const double unit = list.vectors[3 * e + alpha] / r;
                c.dx[0][alpha] = x_by_r * unit;
                c.dw[0][alpha] = w.by[0] * share * unit;
            }
        }
        return c;
    }

    // Slopes by the sides (r_a, r_b, r_ab) of the triangle (centre, a, b) turned into slopes by d_a and d_b.
    static void side_slopes_to_vectors(const double* by_side, const double* unit_a, const double* unit_b,
                                       const double* unit_ab, double (*out)[3]) {
        for (int alpha = 0; alpha < 3; ++alpha) {
            out[0][alpha] = by_side[0] * unit_a[alpha] + by_side[2] * unit_ab[alpha];
            out[1][alpha] = by_side[1] * unit_b[alpha] - by_side[2] * unit_ab[alpha];
        }
    }

    // The triangle (centre, a, b) of neighbourhood entries a, b: sides, weight and unit vectors.
    struct Triangle {
        double ra, rb, rab;
        WeightSlopes w;
        double unit_a[3], unit_b[3], unit_ab[3];
    };

    template <bool Slopes>
    bool triangle(const Neighbourhood& around, size_t a, size_t b, Triangle& t) const {
        t.ra = around.r[a], t.rb = around.r[b], t.rab = around.distance_between(a, b);
        if constexpr (!Slopes) {
            t.w.value = weight_(t.ra, t.rb, t.rab);
            return t.w.value != 0.0;
        } else {
            t.w = weight_.slopes(t.ra, t.rb, t.rab);
            if (t.w.value == 0.0) return false;
            const double da[3] = {around.x[a], around.y[a], around.z[a]};
            const double db[3] = {around.x[b], around.y[b], around.z[b]};
            // Two entries on top of each other: r_ab has no direction, and no weighting or angle moves
            // with it there.
            const double inverse_ab = t.rab > 0.0 ? 1.0 / t.rab : 0.0;
            for (int alpha = 0; alpha < 3; ++alpha) {
                t.unit_a[alpha] = da[alpha] / t.ra;
                t.unit_b[alpha] = db[alpha] / t.rb;
                t.unit_ab[alpha] = (da[alpha] - db[alpha]) * inverse_ab;
            }
            return true;
        }
    }

    // The angle at one vertex of triangle t, its sides' order given as positions in (r_a, r_b, r_ab).
    template <bool Slopes>
    Contribution angle_contribution(const Triangle& t, const Neighbourhood& around, size_t a, size_t b,
                                    int64_t block, int side_p, int side_q, int side_o) const {
        const double sides[3] = {t.ra, t.rb, t.rab};
        Contribution c;
        c.block = block;
        c.w = t.w.value;
        c.count = 0;
        if constexpr (!Slopes) {
            c.x = angle_value(angle_cosine(sides[side_p], sides[side_q], sides[side_o]));
        } else {
            const AngleSlopes angle = angle_slopes(sides[side_p], sides[side_q], sides[side_o]);
            c.x = angle.value;
            double x_by_side[3];
            x_by_side[side_p] = angle.by_p;
            x_by_side[side_q] = angle.by_q;
            x_by_side[side_o] = angle.by_o;
            c.count = 2;
            c.entry[0] = around.entry[a];
            c.entry[1] = around.entry[b];
            side_slopes_to_vectors(x_by_side, t.unit_a, t.unit_b, t.unit_ab, c.dx);
            side_slopes_to_vectors(t.w.by, t.unit_a, t.unit_b, t.unit_ab, c.dw);
        }
        return c;
    }

    template <bool Slopes, class Sink>
    void global_contributions(const CentreInList& centre, Neighbourhood& around, Sink& sink) const {
        const int32_t centre_species = species_of_[centre.atom];
        const NeighborList& list = centre.list;
        if (geometry_ == MbtrGeometry::AtomicNumber) {
            sink(Contribution{centre_species, static_cast<double>(batch_.numbers[centre.atom]), 1.0, 0, {}, {}, {}});
        } else if (!is_three_body(geometry_)) {
            for (int64_t e = centre.begin(); e < centre.end(); ++e) {
                const double r = std::sqrt(list.squared_distances[e]);
                if (r <= kCoincident) continue;
                const int64_t other = centre.atom_of(e);
                const bool periodic = shifted(list, e);
                // In-cell pairs once; a periodic pair is met from both ends, so half each time.
                if (!periodic && other < centre.atom) continue;
                const int32_t partner = species_of_[other];
                const int64_t block =
                    pair_index(species_count_, std::min(centre_species, partner), std::max(centre_species, partner));
                sink(pair_contribution<Slopes>(list, e, r, block, periodic ? 0.5 : 1.0));
            }
        } else {
            gather(centre, around);
            Triangle t;
            for (size_t a = 0; a < around.size(); ++a)
                for (size_t b = a + 1; b < around.size(); ++b) {
                    if (!triangle<Slopes>(around, a, b, t)) continue;
                    const int32_t sa = around.species[a], sb = around.species[b];
                    const int64_t block =
                        centre_species * pair_count_ + pair_index(species_count_, std::min(sa, sb), std::max(sa, sb));
                    sink(angle_contribution<Slopes>(t, around, a, b, block, 0, 1, 2));
                }
        }
    }

    // Block 0 of the two-body layout and position 0 of the extended three-body species list stand for
    // the centre.
    template <bool Slopes, class Sink>
    void local_contributions(const CentreInList& centre, Neighbourhood& around, Sink& sink) const {
        if (geometry_ == MbtrGeometry::AtomicNumber) {
            // The atom's own share of the one-body histogram: the local rows of a structure add up to
            // its global row.
            sink(Contribution{species_of_[centre.atom], static_cast<double>(batch_.numbers[centre.atom]), 1.0, 0, {},
                              {}, {}});
            return;
        }
        gather(centre, around);
        if (!is_three_body(geometry_)) {
            for (size_t a = 0; a < around.size(); ++a)
                sink(pair_contribution<Slopes>(centre.list, around.entry[a], around.r[a], 1 + around.species[a], 1.0));
            return;
        }
        const int64_t extended = species_count_ + 1;
        const int64_t vertex_region = extended * (extended + 1) / 2;
        Triangle t;
        for (size_t a = 0; a < around.size(); ++a)
            for (size_t b = a + 1; b < around.size(); ++b) {
                if (!triangle<Slopes>(around, a, b, t)) continue;
                const int64_t sa = around.species[a], sb = around.species[b];
                sink(angle_contribution<Slopes>(t, around, a, b,
                                                pair_index(extended, std::min(sa, sb) + 1, std::max(sa, sb) + 1), 0,
                                                1, 2));
                sink(angle_contribution<Slopes>(t, around, a, b, vertex_region + sa * extended + sb + 1, 0, 2, 1));
                sink(angle_contribution<Slopes>(t, around, a, b, vertex_region + sb * extended + sa + 1, 1, 2, 0));
            }
    }

    std::vector<int64_t> species_counts(int64_t s) const;

    const StructureBatch& batch_;
    MbtrGeometry geometry_;
    MbtrNormalization normalization_;
    bool local_;
    int64_t species_count_, pair_count_, grid_points_, columns_;
    GaussianGrid grid_;
    MbtrWeight weight_;
    std::vector<int32_t> species_of_;
};

}  // namespace korvex::mbtr
