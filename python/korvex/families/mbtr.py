"""Many-body tensor representation."""

from __future__ import annotations

import math

from korvex.families.base import (INVERSE_LENGTH, LENGTH, Family, Parameter, at_least, gradient_hooks, keywords_after,
                                  positive)
from korvex.mbtr import GEOMETRIES, NORMALIZATIONS, WEIGHTINGS

MBTR_KEYWORDS = ("geometry", "weighting", "normalization", "grid_min", "grid_max", "grid_sigma", "grid_n",
                 "normalize_gaussians", "scale", "threshold", "r_cut", "sharpness", "local")


def _keywords(p):
    return {keyword: p[keyword] for keyword in MBTR_KEYWORDS}


def _mbtr(module, batch, species, p, threads, control):
    return module.compute_mbtr(*batch, species=species, control=control, **_keywords(p))


def _mbtr_radius(p):
    geometry, weighting = p["geometry"], p["weighting"]
    if geometry == "atomic_number":
        return None
    radius = p["r_cut"] if p["r_cut"] > 0 else (p["grid_max"] if weighting == "unity" else 0.0)
    if weighting == "exp" and p["scale"] > 0:
        # A triangle whose perimeter meets the threshold has no side longer than half of it.
        half = 0.5 if geometry in ("angle", "cosine") else 1.0
        radius = max(radius, -math.log(p["threshold"]) * half / p["scale"])
    return radius if radius > 0 else p["grid_max"]


FAMILIES = (
    Family(
        name="mbtr",
        summary="many-body tensor representation (Gaussian-broadened histograms)",
        description="Many-body tensor representation: Gaussian-broadened histograms on a grid of one geometry "
                    "function over atoms, pairs or triplets of each species combination, each contribution "
                    "weighted. One row per structure, or per atom with --local.",
        requires=("compute_mbtr",),
        parameters=(
            Parameter("geometry", "choice", "distance", "geometry function: atomic_number (one-body), distance "
                      "or inverse_distance (two-body), angle or cosine (three-body)",
                      choices=GEOMETRIES),
            Parameter("weighting", "choice", "exp", "weight of each contribution: unity, exp (exp(-scale·sum of "
                      "distances)), inverse_square (1/r², within r_cut) or smooth_cutoff (within r_cut)",
                      choices=WEIGHTINGS),
            Parameter("normalization", "choice", "none", "row normalisation: none, l2 (unit Euclidean norm), "
                      "n_atoms (divided by the atom count) or valle_oganov",
                      choices=NORMALIZATIONS),
            Parameter("grid_min", "float", 0.0, "first grid point", unit="the geometry's: Å for distance, 1/Å for "
                      "inverse_distance, degrees for angle, none for cosine and atomic_number"),
            Parameter("grid_max", "float", 6.0, "last grid point, above the first", unit="as --grid-min"),
            Parameter("grid_sigma", "float", 0.1, "standard deviation of the Gaussians", unit="as --grid-min",
                      check=positive),
            Parameter("grid_n", "int", 50, "number of grid points", check=at_least(2)),
            Parameter("normalize_gaussians", "bool", True, "Gaussians of unit area (else of unit height)"),
            Parameter("scale", "float", 0.5, "decay constant of the exp weighting", unit=INVERSE_LENGTH),
            Parameter("threshold", "float", 0.001, "exp weights below this count as zero (this also sets the "
                      "neighbour radius)", check=positive),
            Parameter("r_cut", "float", 6.0, "cutoff of the inverse_square and smooth_cutoff weightings",
                      unit=LENGTH),
            Parameter("sharpness", "float", 2.0, "exponent p of the smooth_cutoff weighting"),
            Parameter("local", "bool", False, "one row per atom describing its environment, instead of one "
                      "row per structure"),
        ),
        compute=_mbtr,
        **gradient_hooks("mbtr", keywords_after(lambda batch, species, p: dict(species=species, **_keywords(p)))),
        cutoff=_mbtr_radius,
        per_atom=lambda p: p["local"],
    ),
)
