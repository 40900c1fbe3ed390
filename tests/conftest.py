import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


def random_cell(rng, oblique=False):
    """A random right-handed triclinic cell; `oblique` gives a strongly sheared one."""
    while True:
        cell = np.diag(rng.uniform(3.0, 6.0, 3)) + rng.uniform(-1.5, 1.5, (3, 3))
        if oblique:
            cell[1] = cell[0] * 0.9 + np.array([0.0, 1.2, 0.0])
            cell[2] = cell[0] * 0.8 + cell[1] * 0.6 + np.array([0.0, 0.0, 1.5])
        if np.linalg.det(cell) > 1.0:
            return cell
