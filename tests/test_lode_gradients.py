"""LODE gradients (featomic kind lode): featomic's exact positions gradients, central differences of the values for
positions and strain at every exponent (the k = 0 term above 3 included), threads, backward mode, errors and the
command line."""

import itertools

import featomic
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk

import _descriptor_cpp as dc
from korvex import _gradients, batch_from_atoms, cli, descriptors
from benchmarks.featomic_peers import featomic_lode_positions
from cancellation import compute_cancelled_once_started
from gradient_checks import assert_backward_is_contracted_jacobian, assert_matches_finite_differences
from test_featomic import three_species_structures, two_species_structures

FEATURES = dict(max_radial=2, max_angular=3)


def reciprocal_norms(cell, reach=12):
    """|k| of every reciprocal lattice vector with indices up to `reach`."""
    b = 2 * np.pi * np.linalg.inv(cell).T
    h = np.array(list(itertools.product(range(-reach, reach + 1), repeat=3)))
    return np.linalg.norm(h @ b, axis=1)


def small_cell(numbers, seed):
    """Four atoms in an oblique cell, no reciprocal vector within 1% of k_cutoff 3.3 (a strain step must not
    move one across it)."""
    rng = np.random.default_rng(seed)
    cell = np.array([[4.3, 0.2, -0.1], [0.9, 4.6, 0.3], [-0.5, 0.4, 4.9]])
    atoms = Atoms(numbers, scaled_positions=rng.random((len(numbers), 3)), cell=cell, pbc=True)
    assert np.abs(reciprocal_norms(cell) / 3.3 - 1).min() > 1e-2
    return atoms


def lode(atoms_list, **settings):
    return descriptors.featomic(atoms_list, kind="lode", **settings)


# ---------------------------------------------------------------- against independent references

# Every exponent: the slopes of the potential's coefficients run through every closed form, and above 3 the
# k = 0 term (the cell average of the potential) scales with 1/V.
@pytest.mark.parametrize("exponent", range(1, 10))
def test_matches_central_differences_of_the_values(exponent):
    atoms = small_cell([11, 17, 17, 11] if exponent % 2 else [1, 8, 6, 8], seed=exponent)
    settings = dict(FEATURES, density_width=0.7, k_cutoff=3.3, radial_radius=2.5, exponent=exponent)
    gradients = lode(atoms, gradients=("positions", "strain"), **settings)
    np.testing.assert_array_equal(gradients.values, lode(atoms, **settings))
    assert_matches_finite_differences(gradients, lambda moved: lode(moved, **settings), atoms)


def test_lone_atom_has_strain_gradients_only():
    """An atom alone in its cell sees only its own periodic images: moving it changes nothing, straining does."""
    atoms = Atoms("Na", cell=[[3.1, 0.2, 0.0], [0.3, 3.4, 0.1], [0.0, -0.2, 3.6]], pbc=True)
    settings = dict(FEATURES, density_width=0.9, k_cutoff=3.1, exponent=6)
    gradients = lode(atoms, gradients=("positions", "strain"), **settings)
    assert not gradients.positions.any() and np.abs(gradients.strain).max() > 1e-3
    assert_matches_finite_differences(gradients, lambda moved: lode(moved, **settings), atoms)


@pytest.mark.parametrize("structures, species, smearing, exponent", [
    (two_species_structures, [11, 17], 0.8, 1),
    (three_species_structures, [1, 6, 8, 11, 17], 0.6, 2),
    (three_species_structures, [1, 6, 8, 11, 17], 0.6, 5),
], ids=["two-species-coulomb", "three-species-exponent-2", "three-species-exponent-5"])
def test_positions_match_featomic_exact_integrals(structures, species, smearing, exponent):
    atoms_list = structures()
    k_cutoff, radius, N, L = 1.2 * np.pi / smearing, 3.0, 3, 3
    ours = _gradients.featomic_lode_jacobian(*batch_from_atoms(atoms_list), species=species, density_width=smearing,
                                             max_radial=N, max_angular=L, k_cutoff=k_cutoff, exponent=exponent,
                                             radial_radius=radius, gradients=["positions"])
    calculator = featomic.LodeSphericalExpansion(
        k_cutoff=k_cutoff, density={"type": "SmearedPowerLaw", "smearing": smearing, "exponent": exponent},
        basis={"type": "TensorProduct", "max_angular": L, "radial": {"type": "Gto", "max_radial": N, "radius": radius},
               "spline_accuracy": None})
    offsets = batch_from_atoms(atoms_list)[4]
    expected = featomic_lode_positions(calculator.compute(atoms_list, gradients=["positions"]), species, offsets,
                                  offsets[-1], N, L)
    dense = np.zeros_like(expected)
    dense[ours[1][:, 0], ours[1][:, 1]] = ours[2]
    scale = np.abs(expected).max()
    assert scale > 1e-2
    np.testing.assert_allclose(dense, expected, rtol=0, atol=1e-10 * scale)


# ---------------------------------------------------------------- threads, backward mode, sum rule

@pytest.fixture(scope="module")
def batch():
    """Two cells of different shapes (structures on the team) and a 16-atom one alone (its rows on the team)."""
    salt = bulk("NaCl", "rocksalt", a=5.0, cubic=True)
    salt.rattle(0.1, seed=4)
    return {"structures": two_species_structures() + [salt], "one structure": [salt.repeat((2, 1, 2))]}


@pytest.mark.parametrize("case", ["structures", "one structure"])
def test_one_and_two_threads_are_bit_identical_and_backward_contracts_the_jacobian(batch, case):
    atoms_list = batch[case]
    settings = dict(FEATURES, density_width=0.8, k_cutoff=3.0, radial_radius=3.0, exponent=4)
    one, two = (lode(atoms_list, gradients=("positions", "strain"), threads=threads, **settings) for threads in (1, 2))
    for kind in ("values", "samples", "positions", "strain"):
        np.testing.assert_array_equal(getattr(two, kind), getattr(one, kind))
    np.testing.assert_array_equal(one.values, lode(atoms_list, **settings))
    dl_dx = np.random.default_rng(3).normal(size=one.values.shape)
    backward = [descriptors.backward("featomic", atoms_list, dl_dx, kind="lode", threads=threads, **settings)
                for threads in (1, 2)]
    np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
    np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
    structure_of_row = np.repeat(np.arange(len(atoms_list)), [len(atoms) for atoms in atoms_list])
    assert_backward_is_contracted_jacobian(one, backward[0], dl_dx, structure_of_row)
    # Every row depends on every atom of its structure, and moving them all together changes nothing.
    for s, atoms in enumerate(atoms_list):
        mine = structure_of_row == s
        forces = backward[0].positions[mine]
        np.testing.assert_allclose(forces.sum(axis=0), 0.0, atol=1e-12 * np.abs(forces).max())


# ---------------------------------------------------------------- errors, control, command line

SALT = [bulk("NaCl", "rocksalt", a=5.0, cubic=True)]
ARRAYS = batch_from_atoms(SALT)


@pytest.mark.parametrize("call, message", [
    (lambda: _gradients.featomic_lode_jacobian(*ARRAYS, species=[11, 17], exponent=10),
     "LODE exponent must be between 1 and 9"),
    (lambda: _gradients.featomic_lode_backward(*ARRAYS, species=[11, 17], k_cutoff=0.5, dL_dX=np.zeros((8, 1))),
     "no LODE reciprocal vectors for the current cell and k_cutoff"),
    (lambda: _gradients.featomic_lode_backward(*ARRAYS, species=[11, 17], max_radial=1, max_angular=1,
                                               dL_dX=np.zeros((8, 3))),
     "dL_dX must have shape (8, 32), one row per descriptor row, got (8, 3)"),
    (lambda: _gradients.featomic_lode_jacobian(*ARRAYS, species=[11, 17], density_width=-1.0),
     "invalid Featomic descriptor parameters"),
    (lambda: _gradients.featomic_lode_jacobian(*ARRAYS, species=[11], gradients=["positions"]),
     "batch contains an atomic number outside calculator species"),
    (lambda: _gradients.featomic_lode_jacobian(*ARRAYS, species=[11, 17], gradients=["cell"]),
     "gradients are 'positions' and 'strain', got 'cell'"),
])
def test_errors(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


def test_strain_tables_are_sized_before_computing():
    # The 31^2 projections at each of its ~18500 vectors fit in 1 GiB, ten times them (with their strain
    # derivatives) do not.
    arrays = batch_from_atoms([Atoms("Na", cell=np.eye(3) * 10.0, pbc=True)])
    settings = dict(species=[11], max_radial=0, max_angular=30, k_cutoff=13.0, radial_radius=3.0, density_width=1.0)
    with pytest.raises(ValueError, match=r"^LODE tables of structure 0 would exceed 1 GiB: its \d+ reciprocal vectors "
                                         r"below k_cutoff each hold the phases of its 1 atoms and 10 \(max_radial \+ "
                                         r"1\)\(max_angular \+ 1\)\^2 values; lower k_cutoff, max_radial or "
                                         r"max_angular$"):
        _gradients.featomic_lode_jacobian(*arrays, **settings, gradients=["strain"])


def test_progress_and_cancellation():
    arrays = batch_from_atoms(two_species_structures())
    control = dc.ComputeControl()
    settings = dict(species=[11, 17], **FEATURES, density_width=0.8, k_cutoff=2.0)
    values = _gradients.featomic_lode_jacobian(*arrays, **settings, control=control)[0]
    assert (control.total(), control.completed(), control.cancelled()) == (2, 2, False)
    _gradients.featomic_lode_backward(*arrays, **settings, dL_dX=np.ones_like(values), control=control)
    assert (control.total(), control.completed()) == (2, 2)

    # Batches that take tens of milliseconds at least, so that the cancel always lands inside the call: the
    # backward mode is about twenty times faster than the Jacobian.
    salt = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat(2)
    many, more = batch_from_atoms([salt] * 20), batch_from_atoms([salt] * 200)
    weights = np.ones((len(more[0]), values.shape[1]))
    for compute in (lambda control: _gradients.featomic_lode_jacobian(*many, **settings, control=control),
                    lambda control: _gradients.featomic_lode_backward(*more, **settings, dL_dX=weights,
                                                                      control=control)):
        control = dc.ComputeControl()
        compute_cancelled_once_started(compute, control)
        assert control.completed() < control.total()


def test_command_line_writes_gradients_beside_descriptors(tmp_path):
    from ase.io import read, write

    write(tmp_path / "in.extxyz", two_species_structures())
    out = tmp_path / "out.npz"
    assert cli.main(["featomic", str(tmp_path / "in.extxyz"), "--kind", "lode", "--max-radial", "2", "--max-angular",
                     "2", "--k-cutoff", "2.0", "--density-width", "0.8", "--gradients", "positions,strain", "--quiet",
                     "-o", str(out)]) == 0
    saved = np.load(out)
    expected = lode(read(tmp_path / "in.extxyz", ":"), gradients=("positions", "strain"), max_radial=2, max_angular=2,
                    k_cutoff=2.0, density_width=0.8)
    np.testing.assert_array_equal(saved["descriptors"], expected.values)
    np.testing.assert_array_equal(saved["gradient_samples"], expected.samples)
    np.testing.assert_array_equal(saved["positions_gradient"], expected.positions)
    np.testing.assert_array_equal(saved["strain_gradient"], expected.strain)
