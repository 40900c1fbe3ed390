"""Column labels of ``_descriptor_cpp.compute_ead`` rows (``korvex.descriptors.ead`` computes them from ASE).

Example::

    from ase.build import bulk
    from korvex import descriptors
    from korvex.ead import column_labels
    rows = descriptors.ead([bulk("Cu", "fcc", a=3.61)], eta=[0.5, 1.0], rs=[0.0, 2.0], max_degree=2, cutoff=5.0)
    labels = column_labels(2, [0.5, 1.0], [0.0, 2.0])   # (degree, eta, rs) of every column
"""

from __future__ import annotations

from typing import Sequence


def column_labels(max_degree: int, eta: Sequence[float], rs: Sequence[float]) -> list[tuple[int, float, float]]:
    """``(degree, eta, rs)`` of every column. The value of degree k sums the squared moments of every
    degree up to k, scaled by k! / cutoff^(2k)."""
    return [(k, e, r) for k in range(max_degree + 1) for e in eta for r in rs]
