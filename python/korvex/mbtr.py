"""Names of ``_descriptor_cpp.compute_mbtr``'s codes and labels of its blocks.

Codes of the extension (names accepted by ``korvex.descriptors.mbtr`` and the command line):

- geometry: 0 ``atomic_number``, 1 ``distance``, 2 ``inverse_distance``, 3 ``angle`` (degrees), 4 ``cosine``;
- weighting: 0 ``unity``, 1 ``exp``, 2 ``inverse_square``, 3 ``smooth_cutoff``;
- normalization: 0 ``none``, 1 ``l2``, 2 ``n_atoms``, 3 ``valle_oganov``.

Each row is a sequence of blocks of ``grid_n`` values; :func:`block_labels` names them, so that
``row.reshape(len(labels), grid_n)[labels.index((11, 17))]`` is the Na-Cl distance histogram.

Example::

    from ase.build import bulk
    from korvex import descriptors
    from korvex.mbtr import block_labels
    rows = descriptors.mbtr([bulk("NaCl", "rocksalt", a=5.64)], geometry="angle", grid_min=0, grid_max=180,
                            grid_sigma=3)
    labels = block_labels([11, 17], "angle")
"""

from __future__ import annotations

from typing import Sequence

GEOMETRIES = {"atomic_number": 0, "distance": 1, "inverse_distance": 2, "angle": 3, "cosine": 4}
WEIGHTINGS = {"unity": 0, "exp": 1, "inverse_square": 2, "smooth_cutoff": 3}
NORMALIZATIONS = {"none": 0, "l2": 1, "n_atoms": 2, "valle_oganov": 3}


def _code(value, names: dict[str, int]) -> int:
    return names[value] if isinstance(value, str) else int(value)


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
