"""NepCalculator and the NEP model reader: calorine, a slow NumPy transcription with scipy's spherical
harmonics, invariances, threads, cancellation, malformed model files and the family's front ends."""

import threading
import time
from dataclasses import dataclass

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule
from ase.data import atomic_numbers
from calorine.calculators import CPUNEP
from calorine.nep import get_descriptors, read_model
from numpy.polynomial import chebyshev
from scipy.special import sph_harm_y

import _descriptor_cpp as dc
from korvex import batch_from_atoms, descriptors
from korvex.cli import main as cli_main
from korvex.families.nep import EXAMPLE_MODEL
from korvex.gradients import gradient_module

from conftest import random_cell
from special_files import refusal_message
from gradient_checks import assert_backward_is_contracted_jacobian, assert_matches_finite_differences
from periodic_reference import brute_force_neighbors

INT32_MAX = 2**31 - 1


# ---------------------------------------------------------------- model files

@dataclass
class Model:
    """What a written model file holds, in the file's own layout."""

    path: str
    elements: tuple
    cutoffs: np.ndarray    # (types, 2): radial and angular cutoff of each type
    n_max: tuple
    basis: tuple
    l_max: int
    radial: np.ndarray     # (n_max_radial + 1, basis_radial + 1, types, types)
    angular: np.ndarray    # (n_max_angular + 1, basis_angular + 1, types, types)
    scale: np.ndarray      # (dim,)


def descriptor_length(n_max, l_max_line):
    values = [int(v) for v in l_max_line.split()]
    return (n_max[1] + 1) * (values[0] + sum(1 for flag in values[1:7] if flag)) + n_max[0] + 1


def network_size(version, types, dim, hidden):
    first, second = hidden
    if second:
        return types * (first * (dim + 1) + second * (first + 2)) + 1
    return {3: first * (dim + 2), 4: first * (dim + 2) * types, 5: (first * (dim + 2) + 1) * types}[version] + 1


def model_parts(version=4, elements=("C",), cutoffs=((4.2, 3.6),), n_max=(4, 3), basis=(6, 5), l_max="4 2 1",
                ann=(5, 0), seed=0, block=None):
    """Lines of a NEP model file with random network and descriptor parameters from `seed`, and its
    descriptor block.

    One cutoff pair, or equal pairs, give the five-token cutoff line; different pairs per type give the
    type-wise line. `block` reuses the descriptor block of another file.
    """
    rng = np.random.default_rng(seed)
    types = len(elements)
    dim = descriptor_length(n_max, l_max)
    cutoffs = np.broadcast_to(np.asarray(cutoffs, float), (types, 2))
    typewise = len(np.unique(cutoffs, axis=0)) > 1
    if block is None:
        block = np.concatenate([rng.uniform(-1, 1, (n_max[0] + 1) * (basis[0] + 1) * types**2),
                                rng.uniform(-1, 1, (n_max[1] + 1) * (basis[1] + 1) * types**2),
                                rng.uniform(0.5, 2.0, dim)])
    values = np.concatenate([rng.normal(size=network_size(version, types, dim, ann)), block])
    cutoff_values = cutoffs.ravel() if typewise else cutoffs[0]
    lines = [f"nep{version} {types} {' '.join(elements)}",
             "cutoff " + " ".join(repr(float(c)) for c in cutoff_values) + " 1000 1000",
             f"n_max {n_max[0]} {n_max[1]}", f"basis_size {basis[0]} {basis[1]}", f"l_max {l_max}",
             f"ANN {ann[0]} {ann[1]}"] + [repr(float(v)) for v in values]
    radial_size = (n_max[0] + 1) * (basis[0] + 1) * types**2
    angular_size = (n_max[1] + 1) * (basis[1] + 1) * types**2
    return lines, Model("", tuple(elements), cutoffs, tuple(n_max), tuple(basis), int(l_max.split()[0]),
                        block[:radial_size].reshape(n_max[0] + 1, basis[0] + 1, types, types),
                        block[radial_size:radial_size + angular_size].reshape(n_max[1] + 1, basis[1] + 1, types,
                                                                                types),
                        block[radial_size + angular_size:])


def model_lines(**settings):
    return model_parts(**settings)[0]


def write_model(directory, name="nep.txt", **settings):
    lines, model = model_parts(**settings)
    model.path = str(directory / name)
    (directory / name).write_text("\n".join(lines) + "\n")
    return model


def nep_calculator(path, threads=1):
    options = dc.NepOptions()
    options.model_path = str(path)
    options.num_threads = threads
    return dc.NepCalculator(options)


# ---------------------------------------------------------------- slow NumPy transcription

def basis_values(r, rc, size):
    """f_c and (T_k(x) + 1) f_c / 2 for k = 1 ... size, x = 2 (r / rc - 1)^2 - 1: (neighbours, size + 1)."""
    fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
    values = (chebyshev.chebvander(2 * (r / rc - 1) ** 2 - 1, size) + 1) * 0.5 * fc[:, None]
    values[:, 0] = fc
    return values


def reference_rows(model, numbers, positions, cell):
    """Radial and three-body descriptors of a model without optional invariants; the three-body value of
    degree l is the sum over m of |sum_j g_n(r_j) Y_lm(r_j)|^2 with scipy's orthonormal harmonics."""
    type_of = {}
    for t, symbol in enumerate(model.elements):
        type_of.setdefault(atomic_numbers[symbol], t)
    types = np.array([type_of[z] for z in numbers])
    pair_cutoffs = (model.cutoffs[:, None, :] + model.cutoffs[None, :, :]) / 2  # (types, types, 2)
    rows = []
    for i in range(len(numbers)):
        d, atoms = brute_force_neighbors(positions, cell, i, model.cutoffs.max(), closest=0.0)
        r = np.linalg.norm(d, axis=1)
        pair = (types[i], types[atoms])
        radial = np.zeros(model.n_max[0] + 1)
        inside = r < pair_cutoffs[pair][:, 0]
        if inside.any():
            b = basis_values(r[inside], pair_cutoffs[pair][inside, 0], model.basis[0])
            radial = np.einsum("nkj,jk->n", model.radial[:, :, types[i], types[atoms[inside]]], b)
        three_body = np.zeros((model.l_max, model.n_max[1] + 1))
        inside = r < pair_cutoffs[pair][:, 1]
        if model.l_max and inside.any():
            b = basis_values(r[inside], pair_cutoffs[pair][inside, 1], model.basis[1])
            g = np.einsum("nkj,jk->nj", model.angular[:, :, types[i], types[atoms[inside]]], b)
            theta = np.arccos(np.clip(d[inside, 2] / r[inside], -1, 1))
            phi = np.mod(np.arctan2(d[inside, 1], d[inside, 0]), 2 * np.pi)
            for l in range(1, model.l_max + 1):
                harmonics = sph_harm_y(l, np.arange(-l, l + 1)[:, None], theta, phi)  # (2l + 1, neighbours)
                three_body[l - 1] = (np.abs(g @ harmonics.T) ** 2).sum(axis=1)
        rows.append(np.concatenate([radial, three_body.ravel()]) * model.scale)
    return np.array(rows)


# ---------------------------------------------------------------- structures

def random_atoms(rng, symbols, count, oblique=False):
    cell = random_cell(rng, oblique)
    return Atoms(rng.choice(symbols, count), scaled_positions=rng.random((count, 3)), cell=cell, pbc=True)


def lone_cluster(points, symbols):
    """Atoms in a cubic cell far larger than any cutoff used here, so only the given geometry counts."""
    return Atoms(symbols, positions=points, cell=np.eye(3) * 40.0, pbc=True)


def compute(model_path, structures, threads=1, control=None):
    return nep_calculator(model_path, threads).compute(*batch_from_atoms(structures), control=control)


def assert_close(actual, expected):
    np.testing.assert_allclose(actual, expected, rtol=1e-10, atol=1e-10 * np.abs(expected).max())


# ---------------------------------------------------------------- values

CALORINE_MODELS = {
    "benchmark-shape": dict(elements=("C",), cutoffs=((5.0, 4.0),), n_max=(4, 4), basis=(8, 8), l_max="4 2 1"),
    "two-types-typewise": dict(elements=("C", "Si"), cutoffs=((5.0, 4.0), (4.2, 3.1)), n_max=(3, 5), basis=(5, 7),
                               l_max="6 0 1"),
    "three-types-all-invariants": dict(elements=("O", "H", "C"), cutoffs=((4.5, 3.8), (3.9, 3.2), (5.1, 4.4)),
                                       l_max="4 2 1 1 1 1 1"),
    "degree-eight": dict(elements=("Si", "C"), cutoffs=((4.6, 4.6),), n_max=(2, 2), basis=(4, 4), l_max="8 2 0"),
    # The invariants of degrees 3 and 4 then see zero sums for the degrees the model leaves out.
    "invariants-above-l_max": dict(elements=("C", "O"), l_max="2 2 1 1 1 1 1"),
}


@pytest.mark.parametrize("settings", CALORINE_MODELS.values(), ids=CALORINE_MODELS.keys())
def test_matches_calorine_on_periodic_structures(tmp_path, settings):
    model = write_model(tmp_path, seed=3, **settings)
    rng = np.random.default_rng(4)
    structures = [random_atoms(rng, model.elements, count, oblique=count == 5) for count in (3, 5, 9)]
    expected = np.concatenate([get_descriptors(atoms, model.path) for atoms in structures])
    for threads in (1, 2):
        assert_close(compute(model.path, structures, threads), expected)


REFERENCE_MODELS = {
    "nep3": dict(version=3, elements=("C",), l_max="4 0 0"),
    "nep5-typewise": dict(version=5, elements=("C", "H"), cutoffs=((4.6, 3.9), (3.4, 2.9)), l_max="6 0 0"),
    "nep4-two-layers-repeated-symbol": dict(elements=("C", "H", "C"), cutoffs=((4.0, 3.5), (3.4, 2.9), (2.0, 1.5)),
                                            ann=(4, 3), n_max=(2, 3), basis=(3, 8), l_max="8 0 0"),
    "radial-only": dict(version=5, elements=("H", "C"), n_max=(5, 0), basis=(9, 0), l_max="0 0 0"),
}


@pytest.mark.parametrize("settings", REFERENCE_MODELS.values(), ids=REFERENCE_MODELS.keys())
def test_radial_and_three_body_values_match_slow_transcription(tmp_path, settings):
    model = write_model(tmp_path, seed=5, **settings)
    rng = np.random.default_rng(6)
    symbols = sorted(set(model.elements))
    structures = [random_atoms(rng, symbols, count, oblique=count == 4) for count in (4, 7)]
    expected = np.concatenate([reference_rows(model, atoms.numbers, atoms.positions, np.asarray(atoms.cell))
                               for atoms in structures])
    assert_close(compute(model.path, structures), expected)


@pytest.mark.parametrize("version", [3, 5])
def test_nep3_and_nep5_read_their_descriptor_block_like_calorine_reads_nep4(tmp_path, version):
    """The same descriptor block behind networks of other sizes gives calorine's NEP4 values."""
    settings = dict(elements=("C", "Si"), cutoffs=((4.4, 3.9), (3.8, 3.3)), l_max="4 2 1 1 1 1 1")
    twin = write_model(tmp_path, "nep4.txt", seed=8, **settings)
    block = np.concatenate([twin.radial.ravel(), twin.angular.ravel(), twin.scale])
    other = write_model(tmp_path, f"nep{version}.txt", version=version, seed=9, block=block, **settings)
    structures = [random_atoms(np.random.default_rng(10), ("C", "Si"), 6)]
    assert_close(compute(other.path, structures), get_descriptors(structures[0], twin.path))


def rotate(atoms, rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    q *= np.sign(np.linalg.det(q))  # a proper rotation keeps the cell right-handed
    return Atoms(atoms.numbers, positions=atoms.positions @ q.T, cell=np.asarray(atoms.cell) @ q.T, pbc=True), \
        np.arange(len(atoms))


def reflect(atoms, rng):
    mirror = np.diag([1.0, 1.0, -1.0])
    return Atoms(atoms.numbers, positions=atoms.positions @ mirror, cell=np.asarray(atoms.cell) @ mirror,
                 pbc=True), np.arange(len(atoms))


def translate(atoms, rng):
    moved = atoms.copy()
    moved.positions += rng.normal(scale=3.0, size=3)
    return moved, np.arange(len(atoms))


def permute(atoms, rng):
    order = rng.permutation(len(atoms))
    return atoms[order], order


def supercell(atoms, rng):
    return atoms.repeat((2, 1, 2)), np.tile(np.arange(len(atoms)), 4)


@pytest.mark.parametrize("transform", [rotate, reflect, translate, permute, supercell])
def test_every_invariant_is_invariant(tmp_path, transform):
    model = write_model(tmp_path, elements=("C", "O"), cutoffs=((4.4, 3.9), (3.8, 3.3)), l_max="6 2 1 1 1 1 1")
    rng = np.random.default_rng(12)
    atoms = random_atoms(rng, ("C", "O"), 7)
    transformed, rows = transform(atoms, rng)
    base = compute(model.path, [atoms])
    assert np.abs(base[:, -6 * 4:]).min() > 0  # the six invariant blocks are all in play
    assert_close(compute(model.path, [transformed]), base[rows])


def test_neighbour_exactly_at_pair_cutoff_is_excluded(tmp_path):
    # C-H pair cutoffs are the means (4 + 3) / 2 = 3.5 and (3 + 2) / 2 = 2.5, inside the 4 Å neighbour list.
    model = write_model(tmp_path, elements=("C", "H"), cutoffs=((4.0, 3.0), (3.0, 2.0)))
    at_cutoff = compute(model.path, [lone_cluster([[0, 0, 0], [3.5, 0, 0]], "CH")])
    assert np.all(at_cutoff == 0.0)  # no pair term at all: the rows are descriptor_scale times zero
    angular_edge = compute(model.path, [lone_cluster([[0, 0, 0], [0, 2.5, 0]], "CH")])
    radial = model.n_max[0] + 1
    assert np.all(angular_edge[:, :radial] != 0.0) and np.all(angular_edge[:, radial:] == 0.0)
    inside = compute(model.path, [lone_cluster([[0, 0, 0], [0, 0, 2.499]], "CH")])
    assert np.all(inside[:, radial:radial + model.n_max[1] + 1] != 0.0)


def test_single_neighbour_three_body_value(tmp_path):
    model = write_model(tmp_path, elements=("C",), cutoffs=((4.0, 4.0),), n_max=(0, 0), basis=(3, 3), l_max="8 0 0")
    row = compute(model.path, [lone_cluster([[0, 0, 0], [1.1, -0.7, 1.9]], "CC")])[0]
    g = model.angular[0, :, 0, 0] @ basis_values(np.array([np.sqrt(1.1**2 + 0.7**2 + 1.9**2)]), 4.0, 3)[0]
    l = np.arange(1, 9)
    np.testing.assert_allclose(row[1:] / model.scale[1:], g**2 * (2 * l + 1) / (4 * np.pi), rtol=1e-12)


def test_threads_and_batching_do_not_change_results(tmp_path):
    model = write_model(tmp_path, elements=("C", "O"), cutoffs=((4.4, 3.9), (3.8, 3.3)), l_max="4 2 1")
    rng = np.random.default_rng(14)
    many = [random_atoms(rng, ("C", "O"), count) for count in (6, 1, 9, 4, 3, 7, 5, 2, 8)]
    many.insert(2, Atoms(cell=np.eye(3) * 5, pbc=True))  # an empty structure
    large = [many[0].repeat((4, 4, 4)), many[3].repeat((3, 4, 4))]
    for structures in (many, many[:3], large):  # shared out by structure, then atom by atom
        one = compute(model.path, structures, threads=1)
        for threads in (2, 0, INT32_MAX):
            np.testing.assert_array_equal(compute(model.path, structures, threads=threads), one)
        alone = np.concatenate([compute(model.path, [atoms], threads=2) for atoms in structures])
        np.testing.assert_array_equal(alone, one)


def test_coincident_atoms_are_skipped(tmp_path):
    model = write_model(tmp_path, elements=("C",))
    pair = compute(model.path, [lone_cluster([[0, 0, 0], [1.5, 0, 0]], "CC")])
    stacked = compute(model.path, [lone_cluster([[0, 0, 0], [0, 0, 0], [1.5, 0, 0]], "CCC")])
    np.testing.assert_array_equal(stacked[:2], pair[[0, 0]])


# ---------------------------------------------------------------- model files: spellings and errors

SPELLINGS = {
    "comments-blank-lines-crlf-and-packed-values": lambda lines: (
        ["# a NEP model", ""] + [line + "  # note" for line in lines[:6]] + ["\t"]
        + [" ".join(lines[k:k + 7]) for k in range(6, len(lines), 7)], "\r\n"),
    "zbl-line": lambda lines: ([lines[0].replace("nep4", "nep4_zbl"), "zbl 0.7 1.4"] + lines[1:], "\n"),
    # Only a ZBL model may carry values after the scales (the parameters of a flexible ZBL potential).
    "zbl-line-and-values-after-scale": lambda lines: (
        [lines[0].replace("nep4", "nep4_zbl"), "zbl 0 0"] + lines[1:] + ["1.5", "-2", "7e3"], "\n"),
    "typewise-line-with-equal-cutoffs": lambda lines: (
        [lines[0], "cutoff 4.2 3.6 4.2 3.6 1000 1000"] + lines[2:], "\n"),
    "flags-written-out-and-ignored-tail": lambda lines: (
        lines[:4] + ["l_max 4 2 1 0 0 0 0 9"] + lines[5:], "\n"),
}


@pytest.mark.parametrize("spell", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_equivalent_spellings_of_one_model(tmp_path, spell):
    lines = model_lines(elements=("C", "O"))
    plain = tmp_path / "plain.txt"
    plain.write_text("\n".join(lines) + "\n")
    spelled_lines, newline = spell(lines)
    spelled = tmp_path / "spelled.txt"
    spelled.write_bytes((newline.join(spelled_lines) + newline).encode())
    structures = [random_atoms(np.random.default_rng(15), ("C", "O"), 6)]
    np.testing.assert_array_equal(compute(spelled, structures), compute(plain, structures))


def replace_line(index, text):
    return lambda lines: lines[:index] + [text] + lines[index + 1:]


BIG_HEADER = "nep4 65536 " + " ".join(["H"] * 65536)

# One case per message of the reader, in the order the reader checks them.
MALFORMED = [
    ("empty-file", lambda lines: [], ValueError, "invalid NEP model header"),
    ("header-two-tokens", replace_line(0, "nep4 1"), ValueError, "invalid NEP model header"),
    ("header-not-nep", replace_line(0, "gap4 1 C"), ValueError, "invalid NEP model header"),
    ("bare-nep", replace_line(0, "nep 1 C"), ValueError, "invalid NEP version: "),
    ("version-letter", replace_line(0, "nepx 1 C"), ValueError, "invalid NEP version: x"),
    ("version-2", replace_line(0, "nep2 1 C"), ValueError, "unsupported NEP model version"),
    ("dipole", replace_line(0, "nep4_dipole 1 C"), ValueError,
     "NepCalculator currently supports ordinary NEP descriptors only"),
    ("type-count-word", replace_line(0, "nep4 one C"), ValueError, "invalid number of NEP atom types: one"),
    ("type-count-zero", replace_line(0, "nep4 0 C"), ValueError, "NEP model header has an invalid atom type list"),
    ("too-few-symbols", replace_line(0, "nep4 2 C"), ValueError, "NEP model header has an invalid atom type list"),
    ("lower-case-symbol", replace_line(0, "nep4 1 c"), ValueError, "unknown element in NEP model: c"),
    ("beyond-plutonium", replace_line(0, "nep4 1 Am"), ValueError, "unknown element in NEP model: Am"),
    ("header-only", lambda lines: lines[:1], ValueError, "unexpected end of NEP model"),
    ("zbl-then-end", lambda lines: [lines[0], "zbl 0.7 1.4"], ValueError, "unexpected end of NEP model"),
    ("spin-cutoff", replace_line(1, "spin_cutoff 4 3 100 100"), ValueError,
     "spin NEP descriptors are not supported by NepCalculator"),
    ("no-cutoff", replace_line(1, "cutof 4 3 100 100"), ValueError, "NEP model is missing cutoff"),
    ("cutoff-four-tokens", replace_line(1, "cutoff 4 3 100"), ValueError,
     "NEP cutoff line has an invalid number of values"),
    ("radial-cutoff-nan", replace_line(1, "cutoff nan 3 100 100"), ValueError, "invalid radial cutoff: nan"),
    ("angular-cutoff-overflow", replace_line(1, "cutoff 4 1e999 100 100"), ValueError,
     "invalid angular cutoff: 1e999"),
    ("zero-cutoff", replace_line(1, "cutoff 4 0 100 100"), ValueError, "NEP cutoffs must be positive"),
    ("n_max-line", replace_line(2, "n_max 4"), ValueError, "invalid NEP n_max line"),
    ("radial-n_max", replace_line(2, "n_max 4.0 3"), ValueError, "invalid radial n_max: 4.0"),
    ("angular-n_max", replace_line(2, "n_max 4 3x"), ValueError, "invalid angular n_max: 3x"),
    ("basis-line", replace_line(3, "basis 6 5"), ValueError, "invalid NEP basis_size line"),
    ("radial-basis-range", replace_line(3, "basis_size 2147483648 5"), ValueError,
     "invalid radial basis size: 2147483648"),
    ("angular-basis", replace_line(3, "basis_size 6 +"), ValueError, "invalid angular basis size: +"),
    ("l_max-line", replace_line(4, "l_max 4 2"), ValueError, "invalid NEP l_max line"),
    ("l_max-word", replace_line(4, "l_max four 2 1"), ValueError, "invalid l_max: four"),
    ("l_max-9", replace_line(4, "l_max 9 0 0"), ValueError, "NEP l_max must be in [0, 8]"),
    ("flag-word", replace_line(4, "l_max 4 2 yes"), ValueError, "invalid NEP angular flag: yes"),
    ("negative-n_max", replace_line(2, "n_max -1 3"), ValueError, "invalid NEP descriptor dimensions"),
    ("dim-over-256", replace_line(2, "n_max 256 0"), ValueError, "invalid NEP descriptor dimensions"),
    ("ann-line", replace_line(5, "ANN 5"), ValueError, "invalid NEP ANN line"),
    ("first-hidden", replace_line(5, "ANN 5.5 0"), ValueError, "invalid NEP first hidden layer size: 5.5"),
    ("second-hidden", replace_line(5, "ANN 5 -"), ValueError, "invalid NEP second hidden layer size: -"),
    ("ann-sizes", replace_line(5, "ANN 0 0"), ValueError, "invalid NEP ANN sizes"),
    ("two-layer-nep3", lambda lines: [lines[0].replace("nep4", "nep3"), *lines[1:5], "ANN 5 2"], ValueError,
     "unsupported two-layer NEP model"),
    ("hex-parameter", lambda lines: lines + ["0x1p3"], ValueError, "invalid NEP parameter: 0x1p3"),
    ("infinite-parameter", lambda lines: lines[:7] + ["inf"] + lines[8:], ValueError, "invalid NEP parameter: inf"),

    # Sizes that wrap in 32 bits are refused, or found short, before anything is allocated.
    ("network-overflow", lambda lines: [lines[0].replace("1 C", "2 C O"), *lines[1:5],
                                        f"ANN {INT32_MAX} {INT32_MAX}"], OverflowError, "NEP network is too large"),
    ("angular-coefficient-overflow", lambda lines: [lines[0].replace("1 C", "2 C O"), lines[1],
                                                    f"n_max 4 {INT32_MAX}", f"basis_size 8 {INT32_MAX}",
                                                    "l_max 0 0 0", lines[5]],
     OverflowError, "NEP angular coefficients is too large"),
    # A header of 65536 types cannot belong to a file this short: it is refused before its sizes are used.
    ("radial-coefficient-overflow", lambda lines: [BIG_HEADER, lines[1], lines[2], f"basis_size {INT32_MAX - 1} 5",
                                                   *lines[4:6]],
     ValueError, "NEP model line 1 has more than *"),
    ("parameter-count-overflow", lambda lines: [lines[0], lines[1], f"n_max 4 {INT32_MAX}",
                                                f"basis_size 8 {INT32_MAX}", "l_max 0 0 0",
                                                f"ANN {INT32_MAX} {INT32_MAX}"],
     OverflowError, "NEP parameter block is too large"),
    ("huge-network-short-file", replace_line(5, f"ANN {INT32_MAX} 0"), ValueError,
     "NEP model parameter block is truncated: it has *"),
    ("65536-types-short-file", lambda lines: [BIG_HEADER] + lines[1:], ValueError,
     "NEP model line 1 has more than *"),
]


@pytest.mark.parametrize("edit, error, message", [case[1:] for case in MALFORMED], ids=[case[0] for case in MALFORMED])
def test_malformed_model_files(tmp_path, edit, error, message):
    path = tmp_path / "bad.txt"
    path.write_text("\n".join(edit(model_lines(elements=("C",)))) + "\n")
    with pytest.raises(error) as raised:
        nep_calculator(path)
    if message.endswith("*"):  # a message whose end depends on the file's size
        assert str(raised.value).startswith(message[:-1])
    else:
        assert str(raised.value) == message


def test_unreadable_file_then_thread_count(tmp_path):
    missing = tmp_path / "missing.txt"
    with pytest.raises(RuntimeError, match=f"^could not open NEP model: {missing}$"):
        nep_calculator(missing)
    bad = tmp_path / "bad.txt"
    bad.write_text("nep4 1 C\n")
    with pytest.raises(ValueError, match="^unexpected end of NEP model$"):  # the file is read first
        nep_calculator(bad, threads=-1)
    model = write_model(tmp_path, elements=("C",))
    with pytest.raises(ValueError, match="^NEP num_threads must be non-negative$"):
        nep_calculator(model.path, threads=-1)


def test_properties(tmp_path):
    model = write_model(tmp_path, elements=("C", "H", "C"), cutoffs=((4.0, 3.5), (3.4, 4.5), (5.0, 1.5)),
                        n_max=(6, 2), l_max="5 0 1")
    calc = nep_calculator(model.path)
    assert calc.species == [6, 1, 6]
    assert (calc.radial_cutoff, calc.angular_cutoff) == (5.0, 4.5)
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (6, 2, 5)
    assert calc.feature_count == 3 * 6 + 7
    assert calc.model_path == model.path and not calc.closed()
    options = dc.NepOptions()
    assert (options.model_path, options.num_threads) == ("", 0)
    options.model_path = model.path
    calc = dc.NepCalculator(options)
    options.model_path = "elsewhere"
    assert calc.model_path == model.path  # the calculator keeps its own copy


# ---------------------------------------------------------------- model files: exact counts, bytes, file kinds

def block_sizes(version=4, elements=("C",), n_max=(4, 3), basis=(6, 5), l_max="4 2 1", ann=(5, 0)):
    """Parameters the header of model_parts asks for: the network, then the descriptor block."""
    types, dim = len(elements), descriptor_length(n_max, l_max)
    return (network_size(version, types, dim, ann)
            + ((n_max[0] + 1) * (basis[0] + 1) + (n_max[1] + 1) * (basis[1] + 1)) * types**2 + dim)


@pytest.mark.parametrize("edit, header", [
    # A header that needs fewer values than the block holds: before, the surplus was silently ignored.
    (replace_line(5, "ANN 4 0"), dict(ann=(4, 0))),
    (replace_line(2, "n_max 3 3"), dict(n_max=(3, 3))),
    (replace_line(3, "basis_size 6 4"), dict(basis=(6, 4))),
    (lambda lines: lines + ["0.5"], {}),
    # ... and more values than the block holds.
    (replace_line(5, "ANN 6 0"), dict(ann=(6, 0))),
    (replace_line(3, "basis_size 7 5"), dict(basis=(7, 5))),
    (lambda lines: lines[:-1], {}),
])
def test_parameter_block_must_hold_exactly_what_the_header_needs(tmp_path, edit, header):
    path = tmp_path / "edited.txt"
    path.write_text("\n".join(edit(model_lines())) + "\n")
    found, needed = block_sizes() + (len(edit(model_lines())) - len(model_lines())), block_sizes(**header)
    kind = "is truncated" if found < needed else "is too long"
    with pytest.raises(ValueError) as raised:
        nep_calculator(path)
    assert str(raised.value) == (f"NEP model parameter block {kind}: it has {found} values, where the header "
                                 f"(types, n_max, basis_size, l_max and ANN lines) needs {needed}")


@pytest.mark.parametrize("token, shown", [
    ("\u00a0", r"\xc2\xa0"),             # a no-break space: invisible, not whitespace
    ("1.0\u200b", r"1.0\xe2\x80\x8b"),  # a zero-width space after a number
    ("\\1", r"\\1"),                    # a backslash is doubled, so that escapes stay unambiguous
])
def test_invisible_tokens_are_shown_escaped(tmp_path, token, shown):
    lines = model_lines()
    path = tmp_path / "invisible.txt"
    path.write_text("\n".join(lines[:7] + [token] + lines[8:]) + "\n", encoding="utf-8")
    with pytest.raises(ValueError) as raised:
        nep_calculator(path)
    assert str(raised.value) == "invalid NEP parameter: " + shown


def test_byte_order_mark_is_skipped(tmp_path):
    model = write_model(tmp_path, elements=("C", "O"))
    marked = tmp_path / "bom.txt"
    marked.write_bytes(b"\xef\xbb\xbf" + open(model.path, "rb").read())
    structure = [random_atoms(np.random.default_rng(4), ("C", "O"), 6)]
    np.testing.assert_array_equal(compute(str(marked), structure), compute(model.path, structure))


@pytest.mark.parametrize("tail", [b"\0" * 3_000_000, b"1.0 \x01 2.0\n", b"\n\x7f"], ids=["nul", "soh", "del"])
def test_binary_content_is_refused_where_it_starts(tmp_path, tail):
    text = "\n".join(model_lines()).encode() + b"\n"
    path = tmp_path / "binary.txt"
    path.write_bytes(text + tail)
    at = len(text) + next(i for i, byte in enumerate(tail) if byte < 0x09 or 0x0d < byte < 0x20 or byte == 0x7f)
    with pytest.raises(ValueError) as raised:
        nep_calculator(path)
    assert str(raised.value) == f"NEP model is not a text file: control byte \\x{tail[at - len(text)]:02x} at byte {at}"


def test_lines_and_tokens_longer_than_any_model_are_refused(tmp_path):
    lines = model_lines()
    path = tmp_path / "long.txt"
    path.write_text("\n".join(lines[:7] + ["1" * 2000] + lines[8:]) + "\n")
    with pytest.raises(ValueError, match="^NEP model line 8 has a value longer than 1024 bytes$"):
        nep_calculator(path)
    # A header naming more types than the file could hold coefficients for (types^2 of them).
    path.write_text("nep4 4000 " + " ".join(["H"] * 4000) + "\n" + "\n".join(lines[1:]) + "\n")
    most = 2 * (int(path.stat().st_size ** 0.5) + 1) + 3
    with pytest.raises(ValueError, match=f"^NEP model line 1 has more than {most} values$"):
        nep_calculator(path)


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_only_regular_files_are_read_and_a_fifo_never_blocks(tmp_path, kind):
    path = tmp_path / "model"
    message = refusal_message(kind, path, nep_calculator, RuntimeError)
    assert message == f"could not open NEP model: {path} (not a regular file)"


def test_loading_releases_the_interpreter_lock(tmp_path):
    lines = model_lines()
    path = tmp_path / "large.txt"
    values = " ".join(["0.25"] * 100_000)
    path.write_text("\n".join(lines[:6]) + "\n" + "# padding\n".join([values] * 60) + "\n")
    assert_other_threads_run_while(lambda: pytest.raises(ValueError, nep_calculator, path))


def assert_other_threads_run_while(load):
    """Runs `load` on a thread; this thread must keep running meanwhile, with no pause near the load's length."""
    done = threading.Event()
    started = time.perf_counter()
    worker = threading.Thread(target=lambda: (load(), done.set()))
    worker.start()
    last, longest = time.perf_counter(), 0.0
    while not done.is_set():
        now = time.perf_counter()
        longest, last = max(longest, now - last), now
    worker.join()
    elapsed = time.perf_counter() - started
    assert elapsed > 0.2, "the load is too quick to show anything"
    assert longest < elapsed / 4


# ---------------------------------------------------------------- compute: errors, control

def test_compute_errors_in_order(tmp_path):
    model = write_model(tmp_path, elements=("C", "O"))
    calc = nep_calculator(model.path)
    good = batch_from_atoms([lone_cluster([[0, 0, 0], [1.2, 0, 0]], "CO")])
    foreign = (np.array([6, 1], np.int32),) + good[1:]
    not_finite = good[:1] + (np.array([[0, 0, 0], [np.nan, 0, 0]]),) + good[2:]
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        calc.compute(good[0][:1], *good[1:])
    with pytest.raises(ValueError, match="^positions must be finite$"):  # before the elements are looked at
        calc.compute(foreign[0], *not_finite[1:])
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(*good[:4], np.array([0, 3], np.int64))
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(*good[:3], np.array([[1, 1, 0]], np.int32), good[4])
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 1$"):
        calc.compute(*foreign)
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^NEP calculator is closed$"):
        calc.compute(*not_finite)


def test_empty_batch(tmp_path):
    calc = nep_calculator(write_model(tmp_path, elements=("C",)).path)
    empty = calc.compute(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                         np.zeros(1, np.int64))
    assert empty.shape == (0, calc.feature_count)


def test_control_is_polled_but_neither_reset_nor_counted(tmp_path):
    model = write_model(tmp_path, elements=("C",))
    structures = [random_atoms(np.random.default_rng(16), ("C",), 5)] * 3
    control = dc.ComputeControl()
    control.reset(7)
    compute(model.path, structures, control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (7, 0, False)
    control.cancel()  # a cancel issued before the call is not forgotten
    for threads in (1, 2):
        with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
            compute(model.path, structures, threads=threads, control=control)


@pytest.mark.parametrize("threads, repeats", [(1, (1, 1, 1)), (2, (1, 1, 1)), (2, (10, 10, 10))],
                         ids=["one-thread", "by-structure", "by-atom"])
def test_cancel_from_another_thread(tmp_path, threads, repeats):
    model = write_model(tmp_path, elements=("C",), cutoffs=((6.0, 6.0),), n_max=(0, 20), basis=(2, 2),
                        l_max="8 0 0")
    diamond = bulk("C", "diamond", a=3.57, cubic=True).repeat(repeats)
    arrays = batch_from_atoms([diamond] * (16000 // len(diamond)))  # seconds of work unless cancelled
    calc = nep_calculator(model.path, threads)
    control = dc.ComputeControl()
    canceller = threading.Timer(0.1, control.cancel)
    canceller.start()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(*arrays, control=control)
    canceller.join()
    assert control.cancelled() and control.completed() == 0


# ---------------------------------------------------------------- gradients

def network_energy(model_path, atoms, rows):
    """Per-atom energies of the model's one-hidden-layer network and dE_i/dq_i, q being the scaled rows."""
    weights = read_model(model_path).ann_parameters
    energies = np.empty(len(atoms))
    de_dq = np.empty_like(rows)
    for i, symbol in enumerate(atoms.get_chemical_symbols()):
        layer = weights[symbol]
        hidden = np.tanh(layer["w0"] @ rows[i] - layer["b0"][:, 0])
        energies[i] = layer["w1"][0] @ hidden - weights["b1"]
        de_dq[i] = (layer["w1"][0] * (1 - hidden**2)) @ layer["w0"]
    return energies, de_dq


GRADIENT_MODELS = {
    "one-type": dict(elements=("C",), cutoffs=((5.0, 4.0),), n_max=(4, 4), basis=(8, 8), l_max="4 2 1"),
    "two-types-typewise": dict(elements=("C", "Si"), cutoffs=((5.0, 4.0), (4.2, 3.1)), n_max=(3, 5), basis=(5, 7),
                               l_max="6 0 1"),
    "three-types-all-invariants": dict(elements=("O", "H", "C"), cutoffs=((4.5, 3.8), (3.9, 3.2), (5.1, 4.4)),
                                       l_max="4 2 1 1 1 1 1"),
    "degree-eight": dict(elements=("Si", "C"), cutoffs=((4.6, 4.6),), n_max=(2, 2), basis=(4, 4), l_max="8 2 0"),
}


@pytest.mark.parametrize("settings", GRADIENT_MODELS.values(), ids=GRADIENT_MODELS.keys())
def test_backward_through_the_network_gives_calorine_forces_and_stress(tmp_path, settings):
    model = write_model(tmp_path, seed=5, **settings)
    rng = np.random.default_rng(6)
    structures = [random_atoms(rng, model.elements, count, oblique=count == 5) for count in (3, 5, 11)]
    rows = descriptors.nep(structures, model=model.path)
    first = 0
    de_dq = np.empty_like(rows)
    for atoms in structures:
        de_dq[first:first + len(atoms)] = network_energy(model.path, atoms, rows[first:first + len(atoms)])[1]
        first += len(atoms)
    result = descriptors.backward("nep", structures, de_dq, model=model.path, threads=2)
    calculator = CPUNEP(model.path)
    first = 0
    for s, atoms in enumerate(structures):
        calculator.calculate(atoms, ["energy", "forces", "stress"])
        energies = network_energy(model.path, atoms, rows[first:first + len(atoms)])[0]
        np.testing.assert_allclose(energies, calculator.results["energies"], rtol=1e-10, atol=1e-10)
        forces = -result.positions[first:first + len(atoms)]
        expected = calculator.results["forces"]
        np.testing.assert_allclose(forces, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
        stress = result.strain[s] / atoms.get_volume()
        voigt = stress[[0, 1, 2, 1, 0, 0], [0, 1, 2, 2, 2, 1]]
        expected = calculator.results["stress"]
        np.testing.assert_allclose(voigt, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
        first += len(atoms)


def test_forces_with_invariants_above_l_max_are_the_derivative_of_calorine_energy(tmp_path):
    # calorine 4.1's own forces for such a model are not the derivative of its energy (off by about 2%):
    # the reference here is a central difference of calorine's energy.
    model = write_model(tmp_path, seed=5, elements=("C", "O"), l_max="2 2 1 1 1 1 1")
    atoms = random_atoms(np.random.default_rng(6), model.elements, 3)
    calculator = CPUNEP(model.path)

    def energy(moved):
        calculator.calculate(moved, ["energy"])
        return calculator.results["energy"]

    step = 1e-5
    expected = np.zeros((len(atoms), 3))
    for j in range(len(atoms)):
        for alpha in range(3):
            moved = [atoms.copy(), atoms.copy()]
            moved[0].positions[j, alpha] += step
            moved[1].positions[j, alpha] -= step
            expected[j, alpha] = -(energy(moved[0]) - energy(moved[1])) / (2 * step)
    rows = descriptors.nep(atoms, model=model.path)
    forces = -descriptors.backward("nep", atoms, network_energy(model.path, atoms, rows)[1],
                                   model=model.path).positions
    np.testing.assert_allclose(forces, expected, rtol=1e-7, atol=1e-7 * np.abs(expected).max())


@pytest.mark.parametrize("settings", [GRADIENT_MODELS["three-types-all-invariants"], GRADIENT_MODELS["degree-eight"],
                                      dict(elements=("C", "O"), l_max="2 2 1 1 1 1 1")],
                         ids=["all-invariants", "degree-eight", "invariants-above-l_max"])
def test_jacobian_matches_finite_differences(tmp_path, settings):
    model = write_model(tmp_path, seed=7, **settings)
    atoms = random_atoms(np.random.default_rng(8), model.elements, 4, oblique=True)
    gradients = descriptors.nep(atoms, model=model.path, gradients=["positions", "strain"])
    np.testing.assert_array_equal(gradients.values, compute(model.path, [atoms]))
    assert_matches_finite_differences(gradients, lambda moved: compute(model.path, [moved]), atoms)


def test_gradients_do_not_depend_on_threads_and_backward_contracts_the_jacobian(tmp_path):
    model = write_model(tmp_path, **GRADIENT_MODELS["three-types-all-invariants"])
    rng = np.random.default_rng(9)
    structures = [random_atoms(rng, model.elements, count) for count in (7, 1, 4)]
    structures.insert(1, Atoms(cell=np.eye(3) * 5, pbc=True))
    structures.append(structures[0].repeat((3, 3, 3)))  # shared out atom by atom
    one = descriptors.nep(structures, model=model.path, gradients="positions", threads=1)
    two = descriptors.nep(structures, model=model.path, gradients="positions", threads=2)
    for kind in ("values", "samples", "positions"):
        np.testing.assert_array_equal(getattr(two, kind), getattr(one, kind))
    assert one.strain is None
    both = descriptors.nep(structures, model=model.path, gradients=["strain", "positions"], threads=2)
    np.testing.assert_array_equal(both.positions, one.positions)

    dl_dx = rng.normal(size=one.values.shape)
    backward = [descriptors.backward("nep", structures, dl_dx, model=model.path, threads=threads) for threads in (1, 2)]
    np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
    np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
    structure_of_row = np.repeat(np.arange(len(structures)), [len(atoms) for atoms in structures])
    assert_backward_is_contracted_jacobian(both, backward[0], dl_dx, structure_of_row)


def test_a_crowded_centre_is_summed_a_block_at_a_time_exactly_as_at_once(tmp_path):
    # About 14,700 angular neighbours: the values take them in blocks, the Jacobian all at once.
    model = write_model(tmp_path, **GRADIENT_MODELS["three-types-all-invariants"])
    crowded = Atoms("O", cell=np.eye(3) * 0.25, pbc=True)
    gradients = descriptors.nep(crowded, model=model.path, gradients="strain")
    np.testing.assert_array_equal(compute(model.path, [crowded]), gradients.values)


def test_isolated_atom_and_neighbour_at_the_cutoff_have_zero_gradients(tmp_path):
    model = write_model(tmp_path, elements=("C",), cutoffs=((4.0, 3.0),), l_max="4 2 1")
    lone = lone_cluster([[0, 0, 0], [4.0, 0, 0]], "CC")
    gradients = descriptors.nep(lone, model=model.path, gradients=["positions", "strain"])
    assert np.all(gradients.positions == 0.0) and np.all(gradients.strain == 0.0)


def test_gradient_errors(tmp_path):
    model = write_model(tmp_path, elements=("C", "O"))
    width = nep_calculator(model.path).feature_count
    atoms = random_atoms(np.random.default_rng(10), ("C", "O"), 3)
    message = rf"^dL_dX must have shape \(3, {width}\), one row per descriptor row, got \(3, {width - 1}\)$"
    with pytest.raises(ValueError, match=message):
        descriptors.backward("nep", atoms, np.zeros((3, width - 1)), model=model.path)
    with pytest.raises(ValueError, match="^dL_dX must be finite$"):
        descriptors.backward("nep", atoms, np.full((3, width), np.nan), model=model.path)
    with pytest.raises(ValueError, match="^gradients are 'positions' and 'strain', got 'cell'$"):
        descriptors.nep(atoms, model=model.path, gradients="cell")
    atoms.symbols[0] = "H"
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 1$"):
        descriptors.nep(atoms, model=model.path, gradients="positions")
    with pytest.raises(ValueError, match="^structure contains an element not present in the NEP model: 1$"):
        descriptors.backward("nep", atoms, np.zeros((3, width)), model=model.path)
    calculator = nep_calculator(model.path)
    calculator.close()
    with pytest.raises(RuntimeError, match="^NEP calculator is closed$"):
        gradient_module().nep_backward(calculator, *batch_from_atoms([atoms]), dL_dX=np.zeros((3, width)))


# ---------------------------------------------------------------- family: notebook function, command line, demo

def test_notebook_function_matches_calculator_and_pads_molecules(tmp_path):
    model = write_model(tmp_path, elements=("H", "C", "O"), cutoffs=((4.0, 3.0), (5.0, 3.5), (4.5, 3.2)))
    crystal = random_atoms(np.random.default_rng(17), ("H", "C", "O"), 6)
    np.testing.assert_array_equal(descriptors.nep(crystal, model=model.path, threads=2),
                                  compute(model.path, [crystal]))
    ethanol = molecule("CH3CH2OH")
    isolated = ethanol.copy()
    isolated.cell, isolated.pbc = np.eye(3) * 40.0, True
    isolated.center()
    np.testing.assert_allclose(descriptors.nep(ethanol, model=model.path), compute(model.path, [isolated]),
                               rtol=1e-12, atol=1e-12)


def test_command_line(tmp_path, capsys):
    model = write_model(tmp_path, elements=("H", "C", "O"))
    structures = [random_atoms(np.random.default_rng(18), ("H", "C", "O"), count) for count in (4, 6)]
    structures[0].symbols[0] = "H"
    source = tmp_path / "in.extxyz"
    ase.io.write(source, structures)
    out = tmp_path / "out.npz"
    assert cli_main(["nep", str(source), "--model", model.path, "-o", str(out), "--quiet"]) == 0
    saved = np.load(out)
    np.testing.assert_array_equal(saved["descriptors"], compute(model.path, ase.io.read(source, ":")))
    assert str(saved["family"]) == "nep"
    assert cli_main(["nep", str(source), "--model", model.path, "-o", str(out), "--quiet",
                     "--gradients", "positions,strain"]) == 0
    saved = np.load(out)
    expected = descriptors.nep(ase.io.read(source, ":"), model=model.path, gradients=["positions", "strain"])
    np.testing.assert_array_equal(saved["descriptors"], expected.values)
    np.testing.assert_array_equal(saved["gradient_samples"], expected.samples)
    np.testing.assert_array_equal(saved["positions_gradient"], expected.positions)
    np.testing.assert_array_equal(saved["strain_gradient"], expected.strain)

    bad_model = tmp_path / "bad.txt"
    bad_model.write_text("nep4 1 C\ncutoff 4 3 100 100\nn_max 4\n")
    for argv, message in [
        (["--model", str(tmp_path / "none.txt")], f"--model names no readable file: '{tmp_path / 'none.txt'}'"),
        (["--model", str(bad_model)], "invalid NEP n_max line"),
        (["--model", write_model(tmp_path, "no-hydrogen.txt", elements=("C", "O")).path],
         "structure contains an element not present in the NEP model: 1"),
    ]:
        assert cli_main(["nep", str(source), *argv, "-o", str(out)]) == 1
        assert capsys.readouterr().err.strip().endswith(f"korvex nep: error: {message}")


def test_command_line_and_notebook_function_read_the_model_once(tmp_path, monkeypatch):
    model = write_model(tmp_path, elements=("C",))
    source = tmp_path / "in.extxyz"
    ase.io.write(source, [random_atoms(np.random.default_rng(19), ("C",), 4)])
    loaded = []
    original = dc.NepCalculator
    monkeypatch.setattr(dc, "NepCalculator", lambda options: loaded.append(options.num_threads) or original(options))
    assert cli_main(["nep", str(source), "--model", model.path, "--threads", "2", "-o", str(tmp_path / "out.npy"),
                     "--quiet"]) == 0
    descriptors.nep(ase.io.read(source), model=model.path, threads=1)
    assert loaded == [2, 1]


def test_example_model_covers_the_demo_structures():
    from korvex.examples import example_structures

    rows = descriptors.nep(list(example_structures().values()) + [molecule("CH3CH2OH")], model=EXAMPLE_MODEL)
    assert rows.shape[1] == nep_calculator(EXAMPLE_MODEL).feature_count and np.isfinite(rows).all()
