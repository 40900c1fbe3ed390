"""PyXtal-compatible SO3 power spectrum and SO4 bispectrum."""

from __future__ import annotations

from korvex.families.base import (INVERSE_AREA, LENGTH, Family, Parameter, between, gradient_hooks, keywords_after,
                                  non_negative, positive)

# Codes of compute_pyxtal's `kind` for the SO4 weightings.
SO4_KINDS = {"element": 1, "weighted": 2, "explicit": 3}
# Degrees the extension accepts (the SO4 ones are doubled angular momenta).
MAX_SO3_L = 85
MAX_SO3_N = 11
MAX_TWOJ = 24


def _so3_parameters(batch, p):
    return dict(kind=0, n_max=p["n_max"], l_max=p["l_max"], cutoff=p["cutoff"], alpha=p["alpha"],
                weight_on=p["weight_on"])


def _per_atom(numbers, table, what):
    """One value per atom from an {atomic number: value} table; empty without a table."""
    if not table:
        return []
    values = dict(table)
    missing = sorted({int(z) for z in numbers} - set(values))
    if missing:
        raise ValueError(f"{what} gives no value for atomic number {missing[0]}")
    return [values[int(z)] for z in numbers]


def _element_table(pairs):
    """Pairs 'Z,value' as {Z: value}, Z a positive integer given once."""
    table = {}
    for number, value in pairs:
        if number != int(number) or number < 1:
            return None, f"takes 'atomic number,value' pairs, got atomic number {number:g}"
        if int(number) in table:
            return None, f"gives atomic number {int(number)} twice"
        table[int(number)] = value
    return table, None


def _radii_check(pairs):
    table, problem = _element_table(pairs)
    if problem:
        return problem
    return None if all(value > 0 for value in table.values()) else "needs radii > 0"


def _weights_check(pairs):
    return _element_table(pairs)[1]


def _so4_parameters(batch, p):
    numbers = batch[0]
    return dict(kind=p["kind"], l_max=p["l_max"], twojmax=p["twojmax"], diagonal=p["diagonal"], cutoff=p["cutoff"],
                normalize_u=p["normalize_u"], weight_scale=p["weight_scale"], rfac0=p["rfac0"], rmin0=p["rmin0"],
                rcutfac=p["rcutfac"], neighbor_radii=_per_atom(numbers, _element_table(p["radii"])[0], "radii"),
                neighbor_weights=_per_atom(numbers, _element_table(p["weights"])[0], "weights"))


def _entries(parameters):
    """The values, Jacobian and backward calls of one of the two families, from its parameters' mapping."""
    def compute(module, batch, species, p, threads, control):
        return module.compute_pyxtal(*batch, **parameters(batch, p), control=control)

    hooks = gradient_hooks("pyxtal", keywords_after(lambda batch, species, p: parameters(batch, p)))
    return dict(compute=compute, **hooks)


def _so4_radius(p):
    radii = [radius for _, radius in p["radii"]]
    return max(p["cutoff"], 2.0 * max(radii) * p["rcutfac"]) if radii else p["cutoff"]


FAMILIES = (
    Family(
        name="so3",
        summary="PyXtal-compatible SO3 power spectrum",
        description="SO3 power spectrum as in PyXtal_FF: a Gaussian neighbour density weighted by atomic number "
                    "and a cosine cutoff, expanded in n_max orthonormal polynomial radial functions and spherical "
                    "harmonics up to l_max; one row per atom with (l_max + 1)·n_max·(n_max + 1)/2 values.",
        requires=("compute_pyxtal",),
        uses_species=False,
        parameters=(
            Parameter("n_max", "int", 3, "number of radial functions", check=between(1, MAX_SO3_N)),
            Parameter("l_max", "int", 3, "highest angular degree", check=between(0, MAX_SO3_L)),
            Parameter("cutoff", "float", 3.5, "cutoff radius", unit=LENGTH, check=positive),
            Parameter("alpha", "float", 2.0, "exponent of the Gaussian density exp(-alpha·r²)", unit=INVERSE_AREA,
                      check=positive),
            Parameter("weight_on", "bool", False, "neighbours of another element than the centre count negatively"),
        ),
        **_entries(_so3_parameters),
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
    ),
    Family(
        name="so4",
        summary="PyXtal/SNAP-compatible SO4 bispectrum",
        description="SO4 bispectrum B(j1, j2, j) of the neighbour density mapped onto the 3-sphere (SNAP): "
                    "element (PyXtal_FF SO4: self and neighbour weights are atomic numbers, doubled degrees up "
                    "to 2·l_max), weighted (PyXtal_FF SNAP: neighbour weights from --weights or --weight-scale, "
                    "up to 2·l_max) or explicit (LAMMPS sna/atom: up to twojmax, triples chosen by "
                    "--diagonal). One row per atom, one value per (j1, j2, j) triple.",
        requires=("compute_pyxtal",),
        uses_species=False,
        parameters=(
            Parameter("kind", "choice", "element", "weighting: element, weighted or explicit", choices=SO4_KINDS),
            Parameter("l_max", "int", 3, "element and weighted kinds: highest degree, doubled degrees up to 2·l_max",
                      check=between(0, MAX_TWOJ // 2)),
            Parameter("twojmax", "int", 3, "explicit kind: highest doubled degree 2j", check=between(0, MAX_TWOJ)),
            Parameter("diagonal", "int", 3, "explicit kind: triples kept, 3 those with j >= j1 (as LAMMPS), "
                      "2 only (j1, j1, j1), 1 those with j2 = j1, 0 all", check=between(0, 3)),
            Parameter("cutoff", "float", 3.5, "cutoff radius without --radii", unit=LENGTH, check=positive),
            Parameter("rfac0", "float", 1.0, "angle scaling factor of the 3-sphere mapping", check=positive),
            Parameter("rmin0", "float", 0.0, "inner radius of the switching function", unit=LENGTH,
                      check=non_negative),
            Parameter("rcutfac", "float", 1.0, "with --radii, the pair cutoff is (R_i + R_j)·rcutfac", check=positive),
            Parameter("radii", "tuples", (), "per-element radius R, one 'atomic number,R' per element (repeat the "
                      "option); every element present needs one", unit="atomic number none, R Å", width=2,
                      check=_radii_check),
            Parameter("weights", "tuples", (), "weighted and explicit kinds: per-element neighbour weight, one "
                      "'atomic number,w' per element", width=2, check=_weights_check),
            Parameter("weight_scale", "float", 1.0, "weighted and explicit kinds: neighbour weight without "
                      "--weights"),
            Parameter("normalize_u", "bool", False, "scale each U_j by 4π/√(j + 1) before coupling"),
        ),
        **_entries(_so4_parameters),
        cutoff=_so4_radius,
        per_atom=lambda p: True,
    ),
)
