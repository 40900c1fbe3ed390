"""Shared machinery of the descriptor families: parameters with units and checks, the family record,
species handling and the job that turns ASE structures into one extension call."""

from __future__ import annotations

import importlib.util
import math
import operator
import os
from dataclasses import dataclass
from typing import Any, Callable, Iterable, Sequence

import numpy as np

from korvex.gradients import (KINDS, BackwardGradients, DescriptorGradients, check_layout, gradient_module,
                              normalise_kinds)
from korvex.structures import Padding, periodic_batch_from_atoms
from korvex.threads import openmp_threads

REQUIRED = object()  # default of a parameter the caller must give

# Vocabulary of the help texts; the length unit is the one of the positions (Å for ASE files).
LENGTH = "Å"
INVERSE_LENGTH = "1/Å"
INVERSE_AREA = "1/Å²"

# Range of the extension's integer arguments.
INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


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
    list of numbers), "ints" (a list of integers), "tuples" (a list of ``width``-tuples of numbers)
    or "path" (an existing file, such as a model file). Without a value from the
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
            value = self._integer(value)
        elif self.kind == "bool":
            if value not in (True, False):
                raise ParameterError(self.name, f"must be True or False, got {value!r}")
            value = bool(value)
        elif self.kind == "choice":
            if value not in self.choices:
                raise ParameterError(self.name, f"must be one of {', '.join(self.choices)}, got {value!r}")
        elif self.kind == "floats":
            value = tuple(self._finite(item) for item in self._sequence(value))
        elif self.kind == "ints":
            value = tuple(self._integer(item) for item in self._sequence(value))
        elif self.kind == "path":
            value = self._file(value)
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
        if self.kind in ("floats", "ints", "tuples"):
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

    def _integer(self, item):
        # True and False pass operator.index as 1 and 0, but are never meant as counts.
        if isinstance(item, (bool, np.bool_)):
            raise ParameterError(self.name, f"must be an integer, got {item!r}")
        try:
            value = operator.index(item)
        except TypeError:
            raise ParameterError(self.name, f"must be an integer, got {item!r}") from None
        # The extension takes 32-bit integers; beyond them its own check would never be reached.
        if value > INT32_MAX:
            raise ParameterError(self.name, f"must be at most {INT32_MAX}, got {value}")
        if value < INT32_MIN:
            raise ParameterError(self.name, f"must be at least {INT32_MIN}, got {value}")
        return value

    def _file(self, value):
        try:
            path = os.fspath(value)
        except TypeError:
            raise ParameterError(self.name, f"takes a file name, got {value!r}") from None
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        if not os.path.isfile(path):
            raise ParameterError(self.name, f"names no readable file: {path!r}")
        return path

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
    ``start``, which begins a computation as the extension does, and ``advance``.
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

    def start(self, total: int):
        # A cancel that came before the computation began is kept.
        self._completed = 0
        self._total = total

    def advance(self):
        self._completed += 1


def gradient_hooks(prefix: str, arguments: Callable) -> dict:
    """The ``jacobian`` and ``backward`` of a family whose gradient entries are ``<prefix>_jacobian`` and
    ``<prefix>_backward``: ``arguments(module, batch, species, parameters, threads)`` gives what they take besides
    the batch, as (arguments before it, such as a calculator; keywords after it)."""

    def call(gradient_module, mode, module, batch, species, p, threads, **request):
        leading, keywords = arguments(module, batch, species, p, threads)
        return getattr(gradient_module, f"{prefix}_{mode}")(*leading, *batch, **keywords, **request)

    def jacobian(gradient_module, module, batch, species, p, threads, control, gradients, **layout):
        return call(gradient_module, "jacobian", module, batch, species, p, threads, gradients=gradients,
                    control=control, **layout)

    def backward(gradient_module, module, batch, species, p, threads, control, dl_dx):
        return call(gradient_module, "backward", module, batch, species, p, threads, dL_dX=dl_dx, control=control)

    return dict(jacobian=jacobian, backward=backward)


def calculator_first(calculator: Callable) -> Callable:
    """``gradient_hooks``' arguments for entries that take the family's calculator,
    ``calculator(module, species, parameters, threads)``, before the batch."""
    return lambda module, batch, species, p, threads: ((calculator(module, species, p, threads),), {})


def keywords_after(keywords: Callable) -> Callable:
    """``gradient_hooks``' arguments for entries that take ``keywords(batch, species, parameters)`` after the batch."""
    return lambda module, batch, species, p, threads: ((), keywords(batch, species, p))


@dataclass(frozen=True)
class Family:
    """One descriptor family: parameters, rows, neighbour radius and the call into the extension.

    ``compute(module, batch, species, parameters, threads, control)`` returns the descriptor array
    for the five batch arrays, or, for a family with ``extra_outputs``, a tuple of the descriptor array
    and those arrays in that order; ``cutoff(parameters)`` is the family's neighbour radius (None: no
    periodic images are used); ``per_atom(parameters)`` says whether rows are atoms or structures, unless
    ``row_name`` names what else they are (neighbour pairs, whose number only the computation finds);
    ``lattice_bound(parameters)`` names what depends on a real lattice (None: nothing), so that
    structures without one cannot be padded. A family whose calculator reads a model file sets
    ``load_model(module, parameters, species, threads)``, which builds that calculator; a job builds it
    once, takes its neighbour radius from ``model_cutoff(parameters, calculator)`` and hands it to
    ``compute`` as the keyword ``model``, so the file is read once.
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
    extra_outputs: tuple[str, ...] = ()
    row_name: str | None = None
    load_model: Callable[..., Any] | None = None
    model_cutoff: Callable[[dict, Any], float] | None = None
    jacobian: Callable[..., tuple] | None = None
    backward: Callable[..., tuple] | None = None
    # backward's arguments, returning the rows third: for families whose backward computes them anyway.
    backward_with_values: Callable[..., tuple] | None = None
    # Whether the rows have feature blocks for these parameters, so that jacobian takes layout="blocks".
    gradient_blocks: Callable[[dict], bool] = lambda parameters: False

    @property
    def has_gradients(self) -> bool:
        return self.jacobian is not None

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
    model: Any = None  # the calculator of a family that reads a model file, built for `model_threads`
    model_threads: int = 0

    @property
    def structure_count(self) -> int:
        return len(self.batch[4]) - 1

    @property
    def atom_count(self) -> int:
        return len(self.batch[0])

    @property
    def per_atom(self) -> bool:
        return self.family.per_atom(self.parameters)

    @property
    def row_name(self) -> str:
        """What a row describes: "atoms", "structures" or the family's own (such as "pairs")."""
        return self.family.row_name or ("atoms" if self.per_atom else "structures")

    def compute(self, threads: int = 0, control=None) -> np.ndarray:
        control = self._control_for(threads, control)
        codes = self.family.codes(self.parameters)
        with openmp_threads(threads):
            return self.family.compute(self.module, self.batch, self.species, codes, threads, control,
                                       **self._model_for(codes, threads))

    def jacobian(self, gradients=KINDS, threads: int = 0, control=None, layout: str = "dense"):
        """The rows with the requested gradients, as a ``korvex.gradients.DescriptorGradients`` in the
        ``layout`` "dense" or "blocks"."""
        kinds = normalise_kinds(gradients)
        self._require_gradients()
        if check_layout(layout) == "blocks" and not self.family.gradient_blocks(self.parameters):
            raise ValueError(f"{self.family.name} rows have no feature blocks with these parameters: "
                             f"use gradient_layout='dense'")
        control = self._control_for(threads, control)
        codes = self.family.codes(self.parameters)
        options = {"layout": layout} if layout == "blocks" else {}
        with openmp_threads(threads):
            result = self.family.jacobian(gradient_module(), self.module, self.batch, self.species, codes, threads,
                                          control, list(kinds), **options, **self._model_for(codes, threads))
        return DescriptorGradients(*result)

    def backward(self, dl_dx, threads: int = 0, control=None, values: bool = False):
        """dL/dr and dL/d eps for dL/dX of the rows, as a ``korvex.gradients.BackwardGradients``; with
        ``values``, the rows too (from the same pass where the family's backward computes them)."""
        self._require_gradients()
        control = self._control_for(threads, control)
        codes = self.family.codes(self.parameters)
        rows = None
        one_pass = values and self.family.backward_with_values is not None
        call = self.family.backward_with_values if one_pass else self.family.backward
        with openmp_threads(threads):
            result = call(gradient_module(), self.module, self.batch, self.species, codes, threads, control, dl_dx,
                          **self._model_for(codes, threads))
        if one_pass:
            positions, strain, rows = result
        else:
            positions, strain = result
            if values:
                rows = self.compute(threads=threads, control=control)
        return BackwardGradients(positions, strain, rows)

    def _model_for(self, codes: dict, threads: int) -> dict:
        """``{"model": ...}`` for a family that reads a model file (the one loaded by ``prepare`` when it was
        loaded for this thread count), else nothing."""
        if self.family.load_model is None:
            return {}
        if self.model is None or threads != self.model_threads:
            return {"model": self.family.load_model(self.module, codes, self.species, threads)}
        return {"model": self.model}

    def _require_gradients(self):
        if not self.family.has_gradients:
            raise ValueError(f"{self.family.name} has no gradients yet")

    def _control_for(self, threads, control):
        """The caller's control after checking it and the thread count, or a new one."""
        _check_threads(threads)
        if control is None:
            return self.family.new_control(self.module)
        if not isinstance(control, self.family.control_type(self.module)):
            raise TypeError(f"{self.family.name} takes a {self.family.control_type(self.module).__name__} "
                            f"as control")
        return control


def prepare(family: Family, module, structures, parameters: dict, species=None, vacuum=None, threads=0) -> Job:
    """Check everything the caller chose and build the batch: the step shared by every front end.

    A family that reads a model file loads it here, for computing with ``threads``.
    """
    _check_threads(threads)
    structures = _structure_list(structures)
    resolved, species_list = check_choices(family, structures, parameters, species)
    model = None
    if family.load_model is not None:
        model = family.load_model(module, family.codes(resolved), species_list, threads)
        cutoff = family.model_cutoff(resolved, model)
    else:
        cutoff = family.cutoff(resolved)
    batch, padding = periodic_batch_from_atoms(structures, cutoff, vacuum)
    return Job(family, module, resolved, species_list, batch, padding, model, threads)


def _check_threads(threads):
    if not 0 <= operator.index(threads) <= INT32_MAX:
        raise ValueError(f"threads must be between 0 and {INT32_MAX}, got {threads}")


def check_choices(family: Family, structures, parameters: dict, species=None) -> tuple[dict, list[int]]:
    """The resolved parameters and species list for ``structures``, with the structures checked against
    them. Only the atoms and periodicity of the structures are looked at."""
    resolved = family.resolve(parameters, structures)
    species_list = species_of(structures) if species is None else normalise_species(species)
    check_species(structures, species_list)
    bound = family.lattice_bound(resolved)
    if bound:
        for index, atoms in enumerate(structures):
            if not all(atoms.get_pbc()):
                raise ValueError(f"{bound} depends on the lattice, but structure {index} is not periodic in all "
                                 f"three directions")
    return resolved, species_list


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


def largest_structure(structures) -> int:
    return max((len(atoms) for atoms in structures), default=1) or 1

