"""AcsfCalculator: G1-G5 against a slow NumPy transcription, invariances, threads, DScribe, errors, control."""


import numpy as np
import pytest
from ase import Atoms

import _descriptor_cpp as dc
from korvex import acsf_options, descriptors
from gradient_checks import assert_matches_finite_differences
from cancellation import compute_cancelled_once_started
from periodic_reference import batch, brute_force_neighbors, permute, random_structure, rotate, supercell, translate

TERMS = {
    "g2": [(0.5, 0.0), (1.2, 2.0), (0.3, 3.5)],
    "g3": [1.0, -2.5],
    # Repeated etas and (zeta, lambda) pairs, shared with G5, and non-integer zeta.
    "g4": [(0.3, 1.0, 1.0), (0.3, 2.0, -1.0), (0.7, 1.0, 1.0), (0.1, 3.7, 1.0), (0.7, 2.0, -1.0)],
    "g5": [(0.2, 1.5, -1.0), (0.05, 2.0, 1.0), (0.2, 1.0, 1.0)],
}
PERIODIC = np.ones((1, 3), np.int32)


# ---------------------------------------------------------------- slow NumPy transcription

def reference_acsf(numbers, positions, cell, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """G1-G5 per atom, term by term, with each unordered neighbour pair counted once."""
    index = {z: i for i, z in enumerate(species)}
    radial = 1 + len(g2) + len(g3)
    angular = len(g4) + len(g5)
    pairs = [(a, b) for b in range(len(species)) for a in range(b + 1)]
    out = np.zeros((len(numbers), len(species) * radial + len(pairs) * angular))

    def cutoff(r):
        return 0.5 * (np.cos(np.pi * r / r_cut) + 1)

    for i in range(len(numbers)):
        d, atoms = brute_force_neighbors(positions, cell, i, r_cut)
        s = np.array([index[numbers[a]] for a in atoms], dtype=int)
        r = np.linalg.norm(d, axis=1)
        f = cutoff(r)
        for sp in range(len(species)):
            m = s == sp
            values = [f[m].sum()]
            values += [(np.exp(-eta * (r[m] - rs) ** 2) * f[m]).sum() for eta, rs in g2]
            values += [(np.cos(kappa * r[m]) * f[m]).sum() for kappa in g3]
            out[i, sp * radial:(sp + 1) * radial] = values
        if not angular:
            continue
        j, k = np.triu_indices(len(r), 1)
        nonzero = (r[j] > 0) & (r[k] > 0)
        j, k = j[nonzero], k[nonzero]
        r_jk = np.linalg.norm(d[j] - d[k], axis=1)
        cos = np.clip(np.einsum("pi,pi->p", d[j], d[k]) / (r[j] * r[k]), -1, 1)
        f_jk = np.where(r_jk <= r_cut, cutoff(r_jk), 0.0)
        for p, (a, b) in enumerate(pairs):
            m = ((s[j] == a) & (s[k] == b)) | ((s[j] == b) & (s[k] == a))
            rj2, rk2, c = r[j][m] ** 2, r[k][m] ** 2, cos[m]
            values = [(2.0 ** (1 - zeta) * (1 + lam * c) ** zeta * np.exp(-eta * (rj2 + rk2 + r_jk[m] ** 2))
                       * f[j][m] * f[k][m] * f_jk[m]).sum() for eta, zeta, lam in g4]
            values += [(2.0 ** (1 - zeta) * (1 + lam * c) ** zeta * np.exp(-eta * (rj2 + rk2))
                        * f[j][m] * f[k][m]).sum() for eta, zeta, lam in g5]
            start = len(species) * radial + p * angular
            out[i, start:start + angular] = values
    return out


# ---------------------------------------------------------------- helpers

def calculator(species, r_cut, threads=1, **terms):
    return dc.AcsfCalculator(acsf_options(species, r_cut, num_threads=threads, **terms))


def compute(species, r_cut, structures, threads=1, **terms):
    return calculator(species, r_cut, threads, **terms).compute(*batch(structures))


def rock_salt_batch(count, seed=0):
    """`count` rattled 64-atom rock-salt cells (Na, Cl)."""
    rng = np.random.default_rng(seed)
    grid = np.array(np.meshgrid(*[np.arange(4)] * 3, indexing="ij")).reshape(3, -1).T
    numbers = np.where(grid.sum(axis=1) % 2 == 0, 11, 17).astype(np.int32)
    cell = np.eye(3) * 11.28
    return batch([(numbers, grid * 2.82 + rng.normal(scale=0.1, size=grid.shape), cell) for _ in range(count)])


# ---------------------------------------------------------------- values

@pytest.mark.parametrize("species", [[14], [1, 8], [8, 1, 6]], ids=["one", "two", "three-unsorted"])
@pytest.mark.parametrize("terms", [TERMS, {}], ids=["all-terms", "g1-only"])
def test_matches_slow_transcription_on_random_triclinic_cells(species, terms):
    rng = np.random.default_rng(len(species))
    structures = [random_structure(rng, species, count) for count in (5, 7)]
    expected = np.concatenate([reference_acsf(*s, species, 4.5, **terms) for s in structures])
    together = compute(species, 4.5, structures, **terms)  # structure-parallel path
    alone = np.concatenate([compute(species, 4.5, [s], threads=2, **terms) for s in structures])  # atom-parallel
    np.testing.assert_allclose(together, expected, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(alone, expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("transform", [rotate, translate, permute, supercell])
def test_invariances(transform):
    rng = np.random.default_rng(5)
    structure = random_structure(rng, [1, 8], 6)
    transformed, rows = transform(*structure, rng)
    base = compute([1, 8], 4.0, [structure], **TERMS)
    np.testing.assert_allclose(compute([1, 8], 4.0, [transformed], **TERMS), base[rows], rtol=1e-11, atol=1e-13)


def test_thread_count_and_batching_do_not_change_results():
    rng = np.random.default_rng(11)
    structures = [random_structure(rng, [1, 6, 8], n) for n in (9, 0, 4, 7)]
    one, two = (compute([1, 6, 8], 4.0, structures, threads=t, **TERMS) for t in (1, 2))
    np.testing.assert_array_equal(one, two)
    for threads in (1, 2):
        alone = np.concatenate([compute([1, 6, 8], 4.0, [s], threads=threads, **TERMS) for s in structures])
        np.testing.assert_array_equal(alone, one)


# Whole zeta beyond two, raised by repeated squaring rather than pow, with both signs of lambda.
WHOLE_ZETA_TERMS = {"g4": [(0.3, 4.0, -1.0), (0.1, 16.0, 1.0)], "g5": [(0.2, 3.0, 1.0), (0.05, 64.0, -1.0)]}


def test_whole_zeta_beyond_two_matches_transcription_and_finite_differences():
    rng = np.random.default_rng(17)
    numbers, positions, cell = random_structure(rng, [1, 8], 7)
    np.testing.assert_allclose(compute([1, 8], 4.0, [(numbers, positions, cell)], **WHOLE_ZETA_TERMS),
                               reference_acsf(numbers, positions, cell, [1, 8], 4.0, **WHOLE_ZETA_TERMS),
                               rtol=1e-12, atol=1e-14)
    atoms = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)
    parameters = dict(species=[1, 8], r_cut=4.0, **WHOLE_ZETA_TERMS)
    gradients = descriptors.acsf(atoms, gradients=["positions", "strain"], **parameters)
    assert_matches_finite_differences(gradients, lambda moved: descriptors.acsf(moved, **parameters), atoms)


def cutoff(r, r_cut):
    return 0.5 * (np.cos(np.pi * r / r_cut) + 1)


def lone_cluster(points, numbers=None):
    """Atoms in a cubic cell far larger than the cutoffs used below, so only the given geometry counts."""
    numbers = np.full(len(points), 6, np.int32) if numbers is None else np.asarray(numbers, np.int32)
    return numbers, np.asarray(points, float), np.eye(3) * 40.0


def test_isolated_atom_and_neighbor_exactly_at_cutoff_give_zero_rows():
    structure = lone_cluster([[0, 0, 0], [3, 0, 0], [20, 20, 20]])
    rows = compute([6], 3.0, [structure], **TERMS)
    assert np.all(rows == 0.0)


def test_coincident_atoms_count_radially_but_not_angularly():
    structure = lone_cluster([[1, 1, 1], [1, 1, 1], [2.5, 1, 1]])
    g2, g5 = [(0.5, 1.0)], [(0.2, 1.0, 1.0), (0.2, 2.0, -1.0)]
    rows = compute([6], 4.0, [structure], g2=g2, g5=g5)
    f = cutoff(1.5, 4.0)
    # Centre 0 sees atom 1 at r = 0 (f_c = 1) and atom 2 at 1.5; the only pair involves r = 0.
    np.testing.assert_allclose(rows[0], [1 + f, np.exp(-0.5) + np.exp(-0.5 * 0.25) * f, 0.0, 0.0], rtol=1e-14)
    # Centre 2 sees two neighbours on top of each other: cos = 1, an ordinary pair, which lambda = -1 zeroes.
    np.testing.assert_allclose(rows[2][2:], [2 * np.exp(-0.2 * 4.5) * f * f, 0.0], rtol=1e-14)


def test_pair_farther_apart_than_cutoff_feeds_g5_only():
    structure = lone_cluster([[0, 0, 0], [3.5, 0, 0], [-3.4, 0.5, 0]])
    terms = {"g4": [(0.01, 1.0, 1.0), (0.02, 2.0, -1.0)], "g5": [(0.01, 1.0, 1.0), (0.02, 2.0, -1.0)]}
    row = compute([6], 6.0, [structure], **terms)[0]
    d1, d2 = np.array([3.5, 0, 0]), np.array([-3.4, 0.5, 0])
    r1, r2 = np.linalg.norm(d1), np.linalg.norm(d2)
    assert np.linalg.norm(d1 - d2) > 6.0
    cos = d1 @ d2 / (r1 * r2)
    g5 = [2 ** (1 - z) * (1 + lam * cos) ** z * np.exp(-eta * (r1**2 + r2**2)) * cutoff(r1, 6) * cutoff(r2, 6)
          for eta, z, lam in terms["g5"]]
    np.testing.assert_allclose(row[1:], [0.0, 0.0, *g5], rtol=1e-13)


def test_nearly_opposite_neighbors_do_not_make_nan():
    # Exactly opposite displacements whose computed cosine rounds below -1, so 1 + cos < 0 unclamped.
    v = np.array([1.2, 1.3, 0.7])
    q = v[0] * v[0] + v[1] * v[1] + v[2] * v[2]
    assert -q / (np.sqrt(q) * np.sqrt(q)) < -1.0
    structure = lone_cluster([[0, 0, 0], v, -v])
    row = compute([6], 6.0, [structure], g4=[(0.1, 1.5, 1.0)], g5=[(0.1, 1.5, 1.0), (0.1, 2.0, -1.0)])[0]
    assert np.all(np.isfinite(row))
    assert row[1] == 0.0 and row[2] == 0.0
    assert row[3] == pytest.approx(2 * np.exp(-0.2 * q) * cutoff(np.sqrt(q), 6.0) ** 2, rel=1e-14)


@pytest.mark.parametrize("species, counts, expected", [
    ([6], (0, 0, 0, 0), 1),
    ([6], (2, 1, 3, 1), 1 + 2 + 1 + 3 + 1),
    ([8, 1, 6], (2, 0, 1, 1), 3 * 3 + 6 * 2),
    ([], (2, 0, 1, 1), 0),
])
def test_feature_count(species, counts, expected):
    terms = dict(zip(("g2", "g3", "g4", "g5"), ([(1.0, 0.0)] * counts[0], [1.0] * counts[1],
                                                [(1.0, 1.0, 1.0)] * counts[2], [(1.0, 1.0, 1.0)] * counts[3])))
    assert calculator(species, 5.0, **terms).feature_count == expected


# ---------------------------------------------------------------- DScribe as a black box

def dscribe_rows(structures, species, r_cut, terms):
    ase = pytest.importorskip("ase")
    descriptors = pytest.importorskip("dscribe.descriptors")
    peer = descriptors.ACSF(r_cut=r_cut, species=species, periodic=True,
                            g2_params=[list(t) for t in terms.get("g2", [])] or None,
                            g3_params=list(terms.get("g3", [])) or None,
                            g4_params=[list(t) for t in terms.get("g4", [])] or None,
                            g5_params=[list(t) for t in terms.get("g5", [])] or None)
    from benchmarks.peer_compat import dscribe_compatible_ase

    atoms = [ase.Atoms(numbers=n, positions=p, cell=c, pbc=True) for n, p, c in structures]
    with dscribe_compatible_ase():
        return np.concatenate([peer.create(a) for a in atoms])


@pytest.mark.parametrize("species", [[14], [1, 8], [1, 6, 8]])
def test_agrees_with_dscribe(species):
    rng = np.random.default_rng(21)
    structures = [random_structure(rng, species, 8, edge=6.0) for _ in range(2)]
    np.testing.assert_allclose(compute(species, 5.0, structures, **TERMS),
                               dscribe_rows(structures, species, 5.0, TERMS), rtol=1e-10, atol=1e-14)


def test_block_order_follows_given_species_where_dscribe_sorts():
    rng = np.random.default_rng(22)
    structures = [random_structure(rng, [1, 6, 8], 8, edge=6.0)]
    given = [8, 1, 6]
    ours = compute(given, 5.0, structures, **TERMS)
    peer = dscribe_rows(structures, given, 5.0, TERMS)
    assert not np.allclose(ours, peer)
    np.testing.assert_allclose(ours, reference_acsf(*structures[0], given, 5.0, **TERMS), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(peer, reference_acsf(*structures[0], sorted(given), 5.0, **TERMS),
                               rtol=1e-10, atol=1e-14)


def test_coincident_atoms_stay_finite_where_dscribe_gives_nan():
    numbers, positions, cell = random_structure(np.random.default_rng(23), [1, 8], 6, edge=6.0)
    positions[1] = positions[0]
    ours = compute([1, 8], 5.0, [(numbers, positions, cell)], **TERMS)
    assert np.isnan(dscribe_rows([(numbers, positions, cell)], [1, 8], 5.0, TERMS)).any()
    np.testing.assert_allclose(ours, reference_acsf(numbers, positions, cell, [1, 8], 5.0, **TERMS),
                               rtol=1e-12, atol=1e-14)


# ---------------------------------------------------------------- options and errors

def test_options_defaults_and_widths():
    options = dc.AcsfOptions()
    assert (options.species, options.r_cut, options.num_threads) == ([], 6.0, 0)
    assert (options.g2_params, options.g3_params, options.g4_params, options.g5_params) == ([], [], [], [])
    assert (options.n_g2, options.n_g3, options.n_g4, options.n_g5) == (0, 0, 0, 0)
    options.n_g5 = 2**40  # 64-bit counts
    assert options.n_g5 == 2**40
    with pytest.raises(TypeError):
        options.num_threads = 2**40


def test_acsf_options_flattens_terms():
    options = acsf_options([8, 1], 4.0, g2=[(0.5, 1.0), (1.0, 2.0)], g3=[(1.5,), 2.0], g4=[(0.1, 2.0, -1.0)],
                           num_threads=3)
    assert options.species == [8, 1] and options.r_cut == 4.0 and options.num_threads == 3
    assert options.g2_params == [0.5, 1.0, 1.0, 2.0] and options.n_g2 == 2
    assert options.g3_params == [1.5, 2.0] and options.n_g3 == 2
    assert options.g4_params == [0.1, 2.0, -1.0] and options.n_g4 == 1
    assert options.g5_params == [] and options.n_g5 == 0
    with pytest.raises(ValueError, match=r"each g4 term must be \(eta, zeta, lambda\)"):
        acsf_options([1], g4=[(0.1, 2.0)])


INVALID = "invalid ACSF parameters"
NOT_FINITE = "ACSF parameters must be finite"
# 3 * this wraps to 2 in 64-bit arithmetic: a two-value list would pass a multiplied size check.
WRAPPING_COUNT = (2**64 + 2) // 3
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("fields, message", [
    ({"r_cut": 0.0, "g2_params": [NAN, 1.0]}, INVALID),
    ({"r_cut": NAN}, INVALID),
    ({"r_cut": INF}, INVALID),
    ({"n_g3": -1, "g3_params": []}, INVALID),
    ({"n_g2": 1, "g2_params": [0.5]}, INVALID),
    ({"n_g3": 1, "g3_params": []}, INVALID),
    ({"n_g4": WRAPPING_COUNT, "g4_params": [1.0, 1.0]}, INVALID),
    ({"n_g5": 1, "g5_params": [1.0, 1.0, 1.0, 1.0]}, INVALID),
    ({"num_threads": -1}, INVALID),
    ({"g2_params": [NAN, 0.0], "n_g2": 1, "g4_params": [0.0, 1.0, 1.0], "n_g4": 1}, NOT_FINITE),
    ({"g2_params": [0.0, 1.0], "n_g2": 1, "g4_params": [INF, 1.0, 1.0], "n_g4": 1},
     "ACSF G2 eta parameters must be positive"),
    ({"g4_params": [1.0, 1.0, NAN], "n_g4": 1, "g3_params": [NAN], "n_g3": 1}, NOT_FINITE),
    ({"g4_params": [1.0, 0.0, 1.0], "n_g4": 1, "g3_params": [INF], "n_g3": 1},
     "ACSF G4 eta and zeta parameters must be positive"),
    ({"g4_params": [-1.0, 1.0, 1.0], "n_g4": 1}, "ACSF G4 eta and zeta parameters must be positive"),
    ({"g3_params": [NAN], "n_g3": 1, "g5_params": [0.0, 1.0, 1.0], "n_g5": 1}, NOT_FINITE),
    ({"g5_params": [1.0, 1.0, INF], "n_g5": 1}, NOT_FINITE),
    ({"g5_params": [1.0, -2.0, 1.0], "n_g5": 1}, "ACSF G5 eta and zeta parameters must be positive"),
    ({"g5_params": [0.0, 2.0, 1.0], "n_g5": 1}, "ACSF G5 eta and zeta parameters must be positive"),
])
def test_option_errors_in_order(fields, message):
    options = acsf_options([6], 4.0)
    for name, value in fields.items():
        setattr(options, name, value)
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(ValueError) as error:
        dc.AcsfCalculator(options).compute(*batch([lone_cluster([[0, 0, 0], [1, 0, 0]])]), control=control)
    assert str(error.value) == message
    assert (control.total(), control.cancelled()) == (7, True)  # a failed call leaves the control alone


def test_unconstrained_parameters_are_accepted():
    rows = compute([6], 4.0, [lone_cluster([[0, 0, 0], [1, 0, 0], [0, 1.5, 0]])],
                   g2=[(1.0, -2.0)], g3=[-3.0], g4=[(1.0, 1.0, -7.0)], g5=[(1.0, 2.0, 0.0)])
    assert rows.shape == (3, 1 + 1 + 1 + 2)


def test_wrapping_count_never_sizes_anything():
    options = acsf_options([6, 8], 4.0)
    options.n_g4, options.g4_params = WRAPPING_COUNT, [1.0, 1.0]
    calc = dc.AcsfCalculator(options)
    with pytest.raises(ValueError, match=INVALID):
        calc.feature_count
    with pytest.raises(ValueError, match=INVALID):
        calc.compute(*batch([lone_cluster([[0, 0, 0]])]))


def test_check_order_closed_then_batch_then_species_then_options():
    bad_options = acsf_options([6], 4.0)
    bad_options.n_g2 = 1
    good = batch([lone_cluster([[0, 0, 0], [1, 0, 0]])])
    not_periodic = good[:3] + (np.zeros((1, 3), np.int32),) + good[4:]
    foreign = (np.array([6, 9], np.int32),) + good[1:]

    calc = dc.AcsfCalculator(bad_options)
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(*not_periodic)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(*foreign)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calculator([6, 6], 4.0).compute(*good)
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        calc.compute(*not_periodic)


def test_calculator_keeps_its_own_copy_of_the_options():
    options = acsf_options([8, 1], 4.0, g2=[(1.0, 0.0)])
    calc = dc.AcsfCalculator(options)
    options.species = [1]
    options.n_g2 = 0
    assert calc.species == [8, 1]
    assert calc.feature_count == 2 * 2
    assert not calc.closed()


# ---------------------------------------------------------------- control

def test_progress_counts_structures():
    calc = calculator([11, 17], 5.0, threads=2, **TERMS)
    control = dc.ComputeControl()
    for count in (3, 1):
        rows = calc.compute(*rock_salt_batch(count), control=control)
        assert rows.shape == (64 * count, calc.feature_count)
        assert (control.total(), control.completed(), control.cancelled()) == (count, count, False)
    empty = calc.compute(np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
                         np.zeros(1, np.int64), control=control)
    assert empty.shape == (0, calc.feature_count) and control.total() == 0


@pytest.mark.parametrize("structures", [400, 1], ids=["structure-parallel", "atom-parallel"])
def test_cancel_from_another_thread(structures):
    if structures == 1:
        big = rock_salt_batch(1)
        # One structure of 64 * 27 atoms: the atom loop is long enough to be interrupted.
        shifts = np.array(np.meshgrid(*[np.arange(3)] * 3, indexing="ij")).reshape(3, -1).T * 11.28
        arrays = (np.tile(big[0], 27), (big[1][None] + shifts[:, None]).reshape(-1, 3), big[2] * 3, big[3],
                  np.array([0, 64 * 27], np.int64))
    else:
        arrays = rock_salt_batch(structures)
    calc = calculator([11, 17], 6.0, threads=1, **TERMS)
    control = dc.ComputeControl()

    compute_cancelled_once_started(lambda control: calc.compute(*arrays, control=control), control)
    assert control.cancelled() and control.completed() < control.total()
