"""SOAP power spectrum."""

from __future__ import annotations

import math

from korvex.families.base import (LENGTH, Family, Parameter, ParameterError, at_least, between, gradient_hooks,
                                  non_negative, positive)


def _calculator(module, species, p, threads):
    from korvex.soap import soap_options

    options = soap_options(species, p["r_cut"], p["n_max"], p["l_max"], p["sigma"], basis=p["basis"])
    options.compression = p["compression"]
    if p["weighting"]:
        options.weighting_has_function = True
        options.weighting_function = p["weighting"]
        options.weighting_r0, options.weighting_c = p["weighting_r0"], p["weighting_c"]
        options.weighting_d, options.weighting_m = p["weighting_d"], p["weighting_m"]
    if p["centre_weight"] is not None:
        options.weighting_has_w0, options.weighting_w0 = True, p["centre_weight"]
    if p["species_weights"] is not None:
        if len(p["species_weights"]) != len(species):
            raise ParameterError("species_weights", f"needs one value per species ({len(species)}), got "
                                 f"{len(p['species_weights'])}")
        options.species_weights = list(p["species_weights"])
    options.inner_average, options.outer_average = _averages(p)
    options.num_threads = threads
    return module.SoapCalculator(options)


def _averages(p):
    return p["average"] == "inner", p["average"] == "outer"


def _soap(module, batch, species, p, threads, control):
    inner, outer = _averages(p)
    return _calculator(module, species, p, threads).compute(*batch, control=control, num_threads=threads,
                                                            inner_average=inner, outer_average=outer)


def _soap_gradient_arguments(module, batch, species, p, threads):
    inner, outer = _averages(p)
    return (_calculator(module, species, p, threads),), dict(inner_average=inner, outer_average=outer)


def _soap_radius(p):
    # Gaussians are followed until they fall to 0.001 of their peak beyond r_cut.
    return p["r_cut"] + p["sigma"] * math.sqrt(-2.0 * math.log(0.001))


FAMILIES = (
    Family(
        name="soap",
        summary="SOAP power spectrum (smooth overlap of atomic positions)",
        description="Smooth-overlap-of-atomic-positions power spectrum of the Gaussian-smeared neighbour "
                    "density, expanded in n_max radial functions and spherical harmonics up to l_max. One row "
                    "per structure when averaged, else one row per atom.",
        requires=("SoapCalculator", "SoapOptions"),
        helper_module="korvex.soap",
        parameters=(
            Parameter("r_cut", "float", 6.0, "cutoff radius of the neighbour density", unit=LENGTH, check=positive),
            Parameter("n_max", "int", 8, "number of radial basis functions", check=at_least(1)),
            Parameter("l_max", "int", 6, "highest degree of the spherical harmonics", check=between(0, 20)),
            Parameter("sigma", "float", 1.0, "width (standard deviation) of the atomic Gaussians", unit=LENGTH,
                      check=positive),
            Parameter("basis", "choice", "gto", "radial basis: gto (Gaussian-type orbitals) or polynomial",
                      choices={"gto": None, "polynomial": None}),
            Parameter("compression", "int", 0, "feature layout: 0 all species pairs, 1 one species-blind "
                      "density, 2 each species against the summed density, 3 same-species pairs only",
                      check=between(0, 3)),
            Parameter("weighting", "choice", "none", "radial weight of each neighbour's Gaussian, with "
                      "u = r/weighting_r0: none; polynomial: c·(1 + 2u³ - 3u²)^m within r0, 0 beyond; power: "
                      "c/(d + u^m); exponential: c/(d + exp(-u))",
                      choices={"none": 0, "polynomial": 1, "power": 2, "exponential": 3}),
            Parameter("weighting_r0", "float", 1.0, "r0 of the weighting", unit=LENGTH, check=positive),
            Parameter("weighting_c", "float", 1.0, "c of the weighting", check=non_negative),
            Parameter("weighting_d", "float", 0.0, "d of the weighting", check=non_negative),
            Parameter("weighting_m", "float", 1.0, "m of the weighting", check=non_negative),
            Parameter("centre_weight", "float", None, "weight of the centre atom's own Gaussian, replacing the "
                      "weighting for it; unset, it is weighted like any neighbour", check=non_negative),
            Parameter("species_weights", "floats", None, "density multiplier of each species, in the order of "
                      "the species; unset, 1 for every species"),
            Parameter("average", "choice", "inner", "inner: power spectrum of the structure's mean expansion "
                      "(one row per structure); outer: mean of the atoms' power spectra (one row per "
                      "structure); off: one row per atom",
                      choices={"inner": None, "outer": None, "off": None}),
        ),
        compute=_soap,
        **gradient_hooks("soap", _soap_gradient_arguments),
        cutoff=_soap_radius,
        per_atom=lambda p: p["average"] == "off",
    ),
)
