"""Test helpers shared by several families: random periodic structures, their batch arrays, a
brute-force search of periodic images, and the transformations that must leave descriptors unchanged
(each returns the new structure and, per new atom, the original atom it stands for)."""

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

def rotate(numbers, positions, cell, rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    return (numbers, positions @ q.T, cell @ q.T), np.arange(len(numbers))


def translate(numbers, positions, cell, rng):
    return (numbers, positions + rng.normal(scale=3.0, size=3), cell), np.arange(len(numbers))


def permute(numbers, positions, cell, rng):
    order = rng.permutation(len(numbers))
    return (numbers[order], positions[order], cell), order


def supercell(numbers, positions, cell, rng):
    shifts = np.array([[a, 0, c] for a in range(2) for c in range(2)]) @ cell
    images = (positions[None, :, :] + shifts[:, None, :]).reshape(-1, 3)
    return (np.tile(numbers, 4), images, np.diag([2.0, 1.0, 2.0]) @ cell), np.tile(np.arange(len(numbers)), 4)
