"""Coulomb, sine and Ewald sum matrices of ASE structures in one call.

Each function takes one periodic ASE ``Atoms`` (giving one row) or a sequence of them (giving one row per
structure) and returns what ``_descriptor_cpp.compute_coulomb_matrix`` / ``compute_matrix`` compute:
the matrix padded to ``n_atoms_max`` atoms and flattened (``n_atoms_max**2`` values), or its
``n_atoms_max`` eigenvalues by decreasing magnitude with ``permutation="eigenspectrum"``.
``n_atoms_max`` defaults to the largest structure given. ``permutation`` is "none" (atoms in the given
order), "sorted_l2" (rows by decreasing Euclidean norm) or "eigenspectrum". Every structure must be
periodic in all three directions.

    >>> from ase.build import bulk
    >>> from korvex.matrices import ewald_matrix
    >>> ewald_matrix(bulk("NaCl", "rocksalt", a=5.64), permutation="eigenspectrum").shape
    (2,)
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
from korvex.structures import batch_from_atoms

_SINE, _EWALD, _COULOMB = 0, 1, 2


def _as_batch(structures, n_atoms_max):
    single = hasattr(structures, "get_positions")
    atoms_list = [structures] if single else list(structures)
    if n_atoms_max is None:
        n_atoms_max = max((len(atoms) for atoms in atoms_list), default=1)
    return single, batch_from_atoms(atoms_list), n_atoms_max


def _shaped(single: bool, rows: np.ndarray) -> np.ndarray:
    return rows[0] if single else rows


def coulomb_matrix(structures, n_atoms_max=None, permutation="none", exponent=2.4, control=None) -> np.ndarray:
    """Coulomb matrix with plain Cartesian distances (no periodic images).

    Diagonal 0.5·Z^exponent, off-diagonal Z_i·Z_j / |r_i − r_j|; any finite exponent is accepted.
    """
    single, batch, n_atoms_max = _as_batch(structures, n_atoms_max)
    return _shaped(single, dc.compute_coulomb_matrix(*batch, n_atoms_max, permutation, exponent, control=control))


def sine_matrix(structures, n_atoms_max=None, permutation="none", exponent=2.4, control=None) -> np.ndarray:
    """Sine matrix: off-diagonal Z_i·Z_j / |Σ_k sin²(π s_k) a_k| for the fractional difference s.

    Periodic in every atom position; the diagonal is 0.5·Z^exponent (exponent > 0).
    """
    single, batch, n_atoms_max = _as_batch(structures, n_atoms_max)
    return _shaped(single, dc.compute_matrix(*batch, n_atoms_max, permutation, exponent, kind=_SINE, control=control))


def ewald_matrix(structures, n_atoms_max=None, permutation="none", accuracy=1e-5, w=1.0, r_cut=None, g_cut=None,
                 a=None, control=None) -> np.ndarray:
    """Ewald sum matrix: the periodic Coulomb interaction of every atom pair in a neutralising background.

    ``a`` is the splitting parameter α (by default (n·w/V²)^(1/6)·√π per structure); ``r_cut`` and
    ``g_cut`` are the real- and reciprocal-space cutoffs, given together or derived from ``accuracy``
    (between 0 and 1). Structures are computed in parallel.
    """
    single, batch, n_atoms_max = _as_batch(structures, n_atoms_max)
    rows = dc.compute_matrix(*batch, n_atoms_max, permutation, kind=_EWALD, accuracy=accuracy, w=w,
                             r_cut=r_cut or 0.0, g_cut=g_cut or 0.0, a=a or 0.0, control=control)
    return _shaped(single, rows)
