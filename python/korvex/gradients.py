"""Gradients of descriptor rows: the result objects and the gradient extension module.

For a row X of a structure with atoms at r_j in a cell, two derivatives are computed:

- positions: dX/dr_j at a fixed cell, for every atom j the row can depend on (the atoms within the
  cutoff of the row's centre, and the centre itself; all atoms of the structure for per-structure
  rows). Periodic images of an atom move with it, so their contributions are summed into it. The
  layout is sparse: ``samples[n] = (row, atom)`` sorted by row then atom, ``positions[n]`` the
  3 x features block of that pair.
- strain: dX/d eps[alpha, beta] at eps = 0, with positions and cell vectors both mapped by
  r_alpha -> r_alpha + sum_beta eps[alpha, beta] r_beta. A potential E(X) then has the virial
  -dE/d eps and the stress (1/V) dE/d eps.

The blocked layout (``gradient_layout="blocks"``, for families whose rows are made of feature blocks that
a neighbour moves one or a few at a time: the Featomic-compatible expansion and spectra, the Coulomb, sine
and Ewald matrices ordered "none" or "sorted_l2") stores only those blocks: ``block_features[b]`` lists the
row's features of block b, ``samples[n] = (row, atom, block)`` with ``positions[n]`` of shape (3, width),
and ``strain_samples[m] = (row, block)`` with ``strain[m]`` of shape (3, 3, width). Scattering each value
into the features of its block and adding gives the dense layout exactly (``to_dense()``).

Training needs only the vector-Jacobian product: ``descriptors.backward`` gives dL/dr and dL/d eps
for a given dL/dX without storing the Jacobian (forces = -dE/dr); with ``values=True`` it also gives the
rows, in the same pass for families whose backward computes them (MTP), so that the energy, forces and
stress of a linear model cost one call.
"""

from __future__ import annotations

import importlib
from dataclasses import dataclass

import numpy as np

KINDS = ("positions", "strain")
LAYOUTS = ("dense", "blocks")


def gradient_module():
    """The extension module of the gradients, ``korvex._gradients`` (of the same build as ``_descriptor_cpp``)."""
    return importlib.import_module("korvex._gradients")


def normalise_kinds(gradients) -> tuple[str, ...]:
    """The requested gradients as a tuple from "positions", "strain" (a string or a list of them)."""
    names = [gradients] if isinstance(gradients, str) else list(gradients)
    unknown = [name for name in names if name not in KINDS]
    if unknown:
        raise ValueError(f"gradients are 'positions' and 'strain', got {unknown[0]!r}")
    if not names:
        raise ValueError("gradients must name 'positions', 'strain' or both")
    return tuple(kind for kind in KINDS if kind in names)


def check_layout(layout) -> str:
    """The Jacobian layout, "dense" or "blocks"."""
    if layout not in LAYOUTS:
        raise ValueError(f"the gradient layout is 'dense' or 'blocks', got {layout!r}")
    return layout


@dataclass(frozen=True)
class DescriptorGradients:
    """Descriptor rows with their gradients.

    ``values``: (rows, features), the rows the plain call returns.
    ``samples``: (n, 2) int64, (row, atom) pairs whose derivative can be non-zero, sorted by row then atom;
    in the blocked layout (n, 3), (row, atom, block), sorted.
    ``positions``: (n, 3, features), d values[row] / d r[atom]; blocked: (n, 3, width), d values[row,
    block_features[block]] / d r[atom]. None unless requested.
    ``strain``: (rows, 3, 3, features), d values[row] / d eps; blocked: (m, 3, 3, width) for the
    ``strain_samples``. None unless requested.
    ``strain_samples``: blocked layout only: (m, 2) int64, (row, block), sorted.
    ``block_features``: blocked layout only: (blocks, width) int64, the row's features of each block.
    """

    values: np.ndarray
    samples: np.ndarray
    positions: np.ndarray | None
    strain: np.ndarray | None
    strain_samples: np.ndarray | None = None
    block_features: np.ndarray | None = None

    @property
    def layout(self) -> str:
        return "dense" if self.block_features is None else "blocks"

    def dense_positions(self, atom_count: int) -> np.ndarray:
        """The positions gradient as a dense (rows, atoms, 3, features) array: for small systems only."""
        if self.positions is None:
            raise ValueError("the positions gradient was not requested")
        dense = np.zeros((self.values.shape[0], atom_count, 3, self.values.shape[1]))
        if self.block_features is None:
            dense[self.samples[:, 0], self.samples[:, 1]] = self.positions
            return dense
        rows, atoms, blocks = self.samples.T
        np.add.at(dense, (rows[:, None, None], atoms[:, None, None], np.arange(3)[None, :, None],
                          self.block_features[blocks][:, None, :]), self.positions)
        return dense

    def to_dense(self) -> DescriptorGradients:
        """The same gradients in the dense layout: (row, atom) samples (those of the blocked samples) with
        3 x features blocks, and (rows, 3, 3, features) strain. Equal to the dense layout's values, bit for
        bit; for small systems."""
        if self.block_features is None:
            return self
        features = self.values.shape[1]
        pairs, sample_of = np.unique(self.samples[:, :2], axis=0, return_inverse=True)
        positions = strain = None
        if self.positions is not None:
            positions = np.zeros((len(pairs), 3, features))
            np.add.at(positions, (sample_of.reshape(-1)[:, None, None], np.arange(3)[None, :, None],
                                  self.block_features[self.samples[:, 2]][:, None, :]), self.positions)
        if self.strain is not None:
            rows, blocks = self.strain_samples.T
            strain = np.zeros((self.values.shape[0], 3, 3, features))
            np.add.at(strain, (rows[:, None, None, None], np.arange(3)[None, :, None, None],
                               np.arange(3)[None, None, :, None], self.block_features[blocks][:, None, None, :]),
                      self.strain)
        return DescriptorGradients(self.values, pairs.astype(np.int64), positions, strain)


@dataclass(frozen=True)
class BackwardGradients:
    """The vector-Jacobian product of a loss L(X) through the descriptor rows.

    ``positions``: (atoms, 3), dL/dr (the forces of an energy L are its negative).
    ``strain``: (structures, 3, 3), dL/d eps (the virial of an energy L is its negative).
    ``values``: (rows, features), the rows the plain call returns; None unless requested.
    """

    positions: np.ndarray
    strain: np.ndarray
    values: np.ndarray | None = None
