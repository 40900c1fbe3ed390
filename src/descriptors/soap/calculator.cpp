#include "descriptors/soap/calculator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/finite.hpp"
#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "math/solid_harmonics.hpp"
#include "descriptors/soap/contraction.hpp"
#include "descriptors/soap/power_spectrum.hpp"
#include "descriptors/soap/radial.hpp"
#include "descriptors/soap/simd.hpp"

namespace korvex {

namespace {

constexpr double kPiToThreeHalves = 5.568327996831708;
constexpr double kFourPi = 12.566370614359172;
constexpr int kMaxDegree = 20;
constexpr const char* kBadWeighting = "invalid SOAP weighting parameters";

bool finite_positive(double value) { return std::isfinite(value) && value > 0.0; }
bool finite_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }
bool all_finite(const std::vector<double>& values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Every image whose Gaussian still exceeds 0.001 of its peak at r_cut.
double neighbor_cutoff(const SoapOptions& options) {
    return options.r_cut + options.sigma * std::sqrt(-2.0 * std::log(0.001));
}

double radial_weight(const SoapOptions& options, double r) {
    const double u = r / options.weighting_r0;
    switch (options.weighting_function) {
        case 1: {
            if (r > options.weighting_r0) return 0.0;
            // 1 + 2u^3 - 3u^2 is (1 - u)^2 (1 + 2u) >= 0 on [0, 1], but may round just below zero.
            const double base = std::max(1.0 + 2.0 * u * u * u - 3.0 * u * u, 0.0);
            return options.weighting_c * std::pow(base, options.weighting_m);
        }
        case 2:
            return options.weighting_c / (options.weighting_d + std::pow(u, options.weighting_m));
        case 3:
            return options.weighting_c / (options.weighting_d + std::exp(-u));
        default:
            throw std::invalid_argument("invalid SOAP weighting function");
    }
}

// Size of a basis list as N * N * L may exceed 64 bits for absurd n_max; compare in 128 bits.
bool has_size(const std::vector<double>& values, unsigned __int128 expected) {
    return static_cast<unsigned __int128>(values.size()) == expected;
}

}  // namespace

SoapAveraging resolve_soap_averaging(const SoapOptions& options, bool call_inner, bool call_outer) {
    auto choice = [](bool inner, bool outer) {
        return inner ? SoapAveraging::inner : (outer ? SoapAveraging::outer : SoapAveraging::none);
    };
    const SoapAveraging from_options = choice(options.inner_average, options.outer_average);
    const SoapAveraging from_call = choice(call_inner, call_outer);
    if (from_options == SoapAveraging::none || from_call == SoapAveraging::none) return SoapAveraging::none;
    if (from_options == SoapAveraging::outer || from_call == SoapAveraging::outer) return SoapAveraging::outer;
    return SoapAveraging::inner;
}

void validate_soap_options(const SoapOptions& o) {
    if (!finite_positive(o.r_cut) || !finite_positive(o.sigma) || o.n_max < 1 || o.l_max < 0 || o.l_max > kMaxDegree ||
        o.num_threads < 0 || (o.radial_basis != 0 && o.radial_basis != 1) || o.compression < 0 || o.compression > 3 ||
        o.species_weights.size() != o.species.size())
        throw std::invalid_argument("invalid SOAP parameters");

    const unsigned __int128 n = static_cast<unsigned>(o.n_max), degrees = static_cast<unsigned>(o.l_max + 1);
    if (o.radial_basis == 0) {
        if (!has_size(o.alphas, n * degrees) || !has_size(o.betas, n * n * degrees))
            throw std::invalid_argument("invalid SOAP radial basis size");
    } else {
        const size_t points = o.radial_grid.size();
        if (points < 2 || o.radial_weights.size() != points || !has_size(o.radial_values, n * points))
            throw std::invalid_argument("invalid SOAP polynomial radial basis size");
    }

    // A non-positive exponent has no normalisable primitive; it is as unusable as a non-finite one.
    if (!std::all_of(o.alphas.begin(), o.alphas.end(), finite_positive) || !all_finite(o.betas))
        throw std::invalid_argument("SOAP radial basis must be finite");
    if (!std::all_of(o.radial_grid.begin(), o.radial_grid.end(),
                     [&](double r) { return std::isfinite(r) && r >= 0.0 && r <= o.r_cut; }))
        throw std::invalid_argument("SOAP polynomial radial grid must be finite and in range");
    if (!std::all_of(o.radial_weights.begin(), o.radial_weights.end(), finite_positive))
        throw std::invalid_argument("SOAP polynomial radial weights must be positive and finite");
    if (!all_finite(o.radial_values)) throw std::invalid_argument("SOAP polynomial radial basis must be finite");
    if (!all_finite(o.species_weights)) throw std::invalid_argument("SOAP species weights must be finite");

    if (o.weighting_has_function) {
        if (o.weighting_function < 1 || o.weighting_function > 3 || !finite_positive(o.weighting_r0) ||
            !finite_non_negative(o.weighting_c) || !finite_non_negative(o.weighting_d) ||
            !finite_non_negative(o.weighting_m))
            throw std::invalid_argument(kBadWeighting);
        // The power law peaks at the centre's own image (unless w0 replaces it) and the exponential form
        // at the neighbour cutoff: a weight that is not finite there would turn rows into NaN.
        if (!o.weighting_has_w0 && !std::isfinite(radial_weight(o, 0.0))) throw std::invalid_argument(kBadWeighting);
        if (!std::isfinite(radial_weight(o, neighbor_cutoff(o)))) throw std::invalid_argument(kBadWeighting);
    }
    if (o.weighting_has_w0 && !finite_non_negative(o.weighting_w0))
        throw std::invalid_argument("invalid SOAP w0 weighting");
}

int64_t SoapCalculator::feature_count() const { return soap_feature_count(options_); }

namespace {

// Everything derived from the options once per call; read-only during the parallel work.
struct SoapContext {
    const SoapOptions& options;
    int species_count = 0;
    int channels = 0;
    int n_max = 0;
    int degrees = 0;
    int harmonics = 0;  // L^2
    int64_t coefficient_count = 0;
    double gaussian_a = 0.0;
    bool polynomial = false;
    double neighbor_cutoff = 0.0;
    SpectrumShape shape;
    HarmonicTables harmonic_tables;
    std::vector<double> prefactors;
    GtoTables gto;
    std::vector<double> transform_betas;  // beta(l, n', n) pi^(3/2) as [l][n][n'], rows of beta_stride
    int64_t beta_stride = 0;
    PolynomialProjector projector;
    uint64_t fingerprint = 0;
    std::vector<double> basis_key;  // polynomial basis: what its kernel memo is keyed on
    size_t memo_block = 0;
    std::vector<int32_t> atom_species;  // per batch atom

    SoapContext(const SoapOptions& o, const StructureBatch& batch) : options(o) {
        species_count = static_cast<int>(o.species.size());
        channels = o.compression == 1 ? 1 : species_count;
        n_max = o.n_max;
        degrees = o.l_max + 1;
        harmonics = degrees * degrees;
        coefficient_count = static_cast<int64_t>(channels) * n_max * harmonics;
        gaussian_a = 1.0 / (2.0 * o.sigma * o.sigma);
        polynomial = o.radial_basis == 1;
        neighbor_cutoff = korvex::neighbor_cutoff(o);
        shape = SpectrumShape{o.compression, species_count, n_max, o.l_max, soap_feature_count(o)};
        harmonic_tables = make_harmonic_tables(o.l_max);
        prefactors = power_spectrum_prefactors(o.l_max);

        if (polynomial) {
            basis_key = {o.sigma, static_cast<double>(o.l_max), static_cast<double>(n_max)};
            projector = prepare_polynomial_projector(n_max, o.radial_grid, o.radial_weights, o.radial_values);
            fingerprint = radial_basis_fingerprint(o.sigma, o.l_max, n_max, {&o.radial_grid, &o.radial_values});
            basis_key.insert(basis_key.end(), o.radial_grid.begin(), o.radial_grid.end());
            basis_key.insert(basis_key.end(), o.radial_values.begin(), o.radial_values.end());
            memo_block = static_cast<size_t>(degrees) * o.radial_grid.size();
        } else {
            gto = prepare_gto_tables(o.sigma, o.l_max, n_max, o.alphas);
            beta_stride = whole_vectors(n_max);
            transform_betas.assign(static_cast<size_t>(degrees) * n_max * beta_stride, 0.0);
            for (int l = 0; l < degrees; ++l)
                for (int n2 = 0; n2 < n_max; ++n2)
                    for (int n = 0; n < n_max; ++n)
                        transform_betas[(static_cast<size_t>(l) * n_max + n) * beta_stride + n2] =
                            o.betas[(static_cast<size_t>(l) * n_max + n2) * n_max + n] * kPiToThreeHalves;
        }

        atom_species = species_of_atoms(batch, o.species);  // every number was checked against the species
    }
};

// Scratch of one thread, reused across centres, structures and calls. A centre's entries (its neighbours)
// are grouped by species channel. Every channel starts at an even entry, so that entries pair up within
// channels: a channel of odd size is followed by one padding entry at the origin, of zero weight.
struct SoapWorkspace {
    std::vector<double> x, y, z, squared, distance, weight;
    std::vector<unsigned char> self;
    std::vector<int32_t> species;
    std::vector<int64_t> channel_begin;
    std::vector<int64_t> channel_size;
    std::vector<int64_t> channel_next;  // where the channel's next entry goes while gathering
    AlignedDoubles harmonics;          // [k][entry]
    AlignedDoubles radial;             // Gaussian-type: paired rows (radial.hpp), weights included
    std::vector<double> density;       // polynomial: [channel][k][g]
    std::vector<double> order_sums;    // [m][n] sums over a channel's entries
    AlignedDoubles coefficients;       // [channel][k][n], then the power spectrum's padding
    std::vector<double> spectrum;
    std::vector<double> spectrum_scratch;
    std::vector<double> partial;       // averaging: sum over the current block of atoms
    std::vector<double> total;         // averaging: sum over the structure (padded like coefficients)
    RadialMemo memo;  // polynomial kernels only: Gaussian-type factors are cheaper to evaluate than to look up

    void prepare(const SoapContext& context) {
        if (context.polynomial) memo.prepare(context.fingerprint, context.basis_key, context.memo_block);
        coefficients.resize(context.coefficient_count + kCoefficientPadding);
        spectrum.resize(context.shape.feature_count);
        spectrum_scratch.resize(spectrum_scratch_size(context.n_max, context.degrees - 1));
        order_sums.resize(static_cast<size_t>(2 * context.degrees) * context.n_max);
        channel_begin.resize(context.channels + 1);
        channel_size.resize(context.channels);
    }
};

SoapWorkspace& thread_workspace() {
    thread_local SoapWorkspace workspace;
    return workspace;
}

inline double dot(const double* a, const double* b, int64_t count) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < count; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// Gathers the centre's entries into species channels, evaluates harmonics and weights, and projects
// every channel onto the radial basis: workspace.coefficients = c[channel][k][n]. Not cloned: a clone
// specialised on the thread's workspace would look the thread-local up again at every access.
__attribute__((noclone)) void expand_centre(const SoapContext& context, const NeighborList& list, int64_t list_row,
                                            int64_t centre, SoapWorkspace& ws) {
    const SoapOptions& o = context.options;
    const int64_t begin = list.begin(list_row), end = list.end(list_row);
    const int channels = context.channels;
    std::fill(ws.channel_size.begin(), ws.channel_size.end(), 0);
    if (channels == 1) {
        ws.channel_size[0] = end - begin;
    } else {
        for (int64_t q = begin; q < end; ++q) ++ws.channel_size[context.atom_species[list.neighbors[q]]];
    }
    ws.channel_begin[0] = 0;
    for (int c = 0; c < channels; ++c) ws.channel_begin[c + 1] = ws.channel_begin[c] + (ws.channel_size[c] + 1) / 2 * 2;
    const int64_t entries = ws.channel_begin[channels];
    for (auto* v : {&ws.x, &ws.y, &ws.z, &ws.squared, &ws.distance, &ws.weight}) v->assign(entries, 0.0);
    ws.self.assign(entries, 0);
    ws.species.assign(entries, 0);

    std::vector<int64_t>& next = ws.channel_next;
    next.assign(ws.channel_begin.begin(), ws.channel_begin.end() - 1);
    // Raw pointers: stores through them could otherwise alias the vectors' own bookkeeping.
    double *x = ws.x.data(), *y = ws.y.data(), *z = ws.z.data(), *squared = ws.squared.data();
    unsigned char* self = ws.self.data();
    int32_t* species_of_entry = ws.species.data();
    int64_t* channel_next = next.data();
    const int32_t* neighbors = list.neighbors.data();
    const int32_t* shifts = list.shifts.data();
    const double* vectors = list.vectors.data();
    const double* squared_distances = list.squared_distances.data();
    const int32_t* atom_species = context.atom_species.data();
    for (int64_t q = begin; q < end; ++q) {
        const int32_t neighbor = neighbors[q];
        const int32_t species = atom_species[neighbor];
        const int64_t p = channel_next[channels == 1 ? 0 : species]++;
        x[p] = vectors[3 * q];
        y[p] = vectors[3 * q + 1];
        z[p] = vectors[3 * q + 2];
        squared[p] = squared_distances[q];
        self[p] = neighbor == centre && shifts[3 * q] == 0 && shifts[3 * q + 1] == 0 && shifts[3 * q + 2] == 0;
        species_of_entry[p] = species;
    }
    double* distance = ws.distance.data();
    for (int64_t p = 0; p < entries; ++p) distance[p] = std::sqrt(squared[p]);

    for (int c = 0; c < channels; ++c)
        for (int64_t p = ws.channel_begin[c]; p < ws.channel_begin[c] + ws.channel_size[c]; ++p) {
            double w = 1.0;
            if (o.weighting_has_function) w = radial_weight(o, ws.distance[p]);
            if (ws.self[p] && o.weighting_has_w0) w = o.weighting_w0;
            if (!o.species_weights.empty()) w *= o.species_weights[ws.species[p]];
            // Validation excludes the parameter sets that give infinite weights; overlapping atoms or an
            // underflowing power can still do so and must not turn into NaN rows.
            if (!std::isfinite(w)) throw std::invalid_argument(kBadWeighting);
            ws.weight[p] = w;
        }

    const int harmonics = context.harmonics;
    ws.harmonics.resize(static_cast<size_t>(harmonics) * entries);
    solid_harmonic_rows(context.harmonic_tables, ws.x.data(), ws.y.data(), ws.z.data(), ws.squared.data(), entries,
                        ws.harmonics.data(), entries);

    const int n_max = context.n_max;
    const int degrees = context.degrees;
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);

    if (!context.polynomial) {
        const int64_t pairs = entries / 2;
        const int64_t group_stride = pairs * kPairBlock;
        ws.radial.resize(static_cast<size_t>(degrees) * context.gto.groups * group_stride);
        gto_paired_rows(ws.squared.data(), ws.weight.data(), pairs, context.gto, ws.radial.data());
        for (int c = 0; c < channels; ++c) {
            const int64_t first = ws.channel_begin[c], size = ws.channel_size[c];
            if (size == 0) continue;
            double* channel_coefficients = ws.coefficients.data() + static_cast<int64_t>(c) * harmonics * n_max;
            for (int l = 0; l < degrees; ++l) {
                const DegreeRows rows{ws.harmonics.data() + static_cast<int64_t>(l * l) * entries + first,
                                      entries,
                                      2 * l + 1,
                                      ws.radial.data() + l * context.gto.groups * group_stride + first / 2 * kPairBlock,
                                      group_stride,
                                      n_max,
                                      size / 2,
                                      size % 2 == 1};
                contract_degree(rows, ws.order_sums.data());
                transform_degree(context.transform_betas.data() + static_cast<int64_t>(l) * n_max * context.beta_stride,
                                 context.beta_stride, ws.order_sums.data(), 2 * l + 1, n_max,
                                 channel_coefficients + static_cast<int64_t>(l * l) * n_max);
            }
        }
        return;
    }

    const std::vector<double>& grid = o.radial_grid;
    const int64_t points = static_cast<int64_t>(grid.size());
    const int64_t channel_density = static_cast<int64_t>(harmonics) * points;
    ws.density.assign(static_cast<size_t>(channels) * channel_density, 0.0);
    for (int c = 0; c < channels; ++c) {
        if (ws.channel_size[c] == 0) continue;
        double* density = ws.density.data() + c * channel_density;
        for (int64_t p = ws.channel_begin[c]; p < ws.channel_begin[c] + ws.channel_size[c]; ++p) {
            const double w = ws.weight[p];
            if (w == 0.0) continue;
            const double r = ws.distance[p];
            size_t slot;
            const double* kernel = ws.memo.find(r, slot);
            if (kernel == nullptr) {
                double* fresh = ws.memo.claim(slot, r);
                bessel_gaussian_kernel(r, grid, context.gaussian_a, o.l_max, fresh);
                kernel = fresh;
            }
            const bool at_centre = r <= kRadialOrigin;
            const double inverse_r = at_centre ? 0.0 : 1.0 / r;
            double scale = kFourPi * w;  // 4 pi w r^-l: the harmonics carry r^l
            for (int l = 0; l < degrees; ++l) {
                if (l > 0) scale = at_centre ? 0.0 : scale * inverse_r;
                if (scale == 0.0) break;
                const double* kernel_l = kernel + l * points;
                for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
                    const double factor = scale * ws.harmonics[static_cast<int64_t>(k) * entries + p];
                    double* row = density + k * points;
                    for (int64_t g = 0; g < points; ++g) row[g] += factor * kernel_l[g];
                }
            }
        }
        double* channel_coefficients = ws.coefficients.data() + static_cast<int64_t>(c) * harmonics * n_max;
        for (int n = 0; n < n_max; ++n) {
            const double* projector = context.projector.projector.data() + n * points;
            for (int k = 0; k < harmonics; ++k)
                channel_coefficients[k * n_max + n] += dot(projector, density + k * points, points);
        }
    }
}

// Atoms of a structure are summed in fixed blocks whose size depends only on the atom count, and the
// block sums are added in block order, so averages do not depend on the number of threads.
struct AtomBlocks {
    int64_t size = 1;
    int64_t count = 0;
    explicit AtomBlocks(int64_t atoms) {
        size = std::max<int64_t>(16, (atoms + 63) / 64);
        count = (atoms + size - 1) / size;
    }
};

// A row is checked as soon as it is written, while it is still in cache: a NaN or inf never reaches the
// caller as a result.
void refuse_non_finite_row(const SoapContext& context, const double* row) {
    refuse_non_finite(row, static_cast<size_t>(context.shape.feature_count),
                      {"SOAP", "sigma, r_cut and the species weights"});
}

void write_atom_row(const SoapContext& context, SoapWorkspace& ws, double* row) {
    write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.spectrum_scratch.data(), row);
    refuse_non_finite_row(context, row);
}

// Values summed per atom: the coefficient vector for inner averaging, the spectrum for outer averaging.
int64_t averaged_length(const SoapContext& context, SoapAveraging averaging) {
    return averaging == SoapAveraging::inner ? context.coefficient_count : context.shape.feature_count;
}

void add_into(double* target, const double* values, int64_t length) {
    for (int64_t i = 0; i < length; ++i) target[i] += values[i];
}

// The structure's sum starts at zero; it is padded like a coefficient vector, for the power spectrum.
void clear_total(const SoapContext& context, SoapAveraging averaging, SoapWorkspace& ws) {
    ws.total.assign(averaged_length(context, averaging) + kCoefficientPadding, 0.0);
}

// Adds the block's atoms (coefficient vectors for inner, spectra for outer averaging) into `sum`.
void sum_block(const SoapContext& context, const NeighborList& list, int64_t first_atom, int64_t block_begin,
               int64_t block_end, SoapAveraging averaging, const ComputeControl* control, double* sum,
               SoapWorkspace& ws) {
    const int64_t length = averaged_length(context, averaging);
    for (int64_t a = block_begin; a < block_end; ++a) {
        throw_if_cancelled(control);
        expand_centre(context, list, a, first_atom + a, ws);
        const double* values = ws.coefficients.data();
        if (averaging == SoapAveraging::outer) {
            write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.spectrum_scratch.data(),
                                 ws.spectrum.data());
            values = ws.spectrum.data();
        }
        add_into(sum, values, length);
    }
}

// The structure's row from the sum over its atoms (ws.total): a structure without atoms gives zeros.
void finish_average(const SoapContext& context, SoapAveraging averaging, int64_t atoms, SoapWorkspace& ws,
                    double* row) {
    const int64_t features = context.shape.feature_count;
    if (atoms == 0) {
        std::fill(row, row + features, 0.0);
        return;
    }
    const double inverse = 1.0 / static_cast<double>(atoms);
    for (double& value : ws.total) value *= inverse;
    if (averaging == SoapAveraging::inner)
        write_power_spectrum(context.shape, context.prefactors, ws.total.data(), ws.spectrum_scratch.data(), row);
    else
        std::copy(ws.total.begin(), ws.total.begin() + features, row);
    refuse_non_finite_row(context, row);
}

NeighborOptions soap_neighbor_options(int num_threads) {
    NeighborOptions options;
    options.num_threads = num_threads;
    options.inclusive_cutoff = true;
    options.prune_images = false;
    options.store_shifts = true;
    return options;
}

// One structure in the calling thread (the structure-parallel path).
void compute_structure_serial(const SoapContext& context, const StructureBatch& batch, int64_t structure,
                              SoapAveraging averaging, ComputeControl* control, double* out) {
    SoapWorkspace& ws = thread_workspace();
    ws.prepare(context);
    const NeighborList list = build_structure_neighbor_list(batch, structure, context.neighbor_cutoff, control,
                                                            soap_neighbor_options(1));
    const int64_t first = batch.first_atom(structure), atoms = batch.atoms_in(structure);
    const int64_t features = context.shape.feature_count;
    if (averaging == SoapAveraging::none) {
        for (int64_t a = 0; a < atoms; ++a) {
            throw_if_cancelled(control);
            expand_centre(context, list, a, first + a, ws);
            write_atom_row(context, ws, out + (first + a) * features);
        }
        return;
    }
    const int64_t length = averaged_length(context, averaging);
    clear_total(context, averaging, ws);
    const AtomBlocks blocks(atoms);
    for (int64_t b = 0; b < blocks.count; ++b) {
        ws.partial.assign(length, 0.0);
        sum_block(context, list, first, b * blocks.size, std::min(atoms, (b + 1) * blocks.size), averaging, control,
                  ws.partial.data(), ws);
        add_into(ws.total.data(), ws.partial.data(), length);
    }
    finish_average(context, averaging, atoms, ws, out + structure * features);
}

// The single structure of a batch, its atoms spread over the threads.
void compute_structure_parallel(const SoapContext& context, const StructureBatch& batch, SoapAveraging averaging,
                                int num_threads, ComputeControl* control, double* out) {
    const NeighborList list =
        build_neighbor_list(batch, context.neighbor_cutoff, control, soap_neighbor_options(num_threads));
    const int64_t atoms = batch.atoms_in(0);
    const int64_t features = context.shape.feature_count;
    if (averaging == SoapAveraging::none) {
        parallel_for(
            atoms, num_threads, control,
            [&](int64_t a, int) {
                SoapWorkspace& ws = thread_workspace();
                ws.prepare(context);
                expand_centre(context, list, a, a, ws);
                write_atom_row(context, ws, out + a * features);
            },
            Progress::poll_only);
        return;
    }
    const int64_t length = averaged_length(context, averaging);
    const AtomBlocks blocks(atoms);
    std::vector<double> block_sums(static_cast<size_t>(blocks.count * length), 0.0);
    parallel_for(
        blocks.count, num_threads, control,
        [&](int64_t b, int) {
            SoapWorkspace& ws = thread_workspace();
            ws.prepare(context);
            sum_block(context, list, 0, b * blocks.size, std::min(atoms, (b + 1) * blocks.size), averaging, control,
                      block_sums.data() + b * length, ws);
        },
        Progress::poll_only);
    SoapWorkspace& ws = thread_workspace();
    ws.prepare(context);
    clear_total(context, averaging, ws);
    for (int64_t b = 0; b < blocks.count; ++b) add_into(ws.total.data(), block_sums.data() + b * length, length);
    finish_average(context, averaging, atoms, ws, out);
}

}  // namespace

void SoapCalculator::compute(const StructureBatch& batch, bool call_inner, bool call_outer, ComputeControl& control,
                             const Allocate& allocate) {
    const auto lock = state_.lock_then_check();
    validate_batch(batch);
    check_batch_species(batch, options_.species);
    validate_soap_options(options_);

    const SoapAveraging averaging = resolve_soap_averaging(options_, call_inner, call_outer);
    const int64_t rows = averaging == SoapAveraging::none ? batch.atom_count : batch.structure_count;
    double* out = allocate(rows, feature_count());
    control.start(batch.structure_count);

    const SoapContext context(options_, batch);
    const int num_threads = options_.num_threads;
    if (batch.structure_count == 1) {
        compute_structure_parallel(context, batch, averaging, num_threads, &control, out);
        throw_if_cancelled(&control);
        control.completed_count.fetch_add(1);
        return;
    }
    parallel_for(batch.structure_count, num_threads, &control, [&](int64_t structure, int) {
        compute_structure_serial(context, batch, structure, averaging, &control, out);
    });
}

}  // namespace korvex
