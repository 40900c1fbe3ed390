"""Independent checks of descriptor gradients: central finite differences of the values, the translation
sum rule, and the backward mode against the contracted Jacobian."""

import numpy as np


def strained(atoms, eps):
    """Positions and cell vectors both mapped by r -> (1 + eps) r (column vectors)."""
    deformation = np.eye(3) + eps
    moved = atoms.copy()
    moved.set_cell(atoms.cell.array @ deformation.T, scale_atoms=False)
    moved.positions = atoms.positions @ deformation.T
    return moved


def finite_differences(values, atoms, step):
    """Dense dX/dr (rows, atoms, 3, F) and dX/d eps (rows, 3, 3, F) of values(atoms) by central differences."""
    reference = values(atoms)
    positions = np.zeros((reference.shape[0], len(atoms), 3, reference.shape[1]))
    strain = np.zeros((reference.shape[0], 3, 3, reference.shape[1]))
    for j in range(len(atoms)):
        for alpha in range(3):
            moved = [atoms.copy(), atoms.copy()]
            moved[0].positions[j, alpha] += step
            moved[1].positions[j, alpha] -= step
            positions[:, j, alpha] = (values(moved[0]) - values(moved[1])) / (2 * step)
    for alpha in range(3):
        for beta in range(3):
            eps = np.zeros((3, 3))
            eps[alpha, beta] = step
            strain[:, alpha, beta] = (values(strained(atoms, eps)) - values(strained(atoms, -eps))) / (2 * step)
    return positions, strain


def assert_matches_finite_differences(gradients, values, atoms, step=1e-5, rtol=1e-7):
    """A one-structure DescriptorGradients against central differences of `values`, and the sum rule."""
    positions, strain = finite_differences(values, atoms, step)
    dense = gradients.dense_positions(len(atoms))
    scale = np.abs(positions).max()
    np.testing.assert_allclose(dense, positions, rtol=rtol, atol=rtol * scale)
    np.testing.assert_allclose(gradients.strain, strain, rtol=rtol, atol=rtol * np.abs(strain).max())
    # Moving every atom together changes nothing.
    np.testing.assert_allclose(dense.sum(axis=1), 0.0, atol=1e-12 * scale)


def assert_backward_is_contracted_jacobian(gradients, backward, dl_dx, structure_of_row):
    """dL/dr and dL/d eps of a backward call equal the Jacobian contracted with dL/dX."""
    rows, atoms = gradients.samples.T
    dl_dr = np.zeros_like(backward.positions)
    np.add.at(dl_dr, atoms, np.einsum("naf,nf->na", gradients.positions, dl_dx[rows]))
    dl_deps = np.zeros_like(backward.strain)
    np.add.at(dl_deps, structure_of_row, np.einsum("rabf,rf->rab", gradients.strain, dl_dx))
    np.testing.assert_allclose(backward.positions, dl_dr, rtol=1e-12, atol=1e-12 * np.abs(dl_dr).max())
    np.testing.assert_allclose(backward.strain, dl_deps, rtol=1e-12, atol=1e-12 * np.abs(dl_deps).max())


def _strictly_increasing(rows):
    """Whether the rows of an integer array are in strictly increasing lexicographic order."""
    if len(rows) < 2:
        return True
    steps = np.diff(rows, axis=0)
    first_change = np.argmax(steps != 0, axis=1)
    return bool(((steps != 0).any(axis=1) & (steps[np.arange(len(steps)), first_change] > 0)).all())


def assert_blocked_expands_to_dense(blocked, dense, atom_count):
    """A blocked-layout DescriptorGradients against the dense layout's: its samples sorted, and scattered by
    block_features, the dense layout's values bit for bit."""
    assert blocked.layout == "blocks" and blocked.samples.shape[1] == 3
    assert _strictly_increasing(blocked.samples), "samples sorted by row, atom, block"
    np.testing.assert_array_equal(blocked.values, dense.values)
    expanded = blocked.to_dense()
    if dense.positions is not None:
        assert blocked.positions.shape == (len(blocked.samples), 3, blocked.block_features.shape[1])
        np.testing.assert_array_equal(blocked.dense_positions(atom_count), dense.dense_positions(atom_count))
        # Every (row, atom) the blocks reach is a dense sample.
        dense_pairs = set(map(tuple, dense.samples.tolist()))
        assert set(map(tuple, expanded.samples.tolist())) <= dense_pairs
    if dense.strain is not None:
        assert _strictly_increasing(blocked.strain_samples), "strain samples sorted by row, block"
        np.testing.assert_array_equal(expanded.strain, dense.strain)
