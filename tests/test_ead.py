"""compute_ead: slow NumPy transcription over brute-force images, invariances, validation, control."""

from __future__ import annotations

import itertools
import os
import subprocess
import sys
import textwrap
from math import factorial

import numpy as np
import pytest

import _descriptor_cpp as dc
from korvex import batch_from_atoms

pytest.importorskip("ase")
from ase import Atoms  # noqa: E402
from ase.build import bulk  # noqa: E402


def structures():
    nacl = bulk("NaCl", "rocksalt", a=5.64)
    nacl.rattle(0.1, seed=1)
    oblique = Atoms("HOC", positions=[[0.0, 0.0, 0.0], [1.1, 0.2, 0.1], [0.3, 1.4, 4.6]],
                    cell=[[3.5, 0.0, 0.0], [0.4, 3.8, 0.0], [0.3, 0.5, 4.1]], pbc=True)
    return [nacl, oblique]


def ead(atoms_list, **kwargs):
    return dc.compute_ead(*batch_from_atoms(atoms_list), **kwargs)


def reference_ead(atoms, max_degree, cutoff, eta, rs):
    """The formula term by term, over every image within a generously wide shift range."""
    cell = np.asarray(atoms.cell)
    reach = np.ceil(cutoff * np.linalg.norm(np.linalg.inv(cell), axis=0)).astype(int) + 2
    shifts = np.array(list(itertools.product(*(range(-n, n + 1) for n in reach))))
    terms = [(lx, ly, L - lx - ly) for L in range(max_degree + 1) for lx in range(L + 1) for ly in range(L - lx + 1)]
    eta, rs = np.asarray(eta, float)[:, None], np.asarray(rs, float)[None, :]
    rows = []
    for i in range(len(atoms)):
        moments = np.zeros((len(terms), eta.size, rs.size))
        for j in range(len(atoms)):
            for shift in shifts:
                if j == i and not shift.any():
                    continue
                d = atoms.positions[j] + shift @ cell - atoms.positions[i]
                r = np.linalg.norm(d)
                if not 0 < r < cutoff:
                    continue
                radial = np.exp(-eta * (r - rs) ** 2) * atoms.numbers[j] * 0.5 * (np.cos(np.pi * r / cutoff) + 1)
                for t, (lx, ly, lz) in enumerate(terms):
                    moments[t] += d[0] ** lx * d[1] ** ly * d[2] ** lz / np.sqrt(
                        factorial(lx) * factorial(ly) * factorial(lz)) * radial
        degrees = np.array([sum(terms[t]) for t in range(len(terms))])
        rows.append(np.concatenate([
            (factorial(k) / cutoff ** (2 * k) * (moments[degrees <= k] ** 2).sum(axis=0)).ravel()
            for k in range(max_degree + 1)]))
    return np.array(rows)


@pytest.mark.parametrize("max_degree, cutoff, eta, rs", [
    (0, 4.0, [0.5], [0.0]),
    (3, 4.5, [0.3, 1.0], [0.0, 1.5, 3.0]),
    (2, 3.9, [-0.1, 0.0], [2.0]),  # zero and negative exponents are accepted
])
def test_matches_slow_transcription(max_degree, cutoff, eta, rs):
    atoms_list = structures()
    ours = ead(atoms_list, max_degree=max_degree, cutoff=cutoff, eta=eta, rs=rs)
    expected = np.vstack([reference_ead(atoms, max_degree, cutoff, eta, rs) for atoms in atoms_list])
    assert ours.shape == ((len(atoms_list[0]) + len(atoms_list[1])), (max_degree + 1) * len(eta) * len(rs))
    assert expected.min() > 0
    np.testing.assert_allclose(ours, expected, rtol=1e-10)


def test_rotation_translation_and_permutation_invariance():
    atoms = structures()[1]
    settings = dict(max_degree=4, cutoff=5.0, eta=[0.2, 0.7], rs=[0.5, 2.5])
    expected = ead([atoms], **settings)
    q, r = np.linalg.qr(np.random.default_rng(5).normal(size=(3, 3)))
    turn = q * np.sign(np.diag(r))
    moved = atoms.copy()
    moved.set_cell(np.asarray(atoms.cell) @ turn.T)
    moved.positions = atoms.positions @ turn.T + [3.3, -1.2, 0.4]
    order = [2, 0, 1]
    both = ead([moved, atoms[order]], **settings)
    np.testing.assert_allclose(both[:3], expected, rtol=1e-10)
    np.testing.assert_allclose(both[3:], expected[order], rtol=1e-10)


def test_neighbor_at_the_cutoff_and_the_atom_itself_contribute_nothing():
    # Two atoms 2.0 apart in a large cell: with cutoff 2.0 no row gets anything; self-images do count
    # once the cutoff reaches the cell edge.
    dimer = Atoms("HC", positions=[[0, 0, 0], [2.0, 0, 0]], cell=np.eye(3) * 10.0, pbc=True)
    settings = dict(max_degree=1, eta=[0.1], rs=[0.0])
    assert not ead([dimer], cutoff=2.0, **settings).any()
    lone = Atoms("C", cell=np.eye(3) * 3.0, pbc=True)
    # Six images at 3.0 within cutoff 4: the degree-0 value is (6 * Z * f * g)^2; the first moments cancel.
    f = 0.5 * (np.cos(np.pi * 3.0 / 4.0) + 1)
    row = ead([lone], cutoff=4.0, **settings)[0]
    shell = 6 * 6 * f * np.exp(-0.1 * 9.0)
    np.testing.assert_allclose(row, [shell**2, shell**2 / 16.0], rtol=1e-13)


def test_results_do_not_depend_on_the_neighbor_search_threads(tmp_path):
    script = textwrap.dedent("""
        import sys
        import numpy as np
        from ase.build import bulk
        import _descriptor_cpp as dc
        from korvex import batch_from_atoms
        single = bulk("NaCl", "rocksalt", a=5.64).repeat((2, 2, 1))
        single.rattle(0.1, seed=4)
        rows = [dc.compute_ead(*batch_from_atoms(b), cutoff=5.0, eta=[0.5, 1.0], rs=[0.0, 2.0])
                for b in ([single], [single, bulk("Si", "diamond", a=5.43), single[:5]])]
        np.save(sys.argv[1], np.concatenate([r.ravel() for r in rows]))
    """)
    results = []
    for threads in ("1", "2"):
        out = tmp_path / f"threads{threads}.npy"
        subprocess.run([sys.executable, "-c", script, str(out)], check=True,
                       env={**os.environ, "OMP_NUM_THREADS": threads})
        results.append(np.load(out))
    assert results[0].tobytes() == results[1].tobytes()


def batch(numbers=(8,), pbc=(1, 1, 1)):
    return (np.array(numbers, np.int32), np.zeros((len(numbers), 3)), np.eye(3)[None] * 4.0,
            np.array([pbc], np.int32), np.array([0, len(numbers)], np.int64))


@pytest.mark.parametrize("arrays, kwargs, message", [
    (batch(pbc=(0, 1, 1)), dict(max_degree=-1, eta=[], rs=[]), "only fully periodic structures are supported"),
    (batch(numbers=(-2,)), dict(max_degree=-1, eta=[1.0], rs=[1.0]), "atomic numbers must be positive"),
    (batch(), dict(max_degree=-3, eta=[1.0], rs=[1.0]), "invalid EAD parameters"),
    (batch(), dict(cutoff=0.0, eta=[1.0], rs=[1.0]), "invalid EAD parameters"),
    (batch(), dict(cutoff=-float("inf"), eta=[1.0], rs=[1.0]), "invalid EAD parameters"),
    (batch(), dict(eta=[], rs=[1.0]), "invalid EAD parameters"),
    (batch(), dict(eta=[1.0], rs=[]), "invalid EAD parameters"),
    (batch(), dict(max_degree=2**31 - 1, eta=[1.0], rs=[1.0]), "EAD parameters need too much memory"),
    (batch(), dict(max_degree=400, eta=[1.0, 2.0], rs=[1.0]), "EAD parameters need too much memory"),
    (batch(), dict(cutoff=float("nan"), eta=[1.0], rs=[1.0]), "neighbor cutoff must be finite and positive"),
    (batch(), dict(cutoff=float("inf"), eta=[1.0], rs=[1.0]), "neighbor cutoff must be finite and positive"),
])
def test_invalid_input_is_reported_in_order(arrays, kwargs, message):
    with pytest.raises(ValueError) as error:
        dc.compute_ead(*arrays, **kwargs)
    assert str(error.value) == message


def test_eta_and_rs_are_required_keywords():
    with pytest.raises(TypeError):
        dc.compute_ead(*batch())
    positional = dc.compute_ead(*batch(), 2, 3.0, [0.5], [1.0])
    np.testing.assert_array_equal(positional, dc.compute_ead(*batch(), max_degree=2, cutoff=3.0, eta=[0.5], rs=[1.0]))
    assert dc.compute_ead(*batch(), eta=[0.5], rs=[1.0]).shape == (1, 4)  # defaults: degree 3, cutoff 6


def test_control_is_checked_before_reset_and_counts_structures():
    control = dc.ComputeControl()
    atoms_list = structures()
    ead(atoms_list, eta=[1.0], rs=[1.0], control=control)
    assert (control.total(), control.completed(), control.cancelled()) == (2, 2, False)
    control.cancel()
    with pytest.raises(dc.CancelledError):
        ead(atoms_list, eta=[1.0], rs=[1.0], control=control)
    assert (control.completed(), control.cancelled()) == (2, True)
    control.reset(9)
    with pytest.raises(ValueError):
        ead(atoms_list, eta=[], rs=[1.0], control=control)
    assert (control.total(), control.completed()) == (9, 0)


def test_notebook_function_and_column_labels():
    from korvex import descriptors
    from korvex.ead import column_labels

    atoms_list = structures()
    rows = descriptors.ead(atoms_list, eta=[0.5, 1.0], rs=[0.0, 2.0, 4.0], max_degree=2, cutoff=5.0)
    np.testing.assert_array_equal(rows, ead(atoms_list, max_degree=2, cutoff=5.0, eta=[0.5, 1.0], rs=[0.0, 2.0, 4.0]))
    labels = column_labels(2, [0.5, 1.0], [0.0, 2.0, 4.0])
    assert len(labels) == rows.shape[1] and labels[7] == (1, 0.5, 2.0)


# ---------------------------------------------------------------- gradients

EAD_GRADIENT_CASES = {
    "degree-three": dict(max_degree=3, cutoff=4.5, eta=[0.36, 0.1], rs=[1.0, 2.5]),
    "degree-zero-negative-eta": dict(max_degree=0, cutoff=4.0, eta=[-0.05], rs=[0.0, 1.5]),
    "degree-five": dict(max_degree=5, cutoff=3.8, eta=[0.8], rs=[1.2]),
}


@pytest.mark.parametrize("parameters", EAD_GRADIENT_CASES.values(), ids=EAD_GRADIENT_CASES.keys())
def test_jacobian_matches_finite_differences(parameters):
    from gradient_checks import assert_matches_finite_differences

    from korvex import descriptors

    atoms = structures()[1]
    gradients = descriptors.ead(atoms, gradients=["positions", "strain"], **parameters)
    # The values wrap the positions into the cell first, so they agree to rounding only.
    np.testing.assert_allclose(gradients.values, ead([atoms], **parameters), rtol=1e-13)
    assert_matches_finite_differences(gradients, lambda moved: ead([moved], **parameters), atoms)


def test_gradients_match_pyxtal_ff():
    sys.path.append(os.path.join(os.path.dirname(__file__), os.pardir, "benchmarks"))
    import importlib

    import pyxtal_peers

    from korvex import descriptors

    pyxtal_peers.pyxtal_ff_modules()
    peer = importlib.import_module("pyxtal_ff.descriptors.EAD")
    atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True)
    atoms.rattle(0.1, seed=2)
    eta, rs, cutoff = [0.36, 0.1], [1.0, 2.0], 5.0
    result = peer.EAD({"L": 2, "eta": eta, "Rs": rs}, Rc=cutoff, derivative=True, stress=True).calculate(atoms)
    n, features = result["x"].shape
    positions = np.zeros((n, n, features, 3))
    np.add.at(positions, (result["seq"][:, 0], result["seq"][:, 1]), result["dxdr"])
    strain = np.zeros((n, features, 3, 3))
    np.add.at(strain, result["seq"][:, 0], result["rdxdr"])
    strain *= atoms.get_volume()

    ours = descriptors.ead(atoms, gradients=["positions", "strain"], max_degree=2, cutoff=cutoff, eta=eta, rs=rs)
    np.testing.assert_allclose(ours.values, result["x"], rtol=1e-12)
    expected = positions.transpose(0, 1, 3, 2)
    np.testing.assert_allclose(ours.dense_positions(n), expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())
    expected = strain.transpose(0, 2, 3, 1)
    np.testing.assert_allclose(ours.strain, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


def test_gradients_do_not_depend_on_threads_and_backward_contracts_the_jacobian():
    from gradient_checks import assert_backward_is_contracted_jacobian

    from korvex import descriptors

    batch_ = structures() + [structures()[0].repeat((3, 3, 3))]
    parameters = EAD_GRADIENT_CASES["degree-three"]
    one = descriptors.ead(batch_, gradients=["positions", "strain"], threads=1, **parameters)
    two = descriptors.ead(batch_, gradients=["positions", "strain"], threads=2, **parameters)
    for kind in ("values", "samples", "positions", "strain"):
        np.testing.assert_array_equal(getattr(two, kind), getattr(one, kind))
    dl_dx = np.random.default_rng(5).normal(size=one.values.shape)
    backward = [descriptors.backward("ead", batch_, dl_dx, threads=threads, **parameters) for threads in (1, 2)]
    np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
    np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
    structure_of_row = np.repeat(np.arange(len(batch_)), [len(atoms) for atoms in batch_])
    assert_backward_is_contracted_jacobian(one, backward[0], dl_dx, structure_of_row)


def test_gradient_errors():
    from korvex.gradients import gradient_module

    arrays = batch_from_atoms(structures()[:1])
    with pytest.raises(ValueError, match="^invalid EAD parameters$"):
        gradient_module().ead_jacobian(*arrays, max_degree=-1, eta=[1.0], rs=[1.0])
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        gradient_module().ead_backward(*arrays, cutoff=float("nan"), eta=[1.0], rs=[1.0], dL_dX=np.zeros((2, 4)))
    with pytest.raises(ValueError, match=r"^dL_dX must have shape \(2, 4\), one row per descriptor row, got \(2, 3\)$"):
        gradient_module().ead_backward(*arrays, eta=[1.0], rs=[1.0], dL_dX=np.zeros((2, 3)))
