#include "core/neighbor_list.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/parallel.hpp"

namespace korvex {

namespace {

// Beyond these the search would exhaust memory long before finishing; a clear error is kinder.
constexpr double kMaxImagePoints = 33554432.0;  // 2^25
constexpr int64_t kMaxBins = 4194304;           // 2^22

// Image points of one structure, stored by bin for contiguous scans. Pooled like the entries, since for a
// few thousand atoms they are large enough to be fresh pages otherwise.
struct ImageSet {
    EntryVector<int32_t> atom;
    EntryVector<int32_t> shift;  // 3 per point
    EntryVector<double> x, y, z;

    size_t size() const { return atom.size(); }
    void reserve(size_t n) {
        atom.reserve(n);
        shift.reserve(3 * n);
        x.reserve(n);
        y.reserve(n);
        z.reserve(n);
    }
    void push(int32_t a, int32_t sa, int32_t sb, int32_t sc, double px, double py, double pz) {
        atom.push_back(a);
        shift.push_back(sa);
        shift.push_back(sb);
        shift.push_back(sc);
        x.push_back(px);
        y.push_back(py);
        z.push_back(pz);
    }
};

struct BinGrid {
    double lower[3] = {0, 0, 0};
    double width[3] = {1, 1, 1};
    int32_t count[3] = {1, 1, 1};
    std::vector<int32_t> start;  // count[0]*count[1]*count[2] + 1 values
    ImageSet points;             // the image points, grouped by bin in image-list order

    int32_t index_along(int k, double p) const {
        const double t = (p - lower[k]) / width[k];
        if (!(t >= 0.0)) return 0;
        if (t >= static_cast<double>(count[k] - 1)) return count[k] - 1;
        return static_cast<int32_t>(t);
    }
};

// Where images can matter: n_k bounds the shifts, and an image whose fractional coordinate k lies outside
// [lo_k, hi_k] is farther than the cutoff from every atom along the normal of lattice planes k.
struct ImageRanges {
    int32_t n[3];
    double lo[3], hi[3];
};

// n_k = floor(max(D_k, 1) + cutoff * g_k), with g_k the inverse spacing of lattice planes k and D_k the
// spread of the atoms' fractional coordinates. Atoms inside the cell (D_k < 1) get the usual
// floor(cutoff * g_k + 1); atoms spread over several cells (unwrapped trajectories) get the wider range
// that every pair within the cutoff needs.
ImageRanges image_ranges(const std::vector<double>& fractional, const Matrix3& inv, double cutoff) {
    const size_t atoms = fractional.size() / 3;
    ImageRanges ranges;
    double images = static_cast<double>(atoms);
    for (int k = 0; k < 3; ++k) {
        double fmin = fractional[k], fmax = fractional[k];
        for (size_t j = 1; j < atoms; ++j) {
            fmin = std::min(fmin, fractional[3 * j + k]);
            fmax = std::max(fmax, fractional[3 * j + k]);
        }
        const double g = std::sqrt(inv[k] * inv[k] + inv[3 + k] * inv[3 + k] + inv[6 + k] * inv[6 + k]);
        const double n = std::floor(std::max(fmax - fmin, 1.0) + cutoff * g);
        images *= 2.0 * n + 1.0;
        // The margin absorbs rounding in the fractional coordinates; extra points are merely checked.
        const double reach = cutoff * g + 1e-9 * (1.0 + std::fabs(fmin) + std::fabs(fmax));
        ranges.lo[k] = fmin - reach;
        ranges.hi[k] = fmax + reach;
        ranges.n[k] = images <= kMaxImagePoints ? static_cast<int32_t>(n) : 0;
    }
    if (!(images <= kMaxImagePoints))
        throw std::invalid_argument(
            "neighbor search needs too many periodic images; reduce the cutoff or wrap positions into the cell");
    return ranges;
}

struct Extent {
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};

    void include(double x, double y, double z) {
        const double p[3] = {x, y, z};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    }
};

// Coordinate k of the image of the atom at p shifted by (a, b, c) cells.
inline double image_coordinate(const double* p, const double* cell, int32_t a, int32_t b, int32_t c, int k) {
    return p[k] + a * cell[k] + b * cell[3 + k] + c * cell[6 + k];
}

// Includes every image point of shifts within +-n in `extent`, without generating them. Each rounded sum in
// image_coordinate only grows with its terms, so along k the smallest image lies at the shift that makes
// every term smallest, applied to the atom with the smallest coordinate; likewise the largest. The bounds
// are therefore exactly those of the generated points.
void include_image_extent(const StructureBatch& batch, int64_t first, int64_t last, const double* cell,
                          const int32_t* n, Extent& extent) {
    for (int k = 0; k < 3; ++k) {
        const double* low = batch.position(first);
        const double* high = low;
        for (int64_t j = first + 1; j < last; ++j) {
            const double* p = batch.position(j);
            if (p[k] < low[k]) low = p;
            if (p[k] > high[k]) high = p;
        }
        const int32_t a = cell[k] >= 0.0 ? n[0] : -n[0];
        const int32_t b = cell[3 + k] >= 0.0 ? n[1] : -n[1];
        const int32_t c = cell[6 + k] >= 0.0 ? n[2] : -n[2];
        extent.lo[k] = std::min(extent.lo[k], image_coordinate(low, cell, -a, -b, -c, k));
        extent.hi[k] = std::max(extent.hi[k], image_coordinate(high, cell, a, b, c, k));
    }
}

// The image points in search order. Without pruning the bin grid spans every image point, so `extent`
// covers them all, but only points inside the window are stored: the others can never be entries.
ImageSet generate_images(const StructureBatch& batch, int64_t first, int64_t last, const double* cell,
                         const std::vector<double>& fractional, const ImageRanges& ranges, double cutoff,
                         bool inclusive, bool prune, Extent& extent) {
    ImageSet images;
    const int32_t* n = ranges.n;
    auto inside_along = [&](int64_t local, int k, double shift) {
        const double f = fractional[3 * local + k] + shift;
        return f >= ranges.lo[k] && f <= ranges.hi[k];
    };
    auto inside_window = [&](int64_t j, double a, double b, double c) {
        return inside_along(j - first, 0, a) && inside_along(j - first, 1, b) && inside_along(j - first, 2, c);
    };
    if (!prune) {
        include_image_extent(batch, first, last, cell, n, extent);
        // Most shifted images lie outside the window along some axis: scanning only the atoms inside it along
        // the most selective axis of each shift, in index order, skips them without a test.
        std::vector<std::vector<int32_t>> inside[3];
        for (int k = 0; k < 3; ++k)
            for (int32_t shift = -n[k]; shift <= n[k]; ++shift) {
                std::vector<int32_t>& atoms = inside[k].emplace_back();
                for (int64_t local = 0; local < last - first; ++local)
                    if (inside_along(local, k, shift)) atoms.push_back(static_cast<int32_t>(local));
            }
        auto scan_list = [&](int32_t a, int32_t b, int32_t c) -> const std::vector<int32_t>& {
            const std::vector<int32_t>* along[3] = {&inside[0][a + n[0]], &inside[1][b + n[1]], &inside[2][c + n[2]]};
            return **std::min_element(along, along + 3, [](auto* x, auto* y) { return x->size() < y->size(); });
        };
        size_t most_points = 0;
        for (int32_t a = -n[0]; a <= n[0]; ++a)
            for (int32_t b = -n[1]; b <= n[1]; ++b)
                for (int32_t c = -n[2]; c <= n[2]; ++c) most_points += scan_list(a, b, c).size();
        images.reserve(most_points);
        for (int32_t a = -n[0]; a <= n[0]; ++a)
            for (int32_t b = -n[1]; b <= n[1]; ++b)
                for (int32_t c = -n[2]; c <= n[2]; ++c) {
                    for (int32_t local : scan_list(a, b, c)) {
                        const int64_t j = first + local;
                        if (!inside_window(j, a, b, c)) continue;
                        const double* p = batch.position(j);
                        images.push(static_cast<int32_t>(j), a, b, c, image_coordinate(p, cell, a, b, c, 0),
                                    image_coordinate(p, cell, a, b, c, 1), image_coordinate(p, cell, a, b, c, 2));
                    }
                }
        return images;
    }
    for (int64_t j = first; j < last; ++j) {
        const double* p = batch.position(j);
        images.push(static_cast<int32_t>(j), 0, 0, 0, p[0], p[1], p[2]);
        extent.include(p[0], p[1], p[2]);
    }
    const double rc2 = cutoff * cutoff;
    auto near_some_atom = [&](double px, double py, double pz) {
        for (int64_t i = first; i < last; ++i) {
            const double* q = batch.position(i);
            const double dx = px - q[0], dy = py - q[1], dz = pz - q[2];
            const double d2 = dx * dx + dy * dy + dz * dz;
            // Same comparison as the search itself, so pruning never drops an entry the search keeps.
            if (inclusive ? d2 <= rc2 : d2 < rc2) return true;
        }
        return false;
    };
    for (int32_t a = -n[0]; a <= n[0]; ++a)
        for (int32_t b = -n[1]; b <= n[1]; ++b)
            for (int32_t c = -n[2]; c <= n[2]; ++c) {
                if (a == 0 && b == 0 && c == 0) continue;
                for (int64_t j = first; j < last; ++j) {
                    if (!inside_window(j, -a, -b, -c)) continue;
                    const double* f = &fractional[3 * (j - first)];
                    const double fa = f[0] - a, fb = f[1] - b, fc = f[2] - c;
                    const double px = fa * cell[0] + fb * cell[3] + fc * cell[6];
                    const double py = fa * cell[1] + fb * cell[4] + fc * cell[7];
                    const double pz = fa * cell[2] + fb * cell[5] + fc * cell[8];
                    if (near_some_atom(px, py, pz)) {
                        images.push(static_cast<int32_t>(j), -a, -b, -c, px, py, pz);
                        extent.include(px, py, pz);
                    }
                }
            }
    return images;
}

// Takes the images over: they are released while the binned copy is made.
BinGrid build_bins(ImageSet images, const Extent& points_extent, double cutoff) {
    BinGrid grid;
    double extent[3];
    double bins[3];
    for (int k = 0; k < 3; ++k) {
        grid.lower[k] = points_extent.lo[k] - 1e-10;
        extent[k] = (points_extent.hi[k] + 1e-10) - grid.lower[k];
        bins[k] = std::max(1.0, std::trunc(extent[k] / cutoff));
    }
    // Sparse structures would otherwise ask for a huge, mostly empty grid; coarser bins stay at least
    // one cutoff wide, so the 27-bin search remains complete.
    while (bins[0] * bins[1] * bins[2] > static_cast<double>(kMaxBins)) {
        const int k = static_cast<int>(std::max_element(bins, bins + 3) - bins);
        bins[k] = std::max(1.0, std::floor(bins[k] / 2.0));
    }
    for (int k = 0; k < 3; ++k) {
        grid.count[k] = static_cast<int32_t>(bins[k]);
        grid.width[k] = std::max(extent[k] / bins[k], cutoff);
    }

    const size_t n = images.size();
    const int64_t total_bins = static_cast<int64_t>(grid.count[0]) * grid.count[1] * grid.count[2];
    std::vector<int32_t> bin_of(n);
    grid.start.assign(static_cast<size_t>(total_bins) + 1, 0);
    for (size_t p = 0; p < n; ++p) {
        const int32_t ix = grid.index_along(0, images.x[p]);
        const int32_t iy = grid.index_along(1, images.y[p]);
        const int32_t iz = grid.index_along(2, images.z[p]);
        bin_of[p] = ix + grid.count[0] * (iy + grid.count[1] * iz);
        ++grid.start[bin_of[p] + 1];
    }
    for (int64_t b = 0; b < total_bins; ++b) grid.start[b + 1] += grid.start[b];

    std::vector<int32_t> cursor(grid.start.begin(), grid.start.end() - 1);
    std::vector<int32_t>& slot_of = bin_of;
    for (size_t p = 0; p < n; ++p) slot_of[p] = cursor[bin_of[p]]++;
    // One array at a time, each unsorted one released as soon as it is copied: the points of a crowded
    // structure are then held about once, not twice.
    auto into_bins = [&](auto& unsorted, auto& sorted, int width) {
        sorted.resize(unsorted.size());
        for (size_t p = 0; p < n; ++p)
            for (int k = 0; k < width; ++k) sorted[width * slot_of[p] + k] = unsorted[width * p + k];
        std::remove_reference_t<decltype(unsorted)>().swap(unsorted);
    };
    ImageSet& sorted = grid.points;
    into_bins(images.atom, sorted.atom, 1);
    into_bins(images.shift, sorted.shift, 3);
    into_bins(images.x, sorted.x, 1);
    into_bins(images.y, sorted.y, 1);
    into_bins(images.z, sorted.z, 1);
    return grid;
}

// Visits the points [begin, end) within the cutoff of p, in order. Squared distances are computed for a
// run of points at once, in vector lanes, and only the points within are visited: a branch per point on
// whether it is within would be mispredicted often.
template <bool Inclusive, class Visit>
void visit_within(const ImageSet& pts, int32_t begin, int32_t end, const double* p, double rc2, Visit& visit) {
    constexpr int32_t kRun = 64;
    double squared[kRun];
    for (int32_t run = begin; run < end; run += kRun) {
        const int32_t count = std::min(kRun, end - run);
        const double* x = pts.x.data() + run;
        const double* y = pts.y.data() + run;
        const double* z = pts.z.data() + run;
        for (int32_t t = 0; t < count; ++t) {
            const double dx = x[t] - p[0], dy = y[t] - p[1], dz = z[t] - p[2];
            squared[t] = dx * dx + dy * dy + dz * dz;
        }
        uint64_t within = 0;
        for (int32_t t = 0; t < count; ++t)
            within |= static_cast<uint64_t>(Inclusive ? rc2 >= squared[t] : rc2 > squared[t]) << t;
        for (; within != 0; within &= within - 1) {
            const int32_t t = __builtin_ctzll(within);
            visit(run + t, x[t] - p[0], y[t] - p[1], z[t] - p[2], squared[t]);
        }
    }
}

// Visits every image point within the cutoff of p, in the fixed search order. The bins of one row along x
// hold consecutive points, so each row is one run.
template <class Visit>
void search_centre(const BinGrid& grid, const double* p, double rc2, bool inclusive, Visit&& visit) {
    const int32_t ix = grid.index_along(0, p[0]);
    const int32_t iy = grid.index_along(1, p[1]);
    const int32_t iz = grid.index_along(2, p[2]);
    const int32_t x_first = std::max(ix - 1, 0), x_last = std::min(ix + 1, grid.count[0] - 1);
    for (int32_t bz = std::max(iz - 1, 0); bz <= std::min(iz + 1, grid.count[2] - 1); ++bz)
        for (int32_t by = std::max(iy - 1, 0); by <= std::min(iy + 1, grid.count[1] - 1); ++by) {
            const int32_t row = grid.count[0] * (by + grid.count[1] * bz);
            const int32_t begin = grid.start[row + x_first], end = grid.start[row + x_last + 1];
            if (inclusive)
                visit_within<true>(grid.points, begin, end, p, rc2, visit);
            else
                visit_within<false>(grid.points, begin, end, p, rc2, visit);
        }
}

// Entries appended row by row into a list whose vectors grow by doubling; `finish` trims them.
class RowWriter {
public:
    RowWriter(NeighborList& list, bool shifts, int64_t expected) : list_(list), shifts_(shifts) { grow(expected); }

    void add(const ImageSet& points, int32_t k, double dx, double dy, double dz, double q) {
        if (size_ == capacity_) {
            if (capacity_ >= kMaxStructureEntries) throw std::invalid_argument(kStructureEntriesMessage);
            grow(std::min(2 * capacity_, kMaxStructureEntries));
        }
        list_.neighbors[size_] = points.atom[k];
        if (shifts_)
            for (int d = 0; d < 3; ++d) list_.shifts[3 * size_ + d] = points.shift[3 * k + d];
        list_.vectors[3 * size_] = dx;
        list_.vectors[3 * size_ + 1] = dy;
        list_.vectors[3 * size_ + 2] = dz;
        list_.squared_distances[size_] = q;
        ++size_;
    }
    int64_t size() const { return size_; }
    void finish() { resize(size_); }

private:
    void grow(int64_t capacity) {
        capacity_ = std::max<int64_t>(capacity, 16);
        resize(capacity_);
    }
    void resize(int64_t entries) {
        list_.neighbors.resize(entries);
        if (shifts_) list_.shifts.resize(3 * entries);
        list_.vectors.resize(3 * entries);
        list_.squared_distances.resize(entries);
    }

    NeighborList& list_;
    bool shifts_;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
};

struct SearchSetup {
    const StructureBatch& batch;
    int64_t first;  // the structure's first atom
    BinGrid grid;
    double rc2;
    bool inclusive;
    bool shifts;
    double entries_per_centre;  // expected at the structure's mean density, self entry included
};

// Appends the rows of centres [begin, end) of the structure to `writer`, one search each; row_ends[i - begin]
// receives the writer's size after centre i.
void search_rows(const SearchSetup& setup, int64_t begin, int64_t end, const ComputeControl* control,
                 RowWriter& writer, int64_t* row_ends) {
    for (int64_t i = begin; i < end; ++i) {
        throw_if_cancelled(control);
        search_centre(setup.grid, setup.batch.position(setup.first + i), setup.rc2, setup.inclusive,
                      [&](int32_t k, double dx, double dy, double dz, double q) {
                          writer.add(setup.grid.points, k, dx, dy, dz, q);
                      });
        row_ends[i - begin] = writer.size();
    }
}

// Room for the rows of `centres` centres at the structure's mean density, with a margin.
int64_t expected_entries(const SearchSetup& setup, int64_t centres) {
    return static_cast<int64_t>(std::min(1.1 * setup.entries_per_centre * static_cast<double>(centres), 1.6e7));
}

// Sizes the entry vectors of `list` for `entries` entries.
void size_entries(NeighborList& list, int64_t entries, bool shifts) {
    if (entries > kMaxStructureEntries) throw std::invalid_argument(kStructureEntriesMessage);
    list.neighbors.resize(entries);
    if (shifts) list.shifts.resize(3 * entries);
    list.vectors.resize(3 * entries);
    list.squared_distances.resize(entries);
}

// Copies entries [from_begin, from_begin + count) of `from` to `to` from entry to_begin on.
void copy_entries(const NeighborList& from, int64_t from_begin, int64_t count, NeighborList& to, int64_t to_begin,
                  bool shifts) {
    std::copy_n(from.neighbors.begin() + from_begin, count, to.neighbors.begin() + to_begin);
    if (shifts) std::copy_n(from.shifts.begin() + 3 * from_begin, 3 * count, to.shifts.begin() + 3 * to_begin);
    std::copy_n(from.vectors.begin() + 3 * from_begin, 3 * count, to.vectors.begin() + 3 * to_begin);
    std::copy_n(from.squared_distances.begin() + from_begin, count, to.squared_distances.begin() + to_begin);
}

// Joins consecutive row groups into `list`: group g holds the rows from row_begin[g] on, with offsets local
// to the group. Groups are copied to their final places in parallel and released as they go.
void join_row_groups(std::vector<NeighborList>& groups, const std::vector<int64_t>& row_begin, bool shifts,
                     int threads, NeighborList& list) {
    const int64_t group_count = static_cast<int64_t>(groups.size());
    std::vector<int64_t> entry_begin(groups.size() + 1, 0);
    for (int64_t g = 0; g < group_count; ++g) entry_begin[g + 1] = entry_begin[g] + groups[g].entry_count();
    size_entries(list, entry_begin[group_count], shifts);
    parallel_for(
        group_count, threads, nullptr,
        [&](int64_t g, int) {
            NeighborList& group = groups[g];
            const int64_t base = entry_begin[g];
            for (size_t i = 1; i < group.offsets.size(); ++i) list.offsets[row_begin[g] + i] = base + group.offsets[i];
            copy_entries(group, 0, group.entry_count(), list, base, shifts);
            group = NeighborList();
        },
        Progress::poll_only);
}

// The structure's rows searched by blocks of centres on `threads` workers. Worker 0 takes blocks from the
// front and appends their rows straight to `list`; the others take blocks from the back into buffers of their
// own, which are copied after it once all are searched. Every centre is searched once, and only the back
// blocks are copied: cheaper than counting every centre's entries first and searching again to fill rows in
// place. Blocks are claimed as workers become free, so a thread slowed by other work on its core simply takes
// fewer. A cancel ends the build before anything is joined.
void search_rows_in_blocks(const SearchSetup& setup, int64_t atoms, int64_t centres_per_block, int threads,
                           ComputeControl* control, NeighborList& list) {
    const int64_t block_count = (atoms + centres_per_block - 1) / centres_per_block;
    auto block_end = [&](int64_t b) { return std::min(atoms, (b + 1) * centres_per_block); };
    std::mutex claim_mutex;
    int64_t front = 0, back = block_count;  // blocks [front, back) are unclaimed
    auto claim = [&](bool from_front) -> int64_t {
        std::lock_guard<std::mutex> guard(claim_mutex);
        if (front == back) return -1;
        return from_front ? front++ : --back;
    };
    std::vector<NeighborList> buffers(static_cast<size_t>(threads));  // of the back workers
    std::vector<int> block_worker(static_cast<size_t>(block_count));
    std::vector<int64_t> block_start(static_cast<size_t>(block_count));  // in its worker's rows
    // Row ends are written relative to the rows that hold them until the join.
    int64_t* row_ends = list.offsets.data() + 1;
    parallel_for(
        threads, threads, control,
        [&](int64_t worker, int) {
            const bool at_front = worker == 0;
            RowWriter writer(at_front ? list : buffers[worker], setup.shifts,
                             expected_entries(setup, at_front ? atoms : atoms / threads));
            for (int64_t b = claim(at_front); b >= 0; b = claim(at_front)) {
                block_worker[b] = static_cast<int>(worker);
                block_start[b] = writer.size();
                search_rows(setup, b * centres_per_block, block_end(b), control, writer,
                            row_ends + b * centres_per_block);
            }
        },
        Progress::poll_only);

    std::vector<int64_t> block_base(static_cast<size_t>(block_count) + 1, 0);  // in the joined list
    for (int64_t b = 0; b < block_count; ++b)
        block_base[b + 1] = block_base[b] + (row_ends[block_end(b) - 1] - block_start[b]);
    // The front blocks already sit at their places; sizing keeps them.
    size_entries(list, block_base[block_count], setup.shifts);
    const int64_t front_blocks = front;
    // Copying a short list costs less than waking the team a second time.
    constexpr int64_t kMinEntriesForParallelJoin = 32768;
    const bool short_join = block_base[block_count] - block_base[front_blocks] < kMinEntriesForParallelJoin;
    parallel_for(
        block_count - front_blocks, short_join ? 1 : threads, nullptr,
        [&](int64_t k, int) {
            const int64_t b = front_blocks + k;
            const int64_t shift = block_base[b] - block_start[b];
            for (int64_t i = b * centres_per_block; i < block_end(b); ++i) row_ends[i] += shift;
            copy_entries(buffers[block_worker[b]], block_start[b], block_base[b + 1] - block_base[b], list,
                         block_base[b], setup.shifts);
        },
        Progress::poll_only);
}

// Freed blocks of entry storage, kept while they total at most kRetainedBytes (about what the C allocator
// itself may keep at the top of its heap); the oldest go back to the system first. Each block starts with
// a header holding its capacity.
class StoragePool {
public:
    static StoragePool& instance() {
        // Never destroyed: NumPy arrays may hand their storage back while the process exits.
        static StoragePool* pool = new StoragePool();
        return *pool;
    }

    void* acquire(size_t bytes) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The smallest free block that fits, unless it is more than twice too large.
            size_t best = free_.size();
            for (size_t b = 0; b < free_.size(); ++b)
                if (free_[b].capacity >= bytes && free_[b].capacity / 2 <= bytes &&
                    (best == free_.size() || free_[b].capacity < free_[best].capacity))
                    best = b;
            if (best < free_.size()) {
                Block block = free_[best];
                free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
                retained_ -= block.capacity;
                return block.memory + kHeaderBytes;
            }
        }
        // Some room to spare lets the next, slightly longer list of a similar structure reuse the block;
        // pages never written are never faulted in.
        const size_t capacity = bytes + bytes / 8;
        if (capacity < bytes || capacity > SIZE_MAX - kHeaderBytes) throw std::bad_alloc();
        auto* memory = static_cast<char*>(std::malloc(capacity + kHeaderBytes));
        if (memory == nullptr) throw std::bad_alloc();
        *reinterpret_cast<size_t*>(memory) = capacity;
        return memory + kHeaderBytes;
    }

    void release(void* storage) noexcept {
        char* memory = static_cast<char*>(storage) - kHeaderBytes;
        const Block block{memory, *reinterpret_cast<const size_t*>(memory)};
        if (block.capacity > kRetainedBytes) {
            std::free(memory);
            return;
        }
        std::lock_guard<std::mutex> guard(mutex_);
        while (retained_ + block.capacity > kRetainedBytes || free_.size() == kMaxBlocks) {
            std::free(free_.front().memory);
            retained_ -= free_.front().capacity;
            free_.erase(free_.begin());
        }
        free_.push_back(block);
        retained_ += block.capacity;
    }

    // A child forked while another thread held the lock would wait for it forever.
    void lock_for_fork() { mutex_.lock(); }
    void unlock_after_fork() { mutex_.unlock(); }

private:
    struct Block {
        char* memory;
        size_t capacity;  // bytes after the header
    };
    static constexpr size_t kHeaderBytes = 16;  // keeps the malloc alignment for the entries
    static constexpr size_t kRetainedBytes = size_t{64} << 20;
    static constexpr size_t kMaxBlocks = 32;

    StoragePool() {
        free_.reserve(kMaxBlocks);
        pthread_atfork([] { instance().lock_for_fork(); }, [] { instance().unlock_after_fork(); },
                       [] { instance().unlock_after_fork(); });
    }

    std::mutex mutex_;
    std::vector<Block> free_;  // oldest first
    size_t retained_ = 0;
};

}  // namespace

void* acquire_entry_storage(size_t bytes) {
    if (bytes < kPooledStorageBytes) return ::operator new(bytes);
    return StoragePool::instance().acquire(bytes);
}

void release_entry_storage(void* storage, size_t bytes) noexcept {
    if (storage == nullptr) return;
    if (bytes < kPooledStorageBytes) {
        ::operator delete(storage);
        return;
    }
    StoragePool::instance().release(storage);
}

NeighborList build_structure_neighbor_list(const StructureBatch& batch, int64_t structure, double cutoff,
                                           ComputeControl* control, const NeighborOptions& options) {
    const int64_t first = batch.first_atom(structure), last = batch.end_atom(structure);
    const int64_t atoms = last - first;
    const Matrix3 inv = invert_cell(batch.cell(structure));
    if (atoms == 0) {
        NeighborList list;
        list.cutoff = cutoff;
        list.offsets.assign(1, 0);
        return list;
    }
    std::vector<double> fractional(3 * atoms);
    for (int64_t j = first; j < last; ++j) {
        const double* p = batch.position(j);
        for (int k = 0; k < 3; ++k)
            fractional[3 * (j - first) + k] = p[0] * inv[k] + p[1] * inv[3 + k] + p[2] * inv[6 + k];
    }
    const ImageRanges ranges = image_ranges(fractional, inv, cutoff);
    Extent extent;
    const double* c = batch.cell(structure);
    ImageSet images = generate_images(batch, first, last, c, fractional, ranges, cutoff,
                                            options.inclusive_cutoff, options.prune_images, extent);
    const double cell_volume = std::fabs(c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6]) +
                                         c[2] * (c[3] * c[7] - c[4] * c[6]));
    const SearchSetup setup{batch,
                            first,
                            build_bins(std::move(images), extent, cutoff),
                            cutoff * cutoff,
                            options.inclusive_cutoff,
                            options.store_shifts,
                            1.0 + 4.18879 * cutoff * cutoff * cutoff * atoms / cell_volume};

    // Structures expected to have fewer than kMinEntriesForTeam entries are searched faster on one thread.
    // Larger ones are split into blocks of centres handed out to the threads as they become free, about eight
    // per thread so that a thread slowed by other work on its core delays the end little. The list is the same
    // either way.
    constexpr int64_t kMinCentresPerBlock = 8, kMaxCentresPerBlock = 64;
    const int threads = options.num_threads == 1 || omp_in_parallel() ||
                                expected_entries(setup, atoms) < kMinEntriesForTeam
                            ? 1
                            : team_size(options.num_threads, atoms / kMinCentresPerBlock);
    const int64_t centres_per_block =
        std::clamp<int64_t>(atoms / (8 * threads), kMinCentresPerBlock, kMaxCentresPerBlock);
    NeighborList list;
    list.cutoff = cutoff;
    list.offsets.assign(static_cast<size_t>(atoms) + 1, 0);
    if (threads > 1) {
        search_rows_in_blocks(setup, atoms, centres_per_block, threads, control, list);
        return list;
    }
    RowWriter writer(list, setup.shifts, expected_entries(setup, atoms));
    search_rows(setup, 0, atoms, control, writer, list.offsets.data() + 1);
    writer.finish();
    return list;
}

void check_neighbor_cutoff(double cutoff) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0)
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
}

NeighborList build_neighbor_list(const StructureBatch& batch, double cutoff, ComputeControl* control,
                                 const NeighborOptions& options) {
    check_neighbor_cutoff(cutoff);
    guard_batch(batch);
    if (batch.structure_count == 1) return build_structure_neighbor_list(batch, 0, cutoff, control, options);

    NeighborList list;
    list.cutoff = cutoff;
    list.offsets.assign(static_cast<size_t>(batch.atom_count) + 1, 0);
    if (batch.structure_count == 0) return list;

    std::vector<NeighborList> per_structure(batch.structure_count);
    parallel_for(
        batch.structure_count, options.num_threads, control,
        [&](int64_t s, int) { per_structure[s] = build_structure_neighbor_list(batch, s, cutoff, control, options); },
        Progress::poll_only);
    std::vector<int64_t> row_begin(batch.structure_count);
    for (int64_t s = 0; s < batch.structure_count; ++s) row_begin[s] = batch.first_atom(s);
    join_row_groups(per_structure, row_begin, options.store_shifts, options.num_threads, list);
    return list;
}

}  // namespace korvex
