"""SOAPTurbo: agreement with quippy's soap_turbo, quadrature and SciPy references, invariances, threads,
cancellation, validation order and the mended faults."""

from __future__ import annotations

import os
import pickle
import subprocess
import sys
import tempfile
import threading

import numpy as np
import pytest
import quippy  # noqa: F401  (the peer must be installed: a missing peer fails here rather than skipping)
import scipy.linalg
import ase.io
from ase import Atoms
from ase.build import bulk, molecule
from scipy.integrate import quad
from scipy.special import spherical_in

import _descriptor_cpp as dc
import korvex
from korvex import _gradients, descriptors
from korvex.soapturbo import soapturbo_options
from gradient_checks import assert_backward_is_contracted_jacobian, assert_matches_finite_differences

# quippy keeps the radial basis of soap_turbo in module state keyed on alpha_max alone: a poly3gauss
# descriptor built after a poly3 one with the same alpha_max silently reuses the wrong basis. Every peer
# computation therefore runs in a fresh interpreter.
_PEER_SCRIPT = """
import pickle, sys
import numpy as np
from quippy.descriptors import Descriptor
jobs = pickle.load(sys.stdin.buffer)
# With a second argument, quippy's derivatives too: one row per (centre, neighbour image), with the image's position.
gradients = len(sys.argv) > 2
# quippy prints its warnings to standard output, so the results go to the file named on the command line.
results = []
for text, structures in jobs:
    descriptor = Descriptor(text)
    rows = []
    for atoms in structures:
        out = descriptor.calc(atoms, grad=gradients)
        if gradients:
            rows.append({key: np.asarray(out[key]) for key in ("data", "ci", "grad_data", "grad_index_0based", "pos")})
        else:
            rows.append((np.asarray(out["data"]), np.asarray(out["ci"], dtype=int) - 1))
    results.append(rows)
with open(sys.argv[1], "wb") as out:
    pickle.dump(results, out)
"""


def peer_rows(jobs, gradients=False):
    """quippy's (data, 0-based central indices) per structure, for each (descriptor text, structures) job; with
    `gradients`, a dict of quippy's outputs with its derivatives instead."""
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "rows.pickle")
        subprocess.run([sys.executable, "-c", _PEER_SCRIPT, path] + (["gradients"] if gradients else []),
                       input=pickle.dumps(jobs), capture_output=True, check=True)
        with open(path, "rb") as rows:
            return pickle.load(rows)


def braces(values):
    return "{" + " ".join(repr(v) for v in values) + "}"


def peer_text(options, central):
    """The soap_turbo descriptor string describing the same descriptor as `options` for one central species."""
    text = (f"soap_turbo l_max={options.l_max} alpha_max={braces(options.alpha_max)} rcut_hard={options.rcut_hard} "
            f"rcut_soft={options.rcut_soft} nf={options.nf} basis={'poly3gauss' if options.basis else 'poly3'} "
            f"scaling_mode=polynomial amplitude_scaling={braces(options.amplitude_scaling)} "
            f"n_species={len(options.species)} species_Z={braces(options.species)} "
            f"radial_enhancement={options.radial_enhancement} central_index={options.species.index(central) + 1} "
            f"central_weight={braces(options.central_weight)} atom_sigma_r={braces(options.atom_sigma_r)} "
            f"atom_sigma_t={braces(options.atom_sigma_t)} atom_sigma_r_scaling={braces(options.atom_sigma_r_scaling)} "
            f"atom_sigma_t_scaling={braces(options.atom_sigma_t_scaling)} add_species=F")
    return text + (f" compress_mode={options.compression}" if options.compression else "")


def compute(options, *structures, **kwargs):
    return dc.SoapTurboCalculator(options).compute(*korvex.batch_from_atoms(structures), **kwargs)


def rattled(atoms, seed, stdev=0.15):
    atoms = atoms.copy()
    atoms.rattle(stdev=stdev, seed=seed)
    return atoms


def perovskite():
    return Atoms("SrTiO3", scaled_positions=[(0, 0, 0), (0.5, 0.5, 0.5), (0.5, 0.5, 0), (0.5, 0, 0.5), (0, 0.5, 0.5)],
                 cell=np.eye(3) * 3.9, pbc=True)


def oblique_salt():
    salt = bulk("NaCl", "rocksalt", a=5.64)  # primitive fcc cell, 60 degrees between its vectors
    return salt.repeat((2, 2, 1))


# Rattled crystals with one, two and three species; the salt cells are primitive and oblique.
STRUCTURES = {
    "Si": [rattled(bulk("Si", "diamond", a=5.43, cubic=True), 1)],
    "NaCl": [rattled(oblique_salt(), 2), rattled(bulk("NaCl", "rocksalt", a=5.64, cubic=True), 3)],
    "SrTiO3": [rattled(perovskite().repeat((2, 1, 1)), 4)],
}


def check_against_peer(options, structures, tolerance=1e-10):
    """Rows of every central species against quippy; rows of the other atoms must be zero."""
    ours = compute(options, *structures)
    centrals = options.central_species or options.species
    peers = peer_rows([(peer_text(options, central), structures) for central in centrals])
    starts = np.cumsum([0] + [len(atoms) for atoms in structures])
    covered = np.zeros(len(ours), dtype=bool)
    for per_structure in peers:
        for start, (data, central_atoms) in zip(starts, per_structure):
            assert data.shape == (len(central_atoms), ours.shape[1])
            np.testing.assert_allclose(ours[start + central_atoms], data, rtol=0, atol=tolerance)
            covered[start + central_atoms] = True
    assert covered.any()
    assert not ours[~covered].any()
    return ours


PEER_CASES = {
    # name: structures, options
    "one species, poly3, widths growing with distance": (
        "Si", dict(alpha_max=5, l_max=6, rcut_hard=4.5, rcut_soft=3.8, atom_sigma_r=0.4, atom_sigma_t=0.45,
                   atom_sigma_r_scaling=0.1, atom_sigma_t_scaling=0.08, radial_enhancement=1)),
    "two species, amplitude and central weights, enhancement 2": (
        "NaCl", dict(alpha_max=[4, 3], l_max=5, rcut_hard=5.0, rcut_soft=4.2, atom_sigma_r=[0.5, 0.35],
                     atom_sigma_t=[0.4, 0.55], atom_sigma_r_scaling=[0.05, 0.1], atom_sigma_t_scaling=[0.1, 0.0],
                     amplitude_scaling=[2.0, 0.5], central_weight=[0.3, 2.0], radial_enhancement=2, nf=3.0)),
    "three species, one central species, no amplitude damping": (
        "SrTiO3", dict(alpha_max=[3, 4, 5], l_max=4, rcut_hard=4.2, rcut_soft=3.5, atom_sigma_r=0.45,
                       atom_sigma_t=0.5, amplitude_scaling=0.0, central_weight=0.0, central_species=[22])),
}


@pytest.mark.parametrize("case", PEER_CASES)
def test_rows_agree_with_quippy(case):
    name, fields = PEER_CASES[case]
    structures = STRUCTURES[name]
    species = sorted({int(z) for atoms in structures for z in atoms.numbers})
    rows = check_against_peer(soapturbo_options(species, **fields), structures)
    central = np.abs(rows).sum(axis=1) > 0
    np.testing.assert_allclose(np.linalg.norm(rows[central], axis=1), 1.0, rtol=0, atol=1e-12)


def test_every_compression_agrees_with_quippy():
    structures = STRUCTURES["NaCl"][:1]
    base = dict(alpha_max=3, l_max=4, rcut_hard=4.5, rcut_soft=4.0, atom_sigma_r_scaling=0.05,
                amplitude_scaling=1.5, central_weight=[0.5, 2.0], radial_enhancement=1)
    recipes = ["trivial"] + [f"{x}_{y}" for x in "012" for y in "012"]
    jobs, options_list = [], []
    for recipe in recipes:
        options = soapturbo_options([11, 17], compression=recipe, central_species=[17], **base)
        options_list.append(options)
        jobs.append((peer_text(options, 17), structures))
    for recipe, options, (peer,) in zip(recipes, options_list, peer_rows(jobs)):
        data, central_atoms = peer
        ours = compute(options, *structures)
        assert ours.shape[1] == dc.SoapTurboCalculator(options).feature_count == data.shape[1], recipe
        np.testing.assert_allclose(ours[central_atoms], data, rtol=0, atol=1e-10, err_msg=recipe)


@pytest.mark.parametrize("enhancement", [0, 1, 2])
def test_gaussian_basis_agrees_with_quippy(enhancement):
    # quippy drops a neighbour's overlap with the Gaussian function once x >= 4 (sigma_g + sigma) (pinned
    # below). With sigma_r / rcut_hard >= 1/8 and widths that do not shrink that never happens inside the
    # cutoff, so the bases must agree to rounding, soft region and central Gaussian term included.
    options = soapturbo_options([11, 17], alpha_max=[4, 5], l_max=5, rcut_hard=4.0, rcut_soft=3.4, basis="poly3gauss",
                                atom_sigma_r=[0.5, 0.55], atom_sigma_t=[0.45, 0.5], atom_sigma_r_scaling=0.05,
                                central_weight=[1.5, 0.7], amplitude_scaling=1.0, radial_enhancement=enhancement)
    check_against_peer(options, STRUCTURES["NaCl"])


def pair(distance, direction=(0.6, 0.0, 0.8), second="Cl"):
    """A Na atom and one neighbour in a cell far larger than every cutoff used here."""
    return Atoms("Na" + second, positions=[[0, 0, 0], np.asarray(direction) * distance], cell=np.eye(3) * 20,
                 pbc=True)


def test_peer_differences_pinned():
    """Two places where quippy's soap_turbo departs from the definition this library follows."""
    # The neighbour's overlap with the Gaussian function (alpha_max = 1: that function alone). quippy sets it
    # to zero from x = r / rcut_hard >= 4 (sigma_g + sigma) on, a jump of about exp(-8) times the overlap at
    # that distance; here it decays smoothly. sigma_g = sigma = 0.5 / 4.5, so the jump sits at r = 4 A.
    options = soapturbo_options([11, 17], alpha_max=1, l_max=0, rcut_hard=4.5, rcut_soft=4.4, basis="poly3gauss",
                                central_species=[11])
    distances = [3.9, 3.999, 4.001, 4.2]
    (peer,) = peer_rows([(peer_text(options, 11), [pair(d) for d in distances])])
    ours = np.array([compute(options, pair(d))[0] for d in distances])
    theirs = np.array([data[0] for data, _ in peer])
    # Features: Na-Na, Na-Cl, Cl-Cl of the single Gaussian function.
    np.testing.assert_allclose(ours[:2], theirs[:2], rtol=0, atol=1e-14)
    assert theirs[2, 1] == 0.0 and theirs[3, 1] == 0.0
    assert ours[2, 1] == pytest.approx(ours[1, 1], rel=0.05) and 0.0 < ours[3, 1] < ours[2, 1]

    # Equal cutoffs switch the soft region off; quippy divides by its zero width and returns NaN.
    options = soapturbo_options([11, 17], alpha_max=3, l_max=2, rcut_hard=4.5, rcut_soft=4.5)
    (peer,) = peer_rows([(peer_text(options, 11), STRUCTURES["NaCl"][:1])])
    assert np.isnan(peer[0][0]).all()
    rows = compute(options, STRUCTURES["NaCl"][0])
    assert np.isfinite(rows).all()
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=0, atol=1e-12)


def coefficients_of_single_neighbor(options, atoms, alpha):
    """The neighbour block's l = 0 coefficients (up to a common factor) from the power spectrum of a pair
    whose central atom has zero weight: p(n, n') = c_n c_n' (times sqrt 2 off the diagonal)."""
    row = compute(options, atoms)[0]
    size = len(options.species) * alpha
    spectrum = np.zeros((size, size))
    index = 0
    for n in range(size):
        for m in range(n, size):
            spectrum[n, m] = spectrum[m, n] = row[index] / (1.0 if n == m else np.sqrt(2.0))
            index += 1
    block = spectrum[alpha:, alpha:]
    return np.sqrt(np.diag(block)) * np.where(block[0] < 0, -1.0, 1.0)


def unit_direction(vector):
    return vector / np.linalg.norm(vector) * np.sign(vector[0])


def polynomial_overlap(alpha):
    return np.array([[np.sqrt((2 * j + 7) * (2 * k + 7)) / (j + k + 7) for k in range(alpha)] for j in range(alpha)])


@pytest.mark.parametrize("distance", [1.0, 2.5, 3.9, 4.1, 4.45])  # inside, near, across and beyond r_s = 4
@pytest.mark.parametrize("nf, tolerance", [(20.0, 1e-10), (4.0, 1e-6)])
def test_radial_integrals_match_quadrature(distance, nf, tolerance):
    """The projections q_j = integral of (1-t)^(j+3) sqrt(2j+7) times the neighbour's Gaussian (filtered beyond
    r_s) by quadrature, against S^(1/2) times the coefficients the calculator produced.

    With a sharp filter (nf = 20) the recurrences reproduce the integrals to rounding. With a wide one the
    soft-region recurrence, as defined (and as quippy computes it), leaves out the boundary term at t = 1 of
    its first step, which shows as differences of order 1e-7 near the cutoff."""
    rh, rs, alpha, sigma_r, scaling = 4.5, 4.0, 5, 0.5, 0.05
    options = soapturbo_options([11, 17], alpha_max=alpha, l_max=0, rcut_hard=rh, rcut_soft=rs, nf=nf,
                                atom_sigma_r=sigma_r, atom_sigma_r_scaling=scaling, central_weight=[0.0, 1.0],
                                amplitude_scaling=0.0, central_species=[11])
    c = coefficients_of_single_neighbor(options, pair(distance), alpha)
    overlap = polynomial_overlap(alpha)
    projections = scipy.linalg.sqrtm(overlap).real @ c

    x, s, soft, omega = distance / rh, distance / rh * scaling + sigma_r / rh, rs / rh, (1 - rs / rh) / nf
    expected = []
    for j in range(alpha):
        def density(t):
            return np.sqrt(2 * j + 7) * (1 - t) ** (j + 3) * np.exp(-(t - x) ** 2 / (2 * s * s))
        inside = quad(density, 0, soft, epsabs=0, epsrel=1e-13, limit=200)[0]
        filtered = quad(lambda t: density(t) * np.exp(-(t - soft) ** 2 / (2 * omega ** 2)), soft, 1, epsabs=0,
                        epsrel=1e-13, limit=200)[0]
        expected.append(inside + filtered)
    expected = np.array(expected)
    np.testing.assert_allclose(unit_direction(projections), unit_direction(expected), rtol=0, atol=tolerance)


@pytest.mark.parametrize("u", [0.3, 0.8, 1.5, 2.5, 4.0])
def test_exp_scaled_bessel_matches_scipy(u):
    """The angular factors carry B_l(u) = exp(-z) i_l(z), z = u^2 = (r / sigma_t)^2. With a single neighbour the
    l-resolved spectrum is proportional to (2l + 1) B_l^2 (addition theorem), so its ratios give B_l / B_0.

    Where l z^l / (2l+1)!! < 1e-7 the definition takes that leading series term without the exp(-z) factor,
    as quippy does: there the values are that term, far below every other feature. Just above that switch
    the upward recurrence loses relative digits (up to about 1e-2 relative, 1e-10 absolute); quippy agrees
    with these values to rounding, which the peer comparisons check."""
    l_max, sigma_t, distance = 10, 0.5, 2.0
    options = soapturbo_options([11, 17], alpha_max=2, l_max=l_max, rcut_hard=4.5, rcut_soft=4.5,
                                atom_sigma_t=[sigma_t, distance / u], central_weight=[0.0, 1.0], central_species=[11])
    row = compute(options, pair(distance, direction=(0.48, 0.6, 0.64)))[0]
    # Full layout: pairs (n, n') with n <= n', l fastest; the pair of the neighbour's first function is (2, 2).
    pair_index = sum(4 - n for n in range(2))  # (2, 2) comes after the 4 + 3 pairs starting with n = 0 and 1
    spectrum = row[pair_index * (l_max + 1):(pair_index + 1) * (l_max + 1)]
    ours = np.sqrt(spectrum / spectrum[0] / (2 * np.arange(l_max + 1) + 1))

    z = u * u
    exact = np.exp(-z) * spherical_in(np.arange(l_max + 1), z)
    double_factorial = np.array([np.prod(np.arange(2 * l + 1, 0, -2, dtype=float)) for l in range(l_max + 1)])
    series = z ** np.arange(l_max + 1) / double_factorial
    uses_series = (np.arange(l_max + 1) * series < 1e-7) & (np.arange(l_max + 1) >= 2)
    expected = np.where(uses_series, series, exact)
    np.testing.assert_allclose(ours, expected / expected[0], rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("basis", ["poly3", "poly3gauss"])
def test_gaussians_at_the_centre_only_reach_l0(basis):
    """The atom's own Gaussian, and a second atom on the same spot, have no direction: only l = 0 survives."""
    lone = Atoms("Si", positions=[[0, 0, 0]], cell=np.eye(3) * 20, pbc=True)
    options = soapturbo_options([14], alpha_max=4, l_max=3, basis=basis)
    for atoms in (lone, lone + Atoms("Si", positions=[[0, 0, 0]])):
        rows = compute(options, atoms)
        assert np.isfinite(rows).all()
        np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=0, atol=1e-12)
        assert not rows.reshape(len(atoms), -1, 4)[:, :, 1:].any()
    options.central_weight = [0.0]
    assert not compute(options, lone).any()


def rotation(seed):
    q, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    return q * np.sign(np.linalg.det(q))


def test_rotation_translation_permutation_and_supercell():
    atoms = STRUCTURES["NaCl"][0]
    options = soapturbo_options([11, 17], alpha_max=[4, 3], l_max=6, rcut_hard=5.0, rcut_soft=4.3,
                                atom_sigma_r_scaling=0.05, atom_sigma_t_scaling=0.05, central_weight=[1.0, 0.5],
                                basis="poly3gauss", compression="trivial")
    reference = compute(options, atoms)

    turned = atoms.copy()
    r = rotation(7)
    turned.set_cell(atoms.cell.array @ r.T, scale_atoms=False)
    turned.positions = atoms.positions @ r.T + np.array([0.3, -1.2, 2.5])
    np.testing.assert_allclose(compute(options, turned), reference, rtol=0, atol=1e-12)

    order = np.random.default_rng(8).permutation(len(atoms))
    np.testing.assert_allclose(compute(options, atoms[order]), reference[order], rtol=0, atol=1e-12)

    supercell = atoms.repeat((1, 2, 1))
    np.testing.assert_allclose(compute(options, supercell), np.vstack([reference, reference]), rtol=0, atol=1e-12)


def test_one_species_2_2_equals_no_compression():
    options = soapturbo_options([14], alpha_max=5, l_max=4, atom_sigma_r_scaling=0.1)
    full = compute(options, *STRUCTURES["Si"])
    options.compression = "2_2"
    np.testing.assert_allclose(compute(options, *STRUCTURES["Si"]), full, rtol=0, atol=1e-14)


def test_threads_give_identical_rows_and_cancellation_stops_the_call():
    structures = STRUCTURES["NaCl"] * 6
    options = soapturbo_options([11, 17], alpha_max=4, l_max=4)
    rows = {}
    for threads in (1, 2):
        options.num_threads = threads
        rows[threads] = compute(options, *structures)
    assert np.array_equal(rows[1], rows[2])

    control = dc.ComputeControl()
    calculator = dc.SoapTurboCalculator(soapturbo_options([11, 17], alpha_max=8, l_max=10, num_threads=1))
    arrays = korvex.batch_from_atoms([atoms.repeat((2, 2, 2)) for atoms in STRUCTURES["NaCl"]] * 20)
    outcome = {}

    def run():
        try:
            calculator.compute(*arrays, control=control)
            outcome["result"] = "finished"
        except dc.CancelledError as error:
            outcome["result"] = str(error)

    worker = threading.Thread(target=run)
    worker.start()
    while control.completed() == 0 and worker.is_alive():
        pass
    control.cancel()
    worker.join()
    assert outcome["result"] == "descriptor computation cancelled"
    assert 0 < control.completed() < control.total() == 40


def test_empty_batch_returns_empty_rows_without_starting_the_control():
    options = soapturbo_options([14], alpha_max=3, l_max=2)
    control = dc.ComputeControl()
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
             np.zeros(1, np.int64))
    rows = dc.SoapTurboCalculator(options).compute(*empty, control=control)
    assert rows.shape == (0, dc.SoapTurboCalculator(options).feature_count)
    assert control.total() == 0


def valid_options():
    return soapturbo_options([11, 17], alpha_max=3, l_max=3)


def mutate(**fields):
    def apply(options):
        for name, value in fields.items():
            setattr(options, name, value)
        return options
    return apply


VALIDATION = [
    (mutate(species=[]), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (mutate(alpha_max=[3]), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (mutate(l_max=21), "invalid SOAPTurbo parameters"),
    (mutate(rcut_hard=float("nan")), "invalid SOAPTurbo parameters"),
    (mutate(rcut_soft=5.5), "invalid SOAPTurbo parameters"),
    (mutate(nf=0.0), "invalid SOAPTurbo parameters"),
    (mutate(basis=2), "invalid SOAPTurbo parameters"),
    (mutate(radial_enhancement=3), "invalid SOAPTurbo parameters"),
    (mutate(alpha_max=[3, 0]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (mutate(alpha_max=[11, 3]), "SOAPTurbo alpha_max exceeds the upstream stable range"),
    (mutate(atom_sigma_r=[0.5]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (mutate(atom_sigma_t_scaling=[0.0, float("inf")]), "SOAPTurbo atom_sigma_t_scaling must be finite"),
    (mutate(central_weight=[1.0]), "SOAPTurbo central_weight must have one value per species"),
    (mutate(atom_sigma_t=[0.5, -0.1]), "SOAPTurbo species parameters must remain positive and finite"),
    (mutate(atom_sigma_r_scaling=[0.0, -0.2]), "SOAPTurbo species parameters must remain positive and finite"),
    (mutate(amplitude_scaling=[-1.0, 1.0]), "SOAPTurbo species parameters must remain positive and finite"),
    (mutate(compression="3_0"), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (mutate(compression="0-0"), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (mutate(compression="1_1", alpha_max=[3, 4]), "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"),
    (mutate(central_species=[8]), "SOAPTurbo central_species must be contained in species"),
    # Several faults: the first in the fixed order wins.
    (mutate(l_max=-1, alpha_max=[0, 0], atom_sigma_r=[]), "invalid SOAPTurbo parameters"),
    (mutate(atom_sigma_r=[0.5], atom_sigma_r_scaling=[0.1]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (mutate(compression="x", central_species=[8]), "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"),
    (mutate(species=[11, 11]), "species must not contain duplicates"),
]


@pytest.mark.parametrize("change, message", VALIDATION)
def test_validation_messages_in_order(change, message):
    options = change(valid_options())
    with pytest.raises(ValueError) as error:
        compute(options, STRUCTURES["NaCl"][0])
    assert str(error.value) == message


def test_batch_checks_and_closed_calculator():
    calculator = dc.SoapTurboCalculator(valid_options())
    numbers, positions, cells, pbc, offsets = korvex.batch_from_atoms([STRUCTURES["NaCl"][0]])
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calculator.compute(numbers, positions, cells, pbc, np.array([0, len(numbers) + 5]))
    with pytest.raises(ValueError, match="^offsets must be monotonic$"):
        calculator.compute(numbers, positions, np.concatenate([cells, cells]), np.concatenate([pbc, pbc]),
                           np.array([0, len(numbers) + 1, len(numbers)]))
    # The neighbour search treats every cell as periodic, so open directions are refused rather than wrapped.
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calculator.compute(numbers, positions, cells, np.array([[1, 1, 0]], np.int32), offsets)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calculator.compute(np.full_like(numbers, 8), positions, cells, pbc, offsets)
    # Options validation precedes the species check.
    bad = valid_options()
    bad.l_max = -1
    with pytest.raises(ValueError, match="^invalid SOAPTurbo parameters$"):
        dc.SoapTurboCalculator(bad).compute(np.full_like(numbers, 8), positions, cells, pbc, offsets)

    calculator.close()
    assert calculator.closed()
    with pytest.raises(RuntimeError, match="^SOAPTurbo calculator is closed$"):
        calculator.compute(numbers, positions, cells, pbc, np.array([0, len(numbers) + 5]))


@pytest.mark.parametrize("compression, alpha_max, expected", [
    ("", [3, 4], 4 * 7 * 8 // 2),
    ("NONE", [3, 4], 4 * 7 * 8 // 2),
    ("Off", [3, 4], 4 * 7 * 8 // 2),
    ("TRIVIAL", [3, 4], 4 * (28 - 5 * 6 // 2)),  # pairs touching index 0 or 3 of 7
    ("0_2", [3, 3], 4 * 3),
    ("1_2", [3, 3], 4 * 3 * 4),
    ("2_1", [3, 3], 4 * 9 * 2),
    ("2_2", [3, 3], 4 * 3 * 2 * 7 // 2),
])
def test_feature_count_follows_the_normalised_compression(compression, alpha_max, expected):
    options = valid_options()
    options.alpha_max, options.compression = alpha_max, compression
    calculator = dc.SoapTurboCalculator(options)
    assert calculator.feature_count == expected
    assert compute(options, STRUCTURES["NaCl"][0]).shape[1] == expected


def test_feature_count_of_unvalidated_options_does_not_fail():
    assert dc.SoapTurboCalculator(dc.SoapTurboOptions()).feature_count == 0
    options = dc.SoapTurboOptions()
    options.species, options.alpha_max = [1], [-3]
    assert dc.SoapTurboCalculator(options).feature_count == 0


def test_alpha_max_11_needs_the_gaussian_basis():
    # Validation lets it through with the Gaussian function; ten polynomials (1-t)^(j+3) are then numerically
    # dependent, which is reported in terms of alpha_max before the orthonormalisation would fail.
    options = soapturbo_options([14], alpha_max=11, l_max=2, basis="poly3gauss")
    with pytest.raises(ValueError, match=r"^SOAPTurbo alpha_max 11 with basis 1 \(poly3gauss\) has a singular radial "
                                         r"overlap matrix; use alpha_max 10 or less$"):
        compute(options, *STRUCTURES["Si"])
    options.basis = 0
    with pytest.raises(ValueError, match="^SOAPTurbo alpha_max exceeds the upstream stable range$"):
        compute(options, *STRUCTURES["Si"])


def test_options_record_defaults():
    options = dc.SoapTurboOptions()
    assert (options.l_max, options.rcut_hard, options.rcut_soft, options.nf) == (6, 5.0, 5.0, 1.0)
    assert (options.radial_enhancement, options.basis, options.compression, options.num_threads) == (0, 0, "", 0)
    assert options.species == options.alpha_max == options.central_weight == []
    names = list(vars(dc))
    assert names.index("SoapCalculator") < names.index("SoapTurboCalculator") < names.index("AcsfCalculator")
    assert names.index("SoapOptions") < names.index("SoapTurboOptions") < names.index("AcsfOptions")


def test_notebook_function_and_command_line(tmp_path):
    ethanol = molecule("CH3CH2OH")
    rows = descriptors.soapturbo(ethanol, alpha_max=[3], l_max=3, central_species=[6, 8])
    assert rows.shape[0] == len(ethanol)
    central = np.isin(ethanol.numbers, [6, 8])
    np.testing.assert_allclose(np.linalg.norm(rows[central], axis=1), 1.0, rtol=0, atol=1e-12)
    assert not rows[~central].any()
    wider = descriptors.soapturbo(ethanol, alpha_max=[3], l_max=3, central_species=[6, 8], vacuum=20.0)
    np.testing.assert_allclose(wider, rows, rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match="atom_sigma_r takes one value or one per species"):
        descriptors.soapturbo(ethanol, atom_sigma_r=[0.5, 0.4])

    from korvex.cli import main

    path = tmp_path / "salt.extxyz"
    STRUCTURES["NaCl"][0].write(path)
    out = tmp_path / "turbo.npy"
    assert main(["soapturbo", str(path), "--alpha-max", "3,4", "--l-max", "3", "--basis", "poly3gauss",
                 "--compression", "trivial", "-o", str(out), "--quiet"]) == 0
    expected = descriptors.soapturbo(ase.io.read(path), alpha_max=[3, 4], l_max=3, basis="poly3gauss",
                                     compression="trivial")
    np.testing.assert_array_equal(np.load(out), expected)


# ---------------------------------------------------------------- gradients

def salt_primitive():
    """Two atoms in a primitive fcc cell (vectors 3.99 Å): the cutoffs below reach many images of both atoms,
    the centre's own among them."""
    return rattled(bulk("NaCl", "rocksalt", a=5.64), 11, stdev=0.2)


def faint_pair():
    """Two atoms 4.2 Å apart with a steep amplitude damping and no central Gaussian: rows far below the
    normalisation threshold, which are left unnormalised (and so are their gradients)."""
    atoms = Atoms("NaCl", positions=[(1.0, 1.1, 0.9), (4.9, 2.4, 1.6)], cell=np.eye(3) * 12.0, pbc=True)
    return rattled(atoms, 12, stdev=0.05)


GRADIENT_CASES = {
    # name: structure, parameters of descriptors.soapturbo (per-species values in sorted species order)
    "NaCl, cell smaller than the cutoff, Gaussian function, widths growing, enhancement 2": (
        salt_primitive, dict(alpha_max=[4, 3], l_max=4, rcut_hard=4.6, rcut_soft=3.9, atom_sigma_r=[0.45, 0.35],
                             atom_sigma_t=[0.4, 0.5], atom_sigma_r_scaling=[0.06, 0.1],
                             atom_sigma_t_scaling=[0.1, 0.02],
                             amplitude_scaling=[1.5, 0.5], central_weight=[0.7, 1.3], radial_enhancement=2,
                             basis="poly3gauss", nf=3.0)),
    "SrTiO3 (three species), trivial compression, one central species": (
        lambda: STRUCTURES["SrTiO3"][0], dict(alpha_max=[3, 4, 3], l_max=3, rcut_hard=4.2, rcut_soft=3.5,
                                              atom_sigma_r=[0.45], atom_sigma_t=[0.5], atom_sigma_r_scaling=[0.05],
                                              compression="trivial", central_species=[22, 38])),
    "SrTiO3, asymmetric 1_2 compression, enhancement 1": (
        lambda: STRUCTURES["SrTiO3"][0], dict(alpha_max=[3], l_max=3, rcut_hard=4.2, rcut_soft=3.6,
                                              atom_sigma_t_scaling=[0.08], radial_enhancement=1, compression="1_2")),
    "ethanol molecule, symmetric 2_2 compression": (
        lambda: rattled(molecule("CH3CH2OH"), 13, stdev=0.05),
        dict(alpha_max=[3], l_max=4, rcut_hard=3.5, rcut_soft=3.0, atom_sigma_r=[0.4], atom_sigma_t=[0.4],
             compression="2_2")),
    "rows below the normalisation threshold": (
        faint_pair, dict(alpha_max=[3, 3], l_max=3, rcut_hard=4.5, rcut_soft=4.5, amplitude_scaling=[2.5],
                         central_weight=[0.0])),
}


@pytest.fixture(params=list(GRADIENT_CASES))
def gradient_case(request):
    make, parameters = GRADIENT_CASES[request.param]
    return make(), parameters


def test_jacobian_matches_finite_differences(gradient_case):
    atoms, parameters = gradient_case
    values = lambda moved: descriptors.soapturbo(moved, **parameters)
    gradients = descriptors.soapturbo(atoms, gradients=("positions", "strain"), **parameters)
    # The Jacobian's rows are the values call's, bit for bit.
    np.testing.assert_array_equal(gradients.values, values(atoms))
    assert_matches_finite_differences(gradients, values, atoms, step=1e-5, rtol=1e-7)


def test_faint_pair_rows_stay_below_the_normalisation_threshold():
    atoms, parameters = faint_pair(), GRADIENT_CASES["rows below the normalisation threshold"][1]
    values = descriptors.soapturbo(atoms, **parameters)
    assert 0 < np.linalg.norm(values, axis=1).max() < 1e-5


def test_atoms_on_top_of_each_other_give_finite_gradients_and_none_between_them():
    atoms = Atoms("NaNaCl", positions=[(3.0, 3.0, 3.0), (3.0, 3.0, 3.0), (4.2, 3.9, 2.1)], cell=np.eye(3) * 12.0,
                  pbc=True)
    gradients = descriptors.soapturbo(atoms, alpha_max=[3, 3], l_max=3, gradients=("positions", "strain"))
    assert np.isfinite(gradients.positions).all() and np.isfinite(gradients.strain).all()
    dense = gradients.dense_positions(len(atoms))
    assert not dense[0, 1].any() and not dense[1, 0].any()
    assert dense[0, 2].any()


def dense_peer_gradients(peer, atoms, width):
    """quippy's rows, dX/dr (images summed into their atoms) and dX/d eps rebuilt from the images' positions."""
    n = len(atoms)
    rows, by_positions, by_strain = np.zeros((n, width)), np.zeros((n, n, 3, width)), np.zeros((n, 3, 3, width))
    for out in peer:
        rows[out["ci"] - 1] = out["data"]
        centre, atom = out["grad_index_0based"].T
        np.add.at(by_positions, (centre, atom), out["grad_data"])
        relative = out["pos"] - atoms.positions[centre]
        np.add.at(by_strain, centre, np.einsum("kaf,kb->kabf", out["grad_data"], relative))
    return rows, by_positions, by_strain


def test_gradients_agree_with_quippy():
    atoms = rattled(bulk("NaCl", "rocksalt", a=5.64, cubic=True), 14, stdev=0.1)
    options = soapturbo_options([11, 17], alpha_max=[4, 5], l_max=5, rcut_hard=5.0, rcut_soft=4.3,
                                atom_sigma_r=[0.5, 0.4], atom_sigma_t=[0.5, 0.45], atom_sigma_r_scaling=0.05,
                                atom_sigma_t_scaling=0.05, amplitude_scaling=1.0, central_weight=1.0, nf=4.0)
    calculator = dc.SoapTurboCalculator(options)
    peer = [rows[0] for rows in peer_rows([(peer_text(options, central), [atoms]) for central in options.species],
                                          gradients=True)]
    rows, by_positions, by_strain = dense_peer_gradients(peer, atoms, calculator.feature_count)
    values, samples, positions, strain = _gradients.soapturbo_jacobian(calculator, *korvex.batch_from_atoms([atoms]))
    dense = np.zeros_like(by_positions)
    dense[samples[:, 0], samples[:, 1]] = positions
    # quippy's derivatives depart from central differences of its own rows by 1-2e-9 here (ours by 2e-11), and
    # its strain, rebuilt from one derivative row per image times the image's offset, by 2.5e-8 (ours by 1e-10):
    # the tolerances are the peer's.
    np.testing.assert_allclose(values, rows, rtol=0, atol=1e-10)
    np.testing.assert_allclose(dense, by_positions, rtol=0, atol=2e-9)
    np.testing.assert_allclose(strain, by_strain, rtol=0, atol=4e-8)


def test_rotation_turns_the_gradients():
    atoms = STRUCTURES["SrTiO3"][0]
    parameters = dict(alpha_max=[3, 4, 3], l_max=4, rcut_hard=4.2, rcut_soft=3.6, atom_sigma_t_scaling=[0.05])
    reference = descriptors.soapturbo(atoms, gradients=("positions", "strain"), **parameters)
    r = rotation(21)
    turned = atoms.copy()
    turned.set_cell(atoms.cell.array @ r.T, scale_atoms=False)
    turned.positions = atoms.positions @ r.T
    result = descriptors.soapturbo(turned, gradients=("positions", "strain"), **parameters)
    np.testing.assert_array_equal(result.samples, reference.samples)
    scale = np.abs(reference.positions).max()
    np.testing.assert_allclose(result.values, reference.values, rtol=0, atol=1e-12)
    np.testing.assert_allclose(result.positions, np.einsum("ab,nbf->naf", r, reference.positions), rtol=0,
                               atol=1e-11 * scale)
    np.testing.assert_allclose(result.strain, np.einsum("ac,rcdf,bd->rabf", r, reference.strain, r), rtol=0,
                               atol=1e-11 * np.abs(reference.strain).max())
    # Turning a row's environment does not change it: its strain derivatives are symmetric, and exactly so.
    np.testing.assert_array_equal(reference.strain, reference.strain.transpose(0, 2, 1, 3))


def test_threads_give_identical_gradients_and_backward_contracts_the_jacobian():
    structures = [salt_primitive(), STRUCTURES["NaCl"][0], rattled(molecule("CH3CH2OH"), 15, stdev=0.05)]
    parameters = dict(alpha_max=[3, 3, 4, 2, 3], l_max=3, rcut_hard=4.0, rcut_soft=3.5, compression="trivial",
                      species=[1, 6, 8, 11, 17])
    jacobians, backwards = {}, {}
    dl_dx = None
    for threads in (1, 2):
        jacobians[threads] = descriptors.soapturbo(structures, gradients=("positions", "strain"), threads=threads,
                                                   **parameters)
        if dl_dx is None:
            dl_dx = np.random.default_rng(16).normal(size=jacobians[threads].values.shape)
        backwards[threads] = descriptors.backward("soapturbo", structures, dl_dx, threads=threads, **parameters)
    for field in ("values", "samples", "positions", "strain"):
        assert np.array_equal(getattr(jacobians[1], field), getattr(jacobians[2], field))
    assert np.array_equal(backwards[1].positions, backwards[2].positions)
    assert np.array_equal(backwards[1].strain, backwards[2].strain)
    structure_of_row = np.repeat(np.arange(len(structures)), [len(atoms) for atoms in structures])
    assert_backward_is_contracted_jacobian(jacobians[1], backwards[1], dl_dx, structure_of_row)


def test_gradient_errors_are_those_of_compute():
    atoms = STRUCTURES["NaCl"][0]
    arrays = korvex.batch_from_atoms([atoms])
    good = soapturbo_options([11, 17], alpha_max=3, l_max=3)
    width = dc.SoapTurboCalculator(good).feature_count
    closed = dc.SoapTurboCalculator(good)
    closed.close()
    bad_l_max = soapturbo_options([11, 17], alpha_max=3, l_max=3)
    bad_l_max.l_max = -1
    cases = [
        (closed, np.zeros((len(atoms), width)), RuntimeError, "SOAPTurbo calculator is closed"),
        (dc.SoapTurboCalculator(bad_l_max), np.zeros((len(atoms), width)), ValueError, "invalid SOAPTurbo parameters"),
        (dc.SoapTurboCalculator(soapturbo_options([11], alpha_max=3)), np.zeros((len(atoms), width)), ValueError,
         "batch contains an atomic number outside calculator species"),
    ]
    for calculator, dl_dx, kind, message in cases:
        with pytest.raises(kind, match=f"^{message}$"):
            _gradients.soapturbo_jacobian(calculator, *arrays)
        with pytest.raises(kind, match=f"^{message}$"):
            _gradients.soapturbo_backward(calculator, *arrays, dL_dX=dl_dx)
    with pytest.raises(ValueError, match=rf"^dL_dX must have shape \({len(atoms)}, {width}\), one row per descriptor "
                                         rf"row, got \({len(atoms)}, 3\)$"):
        _gradients.soapturbo_backward(dc.SoapTurboCalculator(good), *arrays, dL_dX=np.zeros((len(atoms), 3)))


def test_command_line_writes_the_gradients(tmp_path):
    from korvex.cli import main

    ase.io.write(tmp_path / "in.extxyz", [STRUCTURES["NaCl"][0]])
    stored = ase.io.read(tmp_path / "in.extxyz", ":")
    assert main(["soapturbo", str(tmp_path / "in.extxyz"), "--alpha-max", "3", "--l-max", "3", "--compression",
                 "trivial", "--gradients", "positions,strain", "-o", str(tmp_path / "out.npz"), "--quiet"]) in (0, None)
    saved = np.load(tmp_path / "out.npz")
    expected = descriptors.soapturbo(stored, alpha_max=[3], l_max=3, compression="trivial",
                                     gradients=("positions", "strain"))
    np.testing.assert_array_equal(saved["descriptors"], expected.values)
    np.testing.assert_array_equal(saved["gradient_samples"], expected.samples)
    np.testing.assert_array_equal(saved["positions_gradient"], expected.positions)
    np.testing.assert_array_equal(saved["strain_gradient"], expected.strain)
