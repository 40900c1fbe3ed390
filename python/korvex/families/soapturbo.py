"""SOAPTurbo: SOAP with per-species radial bases, soft cutoff and compression."""

from __future__ import annotations

from korvex.families.base import (LENGTH, Family, Parameter, ParameterError, between, calculator_first,
                                  gradient_hooks, non_negative, positive)

_COMPRESSIONS = {"none": None, "trivial": None, **{f"{x}_{y}": None for x in "012" for y in "012"}}


def _each(check):
    def check_all(values):
        problems = [check(value) for value in values]
        return next((problem for problem in problems if problem), None)
    return check_all


def _calculator(module, species, p, threads):
    from korvex.soapturbo import PER_SPECIES, soapturbo_options

    values = {}
    for name in PER_SPECIES:
        if len(p[name]) not in (1, len(species)):
            raise ParameterError(name, f"takes one value or one per species ({len(species)}), got {len(p[name])}")
        values[name] = p[name]
    if p["rcut_soft"] > p["rcut_hard"]:
        raise ParameterError("rcut_soft", f"must be <= rcut_hard ({p['rcut_hard']:g}), got {p['rcut_soft']:g}")
    missing = [number for number in p["central_species"] if number not in species]
    if missing:
        raise ParameterError("central_species", f"lists {missing[0]}, which is not among the species {species}")
    options = soapturbo_options(species, l_max=p["l_max"], rcut_hard=p["rcut_hard"], rcut_soft=p["rcut_soft"],
                                nf=p["nf"], radial_enhancement=p["radial_enhancement"], basis=p["basis"],
                                compression="" if p["compression"] == "none" else p["compression"],
                                central_species=p["central_species"], num_threads=threads, **values)
    return module.SoapTurboCalculator(options)


def _soapturbo(module, batch, species, p, threads, control):
    return _calculator(module, species, p, threads).compute(*batch, control=control)


FAMILIES = (
    Family(
        name="soapturbo",
        summary="SOAPTurbo power spectrum (soap_turbo of QUIP)",
        description="SOAP power spectrum with one polynomial radial basis per species (optionally with a "
                    "Gaussian function), Gaussian widths that grow with distance, a soft region between "
                    "rcut_soft and rcut_hard, optional compression, and every row normalised to unit "
                    "length. One row per atom; atoms outside central_species get zero rows. Per-species "
                    "parameters take one value for every species or one per species, in species order.",
        requires=("SoapTurboCalculator", "SoapTurboOptions"),
        helper_module="korvex.soapturbo",
        parameters=(
            # With poly3gauss, 11 passes the extension's range check but its radial overlap is singular.
            Parameter("alpha_max", "ints", (6,), "radial functions per species (1-10)",
                      check=_each(between(1, 10))),
            Parameter("l_max", "int", 6, "highest degree of the spherical harmonics", check=between(0, 20)),
            Parameter("rcut_hard", "float", 5.0, "hard cutoff: neighbours beyond it are ignored", unit=LENGTH,
                      check=positive),
            Parameter("rcut_soft", "float", 4.5, "start of the soft region, where densities are damped towards "
                      "rcut_hard (equal to rcut_hard: no soft region)", unit=LENGTH, check=positive),
            Parameter("atom_sigma_r", "floats", (0.5,), "radial width of the atomic Gaussians", unit=LENGTH,
                      check=_each(positive)),
            Parameter("atom_sigma_t", "floats", (0.5,), "angular width of the atomic Gaussians", unit=LENGTH,
                      check=_each(positive)),
            Parameter("atom_sigma_r_scaling", "floats", (0.0,), "growth of the radial width per unit distance"),
            Parameter("atom_sigma_t_scaling", "floats", (0.0,), "growth of the angular width per unit distance"),
            Parameter("amplitude_scaling", "floats", (1.0,), "exponent of the amplitude damping "
                      "(1 + 2x³ - 3x²), x = r/rcut_hard (0: none)", check=_each(non_negative)),
            Parameter("central_weight", "floats", (1.0,), "weight of the central atom's own Gaussian"),
            Parameter("nf", "float", 4.0, "sharpness of the soft-region filter", check=positive),
            Parameter("radial_enhancement", "int", 0, "radial amplitude enhancement: 0 none, 1 or 2",
                      check=between(0, 2)),
            Parameter("basis", "choice", "poly3", "radial basis: poly3 (polynomials) or poly3gauss (polynomials "
                      "and one Gaussian function)", choices={"poly3": None, "poly3gauss": None}),
            Parameter("compression", "choice", "none", "feature compression: none, trivial, or x_y with x, y "
                      "from 0 to 2 (x_y needs equal alpha_max)", choices=_COMPRESSIONS),
            Parameter("central_species", "ints", (), "atomic numbers of the atoms that get rows; default: all"),
        ),
        compute=_soapturbo,
        **gradient_hooks("soapturbo", calculator_first(_calculator)),
        cutoff=lambda p: p["rcut_hard"],
        per_atom=lambda p: True,
    ),
)
