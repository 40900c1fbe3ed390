"""Coulomb, sine and Ewald sum matrices: values, invariances, peer agreement, errors and control."""

import os
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest
from ase import Atoms

import _descriptor_cpp as dc
import korvex

SINE, EWALD, COULOMB = 0, 1, 2
PERMUTATIONS = ["none", "sorted_l2", "eigenspectrum"]
PERMUTATION_MESSAGE = "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'"


def single(numbers, positions, cell=10.0):
    """Batch arrays of one structure; `cell` is a 3x3 matrix or the edge of a cube."""
    numbers = np.asarray(numbers, np.int32)
    cell = np.eye(3) * cell if np.isscalar(cell) else np.asarray(cell, float)
    return (numbers, np.asarray(positions, float).reshape(-1, 3), cell.reshape(1, 3, 3), np.ones((1, 3), np.int32),
            np.array([0, len(numbers)], np.int64))


def random_structure(rng, n, spread=1.0):
    """A random triclinic periodic structure; `spread` > 1 puts atoms outside the cell."""
    cell = np.diag(rng.uniform(4.0, 7.0, 3)) + rng.uniform(-1.0, 1.0, (3, 3))
    fractional = rng.uniform(0.0, spread, (n, 3))
    return Atoms(numbers=rng.integers(1, 40, n), scaled_positions=fractional, cell=cell, pbc=True)


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(20261215)
    return [random_structure(rng, n, spread) for n, spread in [(2, 1.0), (5, 1.0), (11, 2.5), (30, 1.0), (17, 1.0)]]


# --- worked values -----------------------------------------------------------------------------------

O_DIAGONAL = 0.5 * 8**2.4


@pytest.mark.parametrize("batch, n_atoms_max, permutation, kind, expected", [
    (single([1], [0, 0, 0]), 1, "none", None, [0.5]),
    (single([1, 8], [[0, 0, 0], [2, 0, 0]]), 3, "none", None, [0.5, 4, 0, 4, O_DIAGONAL, 0, 0, 0, 0]),
    (single([1, 8], [[0, 0, 0], [2, 0, 0]]), 3, "sorted_l2", None, [O_DIAGONAL, 4, 0, 4, 0.5, 0, 0, 0, 0]),
    (single([1, 8], [[0, 0, 0], [2, 0, 0]]), 3, "none", COULOMB, [0.5, 4, 0, 4, O_DIAGONAL, 0, 0, 0, 0]),
    # 5 apart along x in a cube of edge 10: sin^2(-pi/2) = 1, L = 10.
    (single([1, 1], [[0, 0, 0], [5, 0, 0]]), 2, "none", SINE, [0.5, 0.1, 0.1, 0.5]),
    # Same fractional position modulo 1: L = 0, so the pair entry is 0.
    (single([1, 6], [[1, 2, 3], [11, 2, 3]]), 2, "none", SINE, [0.5, 0, 0, 0.5 * 6**2.4]),
], ids=["one-hydrogen", "OH-none", "OH-sorted", "OH-kind2", "sine-half-cell", "sine-same-image"])
def test_worked_rows(batch, n_atoms_max, permutation, kind, expected):
    if kind is None:
        row = dc.compute_coulomb_matrix(*batch, n_atoms_max, permutation)
    else:
        row = dc.compute_matrix(*batch, n_atoms_max, permutation, kind=kind)
    np.testing.assert_allclose(row, [expected], rtol=1e-14)


def test_eigenspectrum_pads_and_orders_by_magnitude():
    batch = single([1, 8], [[0, 0, 0], [2, 0, 0]])
    row = dc.compute_coulomb_matrix(*batch, 3, "eigenspectrum")
    expected = np.linalg.eigvalsh([[0.5, 4.0], [4.0, O_DIAGONAL]])
    assert row.shape == (1, 3)
    np.testing.assert_allclose(row[0], [expected[1], expected[0], 0.0], rtol=1e-14)


def test_coincident_atoms_are_refused_rather_than_returned_as_infinite_entries():
    with pytest.raises(ValueError, match="^Coulomb matrix produced non-finite values; check exponent and atoms at "
                                         "the same place$"):
        dc.compute_coulomb_matrix(*single([1, 1], [[1, 1, 1], [1, 1, 1]]), 2, "none")


def test_exponent_enters_the_diagonal_only():
    batch = single([2, 3], [[0, 0, 0], [1, 1, 1]])
    row = dc.compute_coulomb_matrix(*batch, 2, "none", exponent=-1.0)
    np.testing.assert_allclose(row[0, [0, 3]], [0.25, 0.5 / 3])
    assert row[0, 1] == pytest.approx(6 / np.sqrt(3))


# --- eigenvalue solver ----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def eigen_structures():
    # Every size 1..30 plus a highly degenerate structure (identical atoms on a cubic grid).
    rng = np.random.default_rng(5)
    atoms_list = [random_structure(rng, n) for n in range(1, 31)]
    grid = np.stack(np.meshgrid(*[np.arange(3)] * 3, indexing="ij"), -1).reshape(-1, 3) * 2.0
    atoms_list.append(Atoms(numbers=[6] * 27, positions=grid, cell=np.eye(3) * 6.0, pbc=True))
    return atoms_list


@pytest.mark.parametrize("matrix_rows", [
    lambda batch, permutation: dc.compute_coulomb_matrix(*batch, 30, permutation),
    # A tiny diagonal makes the matrices indefinite.
    lambda batch, permutation: dc.compute_coulomb_matrix(*batch, 30, permutation, exponent=-3.0),
    lambda batch, permutation: dc.compute_matrix(*batch, 30, permutation, kind=SINE),
    # Mixed-sign entries of every size.
    lambda batch, permutation: dc.compute_matrix(*batch, 30, permutation, kind=EWALD),
], ids=["coulomb", "coulomb-small-diagonal", "sine", "ewald"])
def test_eigenspectrum_matches_numpy_eigvalsh(eigen_structures, matrix_rows):
    atoms_list = eigen_structures
    batch = korvex.batch_from_atoms(atoms_list)
    full = matrix_rows(batch, "none")
    spectra = matrix_rows(batch, "eigenspectrum")
    for atoms, matrix, spectrum in zip(atoms_list, full, spectra):
        n = len(atoms)
        reference = np.linalg.eigvalsh(matrix.reshape(30, 30)[:n, :n])
        scale = np.abs(reference).max()
        assert np.all(np.diff(np.abs(spectrum[:n])) <= 1e-12 * scale)  # decreasing magnitude
        np.testing.assert_allclose(np.sort(spectrum[:n]), reference, rtol=0, atol=1e-12 * scale)
        assert np.all(spectrum[n:] == 0.0)


# --- invariances --------------------------------------------------------------------------------------


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
@pytest.mark.parametrize("permutation", ["sorted_l2", "eigenspectrum"])
def test_sorted_rows_do_not_depend_on_atom_order(structures, kind, permutation):
    atoms = structures[3]
    shuffled = atoms[np.random.default_rng(3).permutation(len(atoms))]
    rows = dc.compute_matrix(*korvex.batch_from_atoms([atoms, shuffled]), 30, permutation, kind=kind)
    np.testing.assert_allclose(rows[1], rows[0], rtol=1e-12, atol=1e-12 * np.abs(rows[0]).max())


@pytest.mark.parametrize("kind", [SINE, EWALD])
def test_periodic_matrices_ignore_translation_and_wrapping(structures, kind):
    atoms = structures[3]
    moved = atoms.copy()
    moved.translate([1.7, -0.4, 2.9])
    shifted = atoms.copy()
    lattice_shifts = np.random.default_rng(9).integers(-2, 3, (len(atoms), 3))
    shifted.positions += lattice_shifts @ atoms.cell.array  # single atoms moved by whole lattice vectors
    wrapped = atoms.copy()
    wrapped.wrap()
    rows = dc.compute_matrix(*korvex.batch_from_atoms([atoms, moved, shifted, wrapped]), 30, "none", kind=kind)
    for other in rows[1:]:
        np.testing.assert_allclose(other, rows[0], rtol=1e-10, atol=1e-11 * np.abs(rows[0]).max())


# --- Ewald physics --------------------------------------------------------------------------------------


def rock_salt(edge):
    fractional = np.array([[0, 0, 0], [0, .5, .5], [.5, 0, .5], [.5, .5, 0],
                           [.5, 0, 0], [0, .5, 0], [0, 0, .5], [.5, .5, .5]])
    return single([11] * 4 + [17] * 4, fractional * edge, edge)


@pytest.mark.parametrize("settings", [dict(accuracy=1e-12), dict(a=0.6, r_cut=12.0, g_cut=25.0)])
def test_ewald_gives_the_rock_salt_madelung_energy(settings):
    # Every entry is Z_l Z_c times a charge-independent pair potential, so re-weighting it with the
    # charges +-1 must give the Madelung energy of NaCl: -1.747565 per ion pair / nearest distance.
    edge = 2.0
    batch = rock_salt(edge)
    numbers = batch[0].astype(float)
    potential = dc.compute_matrix(*batch, 8, "none", kind=EWALD, **settings).reshape(8, 8) / np.outer(numbers, numbers)
    charges = np.array([1.0] * 4 + [-1.0] * 4)
    energy = np.sum(np.triu(np.outer(charges, charges) * potential, 1)) + np.sum(charges**2 * np.diag(potential))
    assert energy == pytest.approx(-4 * 1.7475645946331822 / (edge / 2), rel=1e-11)


def test_ewald_matrix_is_symmetric_and_independent_of_the_split(structures):
    batch = korvex.batch_from_atoms(structures[:3])
    tight = dict(kind=EWALD, r_cut=30.0, g_cut=12.0)
    first = dc.compute_matrix(*batch, 11, "none", a=0.35, **tight).reshape(3, 11, 11)
    second = dc.compute_matrix(*batch, 11, "none", a=0.7, **tight).reshape(3, 11, 11)
    scale = np.abs(first).max()
    np.testing.assert_allclose(first, first.transpose(0, 2, 1), rtol=0, atol=1e-13 * scale)
    np.testing.assert_allclose(second, first, rtol=0, atol=1e-10 * scale)
    np.testing.assert_allclose(second.sum(axis=(1, 2)), first.sum(axis=(1, 2)), rtol=1e-10)


def test_ewald_batch_rows_equal_single_structure_calls(structures):
    batch_rows = dc.compute_matrix(*korvex.batch_from_atoms(structures), 30, "none", kind=EWALD)
    for atoms, row in zip(structures, batch_rows):
        alone = dc.compute_matrix(*korvex.batch_from_atoms([atoms]), 30, "none", kind=EWALD)
        np.testing.assert_array_equal(alone[0], row)


def test_ewald_identical_for_one_and_two_threads(tmp_path):
    script = tmp_path / "ewald_threads.py"
    script.write_text(
        "import sys, numpy as np, _descriptor_cpp as dc, korvex\n"
        "from ase.build import bulk\n"
        "atoms = [bulk('NaCl', 'rocksalt', a=5.64 + 0.01 * k).repeat((1, 1, 1 + k % 3)) for k in range(7)]\n"
        "rows = dc.compute_matrix(*korvex.batch_from_atoms(atoms), 6, 'eigenspectrum', kind=1)\n"
        "np.save(sys.argv[1], rows)\n")
    outputs = []
    for threads in ("1", "2"):
        out = tmp_path / f"rows{threads}.npy"
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        subprocess.run([sys.executable, str(script), str(out)], check=True, env=env)
        outputs.append(np.load(out))
    np.testing.assert_array_equal(outputs[0], outputs[1])


# --- agreement with DScribe -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def dscribe():
    descriptors = pytest.importorskip("dscribe.descriptors")
    from benchmarks.peer_compat import dscribe_compatible_ase
    return descriptors, dscribe_compatible_ase


@pytest.mark.parametrize("permutation", PERMUTATIONS)
@pytest.mark.parametrize("kind, peer_name", [(COULOMB, "CoulombMatrix"), (SINE, "SineMatrix"),
                                             (EWALD, "EwaldSumMatrix")])
def test_agrees_with_dscribe(dscribe, structures, kind, peer_name, permutation):
    descriptors, compatible = dscribe
    peer = getattr(descriptors, peer_name)(n_atoms_max=30, permutation=permutation)
    with compatible(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = np.array([peer.create(atoms) for atoms in structures])
    ours = dc.compute_matrix(*korvex.batch_from_atoms(structures), 30, permutation, kind=kind)
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-14 * np.abs(reference).max())


@pytest.mark.parametrize("settings", [dict(r_cut=9.0, g_cut=4.0, a=0.6), dict(accuracy=1e-8, w=2.5)])
def test_ewald_parameters_agree_with_dscribe(dscribe, structures, settings):
    descriptors, compatible = dscribe
    peer = descriptors.EwaldSumMatrix(n_atoms_max=30, permutation="none")
    with compatible(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = np.array([peer.create(atoms, **settings) for atoms in structures])
    ours = dc.compute_matrix(*korvex.batch_from_atoms(structures), 30, "none", kind=EWALD, **settings)
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-14 * np.abs(reference).max())


# --- errors and their order ------------------------------------------------------------------------------

GOOD = single([1, 8], [[0, 0, 0], [2, 0, 0]])
BAD_OFFSETS = GOOD[:4] + (np.array([0, 1], np.int64),)
EMPTY_STRUCTURE = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3)[None] * 5, np.ones((1, 3), np.int32),
                   np.array([0, 0], np.int64))
OFFSETS_MESSAGE = "offsets do not describe the flattened arrays"


@pytest.mark.parametrize("batch, n_atoms_max, permutation, kwargs, message", [
    (BAD_OFFSETS, 0, "none", {}, "n_atoms_max must be a positive value"),  # before the batch is looked at
    (GOOD, 2**32, "none", {}, "n_atoms_max must be a positive value"),  # N * N would overflow
    (GOOD, -1, "eigenspectrum", {}, "n_atoms_max must be a positive value"),
    (BAD_OFFSETS, 2, "bad", dict(exponent=np.nan), OFFSETS_MESSAGE),
    (GOOD, 2, "none", dict(exponent=np.inf), "invalid Coulomb matrix parameters"),
    (GOOD, 2, "eigenspectrum ", {}, "invalid Coulomb matrix parameters"),
    (GOOD, 2, "SORTED_L2", {}, "invalid Coulomb matrix parameters"),
    (EMPTY_STRUCTURE, 2, "none", {}, "matrix descriptors do not accept empty structures"),
    (GOOD, 1, "none", {}, "structure exceeds n_atoms_max"),
])
def test_coulomb_matrix_errors(batch, n_atoms_max, permutation, kwargs, message):
    with pytest.raises(ValueError) as error:
        dc.compute_coulomb_matrix(*batch, n_atoms_max, permutation, **kwargs)
    assert str(error.value) == message


@pytest.mark.parametrize("n_atoms_max, permutation, kwargs, message", [
    (2**32, "none", {}, "invalid matrix descriptor parameters"),  # N * N wraps to 0 without the guard
    (0, "none", {}, "invalid matrix descriptor parameters"),
    (2, "none", dict(exponent=0.0), "invalid matrix descriptor parameters"),
    (2, "none", dict(exponent=np.nan), "invalid matrix descriptor parameters"),
    (2, "none", dict(exponent=np.inf), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=3), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=-1, accuracy=7.0), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, accuracy=1.0, w=-1.0), "accuracy must be between zero and one"),
    (2, "none", dict(kind=1, accuracy=0.0), "accuracy must be between zero and one"),
    (2, "none", dict(kind=1, accuracy=np.nan), "accuracy must be between zero and one"),
    (2, "none", dict(kind=1, w=0.0), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, w=np.nan), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, a=np.inf), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, a=-0.5), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, r_cut=np.nan, g_cut=3.0), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, r_cut=5.0, g_cut=-1.0), "invalid matrix descriptor parameters"),
    (2, "none", dict(kind=1, r_cut=5.0), "r_cut and g_cut must be provided together"),
    (2, "none", dict(kind=1, g_cut=5.0), "r_cut and g_cut must be provided together"),
    (2, "none", dict(kind=1, r_cut=5.0, g_cut=1e6), "Ewald cutoffs need too many lattice vectors"),
    (2, "none", dict(kind=1, r_cut=1e300, g_cut=5.0), "Ewald cutoffs need too many lattice vectors"),
    (2, "none", dict(kind=1, a=1e-320), "Ewald cutoffs need too many lattice vectors"),  # r_c = q / a is inf
    (2, "none", dict(kind=1, w=1e308, r_cut=5.0, g_cut=5.0), "invalid matrix descriptor parameters"),  # alpha inf
    (1, "none", {}, "structure exceeds n_atoms_max"),
    (2, "None", {}, PERMUTATION_MESSAGE),
    (2, "none", dict(kind=1, w=1e308), "r_cut and g_cut must be provided together"),  # alpha inf makes r_c 0
])
def test_matrix_errors(n_atoms_max, permutation, kwargs, message):
    batch = single([1, 8], [[0, 0, 0], [0.1, 0, 0]], cell=0.05)  # tiny cell: an extreme w overflows alpha
    with pytest.raises(ValueError) as error:
        dc.compute_matrix(*batch, n_atoms_max, permutation, **kwargs)
    assert str(error.value) == message


def test_vanishing_ewald_split_is_refused():
    # n w / V^2 underflows to 0 in a large cell: the background term would be infinite.
    batch = single([1, 8], [[0, 0, 0], [1, 0, 0]], cell=1000.0)
    with pytest.raises(ValueError, match="^invalid matrix descriptor parameters$"):
        dc.compute_matrix(*batch, 2, "none", kind=EWALD, w=5e-324, r_cut=5.0, g_cut=0.05)


def test_matrix_checks_batch_before_parameters():
    with pytest.raises(ValueError, match=f"^{OFFSETS_MESSAGE}$"):
        dc.compute_matrix(*BAD_OFFSETS, 0, "bad", exponent=0.0, kind=1, accuracy=2.0)


def test_negative_eigenspectrum_width_is_refused_by_numpy():
    with pytest.raises(ValueError, match="negative dimensions"):
        dc.compute_matrix(*GOOD, -2, "eigenspectrum")


def test_permutation_is_only_checked_when_a_row_is_written():
    empty_batch = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                   np.zeros(1, np.int64))
    assert dc.compute_matrix(*empty_batch, 3, "whatever").shape == (0, 9)


@pytest.mark.parametrize("kind, kwargs", [(SINE, {}), (COULOMB, {}), (EWALD, dict(a=0.5, r_cut=5.0, g_cut=5.0))])
def test_empty_structures_give_zero_rows(kind, kwargs):
    rows = dc.compute_matrix(*korvex.batch_from_atoms([Atoms(cell=np.eye(3) * 5, pbc=True)]), 2, "eigenspectrum",
                             kind=kind, **kwargs)
    assert rows.shape == (1, 2) and np.all(rows == 0.0)


def test_ewald_error_in_the_parallel_loop_reaches_the_caller(structures):
    # The empty structure has no splitting parameter; it must win over the oversized structure before it,
    # which is only reported once every split has been checked.
    atoms_list = structures * 3 + [Atoms(cell=np.eye(3) * 5, pbc=True)] + structures
    with pytest.raises(ValueError, match="^Ewald sum of a structure without atoms needs the splitting parameter a$"):
        dc.compute_matrix(*korvex.batch_from_atoms(atoms_list), 12, "none", kind=EWALD)


# --- control ----------------------------------------------------------------------------------------------


def cancelled_control(total=7):
    control = dc.ComputeControl()
    control.reset(total)
    control.cancel()
    return control


@pytest.mark.parametrize("kind", [None, SINE, EWALD, COULOMB])
def test_an_earlier_cancel_stops_the_call(structures, kind):
    control = cancelled_control()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        if kind is None:
            dc.compute_coulomb_matrix(*korvex.batch_from_atoms(structures), 30, "none", control=control)
        else:
            dc.compute_matrix(*korvex.batch_from_atoms(structures), 30, "none", kind=kind, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)


@pytest.mark.parametrize("kind", [SINE, EWALD, COULOMB])
def test_matrix_counts_structures(structures, kind):
    control = dc.ComputeControl()
    dc.compute_matrix(*korvex.batch_from_atoms(structures), 30, "eigenspectrum", kind=kind, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 5, 5)


def test_failed_validation_leaves_the_control_untouched():
    control = dc.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError):
        dc.compute_matrix(*GOOD, 2, "none", kind=EWALD, accuracy=2.0, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 7)


def test_cancel_from_another_thread_stops_the_ewald_batch():
    count = 4000  # each structure asks for ~10^5 reciprocal vectors: minutes if the cancel were lost
    atoms_list = [Atoms("H2", positions=[[0, 0, 0], [1, 1, 1]], cell=np.eye(3) * 5, pbc=True)] * count
    batch = korvex.batch_from_atoms(atoms_list)
    control = dc.ComputeControl()
    outcome = {}

    def run():
        try:
            dc.compute_matrix(*batch, 2, "none", kind=EWALD, a=1.0, r_cut=4.0, g_cut=30.0, control=control)
        except dc.CancelledError as error:
            outcome["error"] = error

    worker = threading.Thread(target=run)
    worker.start()
    while control.total() != count and worker.is_alive():
        pass
    control.cancel()
    worker.join(timeout=60)
    assert not worker.is_alive() and "error" in outcome
    assert control.cancelled() and control.completed() < count


# --- Python conveniences -----------------------------------------------------------------------------------


def test_notebook_functions_match_the_module(structures):
    from korvex import descriptors

    batch = korvex.batch_from_atoms(structures)
    np.testing.assert_array_equal(descriptors.coulomb(structures, permutation="sorted_l2"),
                                  dc.compute_coulomb_matrix(*batch, 30, "sorted_l2"))
    np.testing.assert_array_equal(descriptors.matrix(structures[1:2], kind="sine", n_atoms_max=6, permutation="none"),
                                  dc.compute_matrix(*korvex.batch_from_atoms(structures[1:2]), 6, "none"))
    np.testing.assert_array_equal(
        descriptors.matrix(structures, kind="ewald", permutation="none", r_cut=8.0, g_cut=5.0, a=0.5),
        dc.compute_matrix(*batch, 30, "none", kind=EWALD, r_cut=8.0, g_cut=5.0, a=0.5))

# --- gradients -------------------------------------------------------------------------------------------


def molecule_with_distinct_atoms():
    """Six atoms of distinct elements in no symmetric arrangement: distinct row norms and eigenvalues."""
    rng = np.random.default_rng(4)
    return Atoms(numbers=[8, 1, 6, 7, 1, 9], positions=rng.uniform(0.0, 3.0, (6, 3)), pbc=False)


def periodic_with_distinct_atoms():
    """Five atoms of distinct elements in a triclinic cell, two of them outside it."""
    rng = np.random.default_rng(20)
    atoms = random_structure(rng, 5)
    atoms.numbers = [3, 17, 8, 26, 12]
    atoms.positions[[1, 3]] += atoms.cell[0] * 1.3 - atoms.cell[2] * 0.6
    return atoms


GRADIENT_CASES = {
    "coulomb-periodic": ("coulomb", {}, periodic_with_distinct_atoms),
    "coulomb-molecule": ("coulomb", dict(exponent=1.7), molecule_with_distinct_atoms),
    "coulomb-kind": ("matrix", dict(kind="coulomb"), molecule_with_distinct_atoms),
    "sine": ("matrix", dict(kind="sine"), periodic_with_distinct_atoms),
    # The screening parameter follows the volume under strain unless `a` fixes it.
    "ewald-default-split": ("matrix", dict(kind="ewald"), periodic_with_distinct_atoms),
    "ewald-given-split": ("matrix", dict(kind="ewald", r_cut=7.0, g_cut=3.5, a=0.45), periodic_with_distinct_atoms),
}


def matrix_function(family):
    from korvex import descriptors

    return getattr(descriptors, family)


@pytest.mark.parametrize("permutation", PERMUTATIONS)
@pytest.mark.parametrize("case", GRADIENT_CASES.values(), ids=GRADIENT_CASES.keys())
def test_jacobian_matches_finite_differences(case, permutation):
    from gradient_checks import assert_matches_finite_differences

    family, parameters, make = case
    atoms = make()
    parameters = dict(parameters, n_atoms_max=len(atoms) + 1, permutation=permutation)
    function = matrix_function(family)
    gradients = function(atoms, gradients=["positions", "strain"], **parameters)
    # The rows of the plain call, bit for bit.
    np.testing.assert_array_equal(gradients.values, function(atoms, **parameters))
    assert_matches_finite_differences(gradients, lambda moved: function(moved, **parameters), atoms)


@pytest.mark.parametrize("permutation", PERMUTATIONS)
@pytest.mark.parametrize("case, peer_name", [("coulomb-kind", "CoulombMatrix"), ("sine", "SineMatrix"),
                                             ("ewald-default-split", "EwaldSumMatrix")])
def test_positions_gradient_agrees_with_dscribe_numerical_derivatives(dscribe, case, peer_name, permutation):
    descriptors, compatible = dscribe
    family, parameters, make = GRADIENT_CASES[case]
    atoms = make()
    peer = getattr(descriptors, peer_name)(n_atoms_max=len(atoms), permutation=permutation)
    with compatible(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected, _ = peer.derivatives(atoms, method="numerical")
    ours = matrix_function(family)(atoms, gradients=["positions"], permutation=permutation, **parameters)
    dense = ours.dense_positions(len(atoms))[0]
    np.testing.assert_allclose(dense, expected, rtol=0, atol=1e-6 * np.abs(expected).max())


def test_padding_of_molecules_does_not_change_gradients():
    from korvex.gradients import DescriptorGradients, gradient_module

    atoms = molecule_with_distinct_atoms()
    function = matrix_function("coulomb")
    default = function(atoms, gradients=["positions", "strain"], permutation="sorted_l2")
    wider = function(atoms, gradients=["positions", "strain"], permutation="sorted_l2", vacuum=25.0)
    # The molecule as it is stored, in an arbitrary cell: the Coulomb matrix never looks at the cell.
    stored = DescriptorGradients(*gradient_module().coulomb_matrix_jacobian(
        *single(atoms.numbers, atoms.positions, 2.0), 6, "sorted_l2"))
    for other in (wider, stored):
        np.testing.assert_array_equal(other.samples, default.samples)
        for kind in ("positions", "strain"):
            expected = getattr(default, kind)
            np.testing.assert_allclose(getattr(other, kind), expected, rtol=0, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("family, parameters", [
    ("coulomb", dict(permutation="sorted_l2")),
    ("matrix", dict(kind="sine", permutation="none")),
    ("matrix", dict(kind="ewald", permutation="eigenspectrum")),
])
def test_gradients_do_not_depend_on_threads_and_backward_contracts_the_jacobian(structures, family, parameters):
    from gradient_checks import assert_backward_is_contracted_jacobian

    from korvex import descriptors

    function = matrix_function(family)
    # Several structures share the team; a lone structure spreads its rows over it.
    for batch_ in (structures, structures[3:4]):
        one = function(batch_, gradients=["positions", "strain"], threads=1, **parameters)
        two = function(batch_, gradients=["positions", "strain"], threads=2, **parameters)
        for kind in ("values", "samples", "positions", "strain"):
            np.testing.assert_array_equal(getattr(two, kind), getattr(one, kind))
        dl_dx = np.random.default_rng(8).normal(size=one.values.shape)
        backward = [descriptors.backward(family, batch_, dl_dx, threads=threads, **parameters) for threads in (1, 2)]
        np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
        np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
        assert_backward_is_contracted_jacobian(one, backward[0], dl_dx, np.arange(len(batch_)))


@pytest.mark.parametrize("permutation", ["none", "sorted_l2"])
@pytest.mark.parametrize("case", GRADIENT_CASES.values(), ids=GRADIENT_CASES.keys())
def test_blocked_layout_expands_to_the_dense_one_bit_for_bit(case, permutation):
    from gradient_checks import assert_blocked_expands_to_dense

    family, parameters, make = case
    atoms = make()
    # A padded row (n_atoms_max above the atom count) and a full one.
    for n_atoms_max in (len(atoms), len(atoms) + 2):
        settings = dict(parameters, n_atoms_max=n_atoms_max, permutation=permutation)
        function = matrix_function(family)
        for gradients in (["positions", "strain"], ["positions"], ["strain"]):
            dense = function(atoms, gradients=gradients, **settings)
            blocked = function(atoms, gradients=gradients, gradient_layout="blocks", **settings)
            assert_blocked_expands_to_dense(blocked, dense, len(atoms))
        # One block per atom: its place's row and column, 2 n_atoms_max - 1 values.
        places = blocked.samples[:, 2]
        assert sorted(places) == list(range(len(atoms)))
        features = blocked.block_features
        assert features.shape == (n_atoms_max, 2 * n_atoms_max - 1)
        for place in range(n_atoms_max):
            rows, columns = np.divmod(features[place], n_atoms_max)
            assert set(zip(rows.tolist(), columns.tolist())) == (
                {(place, c) for c in range(n_atoms_max)} | {(r, place) for r in range(n_atoms_max)})


@pytest.mark.parametrize("family, parameters", [
    ("coulomb", dict(permutation="sorted_l2")),
    ("matrix", dict(kind="ewald", permutation="none")),
])
def test_blocked_layout_of_a_batch_on_one_and_two_threads(structures, family, parameters):
    from gradient_checks import assert_blocked_expands_to_dense

    function = matrix_function(family)
    dense = function(structures, gradients=["positions", "strain"], **parameters)
    one, two = (function(structures, gradients=["positions", "strain"], gradient_layout="blocks", threads=threads,
                         **parameters) for threads in (1, 2))
    for name in ("values", "samples", "positions", "strain_samples", "strain"):
        np.testing.assert_array_equal(getattr(two, name), getattr(one, name))
    assert_blocked_expands_to_dense(one, dense, sum(len(atoms) for atoms in structures))


def test_eigenspectrum_has_the_dense_layout_only():
    from korvex.gradients import gradient_module

    with pytest.raises(ValueError, match="^coulomb rows have no feature blocks with these parameters: use "
                                         "gradient_layout='dense'$"):
        matrix_function("coulomb")(molecule_with_distinct_atoms(), permutation="eigenspectrum", gradients="positions",
                                   gradient_layout="blocks")
    with pytest.raises(ValueError, match="^this descriptor has no feature blocks: its gradients have the dense "
                                         "layout only$"):
        gradient_module().matrix_jacobian(*GOOD, 2, "eigenspectrum", layout="blocks")


COINCIDENT = single([1, 8], [[0, 0, 0], [0, 0, 0]])


@pytest.mark.parametrize("entry, arguments, message", [
    ("coulomb_matrix_jacobian", (GOOD, 0, "none"), "n_atoms_max must be a positive value"),
    ("coulomb_matrix_jacobian", (GOOD, 2**32, "none"), "n_atoms_max must be a positive value"),
    ("coulomb_matrix_jacobian", (GOOD, 2, "SORTED_L2"), "invalid Coulomb matrix parameters"),
    ("coulomb_matrix_backward", (EMPTY_STRUCTURE, 2, "none"), "matrix descriptors do not accept empty structures"),
    ("coulomb_matrix_jacobian", (GOOD, 1, "none"), "structure exceeds n_atoms_max"),
    ("coulomb_matrix_jacobian", (COINCIDENT, 2, "none"),
     "Coulomb matrix produced non-finite values; check exponent and atoms at the same place"),
    ("matrix_jacobian", (GOOD, 2, "none", 0.0), "invalid matrix descriptor parameters"),
    ("matrix_jacobian", (GOOD, 2**32, "none"), "invalid matrix descriptor parameters"),
    ("matrix_backward", (GOOD, 2, "none", 2.4, EWALD, 1.0), "accuracy must be between zero and one"),
    ("matrix_jacobian", (GOOD, 2, "none", 2.4, EWALD, 1e-5, 1.0, 5.0), "r_cut and g_cut must be provided together"),
    ("matrix_jacobian", (GOOD, 2, "bad"), PERMUTATION_MESSAGE),
    ("matrix_jacobian", (GOOD, 1, "bad"), "structure exceeds n_atoms_max"),
    ("matrix_jacobian", (COINCIDENT, 2, "none", 2.4, COULOMB),
     "matrix descriptor produced non-finite values; check exponent, the Ewald parameters and atoms at the same place"),
])
def test_gradient_errors_are_those_of_the_values(entry, arguments, message):
    from korvex.gradients import gradient_module

    batch, *parameters = arguments
    keywords = {} if entry.endswith("jacobian") else dict(dL_dX=np.zeros((1, 4)))
    with pytest.raises(ValueError) as error:
        getattr(gradient_module(), entry)(*batch, *parameters, **keywords)
    assert str(error.value) == message


def test_backward_checks_the_shape_of_dl_dx():
    from korvex.gradients import gradient_module

    with pytest.raises(ValueError, match=r"^dL_dX must have shape \(1, 2\), one row per descriptor row, got \(1, 4\)$"):
        gradient_module().matrix_backward(*GOOD, 2, "eigenspectrum", dL_dX=np.zeros((1, 4)))


def test_empty_structures_have_zero_rows_and_no_samples():
    from korvex.gradients import gradient_module

    values, samples, positions, strain = gradient_module().matrix_jacobian(*EMPTY_STRUCTURE, 2, "none")
    assert values.shape == (1, 4) and samples.shape == (0, 2) and positions.shape == (0, 3, 4)
    assert not values.any() and not strain.any()


def test_command_line_writes_gradients(tmp_path):
    from ase.io import read, write

    from korvex import cli

    write(tmp_path / "in.extxyz", [periodic_with_distinct_atoms(), molecule_with_distinct_atoms()])
    out = tmp_path / "out.npz"
    assert cli.main(["coulomb", str(tmp_path / "in.extxyz"), "--permutation", "eigenspectrum", "--gradients",
                     "positions,strain", "--quiet", "-o", str(out)]) == 0
    saved = np.load(out)
    expected = matrix_function("coulomb")(read(tmp_path / "in.extxyz", ":"), permutation="eigenspectrum",
                                          gradients=["positions", "strain"])
    np.testing.assert_array_equal(saved["descriptors"], expected.values)
    np.testing.assert_array_equal(saved["gradient_samples"], expected.samples)
    np.testing.assert_array_equal(saved["positions_gradient"], expected.positions)
    np.testing.assert_array_equal(saved["strain_gradient"], expected.strain)
