"""SOAP gradients: finite differences over the options, backward against the Jacobian, DScribe, invariances."""

from __future__ import annotations

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule

import _descriptor_cpp as dc
import korvex
from korvex import _gradients

SIGMA = 0.4
R_CUT = 3.0
NEIGHBOUR_RADIUS = R_CUT + SIGMA * np.sqrt(-2.0 * np.log(0.001))


def rattled(atoms, seed, stdev=0.15):
    atoms = atoms.copy()
    atoms.rattle(stdev=stdev, seed=seed)
    return atoms


@pytest.fixture(scope="module")
def structures():
    """An oblique two-species cell; a cell much smaller than the cutoff (dozens of images of every atom,
    the centre's own among them); a molecule, padded with vacuum."""
    oblique = Atoms("NaCl2NaCl", scaled_positions=np.random.default_rng(1).random((5, 3)),
                    cell=[[4.1, 0.0, 0.0], [1.3, 3.9, 0.0], [-0.7, 0.8, 4.3]], pbc=True)
    tiny = Atoms("NaCl", scaled_positions=[(0, 0, 0), (0.45, 0.55, 0.5)],
                 cell=[[2.3, 0.1, 0.0], [0.4, 2.2, 0.0], [0.0, -0.3, 2.5]], pbc=True)
    water_ammonia = molecule("H2O") + molecule("NH3")
    water_ammonia.positions[4:] += (2.2, 0.3, 0.1)
    return {
        "oblique": rattled(oblique, 2),
        "tiny": rattled(tiny, 3, 0.05),
        "molecule": rattled(water_ammonia, 4, 0.05),
    }


def species_of(atoms):
    return sorted(set(atoms.get_atomic_numbers().tolist()))


def batch_of(*atoms):
    arrays, _ = korvex.periodic_batch_from_atoms(atoms, NEIGHBOUR_RADIUS)
    return arrays


AVERAGES = {"off": (False, False), "inner": (True, False), "outer": (False, True)}


def make_options(species, basis="gto", compression=0, weighting=None, centre_weight=None, species_weights=None,
                 average="off", n_max=3, l_max=4, threads=1):
    inner, outer = AVERAGES[average]
    options = korvex.soap_options(species, R_CUT, n_max, l_max, SIGMA, basis=basis, compression=compression,
                                  inner_average=inner, outer_average=outer, num_threads=threads)
    if weighting is not None:
        function, r0, c, d, m = weighting
        options.weighting_has_function = True
        options.weighting_function = {"poly": 1, "pow": 2, "exp": 3}[function]
        options.weighting_r0, options.weighting_c, options.weighting_d, options.weighting_m = r0, c, d, m
    if centre_weight is not None:
        options.weighting_has_w0, options.weighting_w0 = True, centre_weight
    if species_weights is not None:
        options.species_weights = species_weights
    return options


def values_of(options, arrays):
    inner, outer = options.inner_average, options.outer_average
    return dc.SoapCalculator(options).compute(*arrays, inner_average=inner, outer_average=outer)


def jacobian_of(options, arrays, gradients=("positions", "strain")):
    """(values, dense positions Jacobian [row, atom, axis, feature], strain [row, a, b, feature])."""
    inner, outer = options.inner_average, options.outer_average
    values, samples, positions, strain = _gradients.soap_jacobian(
        dc.SoapCalculator(options), *arrays, gradients=list(gradients), inner_average=inner, outer_average=outer)
    dense = None
    if positions is not None:
        dense = np.zeros((values.shape[0], len(arrays[0]), 3, values.shape[1]))
        dense[samples[:, 0], samples[:, 1]] = positions
    return values, dense, strain


def backward_of(options, arrays, dl_dx):
    inner, outer = options.inner_average, options.outer_average
    return _gradients.soap_backward(dc.SoapCalculator(options), *arrays, dl_dx, inner_average=inner,
                                    outer_average=outer)


# Central differences of second and of fourth order: (step in units of h, weight).
SECOND_ORDER = ((1, 0.5), (-1, -0.5))
FOURTH_ORDER = ((2, -1 / 12), (1, 8 / 12), (-1, -8 / 12), (-2, 1 / 12))


def finite_differences(options, arrays, h=1e-5, stencil=SECOND_ORDER):
    """Central differences of the rows: positions at a fixed cell, and the strain r -> (1 + eps) r."""
    numbers, positions, cells, pbc, offsets = arrays
    positions = np.asarray(positions, float).reshape(-1, 3)
    cells = np.asarray(cells, float).reshape(-1, 3, 3)
    reference = values_of(options, arrays)

    def derivative(moved):
        return sum(weight * values_of(options, (numbers, *moved(step * h), pbc, offsets))
                   for step, weight in stencil) / h

    by_position = np.zeros((reference.shape[0], len(numbers), 3, reference.shape[1]))
    for atom in range(len(numbers)):
        for axis in range(3):
            def displaced(step):
                moved = positions.copy()
                moved[atom, axis] += step
                return moved, cells
            by_position[:, atom, axis] = derivative(displaced)
    by_strain = np.zeros((reference.shape[0], 3, 3, reference.shape[1]))
    for a in range(3):
        for b in range(3):
            def strained(step):
                deformation = np.eye(3)
                deformation[a, b] += step
                return positions @ deformation.T, cells @ deformation.T
            by_strain[:, a, b] = derivative(strained)
    return reference, by_position, by_strain


def structure_of_rows(options, offsets, rows):
    offsets = np.asarray(offsets)
    if rows == len(offsets) - 1 and (options.inner_average or options.outer_average):
        return np.arange(rows)
    return np.searchsorted(offsets, np.arange(rows), side="right") - 1


def assert_relative(actual, expected, rtol):
    scale = max(np.abs(expected).max(), 1e-300)
    worst = np.abs(actual - expected).max()
    assert worst <= rtol * scale, f"largest difference {worst:.3g} of {scale:.3g}"


# ---------------------------------------------------------------------------------------------------
# Finite differences over the options

CASES = {
    "gto": dict(basis="gto"),
    "gto-species-agnostic-poly-weighting": dict(basis="gto", compression=1, weighting=("poly", 3.6, 1.5, 0.0, 3.0)),
    "gto-summed-density-power-w0-inner": dict(basis="gto", compression=2, weighting=("pow", 1.5, 1.0, 1.0, 2.5),
                                              centre_weight=0.4, average="inner"),
    "gto-same-species-exp-outer": dict(basis="gto", compression=3, weighting=("exp", 1.2, 0.8, 0.5, 1.0),
                                       species_weights=[1.3, 0.6], average="outer"),
    "gto-high-degree": dict(basis="gto", n_max=2, l_max=9, species_weights=[0.7, 1.2]),
    "gto-species-agnostic-inner": dict(basis="gto", compression=1, n_max=5, average="inner"),
    "gto-same-species-inner": dict(basis="gto", compression=3, species_weights=[0.8, 1.4], average="inner"),
    "gto-degree-zero": dict(basis="gto", n_max=4, l_max=0),
    "polynomial": dict(basis="polynomial", average="inner", species_weights=[0.5, 1.5]),
    "polynomial-summed-density-poly": dict(basis="polynomial", compression=2,
                                           weighting=("poly", 3.6, 1.0, 0.0, 2.0)),
    "polynomial-species-agnostic-exp-w0-outer": dict(basis="polynomial", compression=1,
                                                     weighting=("exp", 1.0, 1.0, 1.0, 1.0), centre_weight=0.0,
                                                     average="outer"),
    "polynomial-same-species-power": dict(basis="polynomial", compression=3, weighting=("pow", 2.0, 1.0, 0.5, 4.0)),
    "polynomial-wide-basis-summed-density-inner": dict(basis="polynomial", compression=2, n_max=9, l_max=3,
                                                       average="inner"),
}


def two_species(atoms):
    """Maps a structure's species onto two, so every case's species weights fit."""
    atoms = atoms.copy()
    numbers = atoms.get_atomic_numbers()
    atoms.set_atomic_numbers(np.where(numbers == numbers.max(), 17, 11))
    return atoms


@pytest.mark.parametrize("name", ["oblique", "tiny", "molecule"])
@pytest.mark.parametrize("case", CASES)
def test_jacobian_matches_finite_differences(structures, name, case):
    atoms = two_species(structures[name])
    options = make_options([11, 17], **CASES[case])
    arrays = batch_of(atoms)
    values, by_position, by_strain = jacobian_of(options, arrays)
    # The polynomial basis's values carry a relative noise of about 1e-10 where bonds are short (the molecule's
    # 1 A bonds): the upward Bessel recurrence loses digits at the grid points near the origin. Second-order
    # differences of such values resolve no better than 3e-7 at any step; a fourth-order stencil with a wide
    # step about 1e-7.
    noisy = options.radial_basis == 1 and name == "molecule"
    differences = finite_differences(options, arrays, 1e-3, FOURTH_ORDER) if noisy else \
        finite_differences(options, arrays)
    reference, fd_position, fd_strain = differences
    np.testing.assert_allclose(values, reference, rtol=1e-13, atol=1e-14 * np.abs(reference).max())
    assert_relative(by_position, fd_position, 3e-7 if noisy else 1e-7)
    assert_relative(by_strain, fd_strain, 3e-7 if noisy else 1e-7)


@pytest.mark.parametrize("case", CASES)
def test_backward_is_the_jacobian_contracted(structures, case):
    atoms = [two_species(structures["oblique"]), two_species(structures["tiny"])]
    options = make_options([11, 17], **CASES[case])
    arrays = batch_of(*atoms)
    values, by_position, by_strain = jacobian_of(options, arrays)
    dl_dx = np.random.default_rng(8).normal(size=values.shape)
    dl_dr, dl_deps = backward_of(options, arrays, dl_dx)
    rows_of_structure = structure_of_rows(options, arrays[4], values.shape[0])
    expected_dr = np.einsum("rf,rjaf->ja", dl_dx, by_position)
    expected_deps = np.zeros((len(atoms), 3, 3))
    np.add.at(expected_deps, rows_of_structure, np.einsum("rf,rabf->rab", dl_dx, by_strain))
    assert_relative(dl_dr, expected_dr, 1e-12)
    assert_relative(dl_deps, expected_deps, 1e-12)


# ---------------------------------------------------------------------------------------------------
# Agreement with DScribe

dscribe = pytest.importorskip("dscribe.descriptors")


def options_like_peer(peer, species, **fields):
    options = korvex.soap_options(species, peer._r_cut, peer._n_max, peer._l_max, peer._sigma, inner_average=False,
                                  **fields)
    options.alphas = peer._alphas.ravel().tolist()
    options.betas = peer._betas.ravel().tolist()
    return options


@pytest.mark.parametrize("compression", [0, 3])
def test_molecule_matches_dscribe_analytical_derivatives(structures, compression):
    atoms = structures["molecule"]
    species = species_of(atoms)
    mode = {0: "off", 3: "crossover"}[compression]
    peer = dscribe.SOAP(species=species, r_cut=R_CUT, n_max=4, l_max=5, sigma=SIGMA, periodic=False,
                        compression={"mode": mode})
    expected, expected_values = peer.derivatives(atoms, centers=list(range(len(atoms))), attach=True,
                                                  method="analytical")
    options = options_like_peer(peer, species, compression=compression)
    values, by_position, _ = jacobian_of(options, batch_of(atoms), ("positions",))
    assert_relative(values, expected_values, 1e-10)
    assert_relative(by_position, expected, 1e-9)


def test_periodic_cell_matches_dscribe_numerical_derivatives(structures):
    atoms = structures["oblique"]
    species = species_of(atoms)
    peer = dscribe.SOAP(species=species, r_cut=R_CUT, n_max=3, l_max=3, sigma=SIGMA, periodic=True)
    expected, _ = peer.derivatives(atoms, centers=list(range(len(atoms))), attach=True, method="numerical")
    _, by_position, _ = jacobian_of(options_like_peer(peer, species), batch_of(atoms), ("positions",))
    assert_relative(by_position, expected, 1e-6)


# ---------------------------------------------------------------------------------------------------
# Invariances and threads


@pytest.mark.parametrize("case", ["gto-same-species-exp-outer", "polynomial"])
def test_gradients_turn_with_the_structure_and_sum_to_zero_over_atoms(structures, case):
    atoms = two_species(structures["oblique"])
    options = make_options([11, 17], **CASES[case])
    values, by_position, by_strain = jacobian_of(options, batch_of(atoms))
    scale = np.abs(by_position).max()
    assert np.abs(by_position.sum(axis=1)).max() <= 1e-12 * scale

    rotation, _ = np.linalg.qr(np.random.default_rng(5).normal(size=(3, 3)))
    turned = atoms.copy()
    turned.set_cell(atoms.cell.array @ rotation.T, scale_atoms=False)
    turned.positions = atoms.positions @ rotation.T + np.array([0.3, -1.1, 2.0])
    turned_values, turned_position, turned_strain = jacobian_of(options, batch_of(turned))
    assert_relative(turned_values, values, 1e-11)
    assert_relative(turned_position, np.einsum("ab,rjbf->rjaf", rotation, by_position), 1e-10)
    assert_relative(turned_strain, np.einsum("ac,rcdf,bd->rabf", rotation, by_strain, rotation), 1e-10)


@pytest.mark.parametrize("average", ["off", "inner", "outer"])
def test_one_and_two_threads_give_identical_bits(structures, average):
    for atoms in ([two_species(structures["oblique"]), two_species(structures["tiny"])],
                  [two_species(structures["oblique"]).repeat((2, 1, 1))]):
        arrays = batch_of(*atoms)
        results = []
        for threads in (1, 2):
            options = make_options([11, 17], basis="gto", compression=2, average=average, threads=threads)
            values, by_position, by_strain = jacobian_of(options, arrays)
            dl_dr, dl_deps = backward_of(options, arrays, np.cos(np.arange(values.size)).reshape(values.shape))
            results.append((values, by_position, by_strain, dl_dr, dl_deps))
        for one, two in zip(*results):
            np.testing.assert_array_equal(one, two)


def test_inner_average_of_a_supercell_is_that_of_its_cell(structures):
    """40 atoms: several blocks of the mean and several windows of centres on a team. Moving every copy of an atom
    moves the atom of the cell; a strain of the supercell is one of the cell."""
    cell = two_species(structures["oblique"])
    supercell = cell.repeat((2, 2, 2))
    results = []
    for threads in (1, 2):
        options = make_options([11, 17], n_max=5, average="inner", threads=threads)
        values, by_position, by_strain = jacobian_of(options, batch_of(supercell))
        np.testing.assert_array_equal(values, values_of(options, batch_of(supercell)))
        results.append((values, by_position, by_strain))
    for one, two in zip(*results):
        np.testing.assert_array_equal(one, two)
    cell_values, cell_position, cell_strain = jacobian_of(options, batch_of(cell))
    values, by_position, by_strain = results[0]
    assert_relative(values, cell_values, 1e-12)
    assert_relative(by_strain, cell_strain, 1e-10)
    copies = by_position.reshape(1, 8, len(cell), 3, -1)
    assert_relative(copies.sum(axis=1), cell_position, 1e-10)


def test_inner_backward_of_a_large_supercell_is_that_of_its_cell(structures):
    """1715 atoms: too many for the backward pass to keep every centre's radial rows between its two visits of the
    centres, so it evaluates them again; the cell's are kept. Every copy of an atom carries an equal share."""
    cell = two_species(structures["oblique"])
    copies = 7 ** 3
    supercell = cell.repeat((7, 7, 7))
    options = make_options([11, 17], n_max=8, l_max=6, average="inner")
    dl_dx = np.random.default_rng(4).normal(size=(1, values_of(options, batch_of(cell)).shape[1]))
    cell_dr, cell_deps = backward_of(options, batch_of(cell), dl_dx)
    dl_dr, dl_deps = backward_of(options, batch_of(supercell), dl_dx)
    assert_relative(dl_dr.reshape(copies, len(cell), 3) * copies, np.broadcast_to(cell_dr, (copies, len(cell), 3)),
                    1e-9)
    assert_relative(dl_deps, cell_deps, 1e-9)


@pytest.mark.parametrize("average", ["off", "inner"])
def test_jacobian_values_are_the_values_bit_for_bit(structures, average):
    atoms = [two_species(structures["oblique"]), two_species(structures["molecule"])]
    options = make_options([11, 17], basis="polynomial", compression=0, average=average)
    arrays = batch_of(*atoms)
    values, _, _ = jacobian_of(options, arrays, ("strain",))
    np.testing.assert_array_equal(values, values_of(options, arrays))


# ---------------------------------------------------------------------------------------------------
# Front ends and errors


def test_notebook_function_backward_and_command_line_agree(structures, tmp_path, capsys):
    from ase.io import write

    from korvex import cli, descriptors

    atoms = [two_species(structures["oblique"]), two_species(structures["tiny"])]
    settings = dict(r_cut=R_CUT, n_max=3, l_max=3, sigma=SIGMA, compression=2, average="outer",
                    weighting="exponential", weighting_r0=1.0, weighting_d=1.0)
    result = descriptors.soap(atoms, species=[11, 17], gradients=("positions", "strain"), **settings)
    options = make_options([11, 17], compression=2, average="outer", weighting=("exp", 1.0, 1.0, 1.0, 1.0), l_max=3)
    values, by_position, by_strain = jacobian_of(options, batch_of(*atoms))
    np.testing.assert_array_equal(result.values, values)
    np.testing.assert_array_equal(result.dense_positions(7), by_position)
    np.testing.assert_array_equal(result.strain, by_strain)

    dl_dx = np.linspace(-1.0, 1.0, values.size).reshape(values.shape)
    backward = descriptors.backward("soap", atoms, dl_dx, species=[11, 17], **settings)
    expected_dr, expected_deps = backward_of(options, batch_of(*atoms), dl_dx)
    np.testing.assert_array_equal(backward.positions, expected_dr)
    np.testing.assert_array_equal(backward.strain, expected_deps)

    path, output = tmp_path / "cells.traj", tmp_path / "soap.npz"  # positions to the last bit
    write(path, atoms)
    status = cli.main(["soap", str(path), "--species", "Na,Cl", "--r-cut", str(R_CUT), "--n-max", "3", "--l-max",
                       "3", "--sigma", str(SIGMA), "--compression", "2", "--average", "outer", "--weighting",
                       "exponential", "--weighting-d", "1", "--gradients", "positions,strain", "-o", str(output)])
    capsys.readouterr()
    assert status == 0
    saved = np.load(output)
    np.testing.assert_allclose(saved["descriptors"], result.values, rtol=1e-14)
    np.testing.assert_array_equal(saved["gradient_samples"], result.samples)
    np.testing.assert_allclose(saved["positions_gradient"], result.positions, rtol=1e-12,
                               atol=1e-14 * np.abs(result.positions).max())
    np.testing.assert_allclose(saved["strain_gradient"], result.strain, rtol=1e-12,
                               atol=1e-14 * np.abs(result.strain).max())


def test_backward_refuses_a_mismatched_dl_dx_and_a_closed_calculator(structures):
    atoms = two_species(structures["oblique"])
    options = make_options([11, 17], average="inner")
    arrays = batch_of(atoms)
    with pytest.raises(ValueError, match=r"^dL_dX must have shape \(1, 105\), one row per descriptor row, "
                                         r"got \(5, 105\)$"):
        backward_of(options, arrays, np.zeros((5, 105)))
    calculator = dc.SoapCalculator(options)
    calculator.close()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        _gradients.soap_jacobian(calculator, *arrays)
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        _gradients.soap_backward(calculator, *arrays, np.zeros((1, 105)))
