"""Conversion of ASE structures into the five flat batch arrays of the extension."""

from __future__ import annotations

from typing import Iterable

import numpy as np


def batch_from_atoms(atoms_list: Iterable) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Return ``(numbers, positions, cells, pbc, offsets)`` for a sequence of ASE ``Atoms``.

    numbers int32 (n,), positions float64 (n, 3), cells float64 (s, 3, 3) with lattice vectors as rows,
    pbc int32 (s, 3), offsets int64 (s + 1,): structure k owns atoms offsets[k] to offsets[k + 1] - 1.
    """
    atoms_list = list(atoms_list)
    counts = [len(atoms) for atoms in atoms_list]
    offsets = np.zeros(len(atoms_list) + 1, dtype=np.int64)
    np.cumsum(counts, out=offsets[1:])
    if atoms_list:
        numbers = np.concatenate([atoms.get_atomic_numbers() for atoms in atoms_list]).astype(np.int32)
        positions = np.concatenate([atoms.get_positions() for atoms in atoms_list]).astype(np.float64)
        cells = np.array([np.asarray(atoms.get_cell()) for atoms in atoms_list], dtype=np.float64)
        pbc = np.array([atoms.get_pbc() for atoms in atoms_list], dtype=np.int32)
    else:
        numbers = np.zeros(0, dtype=np.int32)
        positions = np.zeros((0, 3))
        cells = np.zeros((0, 3, 3))
        pbc = np.zeros((0, 3), dtype=np.int32)
    return (
        np.ascontiguousarray(numbers),
        np.ascontiguousarray(positions.reshape(-1, 3)),
        np.ascontiguousarray(cells.reshape(-1, 3, 3)),
        np.ascontiguousarray(pbc.reshape(-1, 3)),
        offsets,
    )
