import gc
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import _descriptor_cpp as dc
from conftest import random_cell


def graph(positions, cell, cutoff, numbers=None, pbc=(1, 1, 1)):
    positions = np.asarray(positions, dtype=float)
    if numbers is None:
        numbers = np.ones(len(positions), dtype=np.int32)
    return dc.build_neighbor_graph(numbers, positions, cell, np.asarray(pbc, dtype=np.int32), cutoff)


def brute_force(positions, cell, cutoff):
    """Every image within the cutoff, from a generous range of shifts: {centre: {(j, shift): vector}}."""
    inverse = np.linalg.inv(cell)
    fractional = positions @ inverse
    spread = fractional.max(axis=0) - fractional.min(axis=0) if len(positions) else np.zeros(3)
    reach = [int(math.ceil(cutoff * np.linalg.norm(inverse[:, k]) + spread[k])) + 1 for k in range(3)]
    shifts = np.array([(a, b, c) for a in range(-reach[0], reach[0] + 1) for b in range(-reach[1], reach[1] + 1)
                       for c in range(-reach[2], reach[2] + 1)])
    translations = shifts @ cell
    result = {}
    for i, p in enumerate(positions):
        entries = {}
        for j, q in enumerate(positions):
            vectors = q + translations - p
            squared = np.einsum("ij,ij->i", vectors, vectors)
            for k in np.nonzero(squared <= cutoff * cutoff)[0]:
                entries[(j, tuple(shifts[k]))] = vectors[k]
        result[i] = entries
    return result


def as_entries(result):
    offsets, neighbors, shifts, vectors, squared = result
    per_centre = {}
    for i in range(len(offsets) - 1):
        rows = range(offsets[i], offsets[i + 1])
        keys = [(int(neighbors[e]), tuple(int(x) for x in shifts[e])) for e in rows]
        assert len(set(keys)) == len(keys), "an image is listed twice"
        per_centre[i] = {key: (vectors[e], squared[e]) for key, e in zip(keys, rows)}
    return per_centre


def reference_order(positions, cell, cutoff):
    """Slow transcription of the search: image points in shift-major order, bins at least one cutoff wide,
    the 27 surrounding bins z-major, points of a bin in image order. Returns (neighbor, shift) per entry."""
    inverse = np.linalg.inv(cell)
    n = [int(math.floor(cutoff * np.linalg.norm(inverse[:, k]) + 1)) for k in range(3)]
    points = []
    for a in range(-n[0], n[0] + 1):
        for b in range(-n[1], n[1] + 1):
            for c in range(-n[2], n[2] + 1):
                for j, p in enumerate(positions):
                    points.append((j, (a, b, c), p + a * cell[0] + b * cell[1] + c * cell[2]))
    coords = np.array([p for _, _, p in points])
    lower = coords.min(axis=0) - 1e-10
    extent = coords.max(axis=0) + 1e-10 - lower
    counts = np.maximum(1, np.trunc(extent / cutoff)).astype(int)
    widths = np.maximum(extent / counts, cutoff)

    def bin_of(p):
        return tuple(int(min(max(int((p[k] - lower[k]) / widths[k]), 0), counts[k] - 1)) for k in range(3))

    bins = {}
    for index, (_, _, p) in enumerate(points):
        bins.setdefault(bin_of(p), []).append(index)
    order = []
    for i, p in enumerate(positions):
        ix, iy, iz = bin_of(p)
        for bz in range(max(iz - 1, 0), min(iz + 1, counts[2] - 1) + 1):
            for by in range(max(iy - 1, 0), min(iy + 1, counts[1] - 1) + 1):
                for bx in range(max(ix - 1, 0), min(ix + 1, counts[0] - 1) + 1):
                    for index in bins.get((bx, by, bz), []):
                        j, shift, q = points[index]
                        d = q - p
                        if d @ d <= cutoff * cutoff:
                            order.append((j, shift))
    return order


CELLS = [("triclinic", False), ("oblique", True)]


@pytest.mark.parametrize("kind, oblique", CELLS)
@pytest.mark.parametrize("cutoff", [1.7, 3.5, 8.0])
@pytest.mark.parametrize("wrapped", [True, False], ids=["wrapped", "unwrapped"])
def test_matches_brute_force(rng, kind, oblique, cutoff, wrapped):
    cell = random_cell(rng, oblique)
    fractional = rng.uniform(0.0, 1.0, (7, 3)) if wrapped else rng.uniform(-2.0, 3.0, (7, 3))
    positions = fractional @ cell
    found = as_entries(graph(positions, cell, cutoff))
    expected = brute_force(positions, cell, cutoff)
    for centre, entries in expected.items():
        assert set(found[centre]) == set(entries), f"centre {centre}"
        assert (centre, (0, 0, 0)) in found[centre]
        for key, vector in entries.items():
            got_vector, got_squared = found[centre][key]
            np.testing.assert_allclose(got_vector, vector, rtol=0, atol=1e-9)
            assert got_squared == pytest.approx(vector @ vector, rel=1e-12, abs=1e-12)
            x, y, z = (float(v) for v in got_vector)
            assert got_squared == x * x + y * y + z * z


@pytest.mark.parametrize("cutoff", [2.0, 4.5, 9.0])
def test_entry_order_follows_image_and_bin_order(rng, cutoff):
    cell = random_cell(rng)
    positions = rng.uniform(0.0, 1.0, (6, 3)) @ cell
    offsets, neighbors, shifts, _, _ = graph(positions, cell, cutoff)
    listed = [(int(j), tuple(int(x) for x in s)) for j, s in zip(neighbors, shifts)]
    assert listed == reference_order(positions, cell, cutoff)


def test_cutoff_is_inclusive_at_exact_distance():
    # A single atom in a cubic cell of edge 10: with cutoff 10 the six face images are at exactly 10.
    offsets, neighbors, shifts, vectors, squared = graph([[0.0, 0.0, 0.0]], np.eye(3) * 10.0, 10.0)
    assert list(offsets) == [0, 7]
    assert sorted(map(tuple, shifts.tolist())) == sorted(
        [(0, 0, 0), (1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)])
    assert list(graph([[0.0, 0.0, 0.0]], np.eye(3) * 10.0, 5.0)[0]) == [0, 1]


def test_result_shapes_and_types(rng):
    cell = random_cell(rng)
    positions = rng.uniform(0, 1, (5, 3)) @ cell
    offsets, neighbors, shifts, vectors, squared = graph(positions, cell, 3.0)
    m = len(neighbors)
    assert offsets.dtype == np.int64 and offsets.shape == (6,) and offsets[0] == 0 and offsets[-1] == m
    assert neighbors.dtype == np.int32 and shifts.dtype == np.int32 and shifts.shape == (m, 3)
    assert vectors.dtype == np.float64 and vectors.shape == (m, 3)
    assert squared.dtype == np.float64 and squared.shape == (m,)


def test_pbc_flags_are_ignored_and_inputs_are_cast(rng):
    cell = random_cell(rng)
    positions = rng.uniform(0, 1, (4, 3)) @ cell
    periodic = graph(positions, cell, 4.0)
    read_only = positions.copy()
    read_only.setflags(write=False)
    other = dc.build_neighbor_graph(np.array([1.0, 2.0, 3.0, 4.0]), read_only, cell.tolist(), [0, 0, 0], 4.0)
    for a, b in zip(periodic, other):
        np.testing.assert_array_equal(a, b)


def test_empty_structure():
    offsets, neighbors, shifts, vectors, squared = graph(np.zeros((0, 3)), np.eye(3) * 4.0, 3.0)
    assert list(offsets) == [0]
    assert neighbors.shape == (0,) and shifts.shape == (0, 3) and vectors.shape == (0, 3)


GOOD_CELL = np.eye(3) * 5.0
ERRORS = [
    # (numbers, positions, cell, pbc, cutoff, exception, message) — shapes are checked before anything else
    ([1], [[0, 0, 0]], np.zeros((3, 3, 1)), [1, 1, 1], 3.0, ValueError, "invalid single-structure neighbor graph shapes"),
    ([1], [[0, 0, 0]], GOOD_CELL, [1, 1], 3.0, ValueError, "invalid single-structure neighbor graph shapes"),
    ([1], [[0, 0, 0], [1, 1, 1]], GOOD_CELL, [1, 1, 1], 3.0, ValueError, "invalid single-structure neighbor positions"),
    ([1], [[0, 0]], GOOD_CELL, [1, 1, 1], 3.0, ValueError, "invalid single-structure neighbor positions"),
    ([1], [[0, 0, 0]], GOOD_CELL, [1, 1, 1], 0.0, ValueError, "neighbor cutoff must be finite and positive"),
    ([1], [[0, 0, 0]], GOOD_CELL, [1, 1, 1], -1.0, ValueError, "neighbor cutoff must be finite and positive"),
    ([1], [[0, 0, 0]], GOOD_CELL, [1, 1, 1], math.nan, ValueError, "neighbor cutoff must be finite and positive"),
    ([1], [[0, 0, 0]], GOOD_CELL, [1, 1, 1], math.inf, ValueError, "neighbor cutoff must be finite and positive"),
    ([1], [[0, 0, 0]], np.diag([5.0, 5.0, 0.0]), [1, 1, 1], 3.0, ValueError, "cell matrix is singular"),
    ([1], [[0, 0, 0]], np.diag([5.0, 5.0, math.nan]), [1, 1, 1], 3.0, ValueError, "cell matrix is singular"),
    ([1], [[0, math.nan, 0]], GOOD_CELL, [1, 1, 1], 3.0, ValueError, "positions must be finite"),
    ([1], [[0, math.inf, 0]], GOOD_CELL, [1, 1, 1], 3.0, ValueError, "positions must be finite"),
]


@pytest.mark.parametrize("numbers, positions, cell, pbc, cutoff, exception, message", ERRORS)
def test_errors(numbers, positions, cell, pbc, cutoff, exception, message):
    with pytest.raises(exception) as info:
        dc.build_neighbor_graph(numbers, positions, cell, pbc, cutoff)
    assert str(info.value) == message


def test_zero_dimensional_numbers_fail_in_axis_check():
    with pytest.raises(IndexError):
        dc.build_neighbor_graph(np.int32(1), [[0, 0, 0]], GOOD_CELL, [1, 1, 1], 3.0)


def test_huge_image_set_is_refused_cleanly():
    # Cutoffs of ~1e7 (derived by some families from their parameters) must not overflow or exhaust memory.
    with pytest.raises(ValueError, match="too many periodic images"):
        graph([[0.0, 0.0, 0.0]], GOOD_CELL, 1.0e7)


def test_far_apart_unwrapped_atoms_are_found():
    # Atoms several cells away from the origin cell still see each other's images within the cutoff.
    cell = np.eye(3) * 4.0
    positions = np.array([[0.5, 0.5, 0.5], [40.5, -39.5, 0.5 + 2.0]])
    found = as_entries(graph(positions, cell, 2.5))
    assert (1, (-10, 10, 0)) in found[0]


def test_large_clustered_structure_matches_brute_force(rng):
    # Enough atoms for the search to be split over threads in blocks of centres, and a dense cluster whose
    # rows far exceed the room reserved at the structure's mean density.
    cell = random_cell(rng) * 3.0
    fractional = np.vstack([rng.uniform(0.0, 1.0, (150, 3)), rng.uniform(0.40, 0.47, (200, 3))])
    positions = fractional @ cell
    cutoff = 4.0
    offsets, neighbors, shifts, vectors, squared = graph(positions, cell, cutoff)
    reach = [int(math.ceil(cutoff * np.linalg.norm(np.linalg.inv(cell)[:, k]))) + 1 for k in range(3)]
    image_shifts = np.array(np.meshgrid(*[np.arange(-r, r + 1) for r in reach], indexing="ij")).reshape(3, -1).T
    images = (positions[None, :, :] + (image_shifts @ cell)[:, None, :]).reshape(-1, 3)
    image_atom = np.tile(np.arange(len(positions)), len(image_shifts))
    image_shift = np.repeat(image_shifts, len(positions), axis=0)
    for centre in range(len(positions)):
        d = images - positions[centre]
        near = np.nonzero(np.einsum("ij,ij->i", d, d) <= cutoff * cutoff)[0]
        expected = {(int(image_atom[k]), tuple(image_shift[k])) for k in near}
        rows = range(offsets[centre], offsets[centre + 1])
        found = [(int(neighbors[e]), tuple(int(x) for x in shifts[e])) for e in rows]
        assert len(found) == len(set(found)) and set(found) == expected, f"centre {centre}"
        x, y, z = vectors[rows.start:rows.stop].T
        np.testing.assert_array_equal(squared[rows.start:rows.stop], x * x + y * y + z * z)


def test_each_array_outlives_the_others(rng):
    # The five arrays share one block of storage; keeping any one of them must keep its values valid.
    cell = random_cell(rng)
    positions = rng.uniform(0.0, 1.0, (200, 3)) @ cell
    reference = [array.copy() for array in graph(positions, cell, 5.0)]
    for kept in range(5):
        array = graph(positions, cell, 5.0)[kept]
        gc.collect()
        graph(positions + 0.3, cell, 5.0)  # reuses freed memory if the storage was released
        np.testing.assert_array_equal(array, reference[kept])


def test_same_graph_on_every_thread_count(tmp_path):
    # Clustered structures searched on one thread (20 and 40 atoms), by a team with the blocks joined on one
    # thread (200) and by a team throughout (700, with rows far beyond the room reserved), on 1, 2 and 3
    # threads: the same entries as the one-thread search, in the same order.
    script = textwrap.dedent("""
        import sys
        import numpy as np
        import _descriptor_cpp as dc
        sys.path.insert(0, sys.argv[2])
        from conftest import random_cell

        rng = np.random.default_rng(7)
        arrays = []
        for atoms, scale in [(20, 1.0), (40, 1.5), (200, 2.5), (700, 4.0)]:
            cell = random_cell(rng) * scale
            fractional = rng.uniform(0.0, 1.0, (atoms, 3))
            fractional[: atoms // 3] = rng.uniform(0.4, 0.5, (atoms // 3, 3))
            numbers = np.ones(atoms, np.int32)
            arrays += dc.build_neighbor_graph(numbers, fractional @ cell, cell, np.ones(3, np.int32), 4.5)
        np.savez(sys.argv[1], *arrays)
    """)
    results = []
    for threads in ("1", "2", "3"):
        out = tmp_path / f"threads{threads}.npz"
        env = {**os.environ, "OMP_NUM_THREADS": threads}
        subprocess.run([sys.executable, "-c", script, str(out), str(Path(__file__).parent)], check=True, env=env)
        with np.load(out) as saved:
            results.append([saved[name] for name in saved.files])
    for other in results[1:]:
        assert len(other) == len(results[0])
        for a, b in zip(results[0], other):
            assert a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
