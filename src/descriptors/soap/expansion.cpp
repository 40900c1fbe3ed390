/*
 * Expands one centre's neighbour density on the SOAP basis, per species channel, harmonic k and
 * radial index n. A SoapContext is built once from the options and batch, and each thread reuses
 * its SoapWorkspace. gather_centre sorts a centre's neighbour-list row into even-aligned channels
 * and gives each entry a weight and solid harmonics. gto_radial_rows adds paired radial rows for
 * Gaussian-type bases, and project_centre fills ws.coefficients. The Gaussian-type path contracts
 * those rows with the betas, while the polynomial path builds the density on a radial grid from
 * memoised kernels and projects it; expand_centre runs the three steps in that order.
 */
#include "descriptors/soap/expansion.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/species.hpp"
#include "descriptors/soap/contraction.hpp"

namespace korvex {

double neighbor_cutoff(const SoapOptions& options) {
    // sqrt(-2 ln 0.001) is about 3.717, the number of sigmas at which a Gaussian falls to that
    // fraction; with r_cut 5 and sigma 0.5 the neighbour search reaches 5 + 1.858 = 6.858.
    return options.r_cut + options.sigma * std::sqrt(-2.0 * std::log(0.001));
}

double radial_weight(const SoapOptions& options, double r) {
    // u is the distance in units of weighting_r0; case 1 uses it on [0, 1] only, cases 2 and 3 for
    // any r.
    const double u = r / options.weighting_r0;
    switch (options.weighting_function) {
        case 1: {
            // Past u = 1 the polynomial grows again, so the weight is cut to zero beyond r0.
            // Example: u = 0.5 gives base 1 + 0.25 - 0.75 = 0.5 and weight c 0.5^m.
            if (r > options.weighting_r0) return 0.0;
            // 1 + 2u^3 - 3u^2 is (1 - u)^2 (1 + 2u) >= 0 on [0, 1], but may round just below zero.
            const double base = std::max(1.0 + 2.0 * u * u * u - 3.0 * u * u, 0.0);
            return options.weighting_c * std::pow(base, options.weighting_m);
        }
        case 2:
            // Example: c 1, d 1, m 2 at u = 1 gives 1 / (1 + 1) = 0.5; far out the weight falls as
            // u^-m.
            return options.weighting_c / (options.weighting_d + std::pow(u, options.weighting_m));
        case 3:
            // Rises with r from c / (d + 1) at r = 0 towards c / d as exp(-u) decays to zero.
            return options.weighting_c / (options.weighting_d + std::exp(-u));
        default:
            throw std::invalid_argument("invalid SOAP weighting function");
    }
}

double radial_weight_derivative(const SoapOptions& options, double r) {
    const double r0 = options.weighting_r0, c = options.weighting_c, d = options.weighting_d, m = options.weighting_m;
    const double u = r / r0;
    switch (options.weighting_function) {
        case 1: {
            // For m = 0 the weight is the constant c inside r0, so its slope is zero; beyond r0
            // the weight itself is zero.
            if (r > r0 || m == 0.0) return 0.0;
            const double base = std::max(1.0 + 2.0 * u * u * u - 3.0 * u * u, 0.0);
            // At u = 1 the base vanishes together with its slope: the weight is flat there for m >= 1/2.
            if (base == 0.0) return 0.0;
            // Chain rule: d base / du is 6u^2 - 6u = 6u(u - 1) and du / dr is 1 / r0, so the slope
            // is never positive on [0, 1].
            return c * m * std::pow(base, m - 1.0) * 6.0 * u * (u - 1.0) / r0;
        }
        case 2: {
            // Only the centre's own image sits at u = 0, where the weight of |d| has no derivative anyway.
            if (m == 0.0 || u == 0.0) return 0.0;
            const double denominator = d + std::pow(u, m);
            // Derivative of c / (d + u^m) with respect to r: -c m u^(m-1) / (r0 (d + u^m)^2).
            return -c * m * std::pow(u, m - 1.0) / (r0 * denominator * denominator);
        }
        case 3: {
            const double decay = std::exp(-u), denominator = d + decay;
            // In the quotient rule the minus sign and the one from d exp(-u) / du cancel, so this
            // slope is positive for positive c.
            return c * decay / (r0 * denominator * denominator);
        }
        default:
            throw std::invalid_argument("invalid SOAP weighting function");
    }
}

// The batch is read only for each atom's species index. Worked sizes: 2 uncompressed species,
// n_max 8 and l_max 6 give 7 degrees, 49 harmonics and 2 * 8 * 49 = 784 coefficients.
SoapContext::SoapContext(const SoapOptions& o, const StructureBatch& batch) : options(o) {
    species_count = static_cast<int>(o.species.size());
    // compression 1 pools every species into one channel; gather_centre then places all neighbours
    // in channel 0.
    channels = o.compression == 1 ? 1 : species_count;
    n_max = o.n_max;
    degrees = o.l_max + 1;
    harmonics = degrees * degrees;
    coefficient_count = static_cast<int64_t>(channels) * n_max * harmonics;
    // Exponent of the Gaussian exp(-a r^2) of width sigma: sigma 0.5 gives a = 2.
    gaussian_a = 1.0 / (2.0 * o.sigma * o.sigma);
    polynomial = o.radial_basis == 1;
    neighbor_cutoff = korvex::neighbor_cutoff(o);
    shape = SpectrumShape{o.compression, species_count, n_max, o.l_max, soap_feature_count(o)};
    harmonic_tables = make_harmonic_tables(o.l_max);
    prefactors = power_spectrum_prefactors(o.l_max);

    if (polynomial) {
        // The memo key holds sigma, l_max and n_max followed by the whole grid and radial values,
        // so kernels cached for one basis are not reused for another.
        basis_key = {o.sigma, static_cast<double>(o.l_max), static_cast<double>(n_max)};
        projector = prepare_polynomial_projector(n_max, o.radial_grid, o.radial_weights, o.radial_values);
        fingerprint = radial_basis_fingerprint(o.sigma, o.l_max, n_max, {&o.radial_grid, &o.radial_values});
        basis_key.insert(basis_key.end(), o.radial_grid.begin(), o.radial_grid.end());
        basis_key.insert(basis_key.end(), o.radial_values.begin(), o.radial_values.end());
        // One memo entry is a kernel of `degrees` rows, each spanning every grid point, matching
        // how add_density_entries reads kernel + l * points.
        memo_block = static_cast<size_t>(degrees) * o.radial_grid.size();
    } else {
        gto = prepare_gto_tables(o.sigma, o.l_max, n_max, o.alphas);
        beta_stride = whole_vectors(n_max);
        // The options hold beta as [l][n'][n]. transform_betas stores it transposed as [l][n][n']
        // and adjoint_betas in the given order, each row zero-padded to beta_stride.
        transform_betas.assign(static_cast<size_t>(degrees) * n_max * beta_stride, 0.0);
        adjoint_betas.assign(static_cast<size_t>(degrees) * n_max * beta_stride, 0.0);
        for (int l = 0; l < degrees; ++l)
            for (int n2 = 0; n2 < n_max; ++n2)
                for (int n = 0; n < n_max; ++n) {
                    const double beta = o.betas[(static_cast<size_t>(l) * n_max + n2) * n_max + n] * kPiToThreeHalves;
                    transform_betas[(static_cast<size_t>(l) * n_max + n) * beta_stride + n2] = beta;
                    adjoint_betas[(static_cast<size_t>(l) * n_max + n2) * beta_stride + n] = beta;
                }
    }

    atom_species = species_of_atoms(batch, o.species);  // every number was checked against the species
}

SoapWorkspace& thread_workspace() {
    // Each thread gets one workspace on its first call and the same one afterwards, so buffers
    // keep their capacity from centre to centre.
    thread_local SoapWorkspace workspace;
    return workspace;
}

namespace {

inline double dot(const double* a, const double* b, int64_t count) {
    // Four running sums are joined as (s0 + s1) + (s2 + s3), and the last one to three products go
    // to s0; for count 6, products 4 and 5 land in s0. The order depends only on count, so equal
    // inputs give equal sums.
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

// 4 pi w r^-l for each degree of entry p (the harmonics carry r^l); zero from the first degree where it
// vanishes, which for an entry at the centre is every degree above 0.
void density_scales(const SoapContext& context, const SoapWorkspace& ws, int64_t p, double* scales) {
    const double r = ws.distance[p];
    const bool at_centre = r <= kRadialOrigin;
    const double inverse_r = at_centre ? 0.0 : 1.0 / r;
    double scale = kFourPi * ws.weight[p];
    for (int l = 0; l < context.degrees; ++l) {
        // Example: weight 1 at r = 2 gives 4 pi, 2 pi and pi for degrees 0, 1 and 2.
        if (l > 0) scale = at_centre ? 0.0 : scale * inverse_r;
        scales[l] = scale;
    }
}

// The density rows of entry p (kernel `kernel_p`) and then, unless q < 0, of entry q, degree by degree.
void add_density_entries(const SoapContext& context, SoapWorkspace& ws, int64_t p, const double* kernel_p, int64_t q,
                         const double* kernel_q, double* density) {
    const int64_t points = static_cast<int64_t>(context.options.radial_grid.size());
    const int64_t entries = static_cast<int64_t>(ws.x.size());
    const int degrees = context.degrees;
    // density_factors (6 * degrees, sized in prepare) holds p's and q's scales, then room for 2 *
    // degrees factors per entry, enough for the 2l + 1 orders of any degree.
    double* scales_p = ws.density_factors.data();
    double* scales_q = scales_p + degrees;
    double* factors_p = scales_q + degrees;
    double* factors_q = factors_p + 2 * degrees;
    density_scales(context, ws, p, scales_p);
    if (q >= 0) density_scales(context, ws, q, scales_q);
    for (int l = 0; l < degrees; ++l) {
        const bool add_p = scales_p[l] != 0.0, add_q = q >= 0 && scales_q[l] != 0.0;
        // A scale that vanishes stays zero for every higher degree, so once neither entry
        // contributes, no later degree can.
        if (!add_p && !add_q) break;
        for (int k = l * l; k < (l + 1) * (l + 1); ++k) {
            factors_p[k - l * l] = scales_p[l] * ws.harmonics[static_cast<int64_t>(k) * entries + p];
            if (add_q) factors_q[k - l * l] = scales_q[l] * ws.harmonics[static_cast<int64_t>(k) * entries + q];
        }
        // Degree l owns harmonics k from l^2 to (l + 1)^2 - 1, so its 2l + 1 rows start at density
        // row l^2.
        double* rows = density + static_cast<int64_t>(l * l) * points;
        if (add_p && add_q) {
            accumulate_density_pair(factors_p, kernel_p + l * points, factors_q, kernel_q + l * points, 2 * l + 1,
                                    points, rows);
        } else if (add_p) {
            accumulate_density(factors_p, 2 * l + 1, kernel_p + l * points, points, rows);
        } else {
            accumulate_density(factors_q, 2 * l + 1, kernel_q + l * points, points, rows);
        }
    }
}

}  // namespace

// Not cloned, nor the other steps below: a clone specialised on the thread's workspace would look the
// thread-local up again at every access.
__attribute__((noclone)) void gather_centre(const SoapContext& context, const NeighborList& list, int64_t list_row,
                                            int64_t centre, SoapWorkspace& ws, bool harmonic_gradients) {
    const SoapOptions& o = context.options;
    // list_row selects the neighbour-list row; centre is the batch atom index, used only to
    // recognise the centre's own image.
    const int64_t begin = list.begin(list_row), end = list.end(list_row);
    const int channels = context.channels;
    std::fill(ws.channel_size.begin(), ws.channel_size.end(), 0);
    if (channels == 1) {
        ws.channel_size[0] = end - begin;
    } else {
        // Each channel's size is the count of neighbours whose atom has that species index.
        for (int64_t q = begin; q < end; ++q) ++ws.channel_size[context.atom_species[list.neighbors[q]]];
    }
    ws.channel_begin[0] = 0;
    // Each channel is rounded up to an even size: sizes 3, 0 and 2 give begins 0, 4, 4 and 6, six
    // entries in all, with slot 3 as padding.
    for (int c = 0; c < channels; ++c) ws.channel_begin[c + 1] = ws.channel_begin[c] + (ws.channel_size[c] + 1) / 2 * 2;
    const int64_t entries = ws.channel_begin[channels];
    // Padding slots keep zero coordinates, weight 0, self 0 and origin -1 from these fills.
    for (auto* v : {&ws.x, &ws.y, &ws.z, &ws.squared, &ws.distance, &ws.weight}) v->assign(entries, 0.0);
    ws.self.assign(entries, 0);
    ws.species.assign(entries, 0);
    ws.origin.assign(entries, -1);

    std::vector<int64_t>& next = ws.channel_next;
    // channel_next starts at each channel's begin and advances as entries are placed, so within a
    // channel entries keep neighbour-list order.
    next.assign(ws.channel_begin.begin(), ws.channel_begin.end() - 1);
    // Raw pointers: stores through them could otherwise alias the vectors' own bookkeeping.
    double *x = ws.x.data(), *y = ws.y.data(), *z = ws.z.data(), *squared = ws.squared.data();
    unsigned char* self = ws.self.data();
    int32_t* species_of_entry = ws.species.data();
    int64_t* origin = ws.origin.data();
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
        // The centre's own image is the entry whose neighbour is the centre with no periodic
        // shift.
        self[p] = neighbor == centre && shifts[3 * q] == 0 && shifts[3 * q + 1] == 0 && shifts[3 * q + 2] == 0;
        species_of_entry[p] = species;
        origin[p] = q - begin;
    }
    double* distance = ws.distance.data();
    for (int64_t p = 0; p < entries; ++p) distance[p] = std::sqrt(squared[p]);

    // Only real entries are weighted, so padding keeps weight 0. The weighting function comes
    // first, w0 then replaces it for the centre's image, and a species weight multiplies either.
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

    // The derivative kernels read whole vectors of entries: the zeros after the last row keep those past the
    // end finite.
    const int64_t rows = static_cast<int64_t>(context.harmonics) * entries;
    ws.harmonics.resize(static_cast<size_t>(rows + kMaxLanes));
    std::fill(ws.harmonics.begin() + rows, ws.harmonics.end(), 0.0);
    // With gradients, the harmonic rows come out as [axis][k][entry] beside the values, each array
    // with the same trailing zeros.
    if (harmonic_gradients) {
        ws.harmonic_gradients.resize(static_cast<size_t>(3 * rows + kMaxLanes));
        std::fill(ws.harmonic_gradients.begin() + 3 * rows, ws.harmonic_gradients.end(), 0.0);
        solid_harmonic_gradient_rows(context.harmonic_tables, ws.x.data(), ws.y.data(), ws.z.data(),
                                     ws.squared.data(), entries, ws.harmonics.data(), ws.harmonic_gradients.data(),
                                     entries);
    } else {
        solid_harmonic_rows(context.harmonic_tables, ws.x.data(), ws.y.data(), ws.z.data(), ws.squared.data(),
                            entries, ws.harmonics.data(), entries);
    }
}

__attribute__((noclone)) void gto_radial_rows(const SoapContext& context, SoapWorkspace& ws) {
    // gather_centre makes the entry count even, so entries form exactly entries / 2 pairs. The
    // rows read squared distances and weights from the gather.
    const int64_t pairs = static_cast<int64_t>(ws.x.size()) / 2;
    ws.radial.resize(static_cast<size_t>(context.degrees) * context.gto.groups * pairs * kPairBlock);
    gto_paired_rows(ws.squared.data(), ws.weight.data(), pairs, context.gto, ws.radial.data());
}

__attribute__((noclone)) void project_centre(const SoapContext& context, SoapWorkspace& ws) {
    const SoapOptions& o = context.options;
    const int channels = context.channels;
    const int harmonics = context.harmonics;
    const int64_t entries = ws.channel_begin[channels];
    const int n_max = context.n_max;
    const int degrees = context.degrees;
    // Channels with no entries are skipped below, and their coefficients must stay zero.
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);

    if (!context.polynomial) {
        // Paired rows of one degree and group span entries / 2 pair blocks; a channel beginning at
        // the even entry `first` starts at pair first / 2.
        const int64_t group_stride = entries / 2 * kPairBlock;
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
                // contract_degree sums the channel's size / 2 pairs, plus the odd last entry, into
                // order_sums. transform_degree then applies this degree's betas to produce rows
                // l^2 to l^2 + 2l of the channel's coefficients.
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
        // Entries are added two at a time where they can be, each row element still receiving the first
        // entry's term before the second's, so that the rows are stored half as often.
        int64_t waiting = -1;  // an entry whose kernel is ready but not yet added
        const double* waiting_kernel = nullptr;
        size_t waiting_slot = 0;
        for (int64_t p = ws.channel_begin[c]; p < ws.channel_begin[c] + ws.channel_size[c]; ++p) {
            // Zero-weight entries, padding included, add nothing to the density and are skipped
            // before any kernel lookup.
            if (ws.weight[p] == 0.0) continue;
            const double r = ws.distance[p];
            size_t slot;
            // find returns a cached kernel for r, or null together with the slot a new kernel
            // would take.
            const double* kernel = ws.memo.find(r, slot);
            // Filling this slot would overwrite the waiting entry's kernel: add that entry first.
            if (kernel == nullptr && waiting >= 0 && slot == waiting_slot) {
                add_density_entries(context, ws, waiting, waiting_kernel, -1, nullptr, density);
                waiting = -1;
            }
            if (kernel == nullptr) {
                double* fresh = ws.memo.claim(slot, r);
                bessel_gaussian_kernel(r, grid, context.gaussian_a, o.l_max, fresh);
                kernel = fresh;
            }
            // An entry without a partner waits so that the next one can be added with it.
            if (waiting < 0) {
                waiting = p;
                waiting_kernel = kernel;
                waiting_slot = slot;
                continue;
            }
            add_density_entries(context, ws, waiting, waiting_kernel, p, kernel, density);
            waiting = -1;
        }
        // A channel with an odd number of weighted entries leaves one waiting, which is added
        // alone.
        if (waiting >= 0) add_density_entries(context, ws, waiting, waiting_kernel, -1, nullptr, density);
        double* channel_coefficients = ws.coefficients.data() + static_cast<int64_t>(c) * harmonics * n_max;
        // c[k][n] is the dot product of projector row n with the channel's density row k over the
        // grid points.
        for (int n = 0; n < n_max; ++n) {
            const double* projector = context.projector.projector.data() + n * points;
            for (int k = 0; k < harmonics; ++k)
                channel_coefficients[k * n_max + n] += dot(projector, density + k * points, points);
        }
    }
}

__attribute__((noclone)) void expand_centre(const SoapContext& context, const NeighborList& list, int64_t list_row,
                                            int64_t centre, SoapWorkspace& ws) {
    // Harmonic gradients are not requested since only values are projected; the radial rows must
    // exist before project_centre reads them.
    gather_centre(context, list, list_row, centre, ws, false);
    if (!context.polynomial) gto_radial_rows(context, ws);
    project_centre(context, ws);
}

}  // namespace korvex
