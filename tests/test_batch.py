import numpy as np
import pytest

import korvex

ase = pytest.importorskip("ase")
from ase.build import bulk  # noqa: E402


def test_batch_from_atoms_layout():
    structures = [bulk("Si", "diamond", a=5.43), bulk("NaCl", "rocksalt", a=5.64, cubic=True)]
    numbers, positions, cells, pbc, offsets = korvex.batch_from_atoms(structures)
    assert numbers.dtype == np.int32 and numbers.tolist() == [14, 14] + [11, 17] * 4
    assert positions.dtype == np.float64 and positions.shape == (10, 3)
    np.testing.assert_array_equal(positions[2:], structures[1].positions)
    assert cells.shape == (2, 3, 3)
    np.testing.assert_array_equal(cells[0], np.asarray(structures[0].cell))
    assert pbc.dtype == np.int32 and pbc.tolist() == [[1, 1, 1], [1, 1, 1]]
    assert offsets.dtype == np.int64 and offsets.tolist() == [0, 2, 10]
    assert all(a.flags.c_contiguous for a in (numbers, positions, cells, pbc, offsets))


def test_batch_from_no_atoms_is_a_valid_empty_batch():
    numbers, positions, cells, pbc, offsets = korvex.batch_from_atoms([])
    assert numbers.shape == (0,) and positions.shape == (0, 3) and cells.shape == (0, 3, 3)
    assert pbc.shape == (0, 3) and offsets.tolist() == [0]
