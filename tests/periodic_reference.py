"""Test helpers shared by several families: random periodic structures, their batch arrays, and a
brute-force search of periodic images."""

import numpy as np


def brute_force_neighbors(positions, cell, centre, cutoff, closest=None):
    """Displacements and atom indices of every image within `cutoff` of atom `centre`, without the centre's
    own image; with `closest`, also without images at a distance of `closest` or less."""
    inverse = np.linalg.inv(cell)
    reach = [int(np.ceil(cutoff * np.linalg.norm(inverse[:, k]))) + 1 for k in range(3)]
    shifts = np.array(np.meshgrid(*[np.arange(-n, n + 1) for n in reach], indexing="ij")).reshape(3, -1).T
    displacements = positions[None, :, :] + (shifts @ cell)[:, None, :] - positions[centre]
    atoms = np.broadcast_to(np.arange(len(positions)), displacements.shape[:2])
    squared = np.einsum("sai,sai->sa", displacements, displacements)
    keep = (squared <= cutoff**2) & ~(np.all(shifts == 0, axis=1)[:, None] & (atoms == centre))
    if closest is not None:
        keep &= squared > closest**2
    return displacements[keep], atoms[keep]


def random_structure(rng, atomic_numbers, count, edge=5.0):
    """A random triclinic cell with `count` atoms drawn from `atomic_numbers`."""
    cell = np.diag(rng.uniform(0.9, 1.1, 3) * edge) + np.triu(rng.uniform(-0.3, 0.3, (3, 3)) * edge, 1)
    positions = rng.random((count, 3)) @ cell
    numbers = rng.choice(atomic_numbers, count).astype(np.int32)
    return numbers, positions, cell


def batch(structures):
    """The five batch arrays of a list of (numbers, positions, cell)."""
    counts = [len(numbers) for numbers, _, _ in structures]
    return (np.concatenate([s[0] for s in structures]).astype(np.int32),
            np.concatenate([s[1] for s in structures]).reshape(-1, 3),
            np.array([s[2] for s in structures]).reshape(-1, 3, 3),
            np.ones((len(structures), 3), np.int32),
            np.concatenate([[0], np.cumsum(counts)]).astype(np.int64))
