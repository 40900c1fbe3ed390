"""Atom-centred symmetry functions."""

from __future__ import annotations

from korvex.families.base import (INVERSE_LENGTH, LENGTH, Family, Parameter, calculator_first, gradient_hooks,
                                  positive, positive_eta_and_zeta)


def _calculator(module, species, p, threads):
    from korvex.acsf import acsf_options

    options = acsf_options(species, p["r_cut"], g2=p["g2"], g3=p["g3"], g4=p["g4"], g5=p["g5"], num_threads=threads)
    return module.AcsfCalculator(options)


def _acsf(module, batch, species, p, threads, control):
    return _calculator(module, species, p, threads).compute(*batch, control=control)


FAMILIES = (
    Family(
        name="acsf",
        summary="atom-centred symmetry functions G1 to G5",
        description="Behler-Parrinello atom-centred symmetry functions with a cosine cutoff: per neighbour "
                    "species G1 and the G2 and G3 terms, per pair of neighbour species the G4 and G5 terms; "
                    "one row per atom. Without any term only G1 (the smooth neighbour count) is computed.",
        requires=("AcsfCalculator", "AcsfOptions"),
        helper_module="korvex.acsf",
        parameters=(
            Parameter("r_cut", "float", 6.0, "cutoff radius", unit=LENGTH, check=positive),
            Parameter("g2", "tuples", (), "G2 radial terms exp(-eta·(r - rs)²), one 'eta,rs' per term, eta > 0 "
                      "(repeat the option for more terms)", unit="eta 1/Å², rs Å", width=2,
                      check=lambda terms: None if all(eta > 0 for eta, _ in terms) else "needs eta > 0"),
            Parameter("g3", "floats", (), "G3 terms cos(kappa·r), comma-separated kappa values", unit=INVERSE_LENGTH),
            Parameter("g4", "tuples", (), "G4 angular terms with the cutoff on all three distances, one "
                      "'eta,zeta,lambda' per term, eta > 0, zeta > 0, lambda usually ±1",
                      unit="eta 1/Å², zeta and lambda dimensionless", width=3,
                      check=positive_eta_and_zeta),
            Parameter("g5", "tuples", (), "G5 angular terms without the cutoff on the neighbour-neighbour "
                      "distance, 'eta,zeta,lambda' per term as for --g4",
                      unit="eta 1/Å², zeta and lambda dimensionless", width=3,
                      check=positive_eta_and_zeta),
        ),
        compute=_acsf,
        **gradient_hooks("acsf", calculator_first(_calculator)),
        cutoff=lambda p: p["r_cut"],
        per_atom=lambda p: True,
    ),
)
