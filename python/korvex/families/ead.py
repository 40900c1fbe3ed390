"""Embedded-atom density."""

from __future__ import annotations

from korvex.families.base import INVERSE_AREA, LENGTH, REQUIRED, Family, Parameter, at_least, not_empty, positive


def _parameters(p):
    return dict(max_degree=p["max_degree"], cutoff=p["cutoff"], eta=list(p["eta"]), rs=list(p["rs"]))


def _ead(module, batch, species, p, threads, control):
    return module.compute_ead(*batch, **_parameters(p), control=control)


def _ead_jacobian(gradient_module, module, batch, species, p, threads, control, gradients):
    return gradient_module.ead_jacobian(*batch, **_parameters(p), gradients=gradients, control=control)


def _ead_backward(gradient_module, module, batch, species, p, threads, control, dl_dx):
    return gradient_module.ead_backward(*batch, **_parameters(p), dL_dX=dl_dx, control=control)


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
        jacobian=_ead_jacobian,
        backward=_ead_backward,
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
    ),
)
