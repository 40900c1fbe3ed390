"""Featomic-compatible family: special functions against mpmath and SciPy, the descriptors against featomic
(black box) and against physical invariances."""

import pathlib
import subprocess
import threading

import featomic
import mpmath
import numpy as np
import pytest
import scipy.special
from ase import Atoms
from ase.build import bulk

import _descriptor_cpp as dc
from korvex import batch_from_atoms
from korvex.threads import openmp_threads

ROOT = pathlib.Path(__file__).resolve().parents[1]
CPP_RUNNER = ROOT / "build" / "dev" / "korvex_cpp_tests"


def evaluate(function, rows):
    """Values of a special function of the C++ core, through the C++ test runner's evaluation mode."""
    text = "\n".join(" ".join(repr(float(x)) for x in row) for row in rows) + "\n"
    output = subprocess.run([str(CPP_RUNNER), "evaluate", function], input=text, capture_output=True, text=True,
                            check=True).stdout.split("\n")
    return [float(line) if line[:1] in "-0123456789in" else line for line in output[:len(rows)]]


# (a, b, z) over every branch: direct series (small and large positive z, small negative z), the
# terminating polynomial, Kummer's transformation with f <= |b| + 30 (series of G) and beyond (asymptotic G),
# with and without the upward recurrence in the first parameter (b - a >= 2 or not).
KUMMER_CASES = [
    (1.5, 1.5, 0.0), (0.5, 1.5, 1e-3), (2.0, 1.5, 3.7), (3.5, 2.5, 29.9), (4.0, 5.5, 80.0),
    (1.5, 3.5, -0.5), (2.0, 1.5, -7.9),
    (3.5, 1.5, -4.0), (4.5, 2.5, -12.0), (5.0, 2.0, -50.0), (7.5, 1.5, -200.0),
    (1.5, 2.5, -9.0), (1.0, 2.5, -20.0), (2.0, 7.5, -30.0), (0.5, 10.5, -35.0),
    (1.5, 2.5, -45.0), (2.5, 3.5, -100.0), (1.0, 9.5, -400.0), (3.0, 4.5, -1500.0),
    (0.7, 1.2, -60.0), (-0.3, 2.2, -70.0), (2.5, 1.5, -1e4),
]


def test_hypergeometric_1f1_matches_mpmath():
    ours = evaluate("hypergeometric_1f1", KUMMER_CASES)
    for (a, b, z), value in zip(KUMMER_CASES, ours):
        reference = float(mpmath.hyp1f1(a, b, z))
        assert value == pytest.approx(reference, rel=1e-10, abs=1e-300), (a, b, z)


def test_hypergeometric_1f1_overflow_is_reported():
    assert evaluate("hypergeometric_1f1", [(1.5, 1.5, 800.0)]) == ["Featomic radial integral overflow"]


def test_exponential_integral_matches_scipy():
    x = np.concatenate([np.geomspace(1e-8, 0.99, 15), [1.0, 1.0000001, 1.5, 5.0, 10.0, 30.0, 200.0, 700.0]])
    ours = np.array(evaluate("exponential_integral_e1", x[:, None]))
    np.testing.assert_allclose(ours, scipy.special.exp1(x), rtol=1e-13, atol=0)
    assert evaluate("exponential_integral_e1", [(0.0,), (-1.0,)]) == [np.inf, np.inf]


# ----------------------------------------------------------------------------------------------------------
# Spherical expansion, spectra and LODE against featomic

SPECIES = [11, 17]


def two_species_structures():
    """A rattled rock-salt cell and a small triclinic cell with an uneven species mix."""
    salt = bulk("NaCl", "rocksalt", a=5.6, cubic=True)
    salt.rattle(0.15, seed=3)
    rng = np.random.default_rng(5)
    cell = np.array([[4.6, 0.2, 0.1], [0.7, 4.9, -0.3], [-0.4, 0.5, 5.2]])
    odd = Atoms([17, 11, 17, 17, 11], scaled_positions=rng.random((5, 3)), cell=cell, pbc=True)
    return [salt, odd]


def spherical(atoms_list, **kwargs):
    return dc.compute_featomic_spherical(*batch_from_atoms(atoms_list), **kwargs)


def expansion_column(N, L):
    S = len(SPECIES)

    def column(key, prop, component):
        l, centre, neighbour = key["o3_lambda"], SPECIES.index(key["center_type"]), SPECIES.index(key["neighbor_type"])
        return (centre * S + neighbour) * (L + 1) ** 2 * N + (l * l + component) * N + prop[0]
    return column


def radial_column(N):
    def column(key, prop, component):
        return (SPECIES.index(key["center_type"]) * len(SPECIES) + SPECIES.index(key["neighbor_type"])) * N + prop[0]
    return column


def power_column(N, L):
    S = len(SPECIES)
    pairs = [(a, b) for a in range(S) for b in range(a, S)]

    def column(key, prop, component):
        pair = pairs.index((SPECIES.index(key["neighbor_1_type"]), SPECIES.index(key["neighbor_2_type"])))
        l, n1, n2 = prop
        return ((SPECIES.index(key["center_type"]) * len(pairs) + pair) * (L + 1) + l) * N * N + n1 * N + n2
    return column


CUTOFF = {"radius": 4.5, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
GAUSSIAN = {"type": "Gaussian", "width": 0.3}
N_MAX, L_MAX = 4, 3


def featomic_calculator(kind, width, cutoff, **lode):
    """featomic's calculator of a kind with its exact radial integrals (no splines)."""
    radial = {"type": "Gto", "max_radial": N_MAX}
    basis = {"type": "TensorProduct", "max_angular": L_MAX, "radial": radial, "spline_accuracy": None}
    if kind == "lode":
        radial["radius"] = lode["radius"]
        return featomic.LodeSphericalExpansion(k_cutoff=lode["k_cutoff"], basis=basis, density={
            "type": "SmearedPowerLaw", "smearing": width, "exponent": lode["exponent"]})
    smoothed = {"radius": cutoff, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
    density = {"type": "Gaussian", "width": width}
    if kind == "radial":
        return featomic.SoapRadialSpectrum(cutoff=smoothed, density=density,
                                           basis={"radial": radial, "spline_accuracy": None})
    calculator = featomic.SphericalExpansion if kind == "expansion" else featomic.SoapPowerSpectrum
    return calculator(cutoff=smoothed, density=density, basis=basis)


COLUMNS = {"expansion": expansion_column(N_MAX + 1, L_MAX), "radial": radial_column(N_MAX + 1),
           "power": power_column(N_MAX + 1, L_MAX), "lode": expansion_column(N_MAX + 1, L_MAX)}
KIND_CODES = {"expansion": 0, "radial": 2, "power": 3, "lode": 4}


def assert_matches_featomic(ours, tensor, offsets, column_of, tolerance=1e-12):
    """Every block of featomic's within `tolerance` of its largest value at our columns, every other column zero."""
    covered = np.zeros(ours.shape, dtype=bool)
    for key, block in tensor.items():
        values = block.values.reshape(len(block.samples), -1, len(block.properties))
        atoms = offsets[block.samples.values[:, 0]] + block.samples.values[:, 1]
        columns = np.array([[column_of(key, tuple(prop), c) for prop in block.properties.values]
                            for c in range(values.shape[1])])
        mine = ours[atoms[:, None, None], columns[None]]
        covered[atoms[:, None, None], columns[None]] = True
        np.testing.assert_allclose(mine, values, rtol=0, atol=tolerance * np.abs(values).max(), err_msg=str(key))
    assert not ours[~covered].any()


# Every density width sends the radial integrals through other argument ranges of the hypergeometric series.
@pytest.mark.parametrize("kind, width, cutoff", [
    (kind, width, 4.5) for kind in ("expansion", "radial", "power") for width in (0.2, 0.35, 0.5, 1.0)
] + [("expansion", 0.2, 6.0), ("expansion", 1.0, 6.0), ("power", 0.7, 6.0)])
def test_matches_featomic_exact_integrals(kind, width, cutoff):
    atoms_list = two_species_structures()
    ours = spherical(atoms_list, species=SPECIES, max_radial=N_MAX, max_angular=L_MAX, kind=KIND_CODES[kind],
                     cutoff=cutoff, density_width=width)
    assert np.abs(ours).max() > 0.05
    tensor = featomic_calculator(kind, width, cutoff).compute(atoms_list)
    assert_matches_featomic(ours, tensor, batch_from_atoms(atoms_list)[4], COLUMNS[kind])


# featomic's default k_cutoff, 1.2 pi / smearing, and a short one.
@pytest.mark.parametrize("smearing, k_cutoff, exponent", [
    (0.5, 1.2 * np.pi / 0.5, 1), (1.0, 1.2 * np.pi, 1), (0.7, 1.2 * np.pi / 0.7, 2), (0.8, 1.2 * np.pi / 0.8, 3),
    (0.5, 1.6, 1),
])
def test_lode_matches_featomic_exact_integrals(smearing, k_cutoff, exponent):
    atoms_list = two_species_structures()
    lode = dict(k_cutoff=k_cutoff, radius=4.0, exponent=exponent)
    ours = spherical(atoms_list, species=SPECIES, max_radial=N_MAX, max_angular=L_MAX, kind=4,
                     density_width=smearing, k_cutoff=k_cutoff, radial_radius=4.0, exponent=exponent)
    assert np.abs(ours).max() > 0.05
    tensor = featomic_calculator("lode", smearing, None, **lode).compute(atoms_list)
    # featomic's own exact LODE values sit up to ~1e-10 of a block's largest value from ours.
    assert_matches_featomic(ours, tensor, batch_from_atoms(atoms_list)[4], COLUMNS["lode"], tolerance=1e-9)


def rotation_matrix(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    return q if np.linalg.det(q) > 0 else -q


def rotated(atoms, rotation):
    moved = atoms.copy()
    moved.set_cell(atoms.cell.array @ rotation.T)
    moved.positions = atoms.positions @ rotation.T
    return moved


def test_power_spectrum_is_rotation_invariant_and_l1_block_rotates_as_a_vector(rng):
    atoms_list = two_species_structures()
    rotation = rotation_matrix(rng)
    turned = [rotated(atoms, rotation) for atoms in atoms_list]
    settings = dict(species=SPECIES, cutoff=4.5, max_radial=3, max_angular=3)
    np.testing.assert_allclose(spherical(turned, kind=3, **settings), spherical(atoms_list, kind=3, **settings),
                               rtol=0, atol=1e-12)
    # The l = 1 harmonics (m = -1, 0, 1) are proportional to (y, z, x): the block is a vector per (species, n).
    N, L, S = 4, 3, 2
    before = spherical(atoms_list, **settings).reshape(-1, S, S, (L + 1) ** 2, N)[:, :, :, 1:4, :]
    after = spherical(turned, **settings).reshape(-1, S, S, (L + 1) ** 2, N)[:, :, :, 1:4, :]
    to_xyz = [2, 0, 1]
    expected = np.einsum("ij,acsjn->acsin", rotation, before[:, :, :, to_xyz, :])
    np.testing.assert_allclose(after[:, :, :, to_xyz, :], expected, rtol=0, atol=1e-12)
    assert np.abs(before).max() > 1e-2


def test_lode_is_translation_invariant_and_converges_with_k_cutoff():
    rng = np.random.default_rng(2)
    atoms = Atoms([8] * 6, scaled_positions=rng.random((6, 3)), cell=np.diag([6.0, 7.0, 6.5]), pbc=True)
    settings = dict(species=[8], kind=4, density_width=1.0, max_radial=3, max_angular=2, radial_radius=3.0)
    moved = atoms.copy()
    moved.positions += [1.3, -2.1, 0.7]
    reference = spherical([atoms], k_cutoff=6.0, **settings)
    np.testing.assert_allclose(spherical([moved], k_cutoff=6.0, **settings), reference, rtol=0,
                               atol=1e-12 * np.abs(reference).max())
    # The smeared potential's coefficients fall as exp(-k^2 sigma^2 / 2).
    changes = [np.abs(spherical([atoms], k_cutoff=k, **settings) - reference).max() for k in (2.0, 3.0, 4.0, 5.0)]
    assert all(a > 10 * b for a, b in zip(changes, changes[1:])), changes
    assert changes[-1] < 1e-5 * np.abs(reference).max()


def three_species_structures():
    """An oblique cell of H, C and O, and a rattled rock-salt cell with some of its atoms swapped for H and C."""
    rng = np.random.default_rng(7)
    cell = np.array([[5.1, 0.3, -0.2], [0.4, 5.6, 0.2], [-0.3, 0.6, 6.0]])
    oblique = Atoms([1, 8, 8, 6, 1, 8], scaled_positions=rng.random((6, 3)), cell=cell, pbc=True)
    salt = bulk("NaCl", "rocksalt", a=5.6, cubic=True)
    salt.rattle(0.1, seed=1)
    salt.numbers[[0, 1, 4]] = [6, 6, 1]
    return [oblique, salt]


@pytest.mark.parametrize("exponent", range(1, 10))
def test_lode_matches_featomic_for_every_exponent(exponent):
    """Above exponent 3 the potential's cell average (the k = 0 term) is finite and sits in the l = 0 channel."""
    species, N, L = [1, 6, 8, 11, 17], 2, 5
    atoms_list = three_species_structures()
    ours = spherical(atoms_list, species=species, kind=4, density_width=0.6, k_cutoff=2.3, radial_radius=2.8,
                     max_radial=N, max_angular=L, exponent=exponent)
    calculator = featomic.LodeSphericalExpansion(
        k_cutoff=2.3, density={"type": "SmearedPowerLaw", "smearing": 0.6, "exponent": exponent},
        basis={"type": "TensorProduct", "max_angular": L, "radial": {"type": "Gto", "max_radial": N, "radius": 2.8},
               "spline_accuracy": None})

    def column(key, prop, component):
        centre, neighbour = species.index(key["center_type"]), species.index(key["neighbor_type"])
        return (centre * len(species) + neighbour) * (L + 1) ** 2 * (N + 1) + (key["o3_lambda"] ** 2 + component) * (
            N + 1) + prop[0]

    # featomic's own exact LODE values sit up to ~1e-10 of a block's largest value from ours.
    assert_matches_featomic(ours, calculator.compute(atoms_list), batch_from_atoms(atoms_list)[4], column,
                            tolerance=1e-9)


@pytest.mark.parametrize("kind", [0, 3, 4])
def test_one_and_two_threads_give_identical_results(kind):
    atoms_list = two_species_structures() * 3
    settings = dict(species=SPECIES, kind=kind, cutoff=4.0, max_radial=3, max_angular=3, k_cutoff=1.5)
    np.testing.assert_array_equal(spherical(atoms_list, num_threads=1, **settings),
                                  spherical(atoms_list, num_threads=2, **settings))


def test_cancellation_from_another_thread():
    atoms_list = two_species_structures() * 400
    control = dc.ComputeControl()
    outcome = {}

    def run():
        try:
            spherical(atoms_list, species=SPECIES, max_radial=8, max_angular=6, control=control, num_threads=1)
            outcome["result"] = "finished"
        except dc.CancelledError:
            outcome["result"] = "cancelled"

    worker = threading.Thread(target=run)
    worker.start()
    while control.completed() < 2 and worker.is_alive():
        pass
    control.cancel()
    worker.join()
    assert outcome["result"] == "cancelled"
    assert control.total() == 800 and 2 <= control.completed() < 800 and control.cancelled()


ONE_SALT = [bulk("NaCl", "rocksalt", a=5.6)]
NAN = float("nan")


@pytest.mark.parametrize("keywords, message", [
    (dict(cutoff=0.0), "invalid Featomic descriptor parameters"),
    (dict(cutoff=NAN), "invalid Featomic descriptor parameters"),
    (dict(density_width=-1.0), "invalid Featomic descriptor parameters"),
    (dict(max_radial=-1), "invalid Featomic descriptor parameters"),
    (dict(max_angular=-1), "invalid Featomic descriptor parameters"),
    (dict(k_cutoff=0.0), "invalid Featomic descriptor parameters"),  # rejected for every kind
    (dict(exponent=0), "invalid Featomic descriptor parameters"),
    (dict(radial_radius=float("inf")), "invalid Featomic descriptor parameters"),
    (dict(species=[], cutoff=0.0), "invalid Featomic descriptor parameters"),  # parameters before species
    (dict(species=[]), "species must not be empty"),
    (dict(species=[11, 17, 11]), "species must not contain duplicates"),
    (dict(species=[11]), "batch contains an atomic number outside calculator species"),
    (dict(max_radial=171), "Featomic radial basis is numerically singular"),
    (dict(max_angular=400), "Featomic radial basis is numerically singular"),
    (dict(max_angular=2**31 - 1, max_radial=2**31 - 1), "invalid Featomic descriptor parameters"),
    (dict(kind=4, exponent=10), "LODE exponent must be between 1 and 9"),
    (dict(kind=4, k_cutoff=0.5), "no LODE reciprocal vectors for the current cell and k_cutoff"),
    (dict(kind=4, k_cutoff=1e9), "LODE k_cutoff spans more than 16777216 reciprocal lattice points of a cell; "
                                 "lower k_cutoff"),
    (dict(kind=4, k_cutoff=60.0, max_radial=20, max_angular=20),
     "LODE tables of structure 0 would exceed 1 GiB: its 80226 reciprocal vectors below k_cutoff each hold the "
     "phases of its 2 atoms and (max_radial + 1)(max_angular + 1)^2 values; lower k_cutoff, max_radial or "
     "max_angular"),
])
def test_parameter_errors_in_order(keywords, message):
    settings = dict(species=SPECIES, max_radial=2, max_angular=2) | keywords
    with pytest.raises(ValueError) as error:
        spherical(ONE_SALT, **settings)
    assert str(error.value) == message


SCALE_ERRORS = [
    (dict(cutoff=1e-300), "cutoff must lie between 2.12e-40 and 2.12e+40 for max_radial 2: the radial basis leaves "
                          "double precision beyond"),
    (dict(cutoff=1e308), "cutoff must lie between 2.12e-40 and 2.12e+40 for max_radial 2: the radial basis leaves "
                         "double precision beyond"),
    (dict(kind=4, radial_radius=1e308), "radial_radius must lie between 2.12e-40 and 2.12e+40 for max_radial 2: the "
                                        "radial basis leaves double precision beyond"),
    (dict(density_width=1e-300), "density_width must be at least 1e-8 times the cutoff: narrower Gaussians leave "
                                 "double precision"),
    (dict(kind=4, density_width=1e-300), "density_width must be at least 1e-8 times the radial_radius: narrower "
                                         "Gaussians leave double precision"),
]


@pytest.mark.parametrize("function, keywords, message",
                         [("spherical", *case) for case in SCALE_ERRORS] +
                         [("by pair", *case) for case in SCALE_ERRORS if "kind" not in case[0]])
def test_scales_beyond_double_precision_are_named(function, keywords, message):
    call = spherical if function == "spherical" else by_pair
    with pytest.raises(ValueError) as error:
        call(ONE_SALT, species=SPECIES, max_radial=2, max_angular=2, **keywords)
    assert str(error.value) == message


EVERY_FUNCTION = {
    "spherical": lambda *batch: dc.compute_featomic_spherical(*batch, species=SPECIES),
    "lode": lambda *batch: dc.compute_featomic_spherical(*batch, species=SPECIES, kind=4),
    "by pair": lambda *batch: dc.compute_featomic_spherical_by_pair(*batch, species=SPECIES),
    "composition": lambda *batch: dc.compute_featomic_atomic_composition(*batch, species=SPECIES),
    "sorted distances": lambda *batch: dc.compute_featomic_sorted_distances(*batch, species=SPECIES, cutoff=3.0,
                                                                              max_neighbors=2),
    "neighbour list": lambda *batch: dc.compute_featomic_neighbor_list(*batch, cutoff=3.0),
}


@pytest.mark.parametrize("function", EVERY_FUNCTION)
def test_batch_is_guarded_before_indexing(function):
    call = EVERY_FUNCTION[function]
    numbers, positions, cells, pbc, offsets = batch_from_atoms(ONE_SALT)
    for bad_offsets, message in [([0, 5], "offsets do not describe the flattened arrays"),
                                 ([1, 2], "offsets do not describe the flattened arrays"),
                                 ([0, 2, 1, 2], "offsets must be monotonic")]:
        bad_cells = np.repeat(cells, len(bad_offsets) - 1, axis=0)
        bad_pbc = np.repeat(pbc, len(bad_offsets) - 1, axis=0)
        with pytest.raises(ValueError) as error:
            call(numbers, positions, bad_cells, bad_pbc, np.array(bad_offsets))
        assert str(error.value) == message
    with pytest.raises(ValueError, match="^positions must be finite$"):
        call(numbers, positions + [np.nan, 0, 0], cells, pbc, offsets)
    if function != "neighbour list":
        with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
            call(np.array([0, 17]), positions, cells, pbc, offsets)


def test_kind_codes_radial_radius_default_and_isolated_atom():
    atoms_list = two_species_structures()
    settings = dict(species=SPECIES, cutoff=4.0, max_radial=2, max_angular=2)
    expansion = spherical(atoms_list, **settings)
    for kind in (1, 7, -3):
        np.testing.assert_array_equal(spherical(atoms_list, kind=kind, **settings), expansion)
    lode = dict(settings, kind=4, k_cutoff=1.5)
    reference = spherical(atoms_list, radial_radius=4.0, **lode)
    for radius in (0.0, -2.0, NAN):
        np.testing.assert_array_equal(spherical(atoms_list, radial_radius=radius, **lode), reference)
    # Alone in a cell far larger than the cutoff, an atom sees only itself: l = 0 entries of its own block.
    lone = Atoms("Na", cell=np.eye(3) * 20.0, pbc=True)
    row = spherical([lone], **settings)[0].reshape(2, 2, 9, 3)
    assert np.abs(row[0, 0, 0]).min() > 0 and np.count_nonzero(row) == 3


def test_notebook_function_and_command_line(tmp_path):
    import ase.io

    from korvex import cli, descriptors

    atoms_list = two_species_structures()
    direct = spherical(atoms_list, species=SPECIES, kind=3, cutoff=4.0, max_radial=2, max_angular=2)
    np.testing.assert_array_equal(
        descriptors.featomic(atoms_list, kind="power", cutoff=4.0, max_radial=2, max_angular=2), direct)
    source, target = tmp_path / "in.extxyz", tmp_path / "out.npy"
    ase.io.write(source, atoms_list)
    assert cli.main(["featomic", str(source), "-o", str(target), "--kind", "power", "--cutoff", "4", "--max-radial",
                     "2", "--max-angular", "2", "--quiet"]) == 0
    np.testing.assert_allclose(np.load(target), direct, rtol=0, atol=1e-6)  # positions pass through text
    with pytest.raises(ValueError, match="LODE depends on the lattice"):
        descriptors.featomic([Atoms("H2", positions=[[0, 0, 0], [0, 0, 0.7]])], kind="lode")


# ----------------------------------------------------------------------------------------------------------
# Composition, sorted distances and the neighbour-list export

def test_composition_matches_featomic_and_the_per_atom_one_hot():
    atoms_list = two_species_structures()
    batch = batch_from_atoms(atoms_list)
    per_system = dc.compute_featomic_atomic_composition(*batch, species=[17, 11])
    tensor = featomic.AtomicComposition(per_system=True).compute(atoms_list)
    expected = np.zeros((2, 2))
    for key, block in tensor.items():
        for (system,), (count,) in zip(block.samples.values, block.values):
            expected[system, [17, 11].index(key["center_type"])] = count
    np.testing.assert_array_equal(per_system, expected)
    np.testing.assert_array_equal(per_system[1], [3, 2])
    per_atom = dc.compute_featomic_atomic_composition(*batch, species=[17, 11], per_system=False)
    np.testing.assert_array_equal(per_atom, (batch[0][:, None] == [17, 11]).astype(float))


def test_sorted_distances_match_featomic_and_a_brute_force_search():
    atoms_list = two_species_structures()
    batch = batch_from_atoms(atoms_list)
    ours = dc.compute_featomic_sorted_distances(*batch, species=SPECIES, cutoff=4.0, max_neighbors=12)
    tensor = featomic.SortedDistances(cutoff=4.0, max_neighbors=12, separate_neighbor_types=True).compute(atoms_list)
    checked = 0
    for key, block in tensor.items():
        column = SPECIES.index(key["neighbor_type"]) * 12
        for (system, atom), values in zip(block.samples.values, block.values):
            row = ours[batch[4][system] + atom, column:column + 12]
            if row.any():  # a species with no neighbour keeps zeros here, featomic's cutoff padding there
                np.testing.assert_allclose(row, values, rtol=0, atol=1e-12)
                checked += 1
    assert checked > 0
    # Every image within the cutoff by brute force, the atom itself at zero shift excluded.
    merged = dc.compute_featomic_sorted_distances(*batch, species=SPECIES, cutoff=4.0, max_neighbors=60,
                                                  separate_neighbor_types=False)
    shifts = np.array(np.meshgrid(*[np.arange(-2, 3)] * 3, indexing="ij")).reshape(3, -1).T
    for atoms, first in zip(atoms_list, batch[4]):
        images = (atoms.positions[None, :, :] + (shifts @ atoms.cell.array)[:, None, :]).reshape(-1, 3)
        for i, centre in enumerate(atoms.positions):
            distances = np.linalg.norm(images - centre, axis=1)
            found = np.sort(distances[(distances <= 4.0) & (distances > 1e-12)])
            expected = np.full(60, 4.0)
            expected[:len(found)] = found[:60]
            np.testing.assert_allclose(merged[first + i], expected, rtol=0, atol=1e-12)


def test_sorted_distances_padding_and_errors():
    lone = Atoms("Na", cell=np.eye(3) * 3.0, pbc=True)  # six images of itself at 3.0, no chlorine
    row = dc.compute_featomic_sorted_distances(*batch_from_atoms([lone]), species=SPECIES, cutoff=3.5, max_neighbors=8)
    np.testing.assert_array_equal(row, [[3.0] * 6 + [3.5] * 2 + [0.0] * 8])
    batch = batch_from_atoms([lone])
    for keywords, message in [(dict(cutoff=0.0, max_neighbors=0), "invalid Featomic descriptor parameters"),
                              (dict(species=[17], cutoff=3.0, max_neighbors=0),
                               "batch contains an atomic number outside calculator species"),
                              (dict(cutoff=3.0, max_neighbors=0), "max_neighbors must be positive")]:
        with pytest.raises(ValueError) as error:
            dc.compute_featomic_sorted_distances(*batch, **(dict(species=SPECIES) | keywords))
        assert str(error.value) == message


def canonical_pairs(first, second, shifts):
    """Each pair once, whatever its orientation: (i, j, S) and (j, i, -S) are the same pair."""
    result = []
    for i, j, shift in zip(first, second, shifts):
        shift = tuple(int(x) for x in shift)
        flipped = (int(j), int(i), tuple(-x for x in shift))
        result.append(min((int(i), int(j), shift), flipped))
    return sorted(result)


@pytest.mark.parametrize("full", [True, False])
def test_neighbor_list_matches_featomic(full):
    atoms_list = two_species_structures()
    batch = batch_from_atoms(atoms_list)
    pairs, pair_offsets = dc.compute_featomic_neighbor_list(*batch, cutoff=5.0, full_neighbor_list=full)
    tensor = featomic.NeighborList(cutoff=5.0, full_neighbor_list=full).compute(atoms_list)
    assert pair_offsets[0] == 0 and np.all(np.diff(pair_offsets) >= 0)
    np.testing.assert_allclose(np.linalg.norm(pairs[:, 5:8], axis=1), pairs[:, 8], rtol=1e-14)
    self_image_count = 0
    for s, atoms in enumerate(atoms_list):
        rows = pairs[pair_offsets[s]:pair_offsets[s + 1]]
        first = batch[4][s]
        ours = canonical_pairs(rows[:, 0] - first, rows[:, 1] - first, rows[:, 2:5])
        theirs = []
        for block in tensor.blocks():
            values = block.samples.values
            theirs += canonical_pairs(*(values[values[:, 0] == s][:, k] for k in (1, 2)),
                                      values[values[:, 0] == s][:, 3:6])
        theirs.sort()
        if full:
            assert ours == theirs
        else:
            # Deliberate difference: a half list keeps both the +S and -S image of an atom with itself,
            # where featomic keeps one of them.
            self_images = [pair for pair in ours if pair[0] == pair[1]]
            others = [pair for pair in ours if pair[0] != pair[1]]
            assert others == [pair for pair in theirs if pair[0] != pair[1]]
            assert len(self_images) == 2 * sum(pair[0] == pair[1] for pair in theirs)
            self_image_count += len(self_images)
    assert full or self_image_count > 0


@pytest.mark.parametrize("full", [True, False])
def test_neighbor_list_of_a_large_structure_matches_featomic_on_one_and_two_threads(full):
    # Enough pairs for the records to be written on the team: the same table on either thread count.
    salt = bulk("NaCl", "rocksalt", a=5.6, cubic=True).repeat((4, 4, 4))
    salt.rattle(0.1, seed=4)
    batch = batch_from_atoms([salt])
    tables = []
    for threads in (1, 2):
        with openmp_threads(threads):
            tables.append(dc.compute_featomic_neighbor_list(*batch, cutoff=5.0, full_neighbor_list=full))
    for ours, theirs in zip(tables[0], tables[1]):
        np.testing.assert_array_equal(ours, theirs)
    pairs = tables[0][0]
    if full:
        tensor = featomic.NeighborList(cutoff=5.0, full_neighbor_list=True).compute([salt])
        theirs = sorted(pair for block in tensor.blocks()
                        for pair in canonical_pairs(*(block.samples.values[:, k] for k in (1, 2)),
                                                    block.samples.values[:, 3:6]))
        assert canonical_pairs(pairs[:, 0], pairs[:, 1], pairs[:, 2:5]) == theirs


def test_neighbor_list_self_pairs_half_list_of_one_atom_and_empty_batch():
    lone = Atoms("Na", cell=np.eye(3) * 3.0, pbc=True)
    pairs, offsets = dc.compute_featomic_neighbor_list(*batch_from_atoms([lone]), cutoff=3.0, full_neighbor_list=False,
                                                       self_pairs=True)
    assert offsets.tolist() == [0, 7]
    assert sorted(map(tuple, pairs[:, 2:5].astype(int))) == sorted(
        [(0, 0, 0), (1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)])
    assert sorted(pairs[:, 8]) == [0.0] + [3.0] * 6
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
             np.zeros(1, np.int64))
    pairs, offsets = dc.compute_featomic_neighbor_list(*empty, cutoff=3.0)
    assert pairs.shape == (0, 9) and offsets.tolist() == [0]
    assert dc.compute_featomic_atomic_composition(*empty, species=SPECIES).shape == (0, 2)
    assert dc.compute_featomic_sorted_distances(*empty, species=SPECIES, cutoff=2.0, max_neighbors=3).shape == (0, 6)
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        dc.compute_featomic_neighbor_list(*batch_from_atoms([lone]), cutoff=float("inf"))


def test_composition_and_distance_notebook_functions():
    from korvex import descriptors

    atoms_list = two_species_structures()
    batch = batch_from_atoms(atoms_list)
    np.testing.assert_array_equal(descriptors.featomic_composition(atoms_list, per_system=False),
                                  dc.compute_featomic_atomic_composition(*batch, species=SPECIES, per_system=False))
    np.testing.assert_array_equal(descriptors.featomic_distances(atoms_list, cutoff=3.5, max_neighbors=4),
                                  dc.compute_featomic_sorted_distances(*batch, species=SPECIES, cutoff=3.5,
                                                                       max_neighbors=4))
    with pytest.raises(ValueError, match="max_neighbors must be >= 1"):
        descriptors.featomic_distances(atoms_list, cutoff=3.5, max_neighbors=0)


# ----------------------------------------------------------------------------------------------------------
# Spherical expansion by pair

def by_pair(atoms_list, **kwargs):
    return dc.compute_featomic_spherical_by_pair(*batch_from_atoms(atoms_list), **kwargs)


def test_by_pair_matches_featomic():
    atoms_list = two_species_structures()
    N, L = 3, 2
    coefficients, pair_offsets, pairs = by_pair(atoms_list, species=SPECIES, cutoff=4.5, max_radial=N - 1,
                                                max_angular=L)
    offsets = batch_from_atoms(atoms_list)[4]
    system_of = np.searchsorted(offsets, pairs[:, 0], side="right") - 1
    assert np.all(pair_offsets[system_of] <= np.arange(len(pairs)))
    row_of = {(int(s), int(i) - offsets[s], int(j) - offsets[s], *map(int, shift)): row
              for row, (s, i, j, shift) in enumerate(zip(system_of, pairs[:, 0], pairs[:, 1], pairs[:, 2:5]))}
    calculator = featomic.SphericalExpansionByPair(cutoff=CUTOFF, density=GAUSSIAN, basis={
        "type": "TensorProduct", "max_angular": L, "radial": {"type": "Gto", "max_radial": N - 1},
        "spline_accuracy": None})
    seen = set()
    for key, block in calculator.compute(atoms_list).items():
        l = key["o3_lambda"]
        scale = np.abs(block.values).max()
        for sample, values in zip(block.samples.values, block.values):
            row = row_of[tuple(int(x) for x in sample)]
            seen.add(row)
            np.testing.assert_allclose(coefficients[row, l * l * N:(l + 1) ** 2 * N], values.ravel(), rtol=0,
                                       atol=1e-12 * scale)
    assert len(seen) > 50 and not coefficients[sorted(set(range(len(pairs))) - seen)].any()


def test_by_pair_rows_sum_to_the_spherical_expansion():
    atoms_list = two_species_structures()
    settings = dict(species=SPECIES, cutoff=4.0, max_radial=3, max_angular=3)
    coefficients, _, pairs = by_pair(atoms_list, **settings)
    expansion = spherical(atoms_list, **settings)
    numbers = batch_from_atoms(atoms_list)[0]
    width = coefficients.shape[1]
    summed = np.zeros_like(expansion)
    for row, (i, j) in enumerate(pairs[:, :2].astype(int)):
        centre, neighbour = SPECIES.index(numbers[i]), SPECIES.index(numbers[j])
        start = (centre * 2 + neighbour) * width
        summed[i, start:start + width] += coefficients[row]
    np.testing.assert_allclose(summed, expansion, rtol=0, atol=1e-13)


def test_by_pair_self_pairs_exact_cutoff_and_empty_batch():
    # Two atoms 3.0 apart along a 20 Å cell: with cutoff 3.0 the pair sits exactly at the cutoff.
    dimer = Atoms("NaCl", positions=[[0, 0, 0], [3.0, 0, 0]], cell=np.eye(3) * 20.0, pbc=True)
    coefficients, pair_offsets, pairs = by_pair([dimer], species=SPECIES, cutoff=3.0, max_radial=2, max_angular=2)
    assert pair_offsets.tolist() == [0, 4] and sorted(pairs[:, 8]) == [0.0, 0.0, 3.0, 3.0]
    for row, distance in zip(coefficients, pairs[:, 8]):
        if distance == 0.0:  # self pair: only the l = 0 coefficients
            assert np.all(row[:3] != 0) and not row[3:].any()
        else:
            assert not row.any()
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
             np.zeros(1, np.int64))
    coefficients, pair_offsets, pairs = dc.compute_featomic_spherical_by_pair(*empty, species=[], max_radial=1,
                                                                             max_angular=1)
    assert coefficients.shape == (0, 8) and pair_offsets.tolist() == [0] and pairs.shape == (0, 9)
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        by_pair([dimer], species=SPECIES, density_width=0.0)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        by_pair([dimer], species=[])


# ----------------------------------------------------------------------------------------------------------
# Pair tables on the command line and in the notebook functions

@pytest.mark.parametrize("family, arguments, keywords", [
    ("featomic_pairs", ["--cutoff", "3.5", "--no-full"], dict(cutoff=3.5, full=False)),
    ("featomic_pair_expansion", ["--cutoff", "3.5", "--max-radial", "2", "--max-angular", "1"],
     dict(cutoff=3.5, max_radial=2, max_angular=1)),
])
def test_pair_tables_from_the_command_line_and_notebook_functions(tmp_path, family, arguments, keywords):
    import ase.io
    from ase.build import molecule

    from korvex import cli, descriptors

    source = tmp_path / "in.extxyz"
    ase.io.write(source, two_species_structures() + [molecule("NaCl")])
    atoms_list = ase.io.read(source, ":")  # the command line's positions, rounded through the text file
    notebook = getattr(descriptors, family)(atoms_list, **keywords)
    batch = batch_from_atoms(atoms_list[:-1])  # periodic: the molecule is padded with vacuum by korvex
    if family == "featomic_pairs":
        direct = dc.compute_featomic_neighbor_list(*batch, cutoff=3.5, full_neighbor_list=False)
        names = ("pair_offsets",)
    else:
        coefficients, offsets, pairs = by_pair(atoms_list[:-1], species=[11, 17], cutoff=3.5, max_radial=2,
                                               max_angular=1)
        direct = (coefficients, pairs, offsets)
        names = ("pairs", "pair_offsets")
    for part, expected in zip(notebook, direct):  # the periodic structures come first
        np.testing.assert_array_equal(part[:len(expected)], expected)

    target = tmp_path / "out.npz"
    assert cli.main([family, str(source), "-o", str(target), "--quiet", *arguments]) == 0
    saved = np.load(target)
    assert str(saved["rows"]) == "pairs"
    for name, part in zip(("descriptors", *names), notebook):
        np.testing.assert_array_equal(saved[name], part)
    assert cli.main([family, str(source), "-o", str(tmp_path / "out.npy"), "--quiet", *arguments]) == 1


def test_pair_tables_need_an_npz_and_no_cluster(tmp_path, capsys):
    import ase.io

    from korvex import cli, distributed

    source = tmp_path / "in.extxyz"
    ase.io.write(source, two_species_structures())
    for output in ("out.npy", "out.zarr"):
        assert cli.main(["featomic_pairs", str(source), "-o", str(tmp_path / output), "--cutoff", "3"]) == 1
        assert capsys.readouterr().err == ("korvex featomic_pairs: error: featomic_pairs writes pair_offsets beside "
                                           "its rows: give -o OUT.npz\n")
    with pytest.raises(ValueError, match="^featomic_pairs has one row per pair, a number only the computation "
                                         "finds, so it cannot be cut into tasks of rows: use an .npz output$"):
        distributed.compute("featomic_pairs", [source], tmp_path / "out.zarr", cutoff=3.0)


# ----------------------------------------------------------------------------------------------------------
# Structures that are not fully periodic, species lists, one large structure

@pytest.mark.parametrize("function", [name for name in EVERY_FUNCTION if name != "composition"])
@pytest.mark.parametrize("flags", [(1, 1, 0), (0, 0, 0)])
def test_structures_not_periodic_in_every_direction_are_refused(function, flags):
    # Computed as if periodic they would silently give the rows of the periodic crystal.
    numbers, positions, cells, pbc, offsets = batch_from_atoms(two_species_structures())
    pbc[1] = flags
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        EVERY_FUNCTION[function](numbers, positions, cells, pbc, offsets)


def test_composition_counts_structures_of_any_periodicity():
    numbers, positions, cells, pbc, offsets = batch_from_atoms(two_species_structures())
    periodic = dc.compute_featomic_atomic_composition(numbers, positions, cells, pbc, offsets, species=SPECIES)
    pbc[:] = 0
    np.testing.assert_array_equal(
        dc.compute_featomic_atomic_composition(numbers, positions, cells, pbc, offsets, species=SPECIES), periodic)


@pytest.mark.parametrize("function", [name for name in EVERY_FUNCTION if name != "neighbour list"])
@pytest.mark.parametrize("species", [[0, 11, 17], [11, 17, -3]])
def test_species_lists_with_non_positive_entries_are_refused(function, species):
    # Such an entry would add a block (or column) that no atom can ever fill.
    call = {
        "spherical": lambda *b: dc.compute_featomic_spherical(*b, species=species),
        "lode": lambda *b: dc.compute_featomic_spherical(*b, species=species, kind=4),
        "by pair": lambda *b: dc.compute_featomic_spherical_by_pair(*b, species=species),
        "composition": lambda *b: dc.compute_featomic_atomic_composition(*b, species=species),
        "sorted distances": lambda *b: dc.compute_featomic_sorted_distances(*b, species=species, cutoff=3.0,
                                                                              max_neighbors=2),
    }[function]
    with pytest.raises(ValueError, match="^species must contain unique positive atomic numbers$"):
        call(*batch_from_atoms(ONE_SALT))


LARGE_SALT = bulk("NaCl", "rocksalt", a=5.6, cubic=True).repeat((3, 3, 3))  # 216 atoms
LARGE_SALT.rattle(0.1, seed=9)


@pytest.mark.parametrize("function, keywords", [
    ("spherical", dict(kind=0)), ("spherical", dict(kind=3)), ("spherical", dict(kind=4, k_cutoff=2.0)),
    ("by pair", {}), ("sorted distances", {}),
])
def test_one_structure_spread_over_atoms_gives_the_rows_of_one_thread(function, keywords):
    call = {
        "spherical": lambda threads: dc.compute_featomic_spherical(
            *batch_from_atoms([LARGE_SALT]), species=SPECIES, cutoff=5.0, max_radial=4, max_angular=3,
            num_threads=threads, **keywords),
        "by pair": lambda threads: dc.compute_featomic_spherical_by_pair(
            *batch_from_atoms([LARGE_SALT]), species=SPECIES, cutoff=4.0, max_radial=3, max_angular=2,
            num_threads=threads),
        "sorted distances": lambda threads: dc.compute_featomic_sorted_distances(
            *batch_from_atoms([LARGE_SALT]), species=SPECIES, cutoff=6.0, max_neighbors=30, num_threads=threads),
    }[function]
    one, two = call(1), call(2)
    for a, b in zip(one if isinstance(one, tuple) else [one], two if isinstance(two, tuple) else [two]):
        np.testing.assert_array_equal(a, b)


def test_by_pair_and_neighbour_list_tables_of_many_structures_match_one_at_a_time():
    # The tables are grown structure by structure in place: each structure's slice equals its own call.
    atoms_list = two_species_structures() * 3
    batch = batch_from_atoms(atoms_list)
    coefficients, pair_offsets, pairs = dc.compute_featomic_spherical_by_pair(*batch, species=SPECIES, cutoff=4.0,
                                                                              max_radial=3, max_angular=2)
    table, table_offsets = dc.compute_featomic_neighbor_list(*batch, cutoff=4.0, full_neighbor_list=False)
    first_atom = 0
    for s, atoms in enumerate(atoms_list):
        alone = dc.compute_featomic_spherical_by_pair(*batch_from_atoms([atoms]), species=SPECIES, cutoff=4.0,
                                                      max_radial=3, max_angular=2)
        rows = slice(pair_offsets[s], pair_offsets[s + 1])
        np.testing.assert_array_equal(coefficients[rows], alone[0])
        np.testing.assert_array_equal(pairs[rows][:, 2:], alone[2][:, 2:])
        np.testing.assert_array_equal(pairs[rows][:, :2], alone[2][:, :2] + first_atom)
        own_table, _ = dc.compute_featomic_neighbor_list(*batch_from_atoms([atoms]), cutoff=4.0,
                                                         full_neighbor_list=False)
        np.testing.assert_array_equal(table[table_offsets[s]:table_offsets[s + 1], 2:], own_table[:, 2:])
        first_atom += len(atoms)
