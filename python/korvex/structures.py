"""Conversion of ASE structures into the five flat batch arrays of the extension."""

from __future__ import annotations

from dataclasses import dataclass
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


# Gap added to the neighbour cutoff when the caller gives no vacuum width: images then sit clearly
# beyond the cutoff, also after rounding.
VACUUM_MARGIN = 1.0


@dataclass(frozen=True)
class Padding:
    """Vacuum placed around the structures that are not periodic in all three directions."""

    vacuum: float
    structures: tuple[int, ...]

    def describe(self, unit: str = "") -> str:
        count = len(self.structures)
        which = "structure" if count == 1 else "structures"
        listed = ", ".join(str(index) for index in self.structures[:5]) + (", ..." if count > 5 else "")
        return (f"{count} {which} not periodic in every direction ({listed}) placed in a cell with "
                f"{self.vacuum:g}{' ' + unit if unit else ''} of vacuum between images along the non-periodic "
                f"directions")


# Widest vacuum whose padded cell still has a volume within double range, even padded in all three directions.
LARGEST_VACUUM = 1e100


def default_vacuum(cutoff: float | None) -> float:
    """Vacuum width wider than ``cutoff`` (None: the descriptor uses no periodic images)."""
    return (cutoff or 0.0) + VACUUM_MARGIN


def pad_to_periodic(atoms, vacuum: float):
    """Return a fully periodic copy of ``atoms`` that behaves like the original within ``vacuum``.

    Along every non-periodic direction the lattice vector is replaced by one orthogonal to the
    periodic vectors and to the other replaced ones, long enough that the images of the structure
    are ``vacuum`` apart; the atoms are moved along those directions only, into the middle of the
    cell. Any neighbour search with a cutoff below ``vacuum`` then finds exactly the neighbours of
    the isolated (or slab, or wire) structure.
    """
    if not np.isfinite(vacuum) or vacuum <= 0:
        raise ValueError(f"vacuum must be finite and positive, got {vacuum}")
    if vacuum > LARGEST_VACUUM:
        raise ValueError(f"vacuum must be at most {LARGEST_VACUUM:g}, got {vacuum:g}")
    periodic = [bool(flag) for flag in atoms.get_pbc()]
    padded = atoms.copy()
    if all(periodic):
        return padded
    cell = np.array(atoms.get_cell(), dtype=np.float64)
    positions = np.array(atoms.get_positions(), dtype=np.float64)
    open_axes = _open_directions(cell, periodic)
    for direction, axis in open_axes.items():
        heights = positions @ axis
        low, high = (heights.min(), heights.max()) if len(heights) else (0.0, 0.0)
        cell[direction] = (high - low + vacuum) * axis
        positions += (0.5 * vacuum - low) * axis
    padded.set_cell(cell)
    padded.set_positions(positions)
    padded.set_pbc(True)
    return padded


def _open_directions(cell: np.ndarray, periodic: list[bool]) -> dict[int, np.ndarray]:
    """Unit vectors for the non-periodic directions, orthogonal to the periodic lattice vectors."""
    for k in range(3):
        if periodic[k] and not np.linalg.norm(cell[k]) > 0:
            raise ValueError(f"periodic direction {k} has no lattice vector")
    kept = [cell[k] / np.linalg.norm(cell[k]) for k in range(3) if periodic[k]]
    if not kept:
        axes = list(np.eye(3))
    elif len(kept) == 1:
        # Cross with the Cartesian axis least aligned with the periodic vector: well conditioned.
        across = np.cross(kept[0], np.eye(3)[np.argmin(np.abs(kept[0]))])
        across /= np.linalg.norm(across)
        axes = [across, np.cross(kept[0], across)]
    else:
        normal = np.cross(kept[0], kept[1])
        if not np.linalg.norm(normal) > 1e-12:
            raise ValueError("the periodic lattice vectors are parallel")
        axes = [normal / np.linalg.norm(normal)]
    open_axes = dict(zip([k for k in range(3) if not periodic[k]], axes))
    trial = cell.copy()
    for direction, axis in open_axes.items():
        trial[direction] = axis
    if np.linalg.det(trial) < 0:  # keep the cell right-handed
        first = min(open_axes)
        open_axes[first] = -open_axes[first]
    return open_axes


def periodic_batch_from_atoms(atoms_list: Iterable, cutoff: float | None, vacuum: float | None = None):
    """Batch arrays of ``atoms_list`` with every structure made fully periodic.

    Structures periodic in all three directions pass unchanged; the others are padded with
    ``vacuum`` (default: ``cutoff`` plus a margin) by :func:`pad_to_periodic`, which leaves the
    descriptors of a family whose neighbour radius is ``cutoff`` those of the isolated structure.
    ``cutoff`` None stands for a family that uses no periodic images. Returns
    ``((numbers, positions, cells, pbc, offsets), Padding)``.
    """
    atoms_list = list(atoms_list)
    if vacuum is None:
        vacuum = default_vacuum(cutoff)
    elif cutoff is not None and not vacuum > cutoff:
        raise ValueError(f"vacuum must be wider than the neighbour cutoff {cutoff:g}, got {vacuum:g}")
    padded = tuple(index for index, atoms in enumerate(atoms_list) if not all(atoms.get_pbc()))
    for index in padded:
        atoms_list[index] = pad_to_periodic(atoms_list[index], vacuum)
    return batch_from_atoms(atoms_list), Padding(float(vacuum), padded)
