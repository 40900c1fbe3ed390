"""Gradients of descriptor rows (korvex._gradients), with ACSF as the family: central finite differences,
backward against the contracted Jacobian, invariances, threads, DScribe, the sparse layout, padding,
errors, control and the command line."""

import numpy as np
import pytest
from ase import Atoms
from ase.build import molecule

import _descriptor_cpp as dc
from korvex import _gradients, acsf_options, cli, descriptors
from korvex.structures import periodic_batch_from_atoms
from cancellation import compute_cancelled_once_started
from periodic_reference import batch, brute_force_neighbors, random_structure

TERMS = {
    "g2": [(0.5, 0.0), (1.2, 2.0)],
    "g3": [1.0, -2.5],
    # Shared etas and (zeta, lambda) pairs between terms and kinds, and non-integer zeta.
    "g4": [(0.3, 1.0, 1.0), (0.3, 2.0, -1.0), (0.1, 3.7, 1.0), (0.05, 1.0, -1.0)],
    "g5": [(0.2, 1.5, -1.0), (0.05, 2.0, 1.0), (0.3, 1.0, 1.0)],
}
SPECIES = [1, 8]
R_CUT = 4.5


def calculator(threads=1, species=SPECIES, r_cut=R_CUT, **terms):
    return dc.AcsfCalculator(acsf_options(species, r_cut, num_threads=threads, **(terms or TERMS)))


def jacobian(arrays, threads=1, gradients=("positions", "strain"), **kwargs):
    return _gradients.acsf_jacobian(calculator(threads, **kwargs), *arrays, gradients=list(gradients))


def dense(samples, positions, rows, atoms):
    out = np.zeros((rows, atoms, 3, positions.shape[-1]))
    out[samples[:, 0], samples[:, 1]] = positions
    return out


def strained(arrays, structure, strain):
    """The batch with one structure's positions and cell mapped by r -> (1 + strain) r."""
    numbers, positions, cells, pbc, offsets = (np.array(a, copy=True) for a in arrays)
    atoms = slice(offsets[structure], offsets[structure + 1])
    deformation = np.eye(3) + strain
    positions[atoms] = positions[atoms] @ deformation.T
    cells[structure] = cells[structure] @ deformation.T
    return numbers, positions, cells, pbc, offsets


def finite_differences(values_of, arrays, step=1e-5):
    """Central differences of values_of(arrays) for every atom coordinate and every structure's strain."""
    numbers, positions, cells, pbc, offsets = arrays
    rows = values_of(arrays)
    by_positions = np.zeros((rows.shape[0], len(numbers), 3, rows.shape[1]))
    for atom in range(len(numbers)):
        for alpha in range(3):
            moved = [positions.copy(), positions.copy()]
            moved[0][atom, alpha] += step
            moved[1][atom, alpha] -= step
            plus, minus = (values_of((numbers, p, cells, pbc, offsets)) for p in moved)
            by_positions[:, atom, alpha] = (plus - minus) / (2 * step)
    by_strain = np.zeros((rows.shape[0], 3, 3, rows.shape[1]))
    for s in range(len(offsets) - 1):
        mine = slice(offsets[s], offsets[s + 1])
        for alpha in range(3):
            for beta in range(3):
                eps = np.zeros((3, 3))
                eps[alpha, beta] = step
                plus, minus = values_of(strained(arrays, s, eps)), values_of(strained(arrays, s, -eps))
                by_strain[mine, alpha, beta] = ((plus - minus) / (2 * step))[mine]
    return by_positions, by_strain


def small_cell_structure(rng):
    """Three atoms in a 2.4 Å cell: the 4.5 Å cutoff reaches many images of every atom, itself included."""
    numbers, positions, cell = random_structure(rng, SPECIES, 3, edge=2.4)
    return numbers, positions, cell


def oblique_structure(rng):
    numbers, _, _ = random_structure(rng, SPECIES, 6)
    cell = np.array([[4.0, 0.0, 0.0], [3.4, 2.2, 0.0], [3.0, 1.5, 2.0]]) + rng.uniform(-0.2, 0.2, (3, 3))
    return numbers, rng.random((6, 3)) @ cell, cell


def clear_of_cutoff(make, rng, margin=1e-3):
    """A structure from make(rng) with no two atoms (or images) within `margin` of the cutoff, where f_c has no
    third derivative and a finite difference step would cross it."""
    for _ in range(100):
        numbers, positions, cell = make(rng)
        distances = np.concatenate([np.linalg.norm(brute_force_neighbors(positions, cell, atom, R_CUT + 1)[0], axis=1)
                                    for atom in range(len(numbers))])
        if np.all(np.abs(distances - R_CUT) > margin):
            return numbers, positions, cell
    raise AssertionError("no structure clear of the cutoff")


CASES = {
    "two-triclinic-structures": [lambda rng: random_structure(rng, SPECIES, 6, edge=4.5)] * 2,
    "oblique-cell": [oblique_structure],
    "cell-smaller-than-cutoff": [small_cell_structure],
}


@pytest.fixture(params=list(CASES))
def case(request):
    rng = np.random.default_rng(7)
    return batch([clear_of_cutoff(make, rng) for make in CASES[request.param]])


# ---------------------------------------------------------------- against independent references

def test_jacobian_matches_central_differences(case):
    calc = calculator()
    values_of = lambda arrays: calc.compute(*arrays)
    values, samples, positions, strain = jacobian(case)
    by_positions, by_strain = finite_differences(values_of, case)
    np.testing.assert_array_equal(values, values_of(case))
    ours = dense(samples, positions, *by_positions.shape[:2])
    scale = np.abs(by_positions).max()
    np.testing.assert_allclose(ours, by_positions, rtol=0, atol=1e-7 * scale)
    np.testing.assert_allclose(strain, by_strain, rtol=0, atol=1e-7 * np.abs(by_strain).max())


def test_padded_molecule_matches_central_differences_per_original_atom():
    water = molecule("H2O")
    water.positions += np.random.default_rng(3).normal(0, 0.05, water.positions.shape)
    terms = dict(r_cut=3.0, **TERMS)
    result = descriptors.acsf(water, gradients=("positions", "strain"), **terms)
    rows = lambda atoms: descriptors.acsf(atoms, **terms)
    step = 1e-5
    by_positions = np.zeros((3, 3, 3, result.values.shape[1]))
    by_strain = np.zeros((3, 3, 3, result.values.shape[1]))
    for alpha in range(3):
        for atom in range(3):
            moved = [water.copy(), water.copy()]
            moved[0].positions[atom, alpha] += step
            moved[1].positions[atom, alpha] -= step
            by_positions[:, atom, alpha] = (rows(moved[0]) - rows(moved[1])) / (2 * step)
        for beta in range(3):
            eps = np.zeros((3, 3))
            eps[alpha, beta] = step
            plus, minus = water.copy(), water.copy()
            plus.positions = water.positions @ (np.eye(3) + eps).T
            minus.positions = water.positions @ (np.eye(3) - eps).T
            by_strain[:, alpha, beta] = (rows(plus) - rows(minus)) / (2 * step)
    np.testing.assert_allclose(result.dense_positions(3), by_positions, rtol=0, atol=1e-7 * np.abs(by_positions).max())
    np.testing.assert_allclose(result.strain, by_strain, rtol=0, atol=1e-7 * np.abs(by_strain).max())
    wider = descriptors.acsf(water, gradients=("positions", "strain"), vacuum=9.0, **terms)
    np.testing.assert_array_equal(wider.samples, result.samples)
    np.testing.assert_allclose(wider.positions, result.positions, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(wider.strain, result.strain, rtol=1e-12, atol=1e-14)


def test_backward_equals_contracted_jacobian(case):
    values, samples, positions, strain = jacobian(case)
    weights = np.random.default_rng(11).normal(size=values.shape)
    dl_dr, dl_deps = _gradients.acsf_backward(calculator(), *case, dL_dX=weights)
    structure_of_row = np.repeat(np.arange(len(case[4]) - 1), np.diff(case[4]))
    expected_r = np.zeros_like(dl_dr)
    np.add.at(expected_r, samples[:, 1], np.einsum("nf,naf->na", weights[samples[:, 0]], positions))
    expected_eps = np.zeros_like(dl_deps)
    np.add.at(expected_eps, structure_of_row, np.einsum("rf,rabf->rab", weights, strain))
    np.testing.assert_allclose(dl_dr, expected_r, rtol=0, atol=1e-12 * np.abs(expected_r).max())
    np.testing.assert_allclose(dl_deps, expected_eps, rtol=0, atol=1e-12 * np.abs(expected_eps).max())


def dscribe_derivatives(numbers, positions, cell, species, r_cut, terms):
    pytest.importorskip("dscribe")
    from dscribe.descriptors import ACSF
    from benchmarks.peer_compat import dscribe_compatible_ase

    peer = ACSF(r_cut=r_cut, species=species, periodic=True, g2_params=[list(t) for t in terms["g2"]],
                g3_params=list(terms["g3"]), g4_params=[list(t) for t in terms["g4"]],
                g5_params=[list(t) for t in terms["g5"]])
    atoms = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)
    with dscribe_compatible_ase():
        return peer.derivatives(atoms, centers=list(range(len(atoms))), attach=True, method="numerical")


def test_agrees_with_dscribe_numerical_derivatives():
    numbers, positions, cell = random_structure(np.random.default_rng(5), SPECIES, 8, edge=5.5)
    peer_derivatives, peer_values = dscribe_derivatives(numbers, positions, cell, SPECIES, R_CUT, TERMS)
    values, samples, ours, _ = jacobian(batch([(numbers, positions, cell)]))
    np.testing.assert_allclose(values, peer_values, rtol=1e-10, atol=1e-14)
    # DScribe differentiates numerically: agreement is limited by its step, not by ours.
    np.testing.assert_allclose(dense(samples, ours, 8, 8), peer_derivatives, rtol=0,
                               atol=1e-6 * np.abs(ours).max())


# ---------------------------------------------------------------- invariances and layout

def test_translation_sums_to_zero_and_rotation_turns_blocks(case):
    values, samples, positions, strain = jacobian(case)
    per_row = np.zeros((values.shape[0], 3, values.shape[1]))
    np.add.at(per_row, samples[:, 0], positions)
    assert np.abs(per_row).max() <= 1e-12 * np.abs(positions).max()

    q, _ = np.linalg.qr(np.random.default_rng(2).normal(size=(3, 3)))
    numbers, xyz, cells, pbc, offsets = case
    turned = jacobian((numbers, xyz @ q.T, cells @ q.T, pbc, offsets))
    np.testing.assert_allclose(turned[0], values, rtol=1e-12, atol=1e-13)
    np.testing.assert_array_equal(turned[1], samples)
    scale = np.abs(positions).max()
    np.testing.assert_allclose(turned[2], np.einsum("ab,nbf->naf", q, positions), rtol=0, atol=1e-12 * scale)
    np.testing.assert_allclose(turned[3], np.einsum("ac,rcdf,bd->rabf", q, strain, q), rtol=0,
                               atol=1e-12 * np.abs(strain).max())


def test_samples_are_the_centre_and_its_neighbours_sorted():
    structures = [small_cell_structure(np.random.default_rng(4)), random_structure(np.random.default_rng(9), SPECIES, 7)]
    arrays = batch(structures)
    _, samples, _, _ = jacobian(arrays)
    expected = []
    for s, (numbers, positions, cell) in enumerate(structures):
        first = arrays[4][s]
        for atom in range(len(numbers)):
            _, neighbours = brute_force_neighbors(positions, cell, atom, R_CUT)
            expected += [(first + atom, first + j) for j in sorted(set(neighbours) | {atom})]
    np.testing.assert_array_equal(samples, np.array(expected, dtype=np.int64))
    assert samples.dtype == np.int64


def test_atoms_on_top_of_each_other_give_finite_gradients():
    numbers, positions, cell = random_structure(np.random.default_rng(29), SPECIES, 6, edge=5.0)
    positions[1] = positions[0]
    arrays = batch([(numbers, positions, cell)])
    values, samples, by_positions, strain = jacobian(arrays)
    assert np.isfinite(by_positions).all() and np.isfinite(strain).all()
    weights = np.random.default_rng(30).normal(size=values.shape)
    dl_dr, _ = _gradients.acsf_backward(calculator(), *arrays, dL_dX=weights)
    assert np.isfinite(dl_dr).all() and abs(dl_dr.sum(axis=0)).max() <= 1e-12 * abs(dl_dr).max()


@pytest.mark.parametrize("gradients", [("positions",), ("strain",)])
def test_one_kind_alone_equals_its_part_of_both(case, gradients):
    both = jacobian(case)
    alone = jacobian(case, gradients=gradients)
    np.testing.assert_array_equal(alone[1], both[1])
    for index, kind in ((2, "positions"), (3, "strain")):
        if kind in gradients:
            np.testing.assert_array_equal(alone[index], both[index])
        else:
            assert alone[index] is None


@pytest.mark.parametrize("structures", [3, 1], ids=["structure-parallel", "atom-parallel"])
def test_one_and_two_threads_are_bit_identical(structures):
    rng = np.random.default_rng(13)
    arrays = batch([random_structure(rng, SPECIES, 40, edge=7.0) for _ in range(structures)])
    weights = rng.normal(size=(len(arrays[0]), calculator().feature_count))
    for one, two in zip(jacobian(arrays, threads=1), jacobian(arrays, threads=2)):
        np.testing.assert_array_equal(one, two)
    backward = [_gradients.acsf_backward(calculator(threads), *arrays, dL_dX=weights) for threads in (1, 2)]
    for one, two in zip(*backward):
        np.testing.assert_array_equal(one, two)


def test_notebook_functions_wrap_the_extension():
    rng = np.random.default_rng(17)
    structures = [Atoms(numbers=n, positions=p, cell=c, pbc=True)
                  for n, p, c in (random_structure(rng, SPECIES, 5) for _ in range(2))]
    arrays, _ = periodic_batch_from_atoms(structures, R_CUT)
    result = descriptors.acsf(structures, gradients="strain", species=SPECIES, r_cut=R_CUT, **TERMS)
    values, samples, _, strain = jacobian(arrays, gradients=("strain",))
    np.testing.assert_array_equal(result.values, values)
    np.testing.assert_array_equal(result.samples, samples)
    np.testing.assert_array_equal(result.strain, strain)
    assert result.positions is None
    weights = rng.normal(size=values.shape)
    backward = descriptors.backward("acsf", structures, weights, species=SPECIES, r_cut=R_CUT, **TERMS)
    expected = _gradients.acsf_backward(calculator(), *arrays, dL_dX=weights)
    np.testing.assert_array_equal(backward.positions, expected[0])
    np.testing.assert_array_equal(backward.strain, expected[1])
    # A family whose backward does not compute its rows gives them from the values call.
    backward = descriptors.backward("acsf", structures, weights, species=SPECIES, r_cut=R_CUT, values=True, **TERMS)
    np.testing.assert_array_equal(backward.values, descriptors.acsf(structures, species=SPECIES, r_cut=R_CUT, **TERMS))
    np.testing.assert_array_equal(backward.positions, expected[0])


# ---------------------------------------------------------------- errors, control, command line

def collinear_chain():
    """Atoms on a line: pairs of opposite neighbours have cos(theta) = -1."""
    return (np.array([1, 1], np.int32), np.array([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]]), np.diag([3.0, 20.0, 20.0])[None],
            np.ones((1, 3), np.int32), np.array([0, 2], np.int64))


ONE_STRUCTURE = (np.array([1, 8], np.int32), np.array([[0.0, 0.0, 0.0], [0.9, 0.3, 0.1]]), np.eye(3)[None] * 5,
                 np.ones((1, 3), np.int32), np.array([0, 2], np.int64))


@pytest.mark.parametrize("call, error, message", [
    (lambda: jacobian(ONE_STRUCTURE, gradients=("cell",)), ValueError, "gradients are 'positions' and 'strain', got 'cell'"),
    (lambda: jacobian(ONE_STRUCTURE, gradients=()), ValueError, "gradients must name 'positions', 'strain' or both"),
    (lambda: _gradients.acsf_backward(calculator(), *ONE_STRUCTURE, dL_dX=np.zeros((2, 3))), ValueError,
     "dL_dX must have shape (2, 31), one row per descriptor row, got (2, 3)"),
    (lambda: _gradients.acsf_backward(calculator(), *ONE_STRUCTURE, dL_dX=np.zeros(62)), ValueError,
     "dL_dX must be a 2-D array (rows, features), got 1 dimensions"),
    (lambda: _gradients.acsf_backward(calculator(), *ONE_STRUCTURE, dL_dX=np.full((2, 31), np.nan)), ValueError,
     "dL_dX must be finite"),
    (lambda: jacobian(ONE_STRUCTURE, g2=[(0.0, 1.0)]), ValueError, "ACSF G2 eta parameters must be positive"),
    (lambda: jacobian(ONE_STRUCTURE, species=[1]), ValueError,
     "batch contains an atomic number outside calculator species"),
    (lambda: jacobian(collinear_chain(), species=[1], r_cut=3.5, g4=[(0.1, 0.5, 1.0)]), ValueError,
     "ACSF produced non-finite gradients; check the zeta of the G4 and G5 terms: below 1 their derivative is "
     "infinite where 1 + lambda cos(theta) = 0"),
    (lambda: descriptors.neighbors(Atoms("H2", positions=[[0, 0, 0], [0, 0, 0.7]]), gradients=("positions",)),
     ValueError, "neighbors has no gradients yet"),
])
def test_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_closed_calculator_and_backward_shape_checked_after_options():
    closed = calculator()
    closed.close()
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        _gradients.acsf_jacobian(closed, *ONE_STRUCTURE)
    with pytest.raises(RuntimeError, match="^ACSF calculator is closed$"):
        _gradients.acsf_backward(closed, *ONE_STRUCTURE, dL_dX=np.zeros((2, 31)))
    broken = dc.AcsfCalculator(acsf_options(SPECIES, -1.0))
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        _gradients.acsf_backward(broken, *ONE_STRUCTURE, dL_dX=np.zeros((1, 1)))


def test_jacobian_that_cannot_fit_in_memory_is_refused_before_allocating():
    grid = np.array(np.meshgrid(*[np.arange(4)] * 3, indexing="ij")).reshape(3, -1).T * 1.5
    arrays = (np.ones(64, np.int32), grid.astype(float), np.eye(3)[None] * 6.0, np.ones((1, 3), np.int32),
              np.array([0, 64], np.int64))
    # A million G2 terms: 64 rows x 64 samples x 3 x 10^6 values, about 100 GB.
    many = [(1.0, 0.0)] * 1_000_000
    with pytest.raises(ValueError, match=r"^gradients of this batch need \d+\.\d GB, more than the \d+\.\d GB of memory "
                                         r"of this machine; compute fewer structures per call$"):
        jacobian(arrays, species=[1], r_cut=5.0, g2=many, g3=[], g4=[], g5=[])


def test_progress_and_cancellation():
    rng = np.random.default_rng(19)
    arrays = batch([random_structure(rng, SPECIES, 6) for _ in range(3)])
    control = dc.ComputeControl()
    _gradients.acsf_jacobian(calculator(), *arrays, control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (3, 3, False)
    _gradients.acsf_backward(calculator(), *arrays, dL_dX=np.ones((18, 31)), control=control)
    assert (control.total(), control.completed()) == (3, 3)

    many = batch([random_structure(rng, SPECIES, 30, edge=6.0) for _ in range(300)])
    weights = np.ones((len(many[0]), 31))
    for compute in (lambda control: _gradients.acsf_jacobian(calculator(), *many, control=control),
                    lambda control: _gradients.acsf_backward(calculator(), *many, dL_dX=weights, control=control)):
        control = dc.ComputeControl()
        compute_cancelled_once_started(compute, control)
        assert control.completed() < control.total()


def test_command_line_writes_gradients_beside_descriptors(tmp_path, capsys):
    from ase.io import read, write

    rng = np.random.default_rng(23)
    numbers, positions, cell = random_structure(rng, SPECIES, 6)
    write(tmp_path / "in.extxyz", Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True))
    stored = read(tmp_path / "in.extxyz")  # the digits the file keeps
    positions, cell = stored.positions, np.asarray(stored.cell)
    out = tmp_path / "out.npz"
    assert cli.main(["acsf", str(tmp_path / "in.extxyz"), "--r-cut", "4.5", "--g2", "0.5,0", "--g4", "0.3,1,1",
                     "--gradients", "positions,strain", "--quiet", "-o", str(out)]) == 0
    saved = np.load(out)
    values, samples, by_positions, by_strain = jacobian(batch([(numbers, positions, cell)]), r_cut=4.5,
                                                         g2=[(0.5, 0.0)], g4=[(0.3, 1.0, 1.0)], g3=[], g5=[])
    np.testing.assert_array_equal(saved["descriptors"], values)
    np.testing.assert_array_equal(saved["gradient_samples"], samples)
    np.testing.assert_array_equal(saved["positions_gradient"], by_positions)
    np.testing.assert_array_equal(saved["strain_gradient"], by_strain)

    for arguments, message in [(["acsf", "-o", str(tmp_path / "out.npy")], "--gradients writes its arrays beside the "
                                "descriptors: give -o OUT.npz"),
                               (["acsf", "-o", str(tmp_path / "out.zarr")], "--gradients writes its arrays beside the "
                                "descriptors: give -o OUT.npz"),
                               (["neighbors", "-o", str(tmp_path / "neighbors.npz")], "neighbors has no gradients yet")]:
        assert cli.main(arguments + [str(tmp_path / "in.extxyz"), "--gradients", "strain"]) == 1
        assert capsys.readouterr().err.strip().endswith(f"error: {message}")
