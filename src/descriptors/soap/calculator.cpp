#include "descriptors/soap/calculator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/neighbor_list.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"
#include "math/solid_harmonics.hpp"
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
    std::vector<double> scaled_betas;  // beta(l, n', n) pi^(3/2), [l][n'][n]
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
            scaled_betas.resize(o.betas.size());
            for (size_t i = 0; i < o.betas.size(); ++i) scaled_betas[i] = o.betas[i] * kPiToThreeHalves;
        }

        const SpeciesIndex index = build_species_index(o.species);
        atom_species.resize(batch.atom_count);
        for (int64_t atom = 0; atom < batch.atom_count; ++atom) {
            const auto found = index.find(batch.numbers[atom]);
            if (found == index.end())
                throw std::invalid_argument("batch contains an atomic number outside calculator species");
            atom_species[atom] = found->second;
        }
    }
};

// Scratch of one thread, reused across centres, structures and calls.
struct SoapWorkspace {
    std::vector<double> x, y, z, squared, distance, weight;
    std::vector<unsigned char> self;
    std::vector<int32_t> species;
    std::vector<int64_t> channel_start;
    std::vector<int64_t> channel_fill;
    std::vector<double> harmonics;     // [k][entry]
    std::vector<double> radial;        // Gaussian-type: [l][n][entry], weights included
    std::vector<double> density;       // polynomial: [channel][k][g]
    std::vector<double> order_sums;    // [m][n] sums over a channel's entries
    std::vector<double> order_sums_by_primitive;  // the same as [n][m], then transform_orders' padding
    std::vector<double> coefficients;  // [channel][n][k]
    std::vector<double> spectrum;
    std::vector<double> transposed;    // power spectrum scratch
    std::vector<double> partial;       // averaging: sum over the current block of atoms
    std::vector<double> total;         // averaging: sum over the structure
    RadialMemo memo;  // polynomial kernels only: Gaussian-type factors are cheaper to evaluate than to look up

    void prepare(const SoapContext& context) {
        if (context.polynomial) memo.prepare(context.fingerprint, context.basis_key, context.memo_block);
        coefficients.resize(context.coefficient_count);
        spectrum.resize(context.shape.feature_count);
        transposed.resize(static_cast<size_t>(std::max(context.species_count, 1)) * context.n_max * context.harmonics);
        order_sums.resize(static_cast<size_t>(2 * context.degrees) * context.n_max);
        order_sums_by_primitive.resize(order_sums.size() + kTransformPadding);
        channel_start.resize(context.channels + 1);
        channel_fill.resize(context.channels + 1);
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

// Gathers the centre's entries into contiguous species channels, evaluates harmonics and weights, and
// projects every channel onto the radial basis: workspace.coefficients = c[channel][n][k]. Not cloned:
// a clone specialised on the thread's workspace would look the thread-local up again at every access.
__attribute__((noclone)) void expand_centre(const SoapContext& context, const NeighborList& list, int64_t list_row, int64_t centre,
                   SoapWorkspace& ws) {
    const SoapOptions& o = context.options;
    const int64_t begin = list.begin(list_row), end = list.end(list_row);
    const int64_t count = end - begin;
    for (auto* v : {&ws.x, &ws.y, &ws.z, &ws.squared, &ws.distance, &ws.weight}) v->resize(count);
    ws.self.resize(count);
    ws.species.resize(count);

    const int channels = context.channels;
    std::fill(ws.channel_start.begin(), ws.channel_start.end(), 0);
    if (channels == 1) {
        ws.channel_start[1] = count;
    } else {
        for (int64_t q = begin; q < end; ++q) ++ws.channel_start[context.atom_species[list.neighbors[q]] + 1];
        for (int c = 0; c < channels; ++c) ws.channel_start[c + 1] += ws.channel_start[c];
    }
    std::copy(ws.channel_start.begin(), ws.channel_start.end(), ws.channel_fill.begin());
    for (int64_t q = begin; q < end; ++q) {
        const int32_t neighbor = list.neighbors[q];
        const int32_t species = context.atom_species[neighbor];
        const int64_t p = ws.channel_fill[channels == 1 ? 0 : species]++;
        ws.x[p] = list.vectors[3 * q];
        ws.y[p] = list.vectors[3 * q + 1];
        ws.z[p] = list.vectors[3 * q + 2];
        ws.squared[p] = list.squared_distances[q];
        ws.distance[p] = std::sqrt(ws.squared[p]);
        ws.self[p] = neighbor == centre && list.shifts[3 * q] == 0 && list.shifts[3 * q + 1] == 0 &&
                     list.shifts[3 * q + 2] == 0;
        ws.species[p] = species;
    }

    for (int64_t p = 0; p < count; ++p) {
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
    ws.harmonics.resize(static_cast<size_t>(harmonics) * count);
    solid_harmonic_rows(context.harmonic_tables, ws.x.data(), ws.y.data(), ws.z.data(), ws.squared.data(), count,
                        ws.harmonics.data(), count);

    const int n_max = context.n_max;
    const int degrees = context.degrees;
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);

    if (!context.polynomial) {
        ws.radial.resize(static_cast<size_t>(degrees) * n_max * count);
        gto_radial_rows(ws.squared.data(), ws.weight.data(), count, context.gto, ws.radial.data());
        for (int c = 0; c < channels; ++c) {
            const int64_t first = ws.channel_start[c], size = ws.channel_start[c + 1] - first;
            if (size == 0) continue;
            double* channel_coefficients = ws.coefficients.data() + static_cast<int64_t>(c) * n_max * harmonics;
            for (int l = 0; l < degrees; ++l) {
                const int orders = 2 * l + 1;
                const double* radial = ws.radial.data() + static_cast<int64_t>(l) * n_max * count + first;
                const double* order_rows = ws.harmonics.data() + static_cast<int64_t>(l * l) * count + first;
                int m = 0;
                for (; m + 2 <= orders; m += 2)
                    dot_rows_pair(order_rows + m * count, order_rows + (m + 1) * count, radial, count, n_max, size,
                                  ws.order_sums.data() + m * n_max, ws.order_sums.data() + (m + 1) * n_max);
                if (m < orders)
                    dot_rows(order_rows + m * count, radial, count, n_max, size, ws.order_sums.data() + m * n_max);
                // Orders side by side ([n][m]) so that two of them share a register below.
                double* by_primitive = ws.order_sums_by_primitive.data();
                for (int m = 0; m < orders; ++m)
                    for (int n = 0; n < n_max; ++n) by_primitive[n * orders + m] = ws.order_sums[m * n_max + n];
                transform_orders(context.scaled_betas.data() + static_cast<size_t>(l) * n_max * n_max, by_primitive,
                                 n_max, orders, channel_coefficients + l * l, harmonics);
            }
        }
        return;
    }

    const std::vector<double>& grid = o.radial_grid;
    const int64_t points = static_cast<int64_t>(grid.size());
    const int64_t channel_density = static_cast<int64_t>(harmonics) * points;
    ws.density.assign(static_cast<size_t>(channels) * channel_density, 0.0);
    for (int c = 0; c < channels; ++c) {
        if (ws.channel_start[c] == ws.channel_start[c + 1]) continue;
        double* density = ws.density.data() + c * channel_density;
        for (int64_t p = ws.channel_start[c]; p < ws.channel_start[c + 1]; ++p) {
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
                    const double factor = scale * ws.harmonics[static_cast<int64_t>(k) * count + p];
                    double* row = density + k * points;
                    for (int64_t g = 0; g < points; ++g) row[g] += factor * kernel_l[g];
                }
            }
        }
        double* channel_coefficients = ws.coefficients.data() + static_cast<int64_t>(c) * n_max * harmonics;
        for (int n = 0; n < n_max; ++n) {
            const double* projector = context.projector.projector.data() + n * points;
            for (int k = 0; k < harmonics; ++k)
                channel_coefficients[n * harmonics + k] += dot(projector, density + k * points, points);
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

void add_into(std::vector<double>& target, const double* values) {
    for (size_t i = 0; i < target.size(); ++i) target[i] += values[i];
}

// Adds the block's atoms (coefficient vectors for inner, spectra for outer averaging) into `sum`.
void sum_block(const SoapContext& context, const NeighborList& list, int64_t first_atom, int64_t block_begin,
               int64_t block_end, SoapAveraging averaging, const ComputeControl* control, double* sum,
               SoapWorkspace& ws) {
    const size_t length = averaging == SoapAveraging::inner ? ws.coefficients.size() : ws.spectrum.size();
    for (int64_t a = block_begin; a < block_end; ++a) {
        throw_if_cancelled(control);
        expand_centre(context, list, a, first_atom + a, ws);
        const double* values = ws.coefficients.data();
        if (averaging == SoapAveraging::outer) {
            write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.transposed.data(),
                                 ws.spectrum.data());
            values = ws.spectrum.data();
        }
        for (size_t i = 0; i < length; ++i) sum[i] += values[i];
    }
}

// The structure's row from the sum over its atoms: a structure without atoms gives zeros.
void finish_average(const SoapContext& context, SoapAveraging averaging, int64_t atoms, std::vector<double>& total,
                    SoapWorkspace& ws, double* row) {
    const int64_t features = context.shape.feature_count;
    if (atoms == 0) {
        std::fill(row, row + features, 0.0);
        return;
    }
    const double inverse = 1.0 / static_cast<double>(atoms);
    for (double& value : total) value *= inverse;
    if (averaging == SoapAveraging::inner)
        write_power_spectrum(context.shape, context.prefactors, total.data(), ws.transposed.data(), row);
    else
        std::copy(total.begin(), total.end(), row);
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
            write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.transposed.data(),
                                 out + (first + a) * features);
        }
        return;
    }
    const size_t length = averaging == SoapAveraging::inner ? ws.coefficients.size() : ws.spectrum.size();
    ws.total.assign(length, 0.0);
    const AtomBlocks blocks(atoms);
    for (int64_t b = 0; b < blocks.count; ++b) {
        ws.partial.assign(length, 0.0);
        sum_block(context, list, first, b * blocks.size, std::min(atoms, (b + 1) * blocks.size), averaging, control,
                  ws.partial.data(), ws);
        add_into(ws.total, ws.partial.data());
    }
    finish_average(context, averaging, atoms, ws.total, ws, out + structure * features);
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
                write_power_spectrum(context.shape, context.prefactors, ws.coefficients.data(), ws.transposed.data(),
                                     out + a * features);
            },
            Progress::poll_only);
        return;
    }
    const int64_t length = averaging == SoapAveraging::inner ? context.coefficient_count : features;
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
    ws.total.assign(length, 0.0);
    for (int64_t b = 0; b < blocks.count; ++b) add_into(ws.total, block_sums.data() + b * length);
    finish_average(context, averaging, atoms, ws.total, ws, out);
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
    control.reset(batch.structure_count);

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
