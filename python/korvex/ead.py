"""EAD conveniences around ``_descriptor_cpp.compute_ead``: ASE input and column labels.

Example::

    from ase.build import bulk
    from korvex.ead import ead, column_labels
    rows = ead([bulk("Cu", "fcc", a=3.61)], eta=[0.5, 1.0], rs=[0.0, 2.0], max_degree=2, cutoff=5.0)
    labels = column_labels(2, [0.5, 1.0], [0.0, 2.0])   # (degree, eta, rs) of every column
"""

from __future__ import annotations

from typing import Iterable, Sequence

import numpy as np

import _descriptor_cpp as dc
from korvex.structures import batch_from_atoms


def ead(atoms_list: Iterable, eta: Sequence[float], rs: Sequence[float], max_degree: int = 3, cutoff: float = 6.0,
        control=None) -> np.ndarray:
    """EAD rows (one per atom, batch order) of a sequence of ASE ``Atoms``."""
    return dc.compute_ead(*batch_from_atoms(atoms_list), max_degree=max_degree, cutoff=cutoff, eta=list(eta),
                          rs=list(rs), control=control)


def column_labels(max_degree: int, eta: Sequence[float], rs: Sequence[float]) -> list[tuple[int, float, float]]:
    """``(degree, eta, rs)`` of every column. The value of degree k sums the squared moments of every
    degree up to k, scaled by k! / cutoff^(2k)."""
    return [(k, e, r) for k in range(max_degree + 1) for e in eta for r in rs]
