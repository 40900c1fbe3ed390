"""Spherical-Bessel radial block and Legendre angular block (C00PS-MLFF)."""

from __future__ import annotations

from korvex.families.base import (LENGTH, Family, Parameter, between, calculator_first, gradient_hooks, non_negative,
                                  positive)

# The calculator refuses larger values: they would keep its construction busy for seconds.
MAX_N_RADIAL = 100
MAX_L_MAX = 50


def _calculator(module, species, p, threads):
    options = module.C00PSMlffOptions()
    options.species = list(species)
    options.r_cut, options.n_radial, options.l_max = p["r_cut"], p["n_radial"], p["l_max"]
    options.cutoff_function = p["cutoff"]
    options.include_radial = p["blocks"] in ("both", "radial")
    options.include_angular = p["blocks"] in ("both", "angular")
    options.normalize_radial, options.normalize_angular = p["normalize_radial"], p["normalize_angular"]
    options.super_vector = p["super_vector"]
    options.radial_weight, options.angular_weight = p["radial_weight"], p["angular_weight"]
    options.exclude_self_interaction = p["exclude_self_interaction"]
    options.num_threads = threads
    return module.C00PSMlffCalculator(options)


def _sbessel(module, batch, species, p, threads, control):
    return _calculator(module, species, p, threads).compute(*batch, control=control)


FAMILIES = (
    Family(
        name="sbessel",
        summary="spherical-Bessel radial and Legendre angular blocks (C00PS-MLFF)",
        description="Per atom, the neighbour density of each species projected on spherical Bessel functions "
                    "j_l(r·z_ln/r_cut) that vanish at the cutoff (radial block, degree 0), followed by the "
                    "rotation-invariant power spectrum of degrees 0 to l_max over every pair of species "
                    "channels (angular block). Degree 0 keeps n_radial functions, higher degrees those whose "
                    "zero lies below the last degree-0 zero (at least one). One row per atom.",
        requires=("C00PSMlffCalculator", "C00PSMlffOptions"),
        parameters=(
            Parameter("r_cut", "float", 6.0, "cutoff radius", unit=LENGTH, check=positive),
            Parameter("n_radial", "int", 8, "number of radial functions of degree 0",
                      check=between(1, MAX_N_RADIAL)),
            Parameter("l_max", "int", 4, "highest angular degree", check=between(0, MAX_L_MAX)),
            Parameter("cutoff", "choice", "cosine", "cutoff function: cosine (cos(πr/r_cut) + 1)/2; cubic, "
                      "falling from 1 to 0 over the outer half of r_cut; polynomial, falling over the last "
                      "0.5 Å; damped, the polynomial divided by 1 + (r/2)^7",
                      choices={"cosine": 0, "cubic": 1, "polynomial": 2, "damped": 3}),
            Parameter("blocks", "choice", "both", "blocks in each row: both (radial then angular), radial or "
                      "angular", choices={"both": None, "radial": None, "angular": None}),
            Parameter("normalize_radial", "bool", False, "scale the radial block to unit length"),
            Parameter("normalize_angular", "bool", False, "scale the angular block to unit length"),
            Parameter("super_vector", "bool", False, "weight the blocks by the square roots of radial_weight "
                      "and angular_weight, then scale the whole row to unit length"),
            Parameter("radial_weight", "float", 1.0, "weight of the radial block with super_vector",
                      check=non_negative),
            Parameter("angular_weight", "float", 1.0, "weight of the angular block with super_vector",
                      check=non_negative),
            Parameter("exclude_self_interaction", "bool", True, "leave out the terms pairing a neighbour with "
                      "itself from the angular block"),
        ),
        compute=_sbessel,
        **gradient_hooks("c00ps_mlff", calculator_first(_calculator)),
        cutoff=lambda p: p["r_cut"],
        per_atom=lambda p: True,
    ),
)
