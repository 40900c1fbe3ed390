"""The records of a cluster run: its sources, what surveying them found, and the plan every task follows.

Shared by the cluster runner and the store it writes, so that neither imports the other for them.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Source:
    """One entry of ``sources``: a structure file with an optional selection, or structures in memory."""

    name: str
    path: str | None = None
    selection: str = ":"
    structures: tuple = ()

    def describe(self, survey: Survey) -> dict:
        if self.path is None:
            return {"name": self.name, "structures": len(self.structures), "sha256": survey.digest}
        return {"name": self.name, "sha256": survey.digest}


@dataclass(frozen=True)
class Survey:
    """What the client needs to know of a source's structures: file positions, atoms and periodicity."""

    file_range: range          # positions in the file of the selected structures
    atom_counts: np.ndarray    # int64 per structure
    numbers: np.ndarray        # int32 per atom
    periodic: np.ndarray       # bool per structure: periodic in all three directions
    digest: str                # SHA-256 of the file, or of the structures in memory
    file_state: tuple | None   # size and modification time of the file when the survey read it
    frame_offsets: np.ndarray | None = None  # (extended) XYZ: byte offset of every frame and of the end


@dataclass(frozen=True)
class Plan:
    """Everything a task needs, identical on every worker."""

    family: str
    parameters: dict
    species: list
    vacuum: float
    threads: int
    sources: tuple
    surveys: tuple
    structure_source: np.ndarray  # per global structure: its source
    structure_local: np.ndarray   # per global structure: its position within the source
    row_offsets: np.ndarray       # int64, structures + 1
    task_rows: int
    row_name: str                 # "atoms" or "structures"
