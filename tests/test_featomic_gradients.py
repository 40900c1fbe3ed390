"""Featomic-compatible family, gradients: featomic's own gradients (black box, exact radial integrals), central
finite differences, the backward mode against the Jacobian, threads, and the errors."""

from __future__ import annotations

import featomic
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule
from gradient_checks import (assert_backward_is_contracted_jacobian, assert_blocked_expands_to_dense,
                             assert_matches_finite_differences)

import _descriptor_cpp as dc
from korvex import batch_from_atoms, cli, descriptors
from korvex.gradients import gradient_module

KIND_CODES = {"expansion": 0, "radial": 2, "power": 3}
N_MAX, L_MAX, CUTOFF, WIDTH = 4, 3, 4.5, 0.4
SETTINGS = dict(max_radial=N_MAX, max_angular=L_MAX, cutoff=CUTOFF, density_width=WIDTH)


def periodic_structures():
    """A rattled rock-salt cell, an oblique five-atom cell and a three-species cell smaller than the cutoff
    (every atom sees dozens of its own images)."""
    salt = bulk("NaCl", "rocksalt", a=5.6, cubic=True)
    salt.rattle(0.15, seed=3)
    rng = np.random.default_rng(5)
    oblique = Atoms([17, 11, 17, 17, 11], scaled_positions=rng.random((5, 3)),
                    cell=[[4.6, 0.2, 0.1], [0.7, 4.9, -0.3], [-0.4, 0.5, 5.2]], pbc=True)
    small = Atoms([11, 17, 19], scaled_positions=[(0.0, 0.0, 0.0), (0.45, 0.52, 0.48), (0.2, 0.7, 0.1)],
                  cell=[[3.3, 0.1, 0.0], [0.4, 3.1, 0.0], [0.0, -0.3, 3.4]], pbc=True)
    return [salt, oblique, small]


def molecules():
    """Water and ammonia side by side, not periodic."""
    pair = molecule("H2O") + molecule("NH3")
    pair.positions[3:] += (2.2, 0.3, 0.1)
    pair.rattle(0.05, seed=4)
    return [pair]


def featomic_calculator(kind):
    cutoff = {"radius": CUTOFF, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}
    density = {"type": "Gaussian", "width": WIDTH}
    radial = {"type": "Gto", "max_radial": N_MAX}
    if kind == "radial":
        return featomic.SoapRadialSpectrum(cutoff=cutoff, density=density,
                                           basis={"radial": radial, "spline_accuracy": None})
    basis = {"type": "TensorProduct", "max_angular": L_MAX, "radial": radial, "spline_accuracy": None}
    calculator = featomic.SphericalExpansion if kind == "expansion" else featomic.SoapPowerSpectrum
    return calculator(cutoff=cutoff, density=density, basis=basis)


def column_of(kind, species):
    """Our column of featomic's (key, property, component)."""
    S, N, L = len(species), N_MAX + 1, L_MAX
    pairs = [(a, b) for a in range(S) for b in range(a, S)]
    index = species.index

    def expansion(key, prop, component):
        centre, neighbour = index(key["center_type"]), index(key["neighbor_type"])
        return (centre * S + neighbour) * (L + 1) ** 2 * N + (key["o3_lambda"] ** 2 + component) * N + prop[0]

    def radial(key, prop, component):
        return (index(key["center_type"]) * S + index(key["neighbor_type"])) * N + prop[0]

    def power(key, prop, component):
        pair = pairs.index((index(key["neighbor_1_type"]), index(key["neighbor_2_type"])))
        l, n1, n2 = prop
        return ((index(key["center_type"]) * len(pairs) + pair) * (L + 1) + l) * N * N + n1 * N + n2

    return {"expansion": expansion, "radial": radial, "power": power}[kind]


def featomic_dense(kind, structures, species, gradients):
    """featomic's values, dense positions gradient (rows, atoms, 3, F) and strain (rows, 3, 3, F) in our layout
    and our strain convention (column vectors: the transpose of featomic's)."""
    offsets = batch_from_atoms(structures)[4]
    atoms = offsets[-1]
    S, N, L = len(species), N_MAX + 1, L_MAX
    width = {"expansion": S * (L + 1) ** 2 * N, "radial": S * N, "power": S * (S + 1) // 2 * (L + 1) * N * N}[kind]
    values = np.zeros((atoms, S * width))
    positions = np.zeros((atoms, atoms, 3, S * width))
    strain = np.zeros((atoms, 3, 3, S * width))
    column = column_of(kind, species)
    tensor = featomic_calculator(kind).compute(structures, gradients=gradients)
    for key, block in tensor.items():
        samples = block.samples.values
        rows = offsets[samples[:, 0]] + samples[:, 1]
        shape = (len(block.samples), -1, len(block.properties))
        columns = np.array([[column(key, tuple(prop), c) for prop in block.properties.values]
                            for c in range(block.values.reshape(shape).shape[1])])
        values[rows[:, None, None], columns[None]] = block.values.reshape(shape)
        if "positions" in gradients:
            gradient = block.gradient("positions")
            g = gradient.samples.values
            moved = offsets[g[:, 1]] + g[:, 2]
            block_values = gradient.values.reshape(len(g), 3, -1, len(block.properties))
            for alpha in range(3):
                positions[rows[g[:, 0]][:, None, None], moved[:, None, None], alpha, columns[None]] = \
                    block_values[:, alpha]
        if "strain" in gradients:
            gradient = block.gradient("strain")
            g = gradient.samples.values
            block_values = gradient.values.reshape(len(g), 3, 3, -1, len(block.properties))
            for alpha in range(3):
                for beta in range(3):
                    strain[rows[g[:, 0]][:, None, None], alpha, beta, columns[None]] = block_values[:, beta, alpha]
    return values, positions, strain


def assert_close(ours, reference, tolerance=1e-10):
    np.testing.assert_allclose(ours, reference, rtol=0, atol=tolerance * np.abs(reference).max())


def structure_of_rows(structures):
    return np.repeat(np.arange(len(structures)), [len(atoms) for atoms in structures])


# ----------------------------------------------------------------------------------------------------------
# Against featomic, finite differences and the plain values


@pytest.mark.parametrize("kind", KIND_CODES)
def test_periodic_gradients_match_featomic(kind):
    structures = periodic_structures()
    species = [11, 17, 19]
    ours = descriptors.featomic(structures, species=species, kind=kind, gradients=["positions", "strain"],
                                **SETTINGS)
    values, positions, strain = featomic_dense(kind, structures, species, ["positions", "strain"])
    assert_close(ours.values, values)
    assert_close(ours.dense_positions(len(values)), positions)
    assert_close(ours.strain, strain)
    assert np.abs(positions).max() > 0.05 and np.abs(strain).max() > 0.05


@pytest.mark.parametrize("kind", KIND_CODES)
def test_molecule_gradients_match_featomic(kind):
    structures = molecules()
    species = [1, 7, 8]
    ours = descriptors.featomic(structures, species=species, kind=kind, gradients="positions", **SETTINGS)
    values, positions, _ = featomic_dense(kind, structures, species, ["positions"])
    assert ours.strain is None
    assert_close(ours.values, values)
    assert_close(ours.dense_positions(len(values)), positions)


@pytest.mark.parametrize("kind", KIND_CODES)
def test_gradients_match_finite_differences_in_a_cell_smaller_than_the_cutoff(kind):
    # Two atoms whose images crowd the cutoff sphere, some of them in the smoothing step.
    atoms = Atoms([11, 17], scaled_positions=[(0.0, 0.0, 0.0), (0.45, 0.55, 0.5)],
                  cell=[[2.3, 0.1, 0.0], [0.4, 2.2, 0.0], [0.0, -0.3, 2.5]], pbc=True)
    atoms.rattle(0.05, seed=3)
    settings = dict(SETTINGS, kind=KIND_CODES[kind], species=[11, 17])
    gradients = descriptors.featomic(atoms, gradients=["positions", "strain"], species=[11, 17], kind=kind,
                                     **SETTINGS)
    assert_matches_finite_differences(
        gradients, lambda moved: dc.compute_featomic_spherical(*batch_from_atoms([moved]), **settings), atoms,
        step=1e-5, rtol=1e-7)


@pytest.mark.parametrize("kind", KIND_CODES)
def test_jacobian_values_are_those_of_the_values_call_and_threads_change_nothing(kind):
    structures = periodic_structures() + [periodic_structures()[0].repeat((2, 2, 2))]
    species = [11, 17, 19]
    settings = dict(SETTINGS, species=species, kind=kind)
    one = descriptors.featomic(structures, gradients=["positions", "strain"], threads=1, **settings)
    two = descriptors.featomic(structures, gradients=["positions", "strain"], threads=2, **settings)
    np.testing.assert_array_equal(one.values, descriptors.featomic(structures, threads=1, **settings))
    for name in ("values", "samples", "positions", "strain"):
        np.testing.assert_array_equal(getattr(two, name), getattr(one, name))
    dl_dx = np.random.default_rng(5).normal(size=one.values.shape)
    backward = [descriptors.backward("featomic", structures, dl_dx, threads=threads, **settings) for threads in (1, 2)]
    np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
    np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
    assert_backward_is_contracted_jacobian(one, backward[0], dl_dx, structure_of_rows(structures))
    # Moving every atom together changes nothing.
    np.testing.assert_allclose(backward[0].positions.sum(axis=0), 0.0, atol=1e-12 * np.abs(backward[0].positions).max())


def test_gradients_are_requested_one_at_a_time():
    structures = periodic_structures()[:2]
    both = descriptors.featomic(structures, gradients=["positions", "strain"], species=[11, 17], kind="power",
                                **SETTINGS)
    positions = descriptors.featomic(structures, gradients="positions", species=[11, 17], kind="power", **SETTINGS)
    strain = descriptors.featomic(structures, gradients="strain", species=[11, 17], kind="power", **SETTINGS)
    assert positions.strain is None and strain.positions is None
    np.testing.assert_array_equal(positions.positions, both.positions)
    np.testing.assert_array_equal(strain.strain, both.strain)
    np.testing.assert_array_equal(strain.samples, both.samples)


# ----------------------------------------------------------------------------------------------------------
# The expansion by pair


def test_by_pair_gradients_match_finite_differences_and_the_plain_call():
    atoms = periodic_structures()[1]
    settings = dict(SETTINGS, species=[11, 17])
    gradients = descriptors.featomic_pair_expansion(atoms, gradients=["positions", "strain"], **settings)
    plain = dc.compute_featomic_spherical_by_pair(*batch_from_atoms([atoms]), **settings)
    np.testing.assert_array_equal(gradients.values, plain[0])
    # Every pair row depends on two atoms, or on none for the images of an atom itself.
    pairs = plain[2]
    assert len(gradients.samples) == len(pairs) + np.count_nonzero(pairs[:, 0] != pairs[:, 1])
    assert_matches_finite_differences(
        gradients, lambda moved: dc.compute_featomic_spherical_by_pair(*batch_from_atoms([moved]), **settings)[0],
        atoms, step=1e-5, rtol=1e-7)


def test_by_pair_backward_contracts_the_jacobian_and_sums_like_the_expansion():
    structures = periodic_structures()
    settings = dict(SETTINGS, species=[11, 17, 19])
    jacobian = descriptors.featomic_pair_expansion(structures, gradients=["positions", "strain"], **settings)
    dl_dx = np.random.default_rng(7).normal(size=jacobian.values.shape)
    backward = descriptors.backward("featomic_pair_expansion", structures, dl_dx, **settings)
    pair_offsets = dc.compute_featomic_spherical_by_pair(*batch_from_atoms(structures), **settings)[1]
    assert_backward_is_contracted_jacobian(jacobian, backward, dl_dx,
                                           np.repeat(np.arange(len(structures)), np.diff(pair_offsets)))
    # The per-pair gradients summed by centre and neighbour species are the expansion's gradients.
    _, _, pairs, slopes = gradient_module().featomic_spherical_by_pair_gradients(
        *batch_from_atoms(structures), **settings)
    expansion = descriptors.featomic(structures, gradients="strain", kind="expansion", **settings)
    numbers = batch_from_atoms(structures)[0]
    S, width = 3, slopes.shape[2]
    summed = np.zeros((len(numbers), 3, 3, S, S, width))
    centre, neighbour = pairs[:, 0].astype(int), pairs[:, 1].astype(int)
    index = {11: 0, 17: 1, 19: 2}
    np.add.at(summed, (centre, slice(None), slice(None), [index[z] for z in numbers[centre]],
                       [index[z] for z in numbers[neighbour]]),
              np.einsum("paw,pb->pabw", slopes, pairs[:, 5:8]))
    assert_close(expansion.strain, summed.reshape(expansion.strain.shape), 1e-13)


# ----------------------------------------------------------------------------------------------------------
# Errors and the command line


def test_gradient_errors():
    arrays = batch_from_atoms(periodic_structures()[:1])
    module = gradient_module()
    with pytest.raises(ValueError, match="^invalid Featomic descriptor parameters$"):
        module.featomic_spherical_jacobian(*arrays, species=[11, 17], density_width=-1.0)
    with pytest.raises(ValueError, match="^species must not be empty$"):
        module.featomic_spherical_backward(*arrays, species=[], dL_dX=np.zeros((8, 0)))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        module.featomic_spherical_jacobian(*arrays, species=[11])
    with pytest.raises(ValueError, match="^the LODE kind has gradient entries of its own: featomic_lode_jacobian and featomic_lode_backward$"):
        module.featomic_spherical_jacobian(*arrays, species=[11, 17], kind=4)
    with pytest.raises(ValueError, match="^gradients are 'positions' and 'strain', got 'cell'$"):
        module.featomic_spherical_jacobian(*arrays, species=[11, 17], gradients=["cell"])
    with pytest.raises(ValueError, match=r"^dL_dX must have shape \(8, 20\), one row per descriptor row, "
                                         r"got \(8, 19\)$"):
        module.featomic_spherical_backward(*arrays, species=[11, 17], kind=2, max_radial=4, dL_dX=np.zeros((8, 19)))
    with pytest.raises(ValueError, match="^dL_dX must be finite$"):
        module.featomic_spherical_backward(*arrays, species=[11, 17], kind=2, max_radial=4,
                                           dL_dX=np.full((8, 20), np.nan))
    structures = periodic_structures()[:1]
    for dl_dx, message in [(np.zeros(3), "^dL_dX must be a 2-D array \\(rows, features\\), got 1 dimensions$"),
                           (np.zeros((3, 4)), "^dL_dX must have shape \\(\\d+, 16\\), one row per descriptor row, "
                                              "got \\(3, 4\\)$"),
                           (np.full((1, 1), np.inf), "^dL_dX must")]:
        with pytest.raises(ValueError, match=message):
            descriptors.backward("featomic_pair_expansion", structures, dl_dx, species=[11, 17], max_radial=3,
                                 max_angular=1)


@pytest.mark.parametrize("layout", ["dense", "blocks"])
def test_command_line_writes_the_gradients(tmp_path, capsys, layout):
    from ase.io import write

    structures = periodic_structures()[:2]
    write(tmp_path / "in.traj", structures)
    output = tmp_path / "out.npz"
    assert cli.main(["featomic", str(tmp_path / "in.traj"), "--kind", "power", "--cutoff", str(CUTOFF),
                     "--max-radial", "2", "--max-angular", "2", "--gradients", "positions,strain",
                     "--gradient-layout", layout, "--quiet", "-o", str(output)]) == 0
    capsys.readouterr()
    saved = np.load(output)
    expected = descriptors.featomic(structures, kind="power", cutoff=CUTOFF, max_radial=2, max_angular=2,
                                    gradients=["positions", "strain"], gradient_layout=layout)
    np.testing.assert_array_equal(saved["descriptors"], expected.values)
    np.testing.assert_array_equal(saved["gradient_samples"], expected.samples)
    np.testing.assert_array_equal(saved["positions_gradient"], expected.positions)
    np.testing.assert_array_equal(saved["strain_gradient"], expected.strain)
    blocked = {"strain_gradient_samples": expected.strain_samples, "block_features": expected.block_features}
    for name, value in blocked.items():
        if layout == "dense":
            assert name not in saved
        else:
            np.testing.assert_array_equal(saved[name], value)


# ----------------------------------------------------------------------------------------------------------
# The blocked layout


def featomic_blocked(kind, structures, species, block_features):
    """featomic's gradients keyed as our blocked layout: {(row, atom, block): (3, width)} and
    {(row, block): (3, 3, width)} (our strain convention), from the column of each of featomic's values."""
    offsets = batch_from_atoms(structures)[4]
    width = block_features.shape[1]
    place = {feature: divmod(index, width) for index, feature in enumerate(block_features.ravel().tolist())}
    column = column_of(kind, species)
    positions, strain = {}, {}
    tensor = featomic_calculator(kind).compute(structures, gradients=["positions", "strain"])
    for key, block in tensor.items():
        samples = block.samples.values
        rows = offsets[samples[:, 0]] + samples[:, 1]
        components = block.values.reshape(len(samples), -1, len(block.properties)).shape[1]
        places = [[place[column(key, tuple(prop), c)] for prop in block.properties.values] for c in range(components)]
        (number,) = {b for row in places for b, _ in row}
        within = np.array([[w for _, w in row] for row in places])
        gradient = block.gradient("positions")
        g = gradient.samples.values
        values = gradient.values.reshape(len(g), 3, components, -1)
        for sample, value in zip(g, values):
            target = positions.setdefault((rows[sample[0]], offsets[sample[1]] + sample[2], number), np.zeros((3, width)))
            target[:, within] = value
        gradient = block.gradient("strain")
        g = gradient.samples.values
        values = gradient.values.reshape(len(g), 3, 3, components, -1)
        for sample, value in zip(g, values):
            target = strain.setdefault((rows[sample[0]], number), np.zeros((3, 3, width)))
            target[:, :, within] = value.transpose(1, 0, 2, 3)
    return positions, strain


@pytest.mark.parametrize("kind", KIND_CODES)
def test_blocked_gradients_match_featomic_block_by_block(kind):
    structures = periodic_structures()
    species = [11, 17, 19]
    ours = descriptors.featomic(structures, species=species, kind=kind, gradients=["positions", "strain"],
                                gradient_layout="blocks", **SETTINGS)
    positions, strain = featomic_blocked(kind, structures, species, ours.block_features)
    # featomic's keys: (centre, neighbour) species, or (centre, s1 <= s2) for the power spectrum, as our blocks.
    assert len(ours.block_features) == 3 * (3 if kind != "power" else 6)
    assert set(map(tuple, ours.samples.tolist())) == set(positions)
    scale = max(np.abs(ours.positions).max(), 1e-300)
    expected = np.array([positions[tuple(sample)] for sample in ours.samples.tolist()])
    np.testing.assert_allclose(ours.positions, expected, rtol=0, atol=1e-10 * scale)
    # featomic keeps a strain sample for every centre of a block's species; ours only where a neighbour reaches it.
    ours_strain = {tuple(sample): value for sample, value in zip(ours.strain_samples.tolist(), ours.strain)}
    assert set(ours_strain) <= set(strain)
    scale = np.abs(ours.strain).max()
    for sample, value in strain.items():
        np.testing.assert_allclose(ours_strain.get(sample, np.zeros_like(value)), value, rtol=0, atol=1e-10 * scale)


@pytest.mark.parametrize("gradients", [["positions", "strain"], ["positions"], ["strain"]])
@pytest.mark.parametrize("kind", KIND_CODES)
def test_blocked_layout_expands_to_the_dense_one_bit_for_bit(kind, gradients):
    # Species given out of order, a molecule pair padded into a cell, and a cell smaller than the cutoff.
    structures = periodic_structures() + molecules()
    species = [17, 1, 11, 7, 19, 8]
    settings = dict(SETTINGS, species=species, kind=kind, gradients=gradients)
    dense = descriptors.featomic(structures, **settings)
    atom_count = len(dense.values)
    for threads in (1, 2):
        blocked = descriptors.featomic(structures, gradient_layout="blocks", threads=threads, **settings)
        assert_blocked_expands_to_dense(blocked, dense, atom_count)


def test_blocked_layout_errors(tmp_path, capsys):
    from ase.io import write

    write(tmp_path / "in.traj", periodic_structures()[:1])
    for options, message in [(["--gradient-layout", "blocks"],
                              "--gradient-layout is the layout of --gradients: give --gradients as well"),
                             (["--kind", "lode", "--gradients", "positions", "--gradient-layout", "blocks"],
                              "featomic rows have no feature blocks with these parameters: use gradient_layout='dense'")]:
        assert cli.main(["featomic", str(tmp_path / "in.traj"), *options, "-o", str(tmp_path / "out.npz")]) != 0
        assert message in capsys.readouterr().err
    arrays = batch_from_atoms(periodic_structures()[:1])
    module = gradient_module()
    with pytest.raises(ValueError, match="^the gradient layout is 'dense' or 'blocks', got 'sparse'$"):
        module.featomic_spherical_jacobian(*arrays, species=[11, 17], layout="sparse")
    with pytest.raises(ValueError, match="^the gradient layout is 'dense' or 'blocks', got 'sparse'$"):
        descriptors.featomic(periodic_structures()[:1], gradients="positions", gradient_layout="sparse")
    with pytest.raises(ValueError, match="^featomic rows have no feature blocks with these parameters: use "
                                         "gradient_layout='dense'$"):
        descriptors.featomic(periodic_structures()[:1], kind="lode", gradients="positions", gradient_layout="blocks")
    with pytest.raises(ValueError, match="^featomic_pair_expansion rows have no feature blocks with these "
                                         "parameters: use gradient_layout='dense'$"):
        descriptors.featomic_pair_expansion(periodic_structures()[:1], gradients="positions", gradient_layout="blocks")
    with pytest.raises(ValueError, match="^gradient_layout is the layout of the gradients: give gradients as well$"):
        descriptors.featomic(periodic_structures()[:1], gradient_layout="blocks")
