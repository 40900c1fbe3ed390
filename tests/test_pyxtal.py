"""compute_pyxtal: PyXtal_FF and LAMMPS as black boxes, a slow NumPy transcription of the SO3 power
spectrum, closed forms of the SO4 self term, invariances, the mended faults, validation and control."""

from __future__ import annotations

import mpmath
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from scipy.special import ive, sph_harm_y

import _descriptor_cpp as dc
from benchmarks.pyxtal_peers import (lammps_bispectrum, lammps_bispectrum_gradients, pyxtal_ff_modules,
                                      sph_harm_compat)
from korvex import _gradients, batch_from_atoms
from korvex.threads import openmp_threads

SO3, SO4, SNAP = pyxtal_ff_modules()


def pyxtal(atoms_list, **kwargs):
    return dc.compute_pyxtal(*batch_from_atoms(atoms_list), **kwargs)


@pytest.fixture(scope="module")
def structures():
    """Rattled silicon, rattled rock salt, and a three-species triclinic cell."""
    silicon = bulk("Si", "diamond", a=5.43, cubic=True)
    silicon.rattle(0.1, seed=1)
    salt = bulk("NaCl", "rocksalt", a=5.0, cubic=True)
    salt.rattle(0.1, seed=2)
    oblique = Atoms("HOC", positions=[[0.0, 0.0, 0.0], [1.1, 0.2, 0.1], [0.3, 1.4, 2.6]],
                    cell=[[3.5, 0.0, 0.0], [0.4, 3.8, 0.0], [0.3, 0.5, 4.1]], pbc=True)
    return [silicon, salt, oblique]


# ---------------------------------------------------------------------------------------------
# Peers.


def test_sph_harm_shim_takes_azimuth_then_polar_angle():
    # Y_1^1(polar 0.7, azimuth 0.3) = -sqrt(3/(8 pi)) sin(0.7) exp(0.3 i).
    expected = -np.sqrt(3 / (8 * np.pi)) * np.sin(0.7) * np.exp(0.3j)
    assert sph_harm_compat(1, 1, 0.3, 0.7) == pytest.approx(expected, rel=1e-14)


@pytest.mark.parametrize("n_max, l_max, cutoff, alpha", [(3, 3, 3.5, 2.0), (4, 6, 4.2, 1.3), (1, 0, 2.6, 0.8)])
def test_so3_matches_pyxtal_ff(structures, n_max, l_max, cutoff, alpha):
    ours = pyxtal(structures, kind=0, n_max=n_max, l_max=l_max, cutoff=cutoff, alpha=alpha)
    peer = SO3.SO3(n_max, l_max, cutoff, alpha, derivative=False)
    theirs = np.vstack([peer.calculate(atoms)["x"] for atoms in structures])
    assert ours.shape == (len(theirs), (l_max + 1) * n_max * (n_max + 1) // 2)
    np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-11 * np.abs(theirs).max())


@pytest.mark.parametrize("normalize", [False, True])
@pytest.mark.parametrize("l_max, cutoff", [(3, 3.5), (1, 4.4)])
def test_so4_kinds_match_pyxtal_ff_so4_and_snap(structures, l_max, cutoff, normalize):
    element = pyxtal(structures, kind=1, l_max=l_max, cutoff=cutoff, normalize_u=normalize)
    peer = SO4.SO4_Bispectrum(l_max, cutoff, derivative=False, normalize_U=normalize)
    theirs = np.vstack([peer.calculate(atoms)["x"] for atoms in structures])
    np.testing.assert_allclose(element, theirs, rtol=1e-10, atol=1e-12 * np.abs(theirs).max())

    weights = {"Si": 1.3, "Na": 0.7, "Cl": 1.1, "H": 0.4, "O": 1.6, "C": 0.9}
    per_atom = [weights[s] for atoms in structures for s in atoms.get_chemical_symbols()]
    weighted = pyxtal(structures, kind=2, l_max=l_max, cutoff=cutoff, normalize_u=normalize, rfac0=0.99363,
                      neighbor_weights=per_atom)
    # The peer keeps no weights table given more elements than here: one table per structure.
    theirs = np.vstack([
        SNAP.SO4_Bispectrum({s: weights[s] for s in set(atoms.get_chemical_symbols())}, l_max, cutoff,
                            derivative=False, normalize_U=normalize).calculate(atoms)["x"]
        for atoms in structures])
    np.testing.assert_allclose(weighted, theirs, rtol=1e-10, atol=1e-12 * np.abs(theirs).max())


@pytest.mark.parametrize("twojmax, rcutfac, rmin0, radii", [
    (6, 1.0, 0.0, {14: 2.0, 11: 1.9, 17: 2.2, 1: 1.5, 8: 1.7, 6: 1.8}),
    (5, 1.2, 0.4, {14: 1.6, 11: 1.5, 17: 1.8, 1: 1.2, 8: 1.4, 6: 1.3}),
    (24, 1.0, 0.1, {14: 1.3, 11: 1.4, 17: 1.6, 1: 1.1, 8: 1.2, 6: 1.3}),  # the largest accepted twojmax
])
def test_explicit_kind_matches_lammps_sna_atom(structures, twojmax, rcutfac, rmin0, radii):
    # LAMMPS: per-type radii and weights, switchflag 1, bzeroflag 0, self weight 1, triples with j >= j1.
    weights = {14: 1.0, 11: 0.8, 17: 1.2, 1: 0.5, 8: 1.5, 6: 0.9}
    numbers = np.concatenate([atoms.numbers for atoms in structures])
    ours = pyxtal(structures, kind=3, twojmax=twojmax, diagonal=3, rfac0=0.99363, rmin0=rmin0, rcutfac=rcutfac,
                  neighbor_radii=[radii[z] for z in numbers], neighbor_weights=[weights[z] for z in numbers])
    theirs, _ = lammps_bispectrum(structures, twojmax, rcutfac, 0.99363, rmin0, radii, weights)
    assert ours.shape == theirs.shape
    np.testing.assert_allclose(ours, theirs, rtol=1e-10, atol=1e-12 * np.abs(theirs).max())


# ---------------------------------------------------------------------------------------------
# SO3 against a slow transcription with SciPy's Bessel functions and complex harmonics.


def reference_so3(atoms, n_max, l_max, cutoff, alpha, weight_on=False):
    a = np.arange(1, n_max + 1)
    factor = np.sqrt((2 * a + 5) * (2 * a + 6) * (2 * a + 7))
    overlap = np.outer(factor, factor) / ((5 + a[:, None] + a) * (6 + a[:, None] + a) * (7 + a[:, None] + a))
    values, vectors = np.linalg.eigh(overlap)
    orthonormaliser = vectors @ np.diag(values ** -0.5) @ vectors.T
    nodes = 10 * (n_max + l_max + 1)
    x = np.cos((2 * np.arange(nodes) + 1) * np.pi / (2 * nodes))
    rho = (x + 1) * cutoff / 2
    # exp(-alpha rho^2) of the rule's weight is folded into the Bessel factor below.
    weight = rho**2 * np.sqrt(1 - x**2) * np.pi / nodes * cutoff / 2
    norm = np.sqrt(2 * cutoff ** (2 * a + 7) / ((2 * a + 5) * (2 * a + 6) * (2 * a + 7)))
    radial = weight * (orthonormaliser @ ((cutoff - rho[None]) ** (a[:, None] + 2) / norm[:, None]))
    cell = np.asarray(atoms.cell)
    shifts = np.array([(i, j, k) for i in range(-3, 4) for j in range(-3, 4) for k in range(-3, 4)])
    rows = []
    for i in range(len(atoms)):
        c = np.zeros((n_max, l_max + 1, 2 * l_max + 1), complex)
        for j in range(len(atoms)):
            for d in atoms.positions[j] + shifts @ cell - atoms.positions[i]:
                r = np.linalg.norm(d)
                if not 0 < r < cutoff:
                    continue
                polar, azimuth = np.arccos(d[2] / r), np.arctan2(d[1], d[0])
                sign = -1 if weight_on and atoms.numbers[i] != atoms.numbers[j] else 1
                # exp(-alpha r^2) i_l(2 alpha r rho) exp(-alpha rho^2), finite for any alpha.
                bessel = scaled_bessel_i(np.arange(l_max + 1)[:, None], 2 * alpha * r * rho[None])
                integral = radial @ (bessel * np.exp(-alpha * (r - rho[None]) ** 2)).T
                for l in range(l_max + 1):
                    m = np.arange(-l, l + 1)
                    u = (atoms.numbers[j] * sign * 4 * np.pi * 0.5 * (np.cos(np.pi * r / cutoff) + 1)
                         * integral[:, l] * np.sqrt(2 * np.sqrt(2) * np.pi / np.sqrt(2 * l + 1)))
                    c[:, l, m + l_max] += u[:, None] * sph_harm_y(l, m, polar, azimuth)[None]
        rows.append([np.vdot(c[n2, l], c[n1, l]).real for n1 in range(n_max) for n2 in range(n1 + 1)
                     for l in range(l_max + 1)])
    return np.array(rows)


def scaled_bessel_i(l, x):
    """exp(-x) i_l(x) from SciPy's exponentially scaled Bessel function of half-integer order."""
    return np.sqrt(np.pi / (2 * x)) * ive(l + 0.5, x)


def test_scipy_bessel_reference_is_accurate_where_upward_recurrence_fails():
    # The textbook upward recurrence gives -2.8e-8 for i_10(1).
    for l, x in [(10, 1.0), (12, 0.3), (14, 0.05), (3, 800.0)]:
        exact = float(mpmath.exp(-x) * mpmath.sqrt(mpmath.pi / (2 * x)) * mpmath.besseli(l + 0.5, x))
        assert scaled_bessel_i(l, x) == pytest.approx(exact, rel=1e-12)


@pytest.mark.parametrize("n_max, l_max, alpha, weight_on, rtol, atol", [
    (3, 4, 2.0, False, 1e-8, 1e-10),
    (2, 14, 0.05, True, 1e-8, 1e-10),  # every Bessel argument below 1.3: degrees where upward recurrence fails
    (5, 2, 40.0, False, 1e-8, 1e-10),  # narrow Gaussians: exp(-alpha r^2) i_l(2 alpha r rho) would overflow alone
    # The largest degree: with one radial function every value is a sum of squares, compared relatively
    # down to 1e-196; the Bessel arguments reach 3000.
    (1, 85, 0.3, False, 1e-11, 0.0),
    (1, 85, 150.0, False, 1e-11, 0.0),
])
def test_so3_matches_slow_transcription(structures, n_max, l_max, alpha, weight_on, rtol, atol):
    atoms = structures[2]
    ours = pyxtal([atoms], kind=0, n_max=n_max, l_max=l_max, cutoff=3.2, alpha=alpha, weight_on=weight_on)
    expected = reference_so3(atoms, n_max, l_max, 3.2, alpha, weight_on)
    assert np.all(np.isfinite(ours))
    np.testing.assert_allclose(ours, expected, rtol=rtol, atol=atol * np.abs(expected).max())


def test_so3_linear_in_atomic_numbers_and_weight_on_needs_two_elements(structures):
    silicon = structures[0]
    rows = pyxtal([silicon], kind=0)
    heavier = silicon.copy()
    heavier.numbers = heavier.numbers * 2
    np.testing.assert_allclose(pyxtal([heavier], kind=0), 4 * rows, rtol=1e-13)
    np.testing.assert_array_equal(pyxtal([silicon], kind=0, weight_on=True), rows)
    salt = structures[1]
    assert not np.allclose(pyxtal([salt], kind=0, weight_on=True), pyxtal([salt], kind=0))


def test_neighbors_at_the_cutoff_contribute_nothing():
    # Six images at 3.0: with cutoff 3.0 SO3 sees nothing and SO4 only its self term.
    lone = Atoms("C", cell=np.eye(3) * 3.0, pbc=True)
    assert not pyxtal([lone], kind=0, cutoff=3.0).any()
    assert pyxtal([lone], kind=0, cutoff=3.01).any()
    np.testing.assert_array_equal(pyxtal([lone], kind=2, cutoff=3.0), pyxtal([lone], kind=2, cutoff=2.0))


# ---------------------------------------------------------------------------------------------
# SO4 closed forms.


def triples(twojmax, diagonal, explicit):
    result = []
    for j1 in range(twojmax + 1):
        if explicit and diagonal == 2:
            result.append((j1, j1, j1))
            continue
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(j1 + j2, twojmax) + 1, 2):
                keep = {1: j2 == j1, 3: j >= j1}.get(diagonal, True) if explicit else j >= j1
                if keep:
                    result.append((j1, j2, j))
    return result


@pytest.mark.parametrize("kind, extra, twojmax, diagonal, explicit, self_weight", [
    (1, dict(l_max=3), 6, 3, False, 6.0),
    (2, dict(l_max=2, diagonal=1), 4, 1, False, 1.0),
    (3, dict(), 3, 3, True, 1.0),
    (3, dict(twojmax=5, diagonal=2), 5, 2, True, 1.0),
    (3, dict(twojmax=4, diagonal=1), 4, 1, True, 1.0),
    (3, dict(twojmax=4, diagonal=0), 4, 0, True, 1.0),
    (7, dict(l_max=1, normalize_u=True), 2, 3, False, 1.0),
])
def test_isolated_atom_gives_the_self_term_bispectrum(kind, extra, twojmax, diagonal, explicit, self_weight):
    # With every U_j = w * identity, B(j1, j2, j) = w^3 (j + 1) by Clebsch-Gordan orthogonality
    # (times the normalisation of the three blocks), and 0 when j1 + j2 + j is odd.
    lone = Atoms("C", cell=np.eye(3) * 10.0, pbc=True)
    row = pyxtal([lone], kind=kind, **extra)[0]
    expected = []
    for j1, j2, j in triples(twojmax, diagonal, explicit):
        value = 0.0 if (j1 + j2 + j) % 2 else self_weight**3 * (j + 1)
        if extra.get("normalize_u"):
            value *= (4 * np.pi) ** 3 / np.sqrt((j1 + 1) * (j2 + 1) * (j + 1))
        expected.append(value)
    np.testing.assert_allclose(row, expected, rtol=1e-12, atol=1e-12)


def test_switching_factor_is_one_inside_rmin0():
    # B(0, 0, 0) is U_0^3 with U_0 = self weight + sum of w f over neighbours: here 1 + f.
    dimer = Atoms("CC", positions=[[0, 0, 0], [1.0, 0, 0]], cell=np.eye(3) * 12.0, pbc=True)
    inside = pyxtal([dimer], kind=3, twojmax=4, rmin0=1.5, cutoff=3.0)
    np.testing.assert_allclose(inside[:, 0], 2.0**3, rtol=1e-13)
    outside = pyxtal([dimer], kind=3, twojmax=4, rmin0=0.0, cutoff=3.0)
    f = 0.5 * (np.cos(np.pi / 3.0) + 1)
    np.testing.assert_allclose(outside[:, 0], (1 + f) ** 3, rtol=1e-13)


# ---------------------------------------------------------------------------------------------
# Invariances and threads.

SETTINGS = [
    dict(kind=0, n_max=3, l_max=5, cutoff=4.0),
    dict(kind=1, l_max=3, cutoff=4.0),
    dict(kind=2, l_max=2, cutoff=4.0, rmin0=0.5, normalize_u=True, weight_scale=0.7),
    dict(kind=3, twojmax=7, diagonal=0, cutoff=4.0, rfac0=0.9),
]


@pytest.mark.parametrize("settings", SETTINGS)
def test_rotation_translation_permutation_and_supercell_invariance(structures, settings):
    atoms = structures[2]
    expected = pyxtal([atoms], **settings)
    q, r = np.linalg.qr(np.random.default_rng(5).normal(size=(3, 3)))
    turn = q * np.sign(np.diag(r))
    moved = atoms.copy()
    moved.set_cell(np.asarray(atoms.cell) @ turn.T)
    moved.positions = atoms.positions @ turn.T + [3.3, -1.2, 0.4]
    order = [2, 0, 1]
    both = pyxtal([moved, atoms[order], atoms.repeat((2, 1, 1))], **settings)
    scale = np.abs(expected).max()
    np.testing.assert_allclose(both[:3], expected, rtol=1e-9, atol=1e-12 * scale)
    np.testing.assert_allclose(both[3:6], expected[order], rtol=1e-9, atol=1e-12 * scale)
    np.testing.assert_allclose(both[6:], np.vstack([expected, expected]), rtol=1e-9, atol=1e-12 * scale)


@pytest.mark.parametrize("settings", SETTINGS)
def test_one_and_two_threads_give_identical_rows(structures, settings):
    single = bulk("Si", "diamond", a=5.43, cubic=True).repeat((2, 1, 1))
    single.rattle(0.1, seed=3)
    for batch in ([single], [single, *structures]):
        results = []
        for threads in (1, 2):
            with openmp_threads(threads):
                results.append(pyxtal(batch, **settings))
        assert results[0].tobytes() == results[1].tobytes()


# ---------------------------------------------------------------------------------------------
# Faults in the plain algorithm.


@pytest.mark.parametrize("kind", [1, 2, 3])
def test_per_atom_radii_reach_beyond_the_cutoff(structures, kind):
    # The pair cutoff (R_i + R_j) rcutfac, not `cutoff`, decides; a small cutoff must lose nothing.
    numbers = np.concatenate([atoms.numbers for atoms in structures])
    radii = [1.5 + 0.1 * (z % 3) for z in numbers]
    settings = dict(kind=kind, l_max=2, twojmax=4, rcutfac=1.1, neighbor_radii=radii)
    small = pyxtal(structures, cutoff=1.0, **settings)
    # Only the order of the neighbour entries (and so the rounding) depends on the list radius.
    np.testing.assert_allclose(small, pyxtal(structures, cutoff=20.0, **settings), rtol=1e-13)
    assert not np.allclose(small, pyxtal(structures, cutoff=1.0, **{**settings, "rcutfac": 0.2}))


@pytest.mark.parametrize("kwargs", [
    dict(kind=0, l_max=2**31 - 1), dict(kind=0, l_max=86), dict(kind=0, n_max=2**31 - 1), dict(kind=0, n_max=12),
    dict(kind=1, l_max=10**6), dict(kind=2, l_max=13), dict(kind=3, twojmax=25), dict(kind=3, twojmax=2**31 - 1),
])
def test_huge_degrees_are_refused_before_anything_is_sized(kwargs):
    with pytest.raises(ValueError, match="^invalid PyXtal descriptor parameters$"):
        pyxtal([bulk("Si", "diamond", a=5.43)], **kwargs)


@pytest.mark.parametrize("kwargs", [dict(kind=0, n_max=11, l_max=1), dict(kind=0, n_max=1, l_max=85),
                                    dict(kind=2, l_max=12), dict(kind=3, twojmax=24, diagonal=2),
                                    dict(kind=3, l_max=10**6, n_max=10**6)])
def test_largest_accepted_degrees_give_finite_rows(kwargs):
    rows = pyxtal([bulk("Si", "diamond", a=5.43)], cutoff=3.0, **kwargs)
    assert rows.shape[0] == 2 and np.all(np.isfinite(rows))


# ---------------------------------------------------------------------------------------------
# Validation, control and the front ends.


def batch(numbers=(8,), pbc=(1, 1, 1)):
    return (np.array(numbers, np.int32), np.zeros((len(numbers), 3)), np.eye(3)[None] * 4.0,
            np.array([pbc], np.int32), np.array([0, len(numbers)], np.int64))


NAN = float("nan")


@pytest.mark.parametrize("arrays, kwargs, message", [
    (batch(pbc=(0, 1, 1)), dict(cutoff=-1.0), "only fully periodic structures are supported"),
    (batch(numbers=(0,)), dict(cutoff=-1.0), "atomic numbers must be positive"),
    (batch(numbers=(8, 200)), dict(cutoff=-1.0), "atomic numbers must be at most 118"),
    (batch(), dict(cutoff=0.0, neighbor_weights=[1.0, 2.0]), "invalid PyXtal descriptor parameters"),
    (batch(), dict(alpha=NAN), "invalid PyXtal descriptor parameters"),
    (batch(), dict(weight_scale=float("inf")), "invalid PyXtal descriptor parameters"),
    (batch(), dict(l_max=-1, kind=3), "invalid PyXtal descriptor parameters"),
    (batch(), dict(n_max=0, kind=1), "invalid PyXtal descriptor parameters"),
    (batch(), dict(rfac0=0.0), "invalid PyXtal descriptor parameters"),
    (batch(), dict(rmin0=-0.1), "invalid PyXtal descriptor parameters"),
    (batch(), dict(rcutfac=0.0), "invalid PyXtal descriptor parameters"),
    (batch(), dict(kind=3, twojmax=-1), "invalid PyXtal descriptor parameters"),
    (batch(), dict(neighbor_weights=[1.0, 2.0], neighbor_radii=[1.0, 2.0]),
     "neighbor_weights must contain one value per atom"),
    (batch(), dict(neighbor_radii=[1.0, 2.0], rmin0=10.0), "neighbor_radii must contain one value per atom"),
    (batch(), dict(neighbor_radii=[NAN], neighbor_weights=[NAN]), "neighbor_radii must be finite and positive"),
    (batch(), dict(neighbor_radii=[0.0]), "neighbor_radii must be finite and positive"),
    (batch(), dict(neighbor_radii=[1.0], rcutfac=0.5, rmin0=1.0, neighbor_weights=[NAN]),
     "neighbor radii and rcutfac must define a cutoff larger than rmin0"),
    (batch(), dict(rmin0=3.5, neighbor_weights=[NAN]), "cutoff must be larger than rmin0"),
    (batch(), dict(neighbor_weights=[float("-inf")]), "neighbor_weights must be finite"),
    (batch(), dict(cutoff=NAN), "invalid PyXtal descriptor parameters"),
])
def test_invalid_input_is_reported_in_order(arrays, kwargs, message):
    with pytest.raises(ValueError) as error:
        dc.compute_pyxtal(*arrays, **kwargs)
    assert str(error.value) == message


def test_twojmax_is_ignored_by_the_kinds_that_do_not_use_it():
    rows = dc.compute_pyxtal(*batch(), kind=0, twojmax=-5)
    assert rows.shape == (1, 24)
    assert dc.compute_pyxtal(*batch(), kind=1).shape == (1, len(triples(6, 3, False)))


@pytest.mark.parametrize("count", [1, 3])
def test_control_counts_structures_and_a_prior_cancel_stops_the_call(structures, count):
    control = dc.ComputeControl()
    pyxtal(structures[:count], control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (count, count, False)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="descriptor computation cancelled"):
        pyxtal(structures[:count], control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (count, count, True)


def test_notebook_functions_and_command_line(structures, tmp_path):
    from ase.io import read, write

    from korvex import cli, descriptors

    salt = structures[1]
    so3 = descriptors.so3(salt, n_max=2, l_max=3, weight_on=True)
    np.testing.assert_array_equal(so3, pyxtal([salt], kind=0, n_max=2, l_max=3, weight_on=True))
    so4 = descriptors.so4(salt, kind="explicit", twojmax=4, radii=[(11, 1.8), (17, 2.0)], weights=[(11, 0.5), (17, 2.0)],
                          rcutfac=1.1)
    numbers = salt.numbers
    expected = pyxtal([salt], kind=3, twojmax=4, rcutfac=1.1, neighbor_radii=[{11: 1.8, 17: 2.0}[z] for z in numbers],
                      neighbor_weights=[{11: 0.5, 17: 2.0}[z] for z in numbers])
    np.testing.assert_array_equal(so4, expected)
    with pytest.raises(ValueError, match="radii gives no value for atomic number 17"):
        descriptors.so4(salt, radii=[(11, 1.8)])

    path = tmp_path / "salt.extxyz"
    write(path, salt)
    salt = read(path)  # positions as stored in the file
    numbers = salt.numbers
    expected = pyxtal([salt], kind=3, twojmax=4, rcutfac=1.1, neighbor_radii=[{11: 1.8, 17: 2.0}[z] for z in numbers],
                      neighbor_weights=[{11: 0.5, 17: 2.0}[z] for z in numbers])
    assert cli.main(["so4", str(path), "--kind", "explicit", "--twojmax", "4", "--radii", "11,1.8", "--radii",
                     "17,2.0", "--weights", "11,0.5", "--weights", "17,2", "--rcutfac", "1.1", "--quiet",
                     "-o", str(tmp_path / "so4.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "so4.npy"), expected)
    assert cli.main(["so3", str(path), "--n-max", "2", "--l-max", "3", "--weight-on", "--quiet",
                     "-o", str(tmp_path / "so3.npy")]) == 0
    np.testing.assert_array_equal(np.load(tmp_path / "so3.npy"),
                                  pyxtal([salt], kind=0, n_max=2, l_max=3, weight_on=True))


# ---------------------------------------------------------------------------------------------
# Gradients.

RADII = {1: 1.2, 6: 1.7, 8: 1.6, 11: 1.9, 17: 2.1}
WEIGHTS = {1: 0.4, 6: 0.9, 8: 1.6, 11: 0.7, 17: 1.3}
# Notebook-function parameters of every kind, with the switching function, weights and radii where they apply.
GRADIENT_CASES = {
    "so3": ("so3", dict(n_max=3, l_max=4, cutoff=3.6, alpha=1.5, weight_on=True)),
    "so3-degree-zero": ("so3", dict(n_max=2, l_max=0, cutoff=3.6, alpha=0.7)),
    "so4-element": ("so4", dict(kind="element", l_max=2, cutoff=3.6, normalize_u=True)),
    "so4-weighted": ("so4", dict(kind="weighted", l_max=2, cutoff=3.6, rmin0=0.6, rfac0=0.99363,
                                 weights=list(WEIGHTS.items()))),
    "so4-explicit": ("so4", dict(kind="explicit", twojmax=5, diagonal=0, rfac0=0.99363, rmin0=0.3, rcutfac=1.05,
                                 radii=list(RADII.items()), weights=list(WEIGHTS.items()))),
}


def gradient_structures():
    """Rock salt in its primitive cell (shorter than the cutoff), a three-species triclinic cell and methanol."""
    from ase.build import molecule

    salt = bulk("NaCl", "rocksalt", a=5.0)
    salt.rattle(0.1, seed=4)
    oblique = Atoms("HOC", positions=[[0.0, 0.0, 0.0], [1.1, 0.2, 0.1], [0.3, 1.4, 2.6]],
                    cell=[[3.5, 0.0, 0.0], [0.4, 3.8, 0.0], [0.3, 0.5, 4.1]], pbc=True)
    methanol = molecule("CH3OH")
    methanol.rattle(0.05, seed=5)
    return {"salt": salt, "oblique": oblique, "methanol": methanol}


@pytest.mark.parametrize("structure", ["salt", "oblique", "methanol"])
@pytest.mark.parametrize("case", GRADIENT_CASES.values(), ids=GRADIENT_CASES.keys())
def test_jacobian_matches_finite_differences(case, structure):
    from gradient_checks import assert_matches_finite_differences

    from korvex import descriptors

    family, parameters = case
    function = getattr(descriptors, family)
    atoms = gradient_structures()[structure]
    gradients = function(atoms, gradients=["positions", "strain"], **parameters)
    # The rows of the gradient road are the values' own, bit for bit.
    np.testing.assert_array_equal(gradients.values, function(atoms, **parameters))
    assert_matches_finite_differences(gradients, lambda moved: function(moved, **parameters), atoms)


def peer_gradients(result, volume):
    """PyXtal_FF's dxdr and rdxdr as our dense (rows, atoms, 3, F) and (rows, 3, 3, F)."""
    n, features = result["x"].shape
    positions = np.zeros((n, n, features, 3))
    np.add.at(positions, (result["seq"][:, 0], result["seq"][:, 1]), result["dxdr"])
    strain = np.zeros((n, features, 3, 3))
    np.add.at(strain, result["seq"][:, 0], result["rdxdr"])
    return positions.transpose(0, 1, 3, 2), volume * strain.transpose(0, 2, 3, 1)


@pytest.mark.parametrize("kind", [0, 1, 2])
def test_gradients_match_pyxtal_ff(kind):
    atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True)
    atoms.rattle(0.1, seed=2)
    cutoff = 4.2
    if kind == 0:
        settings = dict(n_max=4, l_max=3, alpha=1.7)
        peer = SO3.SO3(4, 3, cutoff, 1.7, derivative=True, stress=True)
    elif kind == 1:
        settings = dict(l_max=2)
        peer = SO4.SO4_Bispectrum(2, cutoff, derivative=True, stress=True)
    else:
        settings = dict(l_max=2, rfac0=0.99363, neighbor_weights=[{11: 0.7, 17: 1.3}[z] for z in atoms.numbers])
        peer = SNAP.SO4_Bispectrum({"Na": 0.7, "Cl": 1.3}, 2, cutoff, derivative=True, stress=True)
    values, samples, positions, strain = _gradients.pyxtal_jacobian(*batch_from_atoms([atoms]), kind=kind,
                                                                    cutoff=cutoff, **settings)
    result = peer.calculate(atoms)
    expected_positions, expected_strain = peer_gradients(result, atoms.get_volume())
    np.testing.assert_allclose(values, result["x"], rtol=1e-9, atol=1e-11 * np.abs(values).max())
    dense = np.zeros_like(expected_positions)
    dense[samples[:, 0], samples[:, 1]] = positions
    np.testing.assert_allclose(dense, expected_positions, rtol=1e-9, atol=1e-9 * np.abs(expected_positions).max())
    np.testing.assert_allclose(strain, expected_strain, rtol=1e-9, atol=1e-9 * np.abs(expected_strain).max())


@pytest.mark.parametrize("twojmax, rmin0", [(6, 0.0), (5, 0.4)])
def test_explicit_kind_gradients_match_lammps(twojmax, rmin0):
    # Orthorhombic and three species, one pair cutoff reaching beyond the cell's shortest side.
    atoms = Atoms("Na2ClH2", positions=[[0.2, 0.3, 0.1], [2.1, 0.4, 1.9], [0.9, 2.3, 2.2], [2.6, 2.2, 0.5],
                                       [1.5, 1.2, 3.3]], cell=[3.9, 4.3, 4.7], pbc=True)
    radii, weights = {1: 1.3, 11: 2.0, 17: 2.2}, {1: 0.5, 11: 0.8, 17: 1.2}
    peer = lammps_bispectrum_gradients(atoms, twojmax, 1.1, 0.99363, rmin0, radii, weights)
    _, samples, positions, strain = _gradients.pyxtal_jacobian(
        *batch_from_atoms([atoms]), kind=3, twojmax=twojmax, diagonal=3, rfac0=0.99363, rmin0=rmin0, rcutfac=1.1,
        neighbor_radii=[radii[z] for z in atoms.numbers], neighbor_weights=[weights[z] for z in atoms.numbers])
    dense = np.zeros_like(peer["pairs"])
    dense[samples[:, 0], samples[:, 1]] = positions
    scale = np.abs(dense).max()
    np.testing.assert_allclose(dense, peer["pairs"], rtol=1e-10, atol=1e-10 * scale)
    for k, z in enumerate(sorted(set(atoms.numbers))):
        centres = atoms.numbers == z
        np.testing.assert_allclose(dense[centres].sum(axis=0), peer["by_type"][k], rtol=1e-10, atol=1e-10 * scale)
        np.testing.assert_allclose(strain[centres].sum(axis=0), peer["strain"][k], rtol=1e-10,
                                   atol=1e-10 * np.abs(strain).max())


ROAD_SETTINGS = [
    dict(kind=0, n_max=3, l_max=3, cutoff=4.0, weight_on=True),
    dict(kind=1, l_max=2, cutoff=4.0, normalize_u=True),
    dict(kind=2, l_max=2, cutoff=4.0, rmin0=0.5, weight_scale=0.7),
    dict(kind=3, twojmax=5, diagonal=3, rcutfac=1.05, rmin0=0.2),
]


def with_radii(settings, structures_):
    """Per-atom radii and weights for the explicit kind over the atoms of `structures_`."""
    if settings["kind"] != 3:
        return settings
    numbers = np.concatenate([atoms.numbers for atoms in structures_])
    table = {14: 1.9, **RADII}
    return {**settings, "neighbor_radii": [table[z] for z in numbers],
            "neighbor_weights": [WEIGHTS.get(z, 1.1) for z in numbers]}


@pytest.mark.parametrize("settings", ROAD_SETTINGS)
def test_gradients_do_not_depend_on_threads_and_backward_contracts_the_jacobian(structures, settings):
    from gradient_checks import assert_backward_is_contracted_jacobian

    from korvex.gradients import BackwardGradients, DescriptorGradients

    big = bulk("Si", "diamond", a=5.43, cubic=True).repeat((2, 1, 1))
    big.rattle(0.1, seed=3)
    batch_ = [*structures, big]
    arrays = batch_from_atoms(batch_)
    settings = with_radii(settings, batch_)
    dl_dx = np.random.default_rng(5).normal(size=pyxtal(batch_, **settings).shape)
    results = []
    for threads in (1, 2):
        with openmp_threads(threads):
            results.append((_gradients.pyxtal_jacobian(*arrays, **settings),
                            _gradients.pyxtal_backward(*arrays, **settings, dL_dX=dl_dx)))
    (one, backward_one), (two, backward_two) = results
    for mine, theirs in [*zip(one, two), *zip(backward_one, backward_two)]:
        assert mine.tobytes() == theirs.tobytes()
    np.testing.assert_array_equal(one[0], pyxtal(batch_, **settings))
    structure_of_row = np.repeat(np.arange(len(batch_)), [len(atoms) for atoms in batch_])
    assert_backward_is_contracted_jacobian(DescriptorGradients(*one), BackwardGradients(*backward_one), dl_dx,
                                           structure_of_row)


@pytest.mark.parametrize("settings", ROAD_SETTINGS)
def test_gradients_turn_with_the_structure(structures, settings):
    atoms = structures[2]
    q, r = np.linalg.qr(np.random.default_rng(6).normal(size=(3, 3)))
    turn = q * np.sign(np.diag(r))
    turned = atoms.copy()
    turned.set_cell(np.asarray(atoms.cell) @ turn.T)
    turned.positions = atoms.positions @ turn.T
    settings = with_radii(settings, [atoms])
    _, samples, positions, strain = _gradients.pyxtal_jacobian(*batch_from_atoms([atoms]), **settings)
    _, turned_samples, turned_positions, turned_strain = _gradients.pyxtal_jacobian(*batch_from_atoms([turned]),
                                                                                    **settings)
    np.testing.assert_array_equal(turned_samples, samples)
    scale = np.abs(positions).max()
    np.testing.assert_allclose(turned_positions, np.einsum("ab,nbf->naf", turn, positions), atol=1e-10 * scale)
    np.testing.assert_allclose(turned_strain, np.einsum("ac,rcdf,bd->rabf", turn, strain, turn),
                               atol=1e-10 * np.abs(strain).max())


def test_gradient_errors_are_those_of_the_values():
    with pytest.raises(ValueError, match="^neighbor_radii must contain one value per atom$"):
        _gradients.pyxtal_jacobian(*batch(), kind=3, neighbor_radii=[1.0, 2.0])
    with pytest.raises(ValueError, match="^invalid PyXtal descriptor parameters$"):
        _gradients.pyxtal_backward(*batch(), alpha=0.0, dL_dX=np.zeros((1, 24)))
    with pytest.raises(ValueError,
                       match=r"^dL_dX must have shape \(1, 24\), one row per descriptor row, got \(1, 5\)$"):
        _gradients.pyxtal_backward(*batch(), dL_dX=np.zeros((1, 5)))
    with pytest.raises(ValueError, match="^gradients are 'positions' and 'strain', got 'cell'$"):
        _gradients.pyxtal_jacobian(*batch(), gradients=["cell"])
    silicon = batch_from_atoms([bulk("Si", "diamond", a=5.43)])
    with pytest.raises(ValueError, match="^PyXtal descriptor produced non-finite values; check alpha, the weights "
                                         "and the radii$"):
        _gradients.pyxtal_jacobian(*silicon, kind=2, neighbor_weights=[1e200, 1e200])
    control = dc.ComputeControl()
    control.cancel()
    with pytest.raises(dc.CancelledError):
        _gradients.pyxtal_jacobian(*batch(), kind=2, control=control)


def test_command_line_writes_the_gradients(structures, tmp_path):
    from ase.io import read, write

    from korvex import cli

    path = tmp_path / "salt.extxyz"
    write(path, structures[1])
    salt = read(path)
    out = tmp_path / "so4.npz"
    assert cli.main(["so4", str(path), "--kind", "weighted", "--l-max", "2", "--rmin0", "0.4",
                     "--gradients", "positions,strain", "--quiet", "-o", str(out)]) == 0
    saved = np.load(out)
    values, samples, positions, strain = _gradients.pyxtal_jacobian(*batch_from_atoms([salt]), kind=2, l_max=2,
                                                                    rmin0=0.4)
    np.testing.assert_array_equal(saved["descriptors"], values)
    np.testing.assert_array_equal(saved["gradient_samples"], samples)
    np.testing.assert_array_equal(saved["positions_gradient"], positions)
    np.testing.assert_array_equal(saved["strain_gradient"], strain)
