"""Embedded-atom density."""

from __future__ import annotations

from korvex.families.base import (INVERSE_AREA, LENGTH, REQUIRED, Family, Parameter, at_least, gradient_hooks,
                                  keywords_after, not_empty, positive)


def _parameters(p):
    return dict(max_degree=p["max_degree"], cutoff=p["cutoff"], eta=list(p["eta"]), rs=list(p["rs"]))


def _ead(module, batch, species, p, threads, control):
    return module.compute_ead(*batch, **_parameters(p), control=control)


FAMILIES = (
    Family(
        name="ead",
        summary="embedded-atom density (Cartesian moments of Gaussian radial shells)",
        description="Embedded-atom density: angular moments up to max_degree of Gaussian radial shells "
                    "exp(-eta·(r - rs)²) of the neighbour density weighted by atomic number and a cosine "
                    "cutoff; one row per atom with (max_degree + 1)·len(eta)·len(rs) values.",
        requires=("compute_ead",),
        uses_species=False,
        parameters=(
            Parameter("max_degree", "int", 3, "highest angular degree", check=at_least(0)),
            Parameter("cutoff", "float", 6.0, "cutoff radius", unit=LENGTH, check=positive),
            Parameter("eta", "floats", REQUIRED, "Gaussian exponents of the shells, comma-separated",
                      unit=INVERSE_AREA, check=not_empty),
            Parameter("rs", "floats", REQUIRED, "shell centres, comma-separated", unit=LENGTH, check=not_empty),
        ),
        compute=_ead,
        **gradient_hooks("ead", keywords_after(lambda batch, species, p: _parameters(p))),
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
    ),
)
