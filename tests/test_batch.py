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


import _descriptor_cpp as dc  # noqa: E402


def good_batch():
    """Two water-free toy structures: H2 in a cube and a lone O, as the five arrays (lists, so cases can edit)."""
    return {
        "numbers": [1, 1, 8],
        "positions": [[0.0, 0.0, 0.0], [0.0, 0.0, 0.74], [1.0, 1.0, 1.0]],
        "cells": [np.eye(3) * 5.0, np.eye(3) * 6.0],
        "pbc": [[1, 1, 1], [1, 1, 1]],
        "offsets": [0, 2, 3],
    }


# Entry points that take a batch, grouped by the validation they apply.
MATRIX_VALIDATED = {
    "compute_coulomb_matrix": lambda b: dc.compute_coulomb_matrix(**b, n_atoms_max=4, permutation="none"),
    "compute_matrix": lambda b: dc.compute_matrix(**b, n_atoms_max=4, permutation="none"),
    "compute_mbtr": lambda b: dc.compute_mbtr(**b, species=[1, 8]),
    "compute_ead": lambda b: dc.compute_ead(**b, eta=[1.0], rs=[1.0]),
}
CALCULATOR_VALIDATED = {}
if hasattr(dc, "SoapCalculator"):
    def soap(b):
        options = korvex.soap_options([1, 8], r_cut=3.0, n_max=2, l_max=2, sigma=0.5)
        return dc.SoapCalculator(options).compute(**b)
    CALCULATOR_VALIDATED["SoapCalculator"] = soap
if hasattr(dc, "AcsfCalculator"):
    def acsf(b):
        options = dc.AcsfOptions()
        options.species, options.r_cut = [1, 8], 3.0
        return dc.AcsfCalculator(options).compute(**b)
    CALCULATOR_VALIDATED["AcsfCalculator"] = acsf
ALL_ENTRIES = {**MATRIX_VALIDATED, **CALCULATOR_VALIDATED}


def edited(**changes):
    batch = good_batch()
    batch.update(changes)
    return batch


SHAPE_FAULTS = [
    ("positions with two columns", edited(positions=[[0.0, 0.0]] * 3), "invalid StructureBatch array shapes"),
    ("numbers two-dimensional", edited(numbers=[[1, 1, 8]]), "invalid StructureBatch array shapes"),
    ("numbers zero-dimensional", edited(numbers=np.int32(1)), "invalid StructureBatch array shapes"),
    ("cells not 3x3", edited(cells=np.zeros((2, 3, 2))), "invalid StructureBatch array shapes"),
    ("pbc one-dimensional", edited(pbc=[1, 1, 1, 1, 1, 1]), "invalid StructureBatch array shapes"),
    ("empty offsets", edited(offsets=[]), "invalid StructureBatch array shapes"),
    ("one position row too many", edited(positions=[[0.0, 0.0, 0.0]] * 4), "StructureBatch arrays have inconsistent lengths"),
    ("one cell too few", edited(cells=[np.eye(3)]), "StructureBatch arrays have inconsistent lengths"),
    ("offsets past the atoms", edited(offsets=[0, 2, 5]), "offsets do not describe the flattened arrays"),
    ("huge offsets", edited(offsets=[0, 2**62, 3]), "offsets must be monotonic"),
    ("decreasing offsets", edited(offsets=[0, 3, 2]), None),  # validators differ: see below
    ("slab", edited(pbc=[[1, 1, 1], [1, 1, 0]]), "only fully periodic structures are supported"),
    ("singular cell", edited(cells=[np.eye(3) * 5.0, np.zeros((3, 3))]), "cell matrix is singular"),
    ("NaN position", edited(positions=[[0.0, 0.0, 0.0], [0.0, np.nan, 0.74], [1.0, 1.0, 1.0]]), "positions must be finite"),
    ("infinite position", edited(positions=[[0.0, 0.0, 0.0], [0.0, 0.0, np.inf], [1.0, 1.0, 1.0]]), "positions must be finite"),
]


@pytest.mark.parametrize("entry", sorted(ALL_ENTRIES))
@pytest.mark.parametrize("case, batch, message", SHAPE_FAULTS, ids=[c[0] for c in SHAPE_FAULTS])
def test_bad_batches_get_their_message(entry, case, batch, message):
    if message is None:
        message = ("offsets do not describe the flattened arrays" if entry in MATRIX_VALIDATED
                   else "offsets must be monotonic")
    with pytest.raises(ValueError) as info:
        ALL_ENTRIES[entry](batch)
    assert str(info.value) == message


@pytest.mark.parametrize("entry", sorted(ALL_ENTRIES))
def test_empty_batch_gives_an_empty_result(entry):
    empty = {"numbers": np.zeros(0, np.int32), "positions": np.zeros((0, 3)), "cells": np.zeros((0, 3, 3)),
             "pbc": np.zeros((0, 3), np.int32), "offsets": [0]}
    assert ALL_ENTRIES[entry](empty).shape[0] == 0


@pytest.mark.parametrize("entry", sorted(ALL_ENTRIES))
def test_read_only_and_cast_inputs_are_accepted(entry):
    batch = {key: np.array(value) for key, value in good_batch().items()}
    expected = ALL_ENTRIES[entry](batch)
    for array in batch.values():
        array.setflags(write=False)
    batch["numbers"] = batch["numbers"].astype(np.float64)  # cast exactly to int32
    np.testing.assert_array_equal(ALL_ENTRIES[entry](batch), expected)
