"""The descriptor families offered by the command line and the notebook functions.

Each family is one declarative entry in ``FAMILIES``: its parameters with units, defaults and range
checks, the rows it produces, the neighbour radius that decides the vacuum around non-periodic
structures, and how to call the extension. The command line (``korvex.cli``), the notebook
functions (``korvex.descriptors``) and the tests are all built from this table. A family whose
extension entry is missing from the loaded module is not offered.
"""

from __future__ import annotations

import importlib.util
import math
import operator
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Sequence

import numpy as np

from korvex.mbtr import GEOMETRIES, NORMALIZATIONS, WEIGHTINGS
from korvex.structures import Padding, periodic_batch_from_atoms
from korvex.threads import openmp_threads

REQUIRED = object()  # default of a parameter the caller must give

# Vocabulary of the help texts; the length unit is the one of the positions (Å for ASE files).
LENGTH = "Å"
INVERSE_LENGTH = "1/Å"
INVERSE_AREA = "1/Å²"


def option_name(keyword: str) -> str:
    """The command-line option of a keyword: r_cut -> --r-cut."""
    return "--" + keyword.replace("_", "-")


class ParameterError(ValueError):
    """A parameter value out of range; ``parameter`` is its keyword name."""

    def __init__(self, parameter: str, problem: str):
        super().__init__(f"{parameter} {problem}")
        self.parameter = parameter
        self.problem = problem

    @property
    def option_message(self) -> str:
        return f"{option_name(self.parameter)} {self.problem}"


# Range checks: each returns the problem with a value, or None.

def positive(value):
    return None if value > 0 else f"must be > 0, got {value:g}"


def non_negative(value):
    return None if value >= 0 else f"must be >= 0, got {value:g}"


def at_least(minimum):
    def check(value):
        return None if value >= minimum else f"must be >= {minimum}, got {value}"
    return check


def between(low, high):
    def check(value):
        return None if low <= value <= high else f"must be between {low} and {high}, got {value}"
    return check


def inside_unit_interval(value):
    return None if 0 < value < 1 else f"must lie strictly between 0 and 1, got {value:g}"


def positive_eta_and_zeta(terms):
    return None if all(eta > 0 and zeta > 0 for eta, zeta, _ in terms) else "needs eta > 0 and zeta > 0"


def not_empty(values):
    return None if len(values) else "needs at least one value"


@dataclass(frozen=True)
class Parameter:
    """One keyword of a family.

    ``kind`` is "float", "int", "bool", "choice" (a name from ``choices``, which maps names to the
    extension's integer codes, or to None where the extension takes the name itself), "floats" (a
    list of numbers) or "tuples" (a list of ``width``-tuples of numbers). Without a value from the
    caller, ``from_input(structures)`` gives it where set, else ``default`` (None: not used).
    """

    name: str
    kind: str
    default: Any
    help: str
    unit: str = ""
    choices: dict[str, int | None] | None = None
    check: Callable[[Any], str | None] | None = None
    width: int = 0
    from_input: Callable[[list], Any] | None = None
    input_default: str = ""  # what from_input gives, for the help

    @property
    def option(self) -> str:
        return option_name(self.name)

    @property
    def required(self) -> bool:
        return self.default is REQUIRED

    def normalise(self, value):
        """Canonical form of a value given in Python (choices by name, lists as tuples)."""
        if self.kind == "float":
            value = self._finite(value)
        elif self.kind == "int":
            try:
                value = operator.index(value)
            except TypeError:
                raise ParameterError(self.name, f"must be an integer, got {value!r}") from None
        elif self.kind == "bool":
            if value not in (True, False):
                raise ParameterError(self.name, f"must be True or False, got {value!r}")
            value = bool(value)
        elif self.kind == "choice":
            if value not in self.choices:
                raise ParameterError(self.name, f"must be one of {', '.join(self.choices)}, got {value!r}")
        elif self.kind == "floats":
            value = tuple(self._finite(item) for item in self._sequence(value))
        elif self.kind == "tuples":
            value = tuple(self._group(item) for item in self._sequence(value))
        problem = self.check(value) if self.check else None
        if problem:
            raise ParameterError(self.name, problem)
        return value

    def describe(self) -> str:
        """Help text with the unit and the default, as the command line and the docstrings show it."""
        unit = self.unit or ("dimensionless" if self.kind in ("float", "floats") else "")
        return f"{self.help}{f' [{unit}]' if unit else ''} ({self.describe_default()})"

    def code(self, value):
        return self.choices[value] if self.kind == "choice" and self.choices[value] is not None else value

    def describe_default(self) -> str:
        if self.required:
            return "required"
        if self.from_input is not None:
            return f"default: {self.input_default}"
        if self.default is None:
            return "default: unset"
        if self.kind in ("floats", "tuples"):
            return "default: none" if not self.default else f"default: {self.default}"
        return f"default: {self.default}"

    def _finite(self, item):
        try:
            number = float(item)
        except (TypeError, ValueError):
            raise ParameterError(self.name, f"takes numbers, got {item!r}") from None
        if not math.isfinite(number):
            raise ParameterError(self.name, f"takes finite numbers, got {number}")
        return number

    def _group(self, item):
        group = tuple(self._finite(number) for number in self._sequence(item))
        if len(group) != self.width:
            raise ParameterError(self.name, f"takes groups of {self.width} numbers, got {len(group)}")
        return group

    def _sequence(self, value) -> Sequence:
        if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
            raise ParameterError(self.name, f"takes a list, got {value!r}")
        return list(value)


class LoopControl:
    """Progress and cancellation of a family computed by a Python loop over structures.

    Offers the methods of ``ComputeControl`` (whose counter only the extension can advance) plus
    ``advance``.
    """

    def __init__(self):
        self._cancelled = False
        self._completed = 0
        self._total = 0

    def cancel(self):
        self._cancelled = True

    def cancelled(self) -> bool:
        return self._cancelled

    def completed(self) -> int:
        return self._completed

    def total(self) -> int:
        return self._total

    def reset(self, total: int):
        self._cancelled = False
        self._completed = 0
        self._total = total

    def advance(self):
        self._completed += 1


@dataclass(frozen=True)
class Family:
    """One descriptor family: parameters, rows, neighbour radius and the call into the extension.

    ``compute(module, batch, species, parameters, threads, control)`` returns the descriptor array
    for the five batch arrays; ``cutoff(parameters)`` is the family's neighbour radius (None: no
    periodic images are used); ``per_atom(parameters)`` says whether rows are atoms or structures;
    ``lattice_bound(parameters)`` names what depends on a real lattice (None: nothing), so that
    structures without one cannot be padded.
    """

    name: str
    summary: str
    description: str
    requires: tuple[str, ...]
    parameters: tuple[Parameter, ...]
    compute: Callable[..., np.ndarray]
    cutoff: Callable[[dict], float | None]
    per_atom: Callable[[dict], bool]
    uses_species: bool = True
    helper_module: str | None = None
    lattice_bound: Callable[[dict], str | None] = lambda parameters: None
    loop_in_python: bool = False

    def available(self, module) -> bool:
        if not all(hasattr(module, name) for name in self.requires):
            return False
        return self.helper_module is None or importlib.util.find_spec(self.helper_module) is not None

    def new_control(self, module):
        return LoopControl() if self.loop_in_python else module.ComputeControl()

    def control_type(self, module) -> type:
        return LoopControl if self.loop_in_python else module.ComputeControl

    def resolve(self, given: dict, structures: list) -> dict:
        """Every parameter's canonical value: given ones checked, the others from the defaults."""
        known = {parameter.name: parameter for parameter in self.parameters}
        unknown = sorted(set(given) - set(known))
        if unknown:
            raise TypeError(f"{self.name} has no parameter {unknown[0]!r}; its parameters are "
                            f"{', '.join(known)}")
        resolved = {}
        for name, parameter in known.items():
            if given.get(name) is not None:
                resolved[name] = parameter.normalise(given[name])
            elif parameter.required:
                raise ParameterError(name, "is required")
            elif parameter.from_input is not None:
                resolved[name] = parameter.normalise(parameter.from_input(structures))
            else:
                resolved[name] = parameter.default
        return resolved

    def codes(self, parameters: dict) -> dict:
        """Parameters as the extension takes them (choice names turned into their codes)."""
        return {parameter.name: parameter.code(parameters[parameter.name]) for parameter in self.parameters}


@dataclass
class Job:
    """A family with resolved parameters and species, and the fully periodic batch to compute."""

    family: Family
    module: Any
    parameters: dict
    species: list[int]
    batch: tuple[np.ndarray, ...]
    padding: Padding

    @property
    def structure_count(self) -> int:
        return len(self.batch[4]) - 1

    @property
    def atom_count(self) -> int:
        return len(self.batch[0])

    @property
    def per_atom(self) -> bool:
        return self.family.per_atom(self.parameters)

    def compute(self, threads: int = 0, control=None) -> np.ndarray:
        if operator.index(threads) < 0:
            raise ValueError(f"threads must be >= 0, got {threads}")
        if control is None:
            control = self.family.new_control(self.module)
        elif not isinstance(control, self.family.control_type(self.module)):
            raise TypeError(f"{self.family.name} takes a {self.family.control_type(self.module).__name__} "
                            f"as control")
        with openmp_threads(threads):
            return self.family.compute(self.module, self.batch, self.species, self.family.codes(self.parameters),
                                       threads, control)


def prepare(family: Family, module, structures, parameters: dict, species=None, vacuum=None) -> Job:
    """Check everything the caller chose and build the batch: the step shared by every front end."""
    structures = _structure_list(structures)
    resolved = family.resolve(parameters, structures)
    species_list = species_of(structures) if species is None else normalise_species(species)
    check_species(structures, species_list)
    bound = family.lattice_bound(resolved)
    if bound:
        for index, atoms in enumerate(structures):
            if not all(atoms.get_pbc()):
                raise ValueError(f"{bound} depends on the lattice, but structure {index} is not periodic in all "
                                 f"three directions")
    batch, padding = periodic_batch_from_atoms(structures, family.cutoff(resolved), vacuum)
    return Job(family, module, resolved, species_list, batch, padding)


def _structure_list(structures) -> list:
    from ase import Atoms

    return [structures] if isinstance(structures, Atoms) else list(structures)


def species_of(structures) -> list[int]:
    """Atomic numbers present in the structures, sorted."""
    found = set()
    for atoms in structures:
        found.update(int(number) for number in atoms.get_atomic_numbers())
    return sorted(found)


def normalise_species(species) -> list[int]:
    """Atomic numbers from numbers or chemical symbols, in the order given."""
    from ase.data import atomic_numbers

    result = []
    for item in species:
        if isinstance(item, str):
            text = item.strip()
            if text.isdigit():
                number = int(text)
            elif text in atomic_numbers and atomic_numbers[text] > 0:
                number = atomic_numbers[text]
            else:
                raise ValueError(f"unknown chemical symbol {text!r} in species")
        else:
            number = operator.index(item)
        if not 1 <= number <= 118:
            raise ValueError(f"species must be atomic numbers from 1 to 118, got {number}")
        if number in result:
            raise ValueError(f"species lists {_element(number)} twice")
        result.append(number)
    return result


def check_species(structures, species: list[int]):
    allowed = set(species)
    for index, atoms in enumerate(structures):
        for number in atoms.get_atomic_numbers():
            if int(number) not in allowed:
                listed = ", ".join(_element(z) for z in species) or "none"
                raise ValueError(f"structure {index} contains {_element(int(number))}, which is not among the "
                                 f"species ({listed})")


def _element(number: int) -> str:
    from ase.data import chemical_symbols

    symbol = chemical_symbols[number] if 0 < number < len(chemical_symbols) else "?"
    return f"{symbol} (Z={number})"


def _largest_structure(structures) -> int:
    return max((len(atoms) for atoms in structures), default=1) or 1


def available_families(module) -> list[Family]:
    return [family for family in FAMILIES if family.available(module)]


# ----------------------------------------------------------------------------------------------
# How each family calls the extension. ``p`` holds the parameters with choices turned into codes.

def _neighbor_counts(module, batch, species, p, threads, control):
    numbers, positions, cells, pbc, offsets = batch
    column_of = np.full(max(species, default=0) + 1, -1, dtype=np.int64)
    column_of[species] = np.arange(len(species))
    counts = np.zeros((len(numbers), len(species)))
    control.reset(len(offsets) - 1)
    for structure in range(len(offsets) - 1):
        if control.cancelled():
            raise module.CancelledError("descriptor computation cancelled")
        first, end = offsets[structure], offsets[structure + 1]
        graph_offsets, neighbors, shifts, _, _ = module.build_neighbor_graph(
            numbers[first:end], positions[first:end], cells[structure], pbc[structure], p["cutoff"])
        centres = np.repeat(np.arange(end - first), np.diff(graph_offsets))
        other = (neighbors != centres) | shifts.any(axis=1)  # every atom lists itself once
        np.add.at(counts[first:end], (centres[other], column_of[numbers[first:end][neighbors[other]]]), 1.0)
        control.advance()
    return counts


def _soap(module, batch, species, p, threads, control):
    from korvex.soap import soap_options

    inner, outer = p["average"] == "inner", p["average"] == "outer"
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
    options.inner_average, options.outer_average = inner, outer
    options.num_threads = threads
    return module.SoapCalculator(options).compute(*batch, control=control, num_threads=threads,
                                                  inner_average=inner, outer_average=outer)


def _soap_radius(p):
    # Gaussians are followed until they fall to 0.001 of their peak beyond r_cut.
    return p["r_cut"] + p["sigma"] * math.sqrt(-2.0 * math.log(0.001))


def _acsf(module, batch, species, p, threads, control):
    from korvex.acsf import acsf_options

    options = acsf_options(species, p["r_cut"], g2=p["g2"], g3=p["g3"], g4=p["g4"], g5=p["g5"], num_threads=threads)
    return module.AcsfCalculator(options).compute(*batch, control=control)


MBTR_KEYWORDS = ("geometry", "weighting", "normalization", "grid_min", "grid_max", "grid_sigma", "grid_n",
                 "normalize_gaussians", "scale", "threshold", "r_cut", "sharpness", "local")


def _mbtr(module, batch, species, p, threads, control):
    return module.compute_mbtr(*batch, species=species, control=control,
                               **{keyword: p[keyword] for keyword in MBTR_KEYWORDS})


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


def _ead(module, batch, species, p, threads, control):
    return module.compute_ead(*batch, max_degree=p["max_degree"], cutoff=p["cutoff"], eta=list(p["eta"]),
                              rs=list(p["rs"]), control=control)


def _coulomb(module, batch, species, p, threads, control):
    return module.compute_coulomb_matrix(*batch, n_atoms_max=p["n_atoms_max"], permutation=p["permutation"],
                                         exponent=p["exponent"], control=control)


def _matrix(module, batch, species, p, threads, control):
    return module.compute_matrix(*batch, n_atoms_max=p["n_atoms_max"], permutation=p["permutation"],
                                 exponent=p["exponent"], kind=p["kind"], accuracy=p["accuracy"], w=p["w"],
                                 r_cut=p["r_cut"], g_cut=p["g_cut"], a=p["a"], control=control)


N_ATOMS_MAX = Parameter("n_atoms_max", "int", None, "matrix size in atoms; no structure may have more",
                        check=at_least(1), from_input=_largest_structure,
                        input_default="the atom count of the largest structure")


PERMUTATION = Parameter(
    "permutation", "choice", "sorted_l2",
    "how rows are made independent of atom order: none (atom order of the file), sorted_l2 (rows and "
    "columns sorted by decreasing row norm) or eigenspectrum (the eigenvalues by decreasing magnitude, "
    "n_atoms_max values per structure)",
    choices={"none": None, "sorted_l2": None, "eigenspectrum": None})


def _exponent(check):
    return Parameter("exponent", "float", 2.4, "exponent of the atomic number on the diagonal, 0.5·Z^exponent",
                     check=check)


FAMILIES: tuple[Family, ...] = (
    Family(
        name="neighbors",
        summary="coordination numbers: neighbours of each species within a cutoff",
        description="For every atom, the number of neighbours (periodic images included, the atom itself "
                    "excluded) of each species within the cutoff; one row per atom, one column per species.",
        requires=("build_neighbor_graph",),
        parameters=(Parameter("cutoff", "float", 3.0, "neighbour cutoff radius; a neighbour exactly at the "
                              "cutoff counts", unit=LENGTH, check=positive),),
        compute=_neighbor_counts,
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
        loop_in_python=True,
    ),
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
        cutoff=_soap_radius,
        per_atom=lambda p: p["average"] == "off",
    ),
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
        cutoff=lambda p: p["r_cut"],
        per_atom=lambda p: True,
    ),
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
        cutoff=_mbtr_radius,
        per_atom=lambda p: p["local"],
    ),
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
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
    ),
    Family(
        name="coulomb",
        summary="Coulomb matrix of each structure, made independent of atom order",
        description="Coulomb matrix Z_i·Z_j/|r_i - r_j| with 0.5·Z^exponent on the diagonal, from the positions "
                    "as stored (no periodic images), padded to n_atoms_max; one row per structure.",
        requires=("compute_coulomb_matrix",),
        uses_species=False,
        parameters=(
            N_ATOMS_MAX,
            PERMUTATION,
            _exponent(None),
        ),
        compute=_coulomb,
        cutoff=lambda p: None,
        per_atom=lambda p: False,
    ),
    Family(
        name="matrix",
        summary="sine, Ewald sum or Coulomb matrix of each structure",
        description="Whole-structure matrix made independent of atom order and padded to n_atoms_max; one row "
                    "per structure. The sine and Ewald matrices depend on the lattice, so they need structures "
                    "periodic in all three directions.",
        requires=("compute_matrix",),
        uses_species=False,
        parameters=(
            Parameter("kind", "choice", "sine", "matrix: sine, ewald or coulomb",
                      choices={"sine": 0, "ewald": 1, "coulomb": 2}),
            N_ATOMS_MAX,
            PERMUTATION,
            _exponent(positive),
            Parameter("accuracy", "float", 1e-05, "ewald: accuracy that sets the default cutoffs",
                      check=inside_unit_interval),
            Parameter("w", "float", 1.0, "ewald: weight balancing real- and reciprocal-space work in the "
                      "default screening parameter"),
            Parameter("r_cut", "float", 0.0, "ewald: real-space cutoff, 0 for the default from accuracy "
                      "(give together with --g-cut)", unit=LENGTH, check=non_negative),
            Parameter("g_cut", "float", 0.0, "ewald: reciprocal-space cutoff, 0 for the default from accuracy "
                      "(give together with --r-cut)", unit=INVERSE_LENGTH, check=non_negative),
            Parameter("a", "float", 0.0, "ewald: screening parameter alpha, 0 for the default", unit=INVERSE_LENGTH,
                      check=non_negative),
        ),
        compute=_matrix,
        cutoff=lambda p: None,
        per_atom=lambda p: False,
        lattice_bound=lambda p: None if p["kind"] == "coulomb" else f"the {p['kind']} matrix",
    ),
)
