"""korvex.metatensor against featomic's own TensorMaps: identical labels, values to the family's tolerance."""

import featomic
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule

from korvex import metatensor
from korvex.families import ParameterError

CUTOFF = 3.2
SETTINGS = dict(density_width=0.3, max_radial=3, max_angular=2)
GAUSSIAN = {"type": "Gaussian", "width": 0.3}
SMOOTHED = {"radius": CUTOFF, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
# featomic's exact radial integrals: its splines would limit the agreement to about 1e-8.
BASIS = {"type": "TensorProduct", "max_angular": 2, "radial": {"type": "Gto", "max_radial": 3},
         "spline_accuracy": None}


def sparse_neighbourhoods():
    """Structures whose blocks differ in their samples: a rattled salt, silicon, a Na-Cl pair beyond the cutoff
    (each atom sees only itself), three species where no Na sees both Cl and K, and a molecule."""
    salt = bulk("NaCl", "rocksalt", a=5.6, cubic=True)
    salt.rattle(0.1, seed=1)
    apart = Atoms("NaCl", positions=[[0, 0, 0], [5, 5, 5]], cell=np.eye(3) * 10, pbc=True)
    three = Atoms("NaClKNa", positions=[[0, 0, 0], [2.5, 0, 0], [8, 8, 8], [8, 8, 10.5]], cell=np.eye(3) * 16,
                  pbc=True)
    return [salt, bulk("Si", "diamond", a=5.43, cubic=True), apart, three, molecule("H2O")]


def assert_same_tensor(ours, theirs, tolerance=1e-12):
    assert ours.keys == theirs.keys
    largest = max(np.abs(block.values).max() for block in theirs.blocks())
    for key, block in theirs.items():
        mine = ours.block(key)
        assert mine.samples == block.samples, key
        assert len(mine.components) == len(block.components)
        assert all(a == b for a, b in zip(mine.components, block.components)), key
        assert mine.properties == block.properties, key
        np.testing.assert_allclose(mine.values, block.values, rtol=0, atol=tolerance * largest)


FEATOMIC_CALCULATORS = {
    "expansion": lambda: featomic.SphericalExpansion(cutoff=SMOOTHED, density=GAUSSIAN, basis=BASIS),
    "radial": lambda: featomic.SoapRadialSpectrum(cutoff=SMOOTHED, density=GAUSSIAN, basis={
        "radial": {"type": "Gto", "max_radial": 3}, "spline_accuracy": None}),
    "power": lambda: featomic.SoapPowerSpectrum(cutoff=SMOOTHED, density=GAUSSIAN, basis=BASIS),
}


@pytest.mark.parametrize("kind", FEATOMIC_CALCULATORS)
@pytest.mark.parametrize("species", [None, ["K", "Cl", "Si", "Na", "O", "H"]], ids=["sorted", "reordered"])
def test_density_kinds_match_featomic(kind, species):
    structures = sparse_neighbourhoods()
    ours = metatensor.featomic(structures, kind=kind, cutoff=CUTOFF, species=species, **SETTINGS)
    assert_same_tensor(ours, FEATOMIC_CALCULATORS[kind]().compute(structures))


@pytest.mark.parametrize("kind", FEATOMIC_CALCULATORS)
@pytest.mark.parametrize("species", [None, ["K", "Cl", "Si", "Na"]], ids=["sorted", "reordered"])
def test_gradient_blocks_match_featomic(kind, species):
    structures = sparse_neighbourhoods()[:4]
    ours = metatensor.featomic(structures, kind=kind, cutoff=CUTOFF, species=species,
                               gradients=["positions", "strain"], **SETTINGS)
    theirs = FEATOMIC_CALCULATORS[kind]().compute(structures, gradients=["positions", "strain"])
    assert_same_tensor(ours, theirs)
    for name in ("positions", "strain"):
        largest = max(np.abs(block.gradient(name).values).max() for block in theirs.blocks())
        for key, block in theirs.items():
            mine, expected = ours.block(key).gradient(name), block.gradient(name)
            assert mine.samples == expected.samples, (name, key)
            assert all(a == b for a, b in zip(mine.components, expected.components)), (name, key)
            np.testing.assert_allclose(mine.values, expected.values, rtol=0, atol=1e-12 * largest)


def test_lode_gradients_are_not_offered_as_a_tensor_map():
    with pytest.raises(ValueError, match="^LODE's gradients are not offered as a TensorMap"):
        metatensor.featomic([bulk("Si")], kind="lode", gradients="positions")


def test_lode_matches_featomic():
    structures = sparse_neighbourhoods()[:2]
    lode = featomic.LodeSphericalExpansion(
        k_cutoff=1.6, density={"type": "SmearedPowerLaw", "smearing": 0.5, "exponent": 1},
        basis={"type": "TensorProduct", "max_angular": 2, "radial": {"type": "Gto", "max_radial": 3, "radius": 4.0},
               "spline_accuracy": None})
    ours = metatensor.featomic(structures, kind="lode", k_cutoff=1.6, density_width=0.5, radial_radius=4.0,
                               max_radial=3, max_angular=2)
    assert_same_tensor(ours, lode.compute(structures))


def test_a_neighbour_exactly_at_the_cutoff_is_no_sample():
    pair = Atoms("NaCl", positions=[[0, 0, 0], [CUTOFF, 0, 0]], cell=np.eye(3) * 12, pbc=True)
    ours = metatensor.featomic([pair], kind="expansion", cutoff=CUTOFF, **SETTINGS)
    assert_same_tensor(ours, FEATOMIC_CALCULATORS["expansion"]().compute([pair]))
    assert {tuple(key) for key in ours.keys.values[:, 2:].tolist()} == {(11, 11), (17, 17)}


def test_parameters_are_checked_as_for_the_notebook_function():
    with pytest.raises(ParameterError, match="^kind must be one of expansion, radial, power, lode, got 'bispectrum'$"):
        metatensor.featomic([bulk("Si")], kind="bispectrum")
    with pytest.raises(ParameterError, match="^cutoff must be > 0, got -1$"):
        metatensor.featomic([bulk("Si")], cutoff=-1.0)
