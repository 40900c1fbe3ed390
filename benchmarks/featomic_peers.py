"""featomic's gradients in Korvex's layout, for the tests and the benchmarks."""

from __future__ import annotations

import itertools

import numpy as np


def featomic_lode_positions(tensor, species, offsets, atom_count, max_radial, max_angular):
    """featomic's LODE positions gradients as Korvex's dense (rows, atoms, 3, features) array; ``offsets`` are
    the batch's first atom of each structure."""
    S, N, H = len(species), max_radial + 1, (max_angular + 1) ** 2
    dense = np.zeros((atom_count, atom_count, 3, S * S * H * N))
    for key, block in tensor.items():
        l = key["o3_lambda"]
        first = (species.index(key["center_type"]) * S + species.index(key["neighbor_type"])) * H * N
        rows = offsets[block.samples.values[:, 0]] + block.samples.values[:, 1]
        gradient = block.gradient("positions")
        sample, system, atom = gradient.samples.values.T
        values = np.asarray(gradient.values)  # (samples, xyz, 2l + 1, n)
        for component, n in itertools.product(range(2 * l + 1), range(N)):
            feature = first + (l * l + component) * N + n
            dense[rows[sample], offsets[system] + atom, :, feature] = values[:, :, component, n]
    return dense
