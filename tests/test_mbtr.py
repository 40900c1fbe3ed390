"""compute_mbtr: brute-force reference, DScribe agreement, invariances, validation order, control."""

from __future__ import annotations

import itertools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.special import erf

import _descriptor_cpp as dc
from korvex import batch_from_atoms
from korvex.mbtr import block_labels

ase = pytest.importorskip("ase")
from ase import Atoms  # noqa: E402
from ase.build import bulk  # noqa: E402

ATOMIC_NUMBER, DISTANCE, INVERSE_DISTANCE, ANGLE, COSINE = range(5)
UNITY, EXP, INVERSE_SQUARE, SMOOTH_CUTOFF = range(4)
NONE, L2, N_ATOMS, VALLE_OGANOV = range(4)

GRIDS = {
    ATOMIC_NUMBER: dict(grid_min=0.0, grid_max=20.0, grid_sigma=0.3, grid_n=41),
    DISTANCE: dict(grid_min=0.0, grid_max=6.0, grid_sigma=0.15, grid_n=40),
    INVERSE_DISTANCE: dict(grid_min=0.0, grid_max=1.2, grid_sigma=0.03, grid_n=40),
    ANGLE: dict(grid_min=0.0, grid_max=180.0, grid_sigma=6.0, grid_n=36),
    COSINE: dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.06, grid_n=36),
}


def skewed_triple():
    """Three species in an oblique cell, one atom outside the cell."""
    return Atoms("HOC", positions=[[0.0, 0.0, 0.0], [1.1, 0.2, 0.1], [0.3, 1.4, 4.6]],
                 cell=[[3.5, 0.0, 0.0], [0.4, 3.8, 0.0], [0.3, 0.5, 4.1]], pbc=True)


def rattled(atoms, seed):
    atoms = atoms.copy()
    atoms.rattle(0.08, seed=seed)
    return atoms


@pytest.fixture(scope="module")
def small_structures():
    return [rattled(bulk("NaCl", "rocksalt", a=5.64), 1), skewed_triple(), rattled(bulk("Si", "diamond", a=5.43), 2)]


SPECIES = [1, 6, 8, 11, 14, 17]


def mbtr(structures, **kwargs):
    return dc.compute_mbtr(*batch_from_atoms(structures), **kwargs)


# ---------------------------------------------------------------------------------------------
# Slow NumPy transcription over a brute-force image search.


def neighbor_radius(geometry, weighting, grid_max, scale, threshold, r_cut):
    radius = r_cut if r_cut > 0 else (grid_max if weighting == UNITY else 0.0)
    if weighting == EXP and scale > 0:
        radius = max(radius, -np.log(threshold) * (0.5 if geometry in (ANGLE, COSINE) else 1.0) / scale)
    return radius if radius > 0 else grid_max


def brute_neighbors(atoms, radius):
    """For every atom: (neighbour index, shifted?, vector) of every image within the radius, self excluded."""
    cell = np.asarray(atoms.cell)
    positions = atoms.positions
    reach = np.ceil(radius * np.linalg.norm(np.linalg.inv(cell), axis=0)).astype(int) + 2
    shifts = np.array(list(itertools.product(*(range(-n, n + 1) for n in reach))))
    result = []
    for i in range(len(atoms)):
        entries = []
        for j in range(len(atoms)):
            vectors = positions[j] + shifts @ cell - positions[i]
            for shift, vector in zip(shifts, vectors):
                r = np.linalg.norm(vector)
                if 1e-12 < r <= radius:
                    entries.append((j, bool(np.any(shift)), vector))
        result.append(entries)
    return result


def reference_mbtr(atoms, species, geometry, weighting=EXP, normalization=NONE, grid_min=0.0, grid_max=6.0,
                   grid_sigma=0.1, grid_n=50, normalize_gaussians=True, scale=0.5, threshold=1e-3, r_cut=6.0,
                   sharpness=2.0, local=False):
    S, G = len(species), grid_n
    P = S * (S + 1) // 2
    index = {z: k for k, z in enumerate(species)}
    kinds = [index[z] for z in atoms.numbers]
    spacing = (grid_max - grid_min) / (G - 1)
    centres = grid_min + spacing * np.arange(G)

    def gaussian(x, w):
        if w == 0 or x < grid_min - 8 * grid_sigma or x > grid_max + 8 * grid_sigma:
            return np.zeros(G)
        width = np.sqrt(2) * grid_sigma
        bracket = erf((centres + spacing / 2 - x) / width) - erf((centres - spacing / 2 - x) / width)
        if not normalize_gaussians:
            bracket = bracket * np.sqrt(2 * np.pi) * grid_sigma
        return w * bracket / (2 * spacing)

    def weight(r1, r2, r3):
        if weighting == EXP:
            w = np.exp(-scale * (r1 + r2 + r3))
            return 0.0 if w < threshold else w
        if weighting == INVERSE_SQUARE:
            return 1 / max(1e-30, r1 * r1) if r1 <= r_cut else 0.0
        if weighting == SMOOTH_CUTOFF:
            if not (r1 <= r_cut and r2 <= r_cut):
                return 0.0
            f = lambda x: 1 + sharpness * x ** (sharpness + 1) - (sharpness + 1) * x ** sharpness  # noqa: E731
            return f(min(r1 / r_cut, 1.0)) * f(min(r2 / r_cut, 1.0))
        return 1.0

    def pair(a, b, count=S):
        a, b = min(a, b), max(a, b)
        return a * count - a * (a + 1) // 2 + b

    def cosine(p, q, o):
        return 1.0 if 2 * p * q <= 0 else float(np.clip((p * p + q * q - o * o) / (2 * p * q), -1, 1))

    def angle_value(c):
        return c if geometry == COSINE else np.degrees(np.arccos(c))

    n = len(atoms)
    neighbors = [] if geometry == ATOMIC_NUMBER else brute_neighbors(
        atoms, neighbor_radius(geometry, weighting, grid_max, scale, threshold, r_cut))
    if not local:
        blocks = {ATOMIC_NUMBER: S, DISTANCE: P, INVERSE_DISTANCE: P}.get(geometry, S * P)
        row = np.zeros((blocks, G))
        for i in range(n):
            if geometry == ATOMIC_NUMBER:
                row[kinds[i]] += gaussian(atoms.numbers[i], 1.0)
            elif geometry in (DISTANCE, INVERSE_DISTANCE):
                for j, shifted, d in neighbors[i]:
                    if not shifted and j < i:
                        continue
                    r = np.linalg.norm(d)
                    x = r if geometry == DISTANCE else 1 / r
                    row[pair(kinds[i], kinds[j])] += gaussian(x, weight(r, 0, 0) * (0.5 if shifted else 1.0))
            else:
                for (ja, _, da), (jb, _, db) in itertools.combinations(neighbors[i], 2):
                    ra, rb, rab = np.linalg.norm(da), np.linalg.norm(db), np.linalg.norm(da - db)
                    row[kinds[i] * P + pair(kinds[ja], kinds[jb])] += gaussian(
                        angle_value(cosine(ra, rb, rab)), weight(ra, rb, rab))
        if normalization == VALLE_OGANOV and geometry != ATOMIC_NUMBER:
            counts = np.bincount(kinds, minlength=S).astype(float)
            volume = abs(np.linalg.det(np.asarray(atoms.cell)))
            for a in range(S):
                for b in range(a, S):
                    if geometry in (DISTANCE, INVERSE_DISTANCE):
                        product = counts[a] * (counts[a] / 2 if a == b else counts[b])
                        if product:
                            row[pair(a, b)] *= volume / (4 * np.pi * product)
                    else:
                        for v in range(S):
                            if counts[v] * counts[a] * counts[b]:
                                row[v * P + pair(a, b)] *= volume / (counts[v] * counts[a] * counts[b])
        rows = row.reshape(1, -1)
    else:
        E = S + 1
        blocks = {ATOMIC_NUMBER: S, DISTANCE: E, INVERSE_DISTANCE: E}.get(geometry, E * (3 * S + 2) // 2)
        rows = np.zeros((n, blocks, G))
        for i in range(n):
            if geometry == ATOMIC_NUMBER:
                rows[i, kinds[i]] += gaussian(atoms.numbers[i], 1.0)
            elif geometry in (DISTANCE, INVERSE_DISTANCE):
                for j, _, d in neighbors[i]:
                    r = np.linalg.norm(d)
                    rows[i, 1 + kinds[j]] += gaussian(r if geometry == DISTANCE else 1 / r, weight(r, 0, 0))
            else:
                region = E * (E + 1) // 2
                for (ja, _, da), (jb, _, db) in itertools.combinations(neighbors[i], 2):
                    ra, rb, rab = np.linalg.norm(da), np.linalg.norm(db), np.linalg.norm(da - db)
                    w = weight(ra, rb, rab)
                    sa, sb = kinds[ja], kinds[jb]
                    rows[i, pair(sa + 1, sb + 1, E)] += gaussian(angle_value(cosine(ra, rb, rab)), w)
                    rows[i, region + sa * E + sb + 1] += gaussian(angle_value(cosine(ra, rab, rb)), w)
                    rows[i, region + sb * E + sa + 1] += gaussian(angle_value(cosine(rb, rab, ra)), w)
        rows = rows.reshape(n, -1)
    for row in rows:
        if normalization == L2 and np.linalg.norm(row) > 0:
            row /= np.linalg.norm(row)
        elif normalization == N_ATOMS and n > 0:
            row /= n
    return rows


REFERENCE_CASES = [
    # geometry, weighting, normalization, extra settings
    (ATOMIC_NUMBER, UNITY, N_ATOMS, {}),
    (DISTANCE, EXP, NONE, dict(scale=1.0, r_cut=0.0)),
    (DISTANCE, UNITY, VALLE_OGANOV, dict(r_cut=3.6)),
    (INVERSE_DISTANCE, INVERSE_SQUARE, L2, dict(r_cut=4.0)),
    (DISTANCE, SMOOTH_CUTOFF, NONE, dict(r_cut=3.8, sharpness=3.0, normalize_gaussians=False)),
    (ANGLE, EXP, VALLE_OGANOV, dict(scale=1.2, threshold=1e-2, r_cut=0.0)),
    (COSINE, SMOOTH_CUTOFF, N_ATOMS, dict(r_cut=3.2, normalize_gaussians=False)),
    (ANGLE, UNITY, L2, dict(r_cut=3.0)),
]


@pytest.mark.parametrize("local", [False, True], ids=["global", "local"])
@pytest.mark.parametrize("geometry, weighting, normalization, extra", REFERENCE_CASES)
def test_matches_brute_force_transcription(small_structures, geometry, weighting, normalization, extra, local):
    settings = dict(species=SPECIES, geometry=geometry, weighting=weighting, normalization=normalization,
                    local=local, **GRIDS[geometry], **extra)
    structures = small_structures[:2]
    ours = mbtr(structures, **settings)
    expected = np.vstack([reference_mbtr(atoms, **settings) for atoms in structures])
    assert ours.shape == expected.shape
    assert np.abs(expected).max() > 0
    np.testing.assert_allclose(ours, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


def test_local_atomic_number_rows_sum_to_global_row_with_empty_structures():
    # More structures than atom rows: every row must stay within the array.
    structures = [Atoms(cell=np.eye(3) * 3, pbc=True), skewed_triple(), Atoms(cell=np.eye(3) * 4, pbc=True),
                  Atoms(cell=np.eye(3) * 4, pbc=True), Atoms(cell=np.eye(3) * 4, pbc=True)]
    settings = dict(species=[1, 6, 8], geometry=ATOMIC_NUMBER, **GRIDS[ATOMIC_NUMBER])
    local = mbtr(structures, local=True, **settings)
    whole = mbtr(structures, **settings)
    assert local.shape == (3, whole.shape[1])
    np.testing.assert_allclose(local.sum(axis=0), whole[1], rtol=1e-14)
    assert not whole[[0, 2, 3, 4]].any()
    # Each atom's row holds only its own species block.
    assert [np.flatnonzero(np.abs(row).reshape(3, -1).sum(axis=1)).tolist() for row in local] == [[0], [2], [1]]


# ---------------------------------------------------------------------------------------------
# DScribe (black box) on periodic structures with one to three species.


DSCRIBE_GEOMETRY = {ATOMIC_NUMBER: "atomic_number", DISTANCE: "distance", INVERSE_DISTANCE: "inverse_distance",
                    ANGLE: "angle", COSINE: "cosine"}
DSCRIBE_WEIGHTING = {UNITY: "unity", EXP: "exp", INVERSE_SQUARE: "inverse_square", SMOOTH_CUTOFF: "smooth_cutoff"}
DSCRIBE_NORMALIZATION = {NONE: "none", L2: "l2", N_ATOMS: "n_atoms", VALLE_OGANOV: "valle_oganov"}


def dscribe_weighting(weighting, settings):
    keys = {EXP: ("scale", "threshold"), INVERSE_SQUARE: ("r_cut",), SMOOTH_CUTOFF: ("r_cut", "sharpness")}
    return dict(function=DSCRIBE_WEIGHTING[weighting], **{k: settings[k] for k in keys.get(weighting, ())})


def dscribe_layout(descriptor, species, geometry, grid_n, local):
    """Column index of every one of our columns in DScribe's layout (-1 for our always-empty blocks)."""
    from ase.data import chemical_symbols

    columns = []
    for label in block_labels(species, geometry, local):
        if label.count(0) >= 2:
            columns += [-1] * grid_n
            continue
        key = tuple("X" if z == 0 else chemical_symbols[z] for z in label) if local else label
        where = descriptor.get_location(key)
        columns += list(range(where.start, where.stop))
    return np.array(columns)


DSCRIBE_CASES = [
    (ATOMIC_NUMBER, UNITY, N_ATOMS, {}),
    (DISTANCE, EXP, NONE, dict(scale=0.5, threshold=1e-3)),
    (DISTANCE, EXP, L2, dict(scale=0.7, threshold=1e-3, normalize_gaussians=False)),
    (DISTANCE, EXP, VALLE_OGANOV, dict(scale=0.5, threshold=1e-3)),
    (INVERSE_DISTANCE, INVERSE_SQUARE, N_ATOMS, dict(r_cut=5.0)),
    (ANGLE, EXP, VALLE_OGANOV, dict(scale=0.6, threshold=1e-2)),
    (COSINE, EXP, NONE, dict(scale=0.6, threshold=1e-2, normalize_gaussians=False)),
    (ANGLE, SMOOTH_CUTOFF, L2, dict(r_cut=4.0, sharpness=2.0)),
]


@pytest.mark.parametrize("geometry, weighting, normalization, extra", DSCRIBE_CASES)
def test_global_rows_agree_with_dscribe(small_structures, geometry, weighting, normalization, extra):
    from dscribe.descriptors import MBTR
    from benchmarks.peer_compat import dscribe_compatible_ase

    grid = GRIDS[geometry]
    # r_cut 0 leaves the neighbour radius to the Exp threshold, as DScribe does.
    settings = dict(dict(scale=0.5, threshold=1e-3, r_cut=0.0, sharpness=2.0, normalize_gaussians=True), **extra)
    descriptor = MBTR(species=SPECIES, geometry={"function": DSCRIBE_GEOMETRY[geometry]},
                      grid=dict(min=grid["grid_min"], max=grid["grid_max"], sigma=grid["grid_sigma"], n=grid["grid_n"]),
                      weighting=dscribe_weighting(weighting, settings),
                      normalize_gaussians=settings["normalize_gaussians"],
                      normalization=DSCRIBE_NORMALIZATION[normalization], periodic=True)
    ours = mbtr(small_structures, species=SPECIES, geometry=geometry, weighting=weighting,
                normalization=normalization, **grid, **settings)
    columns = dscribe_layout(descriptor, SPECIES, geometry, grid["grid_n"], local=False)
    for row, atoms in zip(ours, small_structures):
        with dscribe_compatible_ase():
            expected = descriptor.create(atoms)
        assert np.abs(expected).max() > 0 or geometry in (ANGLE, COSINE)
        np.testing.assert_allclose(row, expected[columns], rtol=1e-8, atol=1e-9 * max(1.0, np.abs(expected).max()))


@pytest.mark.parametrize("geometry", [DISTANCE, ANGLE])
def test_local_rows_agree_with_dscribe_lmbtr(geometry):
    from dscribe.descriptors import LMBTR
    from benchmarks.peer_compat import dscribe_compatible_ase

    grid = GRIDS[geometry]
    scale, threshold = (0.5, 1e-3) if geometry == DISTANCE else (0.6, 1e-2)
    species = [1, 6, 8]
    atoms = skewed_triple()
    descriptor = LMBTR(species=species, geometry={"function": DSCRIBE_GEOMETRY[geometry]},
                       grid=dict(min=grid["grid_min"], max=grid["grid_max"], sigma=grid["grid_sigma"], n=grid["grid_n"]),
                       weighting=dict(function="exp", scale=scale, threshold=threshold), periodic=True)
    ours = mbtr([atoms], species=species, geometry=geometry, scale=scale, threshold=threshold, r_cut=0.0,
                local=True, **grid)
    with dscribe_compatible_ase():
        expected = descriptor.create(atoms)
    columns = dscribe_layout(descriptor, species, geometry, grid["grid_n"], local=True)
    assert not ours[:, columns < 0].any()
    np.testing.assert_allclose(ours[:, columns >= 0], expected[:, columns[columns >= 0]], rtol=1e-9,
                               atol=1e-12 * np.abs(expected).max())
    unmapped = np.setdiff1d(np.arange(expected.shape[1]), columns)
    assert not expected[:, unmapped].any()


# ---------------------------------------------------------------------------------------------
# Invariances.


def rotation(seed):
    q, r = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


INVARIANCE_CASES = [
    (DISTANCE, dict(weighting=EXP, scale=0.8)),
    (INVERSE_DISTANCE, dict(weighting=INVERSE_SQUARE, r_cut=4.5)),
    (ANGLE, dict(weighting=EXP, scale=1.0, threshold=1e-2, r_cut=0.0)),
    (COSINE, dict(weighting=SMOOTH_CUTOFF, r_cut=3.5)),
]


@pytest.mark.parametrize("geometry, extra", INVARIANCE_CASES)
def test_global_rows_invariant_under_rotation_translation_permutation(small_structures, geometry, extra):
    atoms = small_structures[1]
    settings = dict(species=SPECIES, geometry=geometry, **GRIDS[geometry], **extra)
    expected = mbtr([atoms], **settings)
    moved = atoms.copy()
    turn = rotation(3)
    moved.set_cell(np.asarray(atoms.cell) @ turn.T)
    moved.positions = atoms.positions @ turn.T + [0.7, -2.1, 5.3]
    shuffled = atoms[[2, 0, 1]]
    both = mbtr([moved, shuffled], **settings)
    np.testing.assert_allclose(both, np.vstack([expected, expected]), rtol=1e-9, atol=1e-12 * expected.max())


@pytest.mark.parametrize("geometry", [DISTANCE, ANGLE])
def test_local_rows_follow_the_atom_permutation(small_structures, geometry):
    atoms = small_structures[1]
    settings = dict(species=SPECIES, geometry=geometry, local=True, r_cut=0.0, threshold=1e-2, **GRIDS[geometry])
    order = [1, 2, 0]
    np.testing.assert_allclose(mbtr([atoms[order]], **settings), mbtr([atoms], **settings)[order], rtol=1e-10,
                               atol=1e-14)


@pytest.mark.parametrize("geometry, normalization", [
    (DISTANCE, N_ATOMS), (DISTANCE, L2), (DISTANCE, VALLE_OGANOV), (ANGLE, N_ATOMS), (COSINE, L2)])
def test_normalized_global_rows_do_not_depend_on_the_supercell(small_structures, geometry, normalization):
    atoms = small_structures[0]
    settings = dict(species=SPECIES, geometry=geometry, normalization=normalization, scale=0.5, threshold=1e-3,
                    r_cut=0.0, **GRIDS[geometry])
    cell, bigger = mbtr([atoms, atoms.repeat((2, 1, 1))], **settings)
    assert cell.any()
    np.testing.assert_allclose(bigger, cell, rtol=1e-9, atol=1e-12 * np.abs(cell).max())


# ---------------------------------------------------------------------------------------------
# Weightings, broadening and periodic self-images.


@pytest.mark.parametrize("weighting, geometry", [(INVERSE_SQUARE, DISTANCE), (SMOOTH_CUTOFF, DISTANCE),
                                                 (SMOOTH_CUTOFF, ANGLE)])
def test_cutoff_weightings_vanish_beyond_r_cut(weighting, geometry):
    # Nearest distance 2.0: nothing survives r_cut 1.99, something survives 2.01.
    trimer = Atoms("OOO", positions=[[0, 0, 0], [2.0, 0, 0], [0, 2.5, 0]], cell=np.eye(3) * 20, pbc=True)
    settings = dict(species=[8], geometry=geometry, weighting=weighting, **GRIDS[geometry])
    inside, outside = (mbtr([trimer], r_cut=r, **settings) for r in (2.51, 1.99))
    assert inside.any() and not outside.any()


def test_periodic_self_images_count_once_per_shift_pair():
    # One atom in a cube of edge 3: six images at 3, each pair of opposite images worth one pair.
    atom = Atoms("C", positions=[[0.2, 0.3, 0.1]], cell=np.eye(3) * 3.0, pbc=True)
    row = mbtr([atom], species=[6], weighting=UNITY, r_cut=3.5, grid_min=2.0, grid_max=4.0, grid_n=201,
               grid_sigma=0.05)
    assert row.sum() * 0.01 == pytest.approx(3.0, rel=1e-12)
    assert np.argmax(row[0]) == 100


def test_unit_height_gaussian_on_a_grid_point():
    sigma = 0.4
    row = mbtr([Atoms("C", cell=np.eye(3) * 3, pbc=True)], species=[6], geometry=ATOMIC_NUMBER,
               normalize_gaussians=False, grid_min=0.0, grid_max=10.0, grid_n=11, grid_sigma=sigma)[0]
    assert row[6] == pytest.approx(erf(1 / (2 * np.sqrt(2) * sigma)) * np.sqrt(2 * np.pi) * sigma, rel=1e-13)


def test_contributions_beyond_eight_sigma_outside_the_grid_are_dropped():
    carbon = [Atoms("C", cell=np.eye(3) * 3, pbc=True)]
    settings = dict(species=[6], geometry=ATOMIC_NUMBER, grid_min=0.0, grid_sigma=0.1, grid_n=30)
    assert not mbtr(carbon, grid_max=5.19, **settings).any()
    assert mbtr(carbon, grid_max=5.6, **settings).any()


def test_results_do_not_depend_on_the_neighbor_search_threads(tmp_path):
    script = textwrap.dedent("""
        import sys
        import numpy as np
        from ase.build import bulk
        import _descriptor_cpp as dc
        from korvex import batch_from_atoms
        single = bulk("NaCl", "rocksalt", a=5.64).repeat((2, 2, 1))
        single.rattle(0.1, seed=4)
        batches = [[single], [single, bulk("Si", "diamond", a=5.43), single[:5]]]
        rows = [dc.compute_mbtr(*batch_from_atoms(b), species=[11, 14, 17], geometry=g, local=local, threshold=1e-2)
                for b in batches for g in (1, 3) for local in (False, True)]
        np.save(sys.argv[1], np.concatenate([r.ravel() for r in rows]))
    """)
    results = []
    for threads in ("1", "2"):
        out = tmp_path / f"threads{threads}.npy"
        env = {**os.environ, "OMP_NUM_THREADS": threads}
        subprocess.run([sys.executable, "-c", script, str(out)], check=True, env=env)
        results.append(np.load(out))
    assert results[0].tobytes() == results[1].tobytes()


# ---------------------------------------------------------------------------------------------
# Validation: messages and their order.


def one_batch(numbers=(8,), pbc=(1, 1, 1)):
    return (np.array(numbers, np.int32), np.zeros((len(numbers), 3)), np.eye(3)[None] * 4.0,
            np.array([pbc], np.int32), np.array([0, len(numbers)], np.int64))


EMPTY_BATCH = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
               np.zeros(1, np.int64))


@pytest.mark.parametrize("batch, kwargs, message", [
    (one_batch(pbc=(1, 1, 0)), dict(species=[8, 8], grid_n=1), "only fully periodic structures are supported"),
    (one_batch(numbers=(0,)), dict(species=[8]), "atomic numbers must be positive"),
    (one_batch(numbers=(6,)), dict(species=[8], grid_n=1), "batch contains an atomic number outside calculator species"),
    (one_batch(), dict(species=[8, 1, 8], grid_n=1), "species must not contain duplicates"),
    (one_batch(), dict(species=[8], grid_n=1), "invalid MBTR grid"),
    (one_batch(), dict(species=[8], grid_n=-1), "invalid MBTR grid"),
    (one_batch(), dict(species=[8], grid_min=6.0), "invalid MBTR grid"),
    (one_batch(), dict(species=[8], grid_sigma=0.0), "invalid MBTR grid"),
    (one_batch(), dict(species=[8], grid_sigma=float("nan")), "invalid MBTR grid"),
    (one_batch(), dict(species=[8], grid_max=float("inf")), "invalid MBTR grid"),
    (one_batch(), dict(species=[8, -1], grid_n=0), "invalid MBTR grid"),
    (one_batch(), dict(species=[8], geometry=5, grid_n=0), "invalid MBTR grid"),
    (one_batch(), dict(species=[8, -1], geometry=5), "invalid MBTR geometry"),
    (one_batch(), dict(species=[8], geometry=-1), "invalid MBTR geometry"),
    (one_batch(), dict(species=[8, 0]), "species must contain unique positive atomic numbers"),
    (EMPTY_BATCH, dict(species=[]), "species must not be empty"),
    (EMPTY_BATCH, dict(species=list(range(1, 3001)), geometry=ANGLE, grid_n=2 ** 30), "MBTR descriptor size overflows"),
    (one_batch(), dict(species=[8], threshold=0.0), "neighbor cutoff must be finite and positive"),
    (one_batch(), dict(species=[8], threshold=-1.0), "neighbor cutoff must be finite and positive"),
    (one_batch(), dict(species=[8], weighting=UNITY, r_cut=0.0, grid_min=-3.0, grid_max=-1.0),
     "neighbor cutoff must be finite and positive"),
])
@pytest.mark.parametrize("entry", ["values", "jacobian", "backward"])
def test_invalid_input_is_reported_in_order(batch, kwargs, message, entry):
    from korvex.gradients import gradient_module

    call = {"values": dc.compute_mbtr, "jacobian": gradient_module().mbtr_jacobian,
            "backward": lambda *arrays, **keywords: gradient_module().mbtr_backward(*arrays, dL_dX=np.zeros((0, 0)),
                                                                                   **keywords)}[entry]
    control = dc.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError) as error:
        call(*batch, **kwargs, control=control)
    assert str(error.value) == message
    if "neighbor" not in message:  # validation failures leave the control untouched
        assert (control.total(), control.completed()) == (7, 0)


def test_huge_exp_radius_ends_in_the_neighbor_search_error():
    with pytest.raises(ValueError, match="too many periodic images"):
        dc.compute_mbtr(*one_batch(), species=[8], scale=1e-7)


def test_atomic_number_geometry_needs_no_neighbor_radius():
    row = dc.compute_mbtr(*one_batch(), species=[8], geometry=ATOMIC_NUMBER, threshold=0.0, grid_max=10.0)
    assert row.shape == (1, 50) and row.any()


# ---------------------------------------------------------------------------------------------
# Control.


def test_control_counts_structures_and_a_prior_cancel_stops_the_call(small_structures):
    control = dc.ComputeControl()
    dc.compute_mbtr(*batch_from_atoms(small_structures), species=SPECIES, control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (3, 3, False)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="descriptor computation cancelled"):
        dc.compute_mbtr(*batch_from_atoms(small_structures), species=SPECIES, control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (3, 3, True)


def test_signature_defaults():
    # Defaults: Distance, Exp (scale 0.5, threshold 1e-3), 50 points on [0, 6], global.
    atoms = skewed_triple()
    explicit = mbtr([atoms], species=[1, 6, 8], geometry=1, weighting=1, normalization=0, grid_min=0.0, grid_max=6.0,
                    grid_sigma=0.1, grid_n=50, normalize_gaussians=True, scale=0.5, threshold=0.001, r_cut=6.0,
                    sharpness=2.0, local=False)
    np.testing.assert_array_equal(mbtr([atoms], species=[1, 6, 8]), explicit)
    assert explicit.shape == (1, 6 * 50)


def test_notebook_function_names_codes_and_labels_every_block():
    from korvex import descriptors

    atoms = skewed_triple()
    rows = descriptors.mbtr([atoms], geometry="cosine", weighting="smooth_cutoff", normalization="l2", r_cut=3.5,
                            grid_min=-1.0, grid_max=1.0)
    np.testing.assert_array_equal(rows, mbtr([atoms], species=[1, 6, 8], geometry=COSINE, weighting=SMOOTH_CUTOFF,
                                             normalization=L2, r_cut=3.5, grid_min=-1.0, grid_max=1.0))
    for geometry in GRIDS:
        for local in (False, True):
            out = mbtr([atoms], species=[8, 1, 6], geometry=geometry, local=local, **GRIDS[geometry])
            assert len(block_labels([8, 1, 6], geometry, local)) * GRIDS[geometry]["grid_n"] == out.shape[1]


# ---------------------------------------------------------------------------------------------
# Gradients.


def jacobian(structures, **settings):
    from korvex.gradients import DescriptorGradients, gradient_module

    return DescriptorGradients(*gradient_module().mbtr_jacobian(*batch_from_atoms(structures), **settings))


FINITE_DIFFERENCE_CASES = {
    "distance-exp": (DISTANCE, dict(weighting=EXP, scale=1.5, threshold=1e-6, r_cut=0.0)),
    "inverse-distance-inverse-square-l2": (INVERSE_DISTANCE, dict(weighting=INVERSE_SQUARE, r_cut=5.0,
                                                                  normalization=L2)),
    "angle-smooth-cutoff-valle-oganov": (ANGLE, dict(weighting=SMOOTH_CUTOFF, r_cut=3.4, normalization=VALLE_OGANOV)),
    "cosine-exp-n-atoms-unit-height": (COSINE, dict(weighting=EXP, scale=1.2, threshold=1e-4, r_cut=0.0,
                                                    normalization=N_ATOMS, normalize_gaussians=False)),
    "local-distance-smooth-cutoff-l2": (DISTANCE, dict(weighting=SMOOTH_CUTOFF, r_cut=5.0, sharpness=3.0,
                                                       normalization=L2, local=True)),
    "local-inverse-distance-exp-n-atoms": (INVERSE_DISTANCE, dict(weighting=EXP, scale=1.5, threshold=1e-6,
                                                                  r_cut=0.0, normalization=N_ATOMS, local=True)),
    "local-angle-exp": (ANGLE, dict(weighting=EXP, scale=1.4, threshold=1e-4, r_cut=0.0, local=True)),
    # Unity counts every entry of the search, so its radius keeps clear of the 3.5 of a cell vector: an image
    # exactly there is in or out by rounding.
    "local-cosine-unity-l2": (COSINE, dict(weighting=UNITY, r_cut=3.4, normalization=L2, local=True)),
}


@pytest.mark.parametrize("geometry, extra", FINITE_DIFFERENCE_CASES.values(), ids=FINITE_DIFFERENCE_CASES.keys())
def test_jacobian_matches_finite_differences(geometry, extra):
    # Angle radii stay below the shortest cell vector: an atom between two of its own images makes an angle of
    # 180 degrees whose value, computed from the sides, carries rounding noise of about 1e-6 degrees, which
    # differences over a step of 1e-5 would read as a slope.
    from gradient_checks import assert_matches_finite_differences

    atoms = rattled(skewed_triple(), 4)
    settings = dict(species=[1, 6, 8], geometry=geometry, **GRIDS[geometry], **extra)
    gradients = jacobian([atoms], **settings)
    values = mbtr([atoms], **settings)
    if extra.get("local"):
        # The local rows come from the gradient road's own search of the unwrapped cell: equal to rounding.
        np.testing.assert_allclose(gradients.values, values, rtol=1e-13, atol=1e-15 * np.abs(values).max())
    else:
        np.testing.assert_array_equal(gradients.values, values)
    assert np.abs(gradients.positions).max() > 0
    assert_matches_finite_differences(gradients, lambda moved: mbtr([moved], **settings), atoms)


def dscribe_derivatives(atoms, species, geometry, grid, weighting, normalization="none", periodic=True):
    """DScribe's analytical derivatives (atoms, 3, F) and values in our column order."""
    from dscribe.descriptors import MBTR
    from benchmarks.peer_compat import dscribe_compatible_ase

    descriptor = MBTR(species=species, geometry={"function": DSCRIBE_GEOMETRY[geometry]},
                      grid=dict(min=grid["grid_min"], max=grid["grid_max"], sigma=grid["grid_sigma"], n=grid["grid_n"]),
                      weighting=weighting, normalization=normalization, periodic=periodic)
    with dscribe_compatible_ase():
        derivatives, values = descriptor.derivatives(atoms, method="analytical")
    columns = dscribe_layout(descriptor, species, geometry, grid["grid_n"], local=False)
    return derivatives[..., columns], values[columns]


DSCRIBE_GRADIENT_CASES = {
    "inverse-distance-exp": (INVERSE_DISTANCE, EXP, NONE, dict(scale=0.5, threshold=1e-3, r_cut=0.0)),
    "distance-exp-valle-oganov": (DISTANCE, EXP, VALLE_OGANOV, dict(scale=0.7, threshold=1e-3, r_cut=0.0)),
    "distance-inverse-square-n-atoms": (DISTANCE, INVERSE_SQUARE, N_ATOMS, dict(r_cut=4.0)),
    "cosine-exp-valle-oganov": (COSINE, EXP, VALLE_OGANOV, dict(scale=0.3, threshold=1e-2, r_cut=0.0)),
    "cosine-smooth-cutoff": (COSINE, SMOOTH_CUTOFF, NONE, dict(r_cut=4.0, sharpness=2.0)),
}


@pytest.mark.parametrize("geometry, weighting, normalization, extra", DSCRIBE_GRADIENT_CASES.values(),
                         ids=DSCRIBE_GRADIENT_CASES.keys())
def test_global_gradients_agree_with_dscribe(geometry, weighting, normalization, extra):
    atoms = rattled(bulk("NaCl", "rocksalt", a=5.64, cubic=True), 5)
    species = [11, 17]
    expected, expected_values = dscribe_derivatives(atoms, species, geometry, GRIDS[geometry],
                                                    dscribe_weighting(weighting, extra),
                                                    DSCRIBE_NORMALIZATION[normalization])
    ours = jacobian([atoms], species=species, geometry=geometry, weighting=weighting, normalization=normalization,
                    **GRIDS[geometry], **extra)
    scale = np.abs(expected).max()
    assert scale > 0
    np.testing.assert_allclose(ours.values[0], expected_values, rtol=1e-10, atol=1e-10 * np.abs(expected_values).max())
    np.testing.assert_allclose(ours.dense_positions(len(atoms))[0], expected, rtol=1e-10, atol=1e-10 * scale)


def molecule():
    return Atoms("OCHH", positions=[[0.0, 0.0, 0.0], [1.21, 0.05, -0.02], [1.8, 0.93, 0.1], [1.75, -0.9, 0.08]])


@pytest.mark.parametrize("geometry, normalization", [("distance", "none"), ("cosine", "n_atoms")])
def test_padded_molecule_gradients_are_the_isolated_ones(geometry, normalization):
    from gradient_checks import assert_matches_finite_differences

    from korvex import descriptors

    code = {"distance": DISTANCE, "cosine": COSINE}[geometry]
    grid = GRIDS[code]
    settings = dict(geometry=geometry, weighting="unity", normalization=normalization, r_cut=6.0, **grid)
    atoms = molecule()
    ours = descriptors.mbtr(atoms, gradients=["positions", "strain"], **settings)
    wider = descriptors.mbtr(atoms, gradients=["positions", "strain"], vacuum=30.0, **settings)
    np.testing.assert_allclose(wider.positions, ours.positions, rtol=1e-12, atol=1e-12 * np.abs(ours.positions).max())
    np.testing.assert_allclose(wider.strain, ours.strain, rtol=1e-12, atol=1e-12 * np.abs(ours.strain).max())
    expected, _ = dscribe_derivatives(atoms, [1, 6, 8], code, grid, dict(function="unity"), normalization,
                                      periodic=False)
    np.testing.assert_allclose(ours.dense_positions(len(atoms))[0], expected, rtol=1e-10,
                               atol=1e-10 * np.abs(expected).max())
    assert_matches_finite_differences(ours, lambda moved: descriptors.mbtr(moved, **settings), atoms)


@pytest.mark.parametrize("settings", [
    dict(geometry="distance", weighting="exp", normalization="l2", r_cut=0.0),
    dict(geometry="cosine", weighting="exp", normalization="valle_oganov", scale=1.0, r_cut=0.0),
    dict(geometry="angle", weighting="smooth_cutoff", normalization="l2", r_cut=4.0, local=True),
    dict(geometry="atomic_number", local=True),
], ids=["distance-l2", "cosine-valle-oganov", "local-angle-l2", "local-atomic-number"])
def test_gradients_do_not_depend_on_threads_and_backward_contracts_the_jacobian(settings):
    from gradient_checks import assert_backward_is_contracted_jacobian

    from korvex import descriptors

    code = {"distance": DISTANCE, "cosine": COSINE, "angle": ANGLE, "atomic_number": ATOMIC_NUMBER}
    settings = dict(settings, species=[1, 6, 8, 11, 17], **GRIDS[code[settings["geometry"]]])
    # The 64-atom cell's global row is summed over two chunks of atoms.
    structures = [rattled(skewed_triple(), 6), rattled(bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat(2), 7)]
    one = descriptors.mbtr(structures, gradients=["positions", "strain"], threads=1, **settings)
    two = descriptors.mbtr(structures, gradients=["positions", "strain"], threads=2, **settings)
    # Alone, the 64-atom cell has the team: its chunks run on both threads. Its rows and samples come last.
    alone = descriptors.mbtr(structures[1:], gradients=["positions", "strain"], threads=2, **settings)
    rows, samples = len(alone.values), len(alone.positions)
    for kind in ("values", "positions", "strain"):
        np.testing.assert_array_equal(getattr(two, kind), getattr(one, kind))
    np.testing.assert_array_equal(alone.values, one.values[-rows:])
    np.testing.assert_array_equal(alone.positions, one.positions[-samples:])
    np.testing.assert_array_equal(alone.strain, one.strain[-rows:])
    np.testing.assert_array_equal(two.samples, one.samples)
    if not settings.get("local"):
        np.testing.assert_array_equal(one.values, descriptors.mbtr(structures, **settings))
    dl_dx = np.random.default_rng(5).normal(size=one.values.shape)
    backward = [descriptors.backward("mbtr", structures, dl_dx, threads=threads, **settings) for threads in (1, 2)]
    np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
    np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
    backward_alone = descriptors.backward("mbtr", structures[1:], dl_dx[-rows:], threads=2, **settings)
    np.testing.assert_array_equal(backward_alone.positions, backward[0].positions[len(structures[0]):])
    np.testing.assert_array_equal(backward_alone.strain, backward[0].strain[1:])
    sizes = [len(atoms) if settings.get("local") else 1 for atoms in structures]
    structure_of_row = np.repeat(np.arange(len(structures)), sizes)
    if settings["geometry"] == "atomic_number":
        assert not one.positions.any() and not one.strain.any() and not backward[0].positions.any()
        return
    assert_backward_is_contracted_jacobian(one, backward[0], dl_dx, structure_of_row)


def test_gradient_requests_and_dl_dx_are_checked():
    from korvex.gradients import gradient_module

    arrays = batch_from_atoms([skewed_triple()])
    settings = dict(species=[1, 6, 8], **GRIDS[DISTANCE])
    positions_only = gradient_module().mbtr_jacobian(*arrays, gradients=["positions"], **settings)
    assert positions_only[3] is None and positions_only[2].shape == (3, 3, 240)
    with pytest.raises(ValueError, match="^gradients are 'positions' and 'strain', got 'forces'$"):
        gradient_module().mbtr_jacobian(*arrays, gradients=["forces"], **settings)
    with pytest.raises(ValueError, match=r"^dL_dX must have shape \(1, 240\), one row per descriptor row, "
                                         r"got \(3, 240\)$"):
        gradient_module().mbtr_backward(*arrays, dL_dX=np.zeros((3, 240)), **settings)
    with pytest.raises(ValueError, match="^dL_dX must be finite$"):
        gradient_module().mbtr_backward(*arrays, dL_dX=np.full((1, 240), np.nan), **settings)


def test_command_line_writes_gradients(tmp_path):
    import ase.io

    from korvex import descriptors
    from korvex.cli import main

    structures = [rattled(skewed_triple(), 8), molecule()]
    ase.io.write(tmp_path / "in.extxyz", structures)
    stored = ase.io.read(tmp_path / "in.extxyz", ":")
    out = tmp_path / "out.npz"
    assert main(["mbtr", str(tmp_path / "in.extxyz"), "--geometry", "cosine", "--grid-min", "-1", "--grid-max", "1",
                 "--gradients", "positions,strain", "--quiet", "-o", str(out)]) == 0
    saved = np.load(out)
    expected = descriptors.mbtr(stored, geometry="cosine", grid_min=-1.0, grid_max=1.0,
                                gradients=["positions", "strain"])
    np.testing.assert_array_equal(saved["descriptors"], expected.values)
    np.testing.assert_array_equal(saved["gradient_samples"], expected.samples)
    np.testing.assert_array_equal(saved["positions_gradient"], expected.positions)
    np.testing.assert_array_equal(saved["strain_gradient"], expected.strain)


@pytest.mark.parametrize("settings", [
    dict(geometry=DISTANCE, normalization=L2, weighting=INVERSE_SQUARE, r_cut=1.0),
    dict(geometry=ANGLE, normalization=L2, weighting=SMOOTH_CUTOFF, r_cut=1.0, local=True),
    dict(geometry=ATOMIC_NUMBER, normalization=VALLE_OGANOV),
], ids=["l2-of-a-zero-row", "local-l2-of-zero-rows", "atomic-number"])
def test_rows_that_do_not_move_have_zero_gradients(settings):
    from korvex.gradients import gradient_module

    # Nothing within r_cut: the L2 norm is 0 and not differentiable; the rows stay 0 and so do their gradients.
    atoms = Atoms("OC", positions=[[0.0, 0.0, 0.0], [1.5, 0.3, 0.2]], cell=np.eye(3) * 5.0, pbc=True)
    settings = dict(settings, species=[6, 8], **GRIDS[settings["geometry"]])
    gradients = jacobian([atoms], **settings)
    np.testing.assert_array_equal(gradients.values, mbtr([atoms], **settings))
    assert not gradients.positions.any() and not gradients.strain.any()
    dl_dr, dl_deps = gradient_module().mbtr_backward(*batch_from_atoms([atoms]), dL_dX=np.ones(gradients.values.shape),
                                                     **settings)
    assert not dl_dr.any() and not dl_deps.any()
