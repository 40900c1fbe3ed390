"""Featomic-compatible descriptors: spherical expansion, radial and power spectra, LODE, composition,
sorted distances, the neighbour list and the expansion by pair, with Featomic's conventions so that
results compare element by element."""

from __future__ import annotations

import numpy as np

from korvex.families.base import INVERSE_LENGTH, LENGTH, REQUIRED, Family, Parameter, at_least, between, positive

KINDS = {"expansion": 0, "radial": 2, "power": 3, "lode": 4}

# Beyond about 21 the overlap of the Gaussian-type radial functions is singular in double precision, for
# any cutoff; 20 is the largest that every cutoff the extension accepts in practice builds.
MAX_RADIAL = 20


def _spherical(module, batch, species, p, threads, control):
    radial_radius = p["radial_radius"] if p["radial_radius"] is not None else 0.0
    return module.compute_featomic_spherical(
        *batch, species=species, cutoff=p["cutoff"], density_width=p["density_width"], max_radial=p["max_radial"],
        max_angular=p["max_angular"], kind=p["kind"], k_cutoff=p["k_cutoff"], exponent=p["exponent"],
        radial_radius=radial_radius, num_threads=threads, control=control)


def _expansion_arguments(species, p, threads):
    return dict(species=species, cutoff=p["cutoff"], density_width=p["density_width"], max_radial=p["max_radial"],
                max_angular=p["max_angular"], num_threads=threads)


def _gradient_keywords(species, p, threads):
    """The gradient entries' prefix and keywords: LODE has entries of its own, the other kinds share one pair."""
    keywords = _expansion_arguments(species, p, threads)
    if p["kind"] == KINDS["lode"]:
        radial_radius = p["radial_radius"] if p["radial_radius"] is not None else 0.0
        return "featomic_lode", dict(keywords, k_cutoff=p["k_cutoff"], exponent=p["exponent"],
                                     radial_radius=radial_radius)
    return "featomic_spherical", dict(keywords, kind=p["kind"])


def _spherical_jacobian(gradient_module, module, batch, species, p, threads, control, gradients, **layout):
    prefix, keywords = _gradient_keywords(species, p, threads)
    return getattr(gradient_module, f"{prefix}_jacobian")(*batch, **keywords, gradients=gradients, control=control,
                                                          **layout)


def _spherical_backward(gradient_module, module, batch, species, p, threads, control, dl_dx):
    prefix, keywords = _gradient_keywords(species, p, threads)
    return getattr(gradient_module, f"{prefix}_backward")(*batch, **keywords, dL_dX=dl_dx, control=control)


def _composition(module, batch, species, p, threads, control):
    return module.compute_featomic_atomic_composition(*batch, species=species, per_system=p["per_system"],
                                                      control=control)


def _sorted_distances(module, batch, species, p, threads, control):
    return module.compute_featomic_sorted_distances(
        *batch, species=species, cutoff=p["cutoff"], max_neighbors=p["max_neighbors"],
        separate_neighbor_types=p["separate_neighbor_types"], num_threads=threads, control=control)


def _neighbor_pairs(module, batch, species, p, threads, control):
    return module.compute_featomic_neighbor_list(*batch, cutoff=p["cutoff"], full_neighbor_list=p["full"],
                                                 self_pairs=p["self_pairs"], control=control)


def _pair_expansion(module, batch, species, p, threads, control):
    coefficients, pair_offsets, pairs = module.compute_featomic_spherical_by_pair(
        *batch, species=species, cutoff=p["cutoff"], density_width=p["density_width"], max_radial=p["max_radial"],
        max_angular=p["max_angular"], num_threads=threads, control=control)
    return coefficients, pairs, pair_offsets


def _pair_expansion_gradients(gradient_module, batch, species, p, threads, control):
    """(coefficients, pair offsets, pairs, d coefficients / d displacement (pairs, 3, width))."""
    return gradient_module.featomic_spherical_by_pair_gradients(
        *batch, **_expansion_arguments(species, p, threads), control=control)


def _pair_expansion_jacobian(gradient_module, module, batch, species, p, threads, control, gradients):
    # A pair row depends on its displacement d = r(second) + shift - r(first) alone: its block is +dX/dd for the
    # second atom and -dX/dd for the first (nothing for an image of the atom itself), and its strain dX/dd_a d_b.
    coefficients, _, pairs, slopes = _pair_expansion_gradients(gradient_module, batch, species, p, threads, control)
    first, second = pairs[:, 0].astype(np.int64), pairs[:, 1].astype(np.int64)
    rows = np.arange(len(pairs), dtype=np.int64)
    moving = first != second
    counts = 1 + moving
    starts = np.cumsum(counts) - counts
    samples = np.empty((int(counts.sum()), 2), dtype=np.int64)
    samples[starts] = np.stack([rows, np.minimum(first, second)], axis=1)
    upper = starts[moving] + 1
    samples[upper] = np.stack([rows[moving], np.maximum(first, second)[moving]], axis=1)
    positions = strain = None
    if "positions" in gradients:
        positions = np.zeros((len(samples), 3, coefficients.shape[1]))
        # The lower atom of a moving pair is the second one when second < first.
        sign = np.where(second < first, 1.0, -1.0)[moving][:, None, None]
        positions[starts[moving]] = sign * slopes[moving]
        positions[upper] = -sign * slopes[moving]
    if "strain" in gradients:
        strain = np.einsum("paw,pb->pabw", slopes, pairs[:, 5:8])
    return coefficients, samples, positions, strain


def _pair_expansion_backward(gradient_module, module, batch, species, p, threads, control, dl_dx):
    # The messages of the other families' backward entries.
    dl_dx = np.asarray(dl_dx, dtype=np.float64)
    if dl_dx.ndim != 2:
        raise ValueError(f"dL_dX must be a 2-D array (rows, features), got {dl_dx.ndim} dimensions")
    if not np.isfinite(dl_dx).all():
        raise ValueError("dL_dX must be finite")
    coefficients, pair_offsets, pairs, slopes = _pair_expansion_gradients(gradient_module, batch, species, p,
                                                                          threads, control)
    if dl_dx.shape != coefficients.shape:
        raise ValueError(f"dL_dX must have shape ({coefficients.shape[0]}, {coefficients.shape[1]}), one row per "
                         f"descriptor row, got ({dl_dx.shape[0]}, {dl_dx.shape[1]})")
    dl_dd = np.einsum("pw,paw->pa", dl_dx, slopes)
    dl_dr = np.zeros((len(batch[0]), 3))
    np.add.at(dl_dr, pairs[:, 1].astype(np.int64), dl_dd)
    np.add.at(dl_dr, pairs[:, 0].astype(np.int64), -dl_dd)
    structure_of_pair = np.repeat(np.arange(len(pair_offsets) - 1), np.diff(pair_offsets))
    dl_deps = np.zeros((len(pair_offsets) - 1, 3, 3))
    np.add.at(dl_deps, structure_of_pair, np.einsum("pa,pb->pab", dl_dd, pairs[:, 5:8]))
    return dl_dr, dl_deps


PAIR_RECORD = ("first atom, second atom (batch atom indices), the three integer cell shifts of the second "
               "atom's image, the displacement vector from the first atom to that image, the distance")


def _lode_needs_lattice(p):
    return "LODE" if p["kind"] == "lode" else None


FAMILIES = (
    Family(
        name="featomic",
        summary="Featomic spherical expansion, radial spectrum, power spectrum or LODE",
        description="Featomic-compatible expansion of each atom's Gaussian-smeared neighbour density on "
                    "orthonormalised Gaussian-type radial functions (max_radial + 1 of them) and real spherical "
                    "harmonics up to max_angular, with a cosine-smoothed cutoff; kind radial keeps the l = 0 part, "
                    "power contracts it into rotational invariants, lode expands the long-range 1/r^exponent "
                    "potential of the smeared atoms (reciprocal-space sum up to k_cutoff). One row per atom, one "
                    "block per centre species (only the atom's own block is non-zero).",
        requires=("compute_featomic_spherical",),
        parameters=(
            Parameter("kind", "choice", "expansion", "expansion (spherical expansion), radial (radial spectrum), "
                      "power (power spectrum) or lode (long-distance equivariant expansion)", choices=KINDS),
            Parameter("cutoff", "float", 6.0, "neighbour cutoff radius, smoothed over its last 0.5",
                      unit=LENGTH, check=positive),
            Parameter("density_width", "float", 0.3, "width of the atomic Gaussians (the smearing for lode)",
                      unit=LENGTH, check=positive),
            Parameter("max_radial", "int", 6, "highest radial index (max_radial + 1 functions; up to "
                      f"{MAX_RADIAL})", check=between(0, MAX_RADIAL)),
            Parameter("max_angular", "int", 4, "highest angular momentum", check=at_least(0)),
            Parameter("k_cutoff", "float", 2.5, "reciprocal-space cutoff (lode)", unit=INVERSE_LENGTH, check=positive),
            Parameter("exponent", "int", 1, "exponent p of the 1/r^p potential (lode)", check=between(1, 9)),
            Parameter("radial_radius", "float", None, "radius of the radial basis (lode); unset, the cutoff",
                      unit=LENGTH, check=positive),
        ),
        compute=_spherical,
        jacobian=_spherical_jacobian,
        backward=_spherical_backward,
        gradient_blocks=lambda p: p["kind"] != "lode",
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
        lattice_bound=_lode_needs_lattice,
    ),
    Family(
        name="featomic_composition",
        summary="Featomic atomic composition: species counts per structure or one-hot species per atom",
        description="Number of atoms of each species in every structure (per_system), or for every atom a "
                    "one-hot row marking its species.",
        requires=("compute_featomic_atomic_composition",),
        parameters=(
            Parameter("per_system", "bool", True, "one row per structure (True) or per atom (False)"),
        ),
        compute=_composition,
        cutoff=lambda p: None,
        per_atom=lambda p: not p["per_system"],
    ),
    Family(
        name="featomic_distances",
        summary="Featomic sorted distances: the nearest neighbour distances of every atom",
        description="For every atom the distances of its neighbours within the cutoff (periodic images "
                    "included, the atom itself excluded), ascending, in max_neighbors slots padded with the "
                    "cutoff; one block per neighbour species when separate_neighbor_types (a species without "
                    "any neighbour keeps zeros), else one block.",
        requires=("compute_featomic_sorted_distances",),
        parameters=(
            Parameter("cutoff", "float", REQUIRED, "neighbour cutoff radius; a neighbour exactly at the cutoff "
                      "counts", unit=LENGTH, check=positive),
            Parameter("max_neighbors", "int", REQUIRED, "slots per block", check=at_least(1)),
            Parameter("separate_neighbor_types", "bool", True, "one block per neighbour species"),
        ),
        compute=_sorted_distances,
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
    ),
    Family(
        name="featomic_pairs",
        summary="Featomic neighbour list: every pair of atoms within a cutoff, with its cell shift and vector",
        description="The neighbour pairs of every structure within the cutoff (periodic images included, a pair "
                    "exactly at the cutoff listed), one row per pair: " + PAIR_RECORD + ". pair_offsets[s] is "
                    "the first row of structure s.",
        requires=("compute_featomic_neighbor_list",),
        uses_species=False,
        parameters=(
            Parameter("cutoff", "float", REQUIRED, "neighbour cutoff radius", unit=LENGTH, check=positive),
            Parameter("full", "bool", True, "list both i-j and j-i (else each pair once)"),
            Parameter("self_pairs", "bool", False, "list every atom with itself at zero shift"),
        ),
        compute=_neighbor_pairs,
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: False,
        extra_outputs=("pair_offsets",),
        row_name="pairs",
    ),
    Family(
        name="featomic_pair_expansion",
        summary="Featomic spherical expansion by pair: each neighbour pair's own density expansion",
        description="For every pair of atoms within the cutoff (both orders, and every atom with itself) the "
                    "expansion of the second atom's Gaussian on the radial functions and spherical harmonics of "
                    "the spherical expansion; summed over an atom's pairs by neighbour species it gives that "
                    "atom's expansion. One row per pair, columns (l² + l + m)·(max_radial + 1) + n; pairs "
                    "holds each row's pair (" + PAIR_RECORD + "), pair_offsets[s] the first row of structure s.",
        requires=("compute_featomic_spherical_by_pair",),
        parameters=(
            Parameter("cutoff", "float", 6.0, "neighbour cutoff radius, smoothed over its last 0.5",
                      unit=LENGTH, check=positive),
            Parameter("density_width", "float", 0.3, "width of the atomic Gaussians", unit=LENGTH, check=positive),
            Parameter("max_radial", "int", 6, "highest radial index (max_radial + 1 functions; up to "
                      f"{MAX_RADIAL})", check=between(0, MAX_RADIAL)),
            Parameter("max_angular", "int", 4, "highest angular momentum", check=at_least(0)),
        ),
        compute=_pair_expansion,
        jacobian=_pair_expansion_jacobian,
        backward=_pair_expansion_backward,
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: False,
        extra_outputs=("pairs", "pair_offsets"),
        row_name="pairs",
    ),
)
