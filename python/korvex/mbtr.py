"""MBTR conveniences around ``_descriptor_cpp.compute_mbtr``: ASE input, named codes, block labels.

Codes of the extension (names accepted here):

- geometry: 0 ``atomic_number``, 1 ``distance``, 2 ``inverse_distance``, 3 ``angle`` (degrees), 4 ``cosine``;
- weighting: 0 ``unity``, 1 ``exp``, 2 ``inverse_square``, 3 ``smooth_cutoff``;
- normalization: 0 ``none``, 1 ``l2``, 2 ``n_atoms``, 3 ``valle_oganov``.

Each row is a sequence of blocks of ``grid_n`` values; :func:`block_labels` names them, so that
``row.reshape(len(labels), grid_n)[labels.index((11, 17))]`` is the Na-Cl distance histogram.

Example::

    from ase.build import bulk
    from korvex.mbtr import mbtr, block_labels
    rows = mbtr([bulk("NaCl", "rocksalt", a=5.64)], geometry="angle", grid_min=0, grid_max=180, grid_sigma=3)
"""

from __future__ import annotations

from typing import Iterable, Sequence

import numpy as np

import _descriptor_cpp as dc
from korvex.structures import batch_from_atoms

GEOMETRIES = {"atomic_number": 0, "distance": 1, "inverse_distance": 2, "angle": 3, "cosine": 4}
WEIGHTINGS = {"unity": 0, "exp": 1, "inverse_square": 2, "smooth_cutoff": 3}
NORMALIZATIONS = {"none": 0, "l2": 1, "n_atoms": 2, "valle_oganov": 3}


def _code(value, names: dict[str, int]) -> int:
    return names[value] if isinstance(value, str) else int(value)


def mbtr(atoms_list: Iterable, species: Sequence[int] | None = None, geometry="distance", weighting="exp",
         normalization="none", **kwargs) -> np.ndarray:
    """MBTR rows of a sequence of ASE ``Atoms`` (one per structure, or one per atom with ``local=True``).

    ``species`` defaults to the sorted atomic numbers present. ``geometry``, ``weighting`` and
    ``normalization`` take the names above or the integer codes; every other keyword (``grid_min``,
    ``grid_max``, ``grid_sigma``, ``grid_n``, ``normalize_gaussians``, ``scale``, ``threshold``, ``r_cut``,
    ``sharpness``, ``local``, ``control``) goes to ``compute_mbtr`` unchanged.
    """
    atoms_list = list(atoms_list)
    batch = batch_from_atoms(atoms_list)
    if species is None:
        species = sorted(set(batch[0].tolist()))
    return dc.compute_mbtr(*batch, species=list(species), geometry=_code(geometry, GEOMETRIES),
                           weighting=_code(weighting, WEIGHTINGS), normalization=_code(normalization, NORMALIZATIONS),
                           **kwargs)


def block_labels(species: Sequence[int], geometry="distance", local: bool = False) -> list[tuple[int, ...]]:
    """Atomic numbers naming each block of a row, in row order.

    Global rows: ``(Z,)`` for the one-body histogram, ``(Za, Zb)`` for pairs (Za first in ``species``
    order), ``(Za, Zv, Zb)`` for angles with the vertex ``Zv`` in the middle. Local rows use 0 for the
    centre atom: ``(0, Z)`` pairs, ``(Za, 0, Zb)`` angles at the centre and ``(0, Zv, Zb)`` angles at a
    neighbour; labels containing 0 twice name blocks that always stay zero.
    Local one-body rows have the global layout and hold only the atom's own Gaussian.
    """
    geometry = _code(geometry, GEOMETRIES)
    species = list(species)
    count = len(species)
    pairs = [(species[a], species[b]) for a in range(count) for b in range(a, count)]
    if geometry == 0:
        return [(z,) for z in species]
    if not local:
        if geometry in (1, 2):
            return pairs
        return [(za, zv, zb) for zv in species for (za, zb) in pairs]
    extended = [0] + species
    if geometry in (1, 2):
        return [(0, z) for z in extended]
    at_centre = [(extended[a], 0, extended[b]) for a in range(count + 1) for b in range(a, count + 1)]
    at_neighbor = [(0, zv, zb) for zv in species for zb in extended]
    return at_centre + at_neighbor
