"""C00PSMlffCalculator: spherical-Bessel radial and Legendre angular blocks against an independent NumPy
transcription (SciPy zeros and adaptive quadrature), the addition theorem, invariances, threads, errors."""

import functools
import time

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.optimize import brentq
from scipy.special import eval_legendre, spherical_jn, sph_harm_y

import _descriptor_cpp as dc
from cancellation import compute_cancelled_once_started
from periodic_reference import batch, brute_force_neighbors, permute, random_structure, rotate, supercell, translate

TWO_SQRT_PI = 2.0 * np.sqrt(np.pi)


# ---------------------------------------------------------------- independent reference

@functools.lru_cache(maxsize=None)
def bessel_zeros(l, count):
    """The first `count` positive zeros of j_l by root finding on SciPy's spherical_jn."""
    grid = np.arange(1, (l + count + 8) * 8) * np.pi / 8
    values = spherical_jn(l, grid)
    brackets = [(a, b) for a, b, va, vb in zip(grid, grid[1:], values, values[1:]) if va * vb < 0]
    return tuple(brentq(lambda t: spherical_jn(l, t), a, b, xtol=1e-15, rtol=1e-15) for a, b in brackets[:count])


def expected_counts(n_radial, l_max):
    zeros = [bessel_zeros(l, n_radial) for l in range(l_max + 1)]
    limit = min(z[-1] for z in zeros)
    counts = [sum(value <= limit for value in z) for z in zeros]
    return [count if count >= 2 else 1 for count in counts]


@functools.lru_cache(maxsize=None)
def radial_basis(r_cut, n_radial, l_max):
    """Per degree: (wave numbers z/r_cut, norms N by adaptive quadrature) of the kept functions."""
    basis = []
    for l, count in enumerate(expected_counts(n_radial, l_max)):
        k = np.array(bessel_zeros(l, n_radial)[:count]) / r_cut
        norms = [np.sqrt(quad(lambda t: t * t * spherical_jn(l, t * kn) ** 2, 0.0, r_cut, limit=200,
                              epsabs=0.0, epsrel=1e-13)[0]) for kn in k]
        basis.append((k, np.array(norms)))
    return basis


def cutoff_function(code, r, r_cut):
    r = np.asarray(r, float)
    if code == 0:
        value = 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)
    elif code == 1:
        b = 4.0 * r / r_cut - 3.0
        value = np.where(b < -1, 1.0, np.where(b < 1, (b**3 - 3 * b + 2) * 0.25, 0.0))
    else:
        inner = r_cut - 0.5 if r_cut > 0.5 else 0.5 * r_cut
        value = np.where(r <= inner, 1.0, (2 * r**2 + r_cut**2 - 3 * inner**2) * (r_cut**2 - r**2) ** 2
                         / (r_cut**2 - inner**2) ** 3)
        if code == 3:
            value = value / (1.0 + (0.5 * r) ** 7)
    return np.where(r > r_cut, 0.0, value)


def channel_values(options, displacements, neighbor_species, l):
    """G_l(k) of every neighbour k: (neighbours, species * counts[l])."""
    k, norms = radial_basis(options.r_cut, options.n_radial, options.l_max)[l]
    r = np.linalg.norm(displacements, axis=1)
    g = (cutoff_function(options.cutoff_function, r, options.r_cut)[:, None]
         * spherical_jn(l, r[:, None] * k[None, :]) / norms[None, :])
    values = np.zeros((len(r), len(options.species) * len(k)))
    for n in range(len(k)):
        values[np.arange(len(r)), neighbor_species * len(k) + n] = g[:, n]
    return values


def reference_row(options, displacements, neighbor_species):
    """One atom's row, term by term as the text gives it: pair sums of Legendre polynomials."""
    radial, angular = np.zeros(0), np.zeros(0)
    if len(displacements) == 0:
        return np.zeros(expected_feature_count(options))
    if options.include_radial:
        radial = channel_values(options, displacements, neighbor_species, 0).sum(axis=0) / TWO_SQRT_PI
        if options.normalize_radial and radial @ radial > 1e-20:
            radial = radial / np.linalg.norm(radial)
    if options.include_angular:
        r = np.linalg.norm(displacements, axis=1)
        cosines = np.clip(displacements @ displacements.T / np.outer(r, r), -1.0, 1.0)
        blocks = []
        for l in range(options.l_max + 1):
            g = channel_values(options, displacements, neighbor_species, l)
            legendre = eval_legendre(l, cosines)
            if options.exclude_self_interaction:
                np.fill_diagonal(legendre, 0.0)
            p = np.sqrt(8 * np.pi**2 / (2 * l + 1)) * (2 * l + 1) / (4 * np.pi) * g.T @ legendre @ g
            blocks.append(p[np.triu_indices(len(p))])
        angular = np.concatenate(blocks)
        if options.normalize_angular and angular @ angular > 1e-20:
            angular = angular / np.linalg.norm(angular)
    if options.super_vector:
        radial, angular = radial * np.sqrt(options.radial_weight), angular * np.sqrt(options.angular_weight)
        row = np.concatenate([radial, angular])
        return row / np.linalg.norm(row) if row @ row > 1e-20 else row
    return np.concatenate([radial, angular])


def reference_rows(options, numbers, positions, cell):
    index = {z: i for i, z in enumerate(options.species)}
    rows = []
    for centre in range(len(numbers)):
        displacements, atoms = brute_force_neighbors(positions, cell, centre, options.r_cut, closest=1e-12)
        rows.append(reference_row(options, displacements, np.array([index[numbers[a]] for a in atoms], int)))
    return np.array(rows).reshape(len(numbers), -1)


def expected_feature_count(options):
    counts = expected_counts(options.n_radial, options.l_max)
    s = len(options.species)
    return (s * counts[0] if options.include_radial else 0) + (
        sum(s * c * (s * c + 1) // 2 for c in counts) if options.include_angular else 0)


# ---------------------------------------------------------------- helpers

def make_options(species, **fields):
    options = dc.C00PSMlffOptions()
    options.species = list(species)
    for name, value in fields.items():
        setattr(options, name, value)
    return options


def compute(options, structures):
    return dc.C00PSMlffCalculator(options).compute(*batch(structures))


def lone_cluster(points, numbers=None):
    """Atoms in a cubic cell far larger than the cutoffs used below, so only the given geometry counts."""
    numbers = np.full(len(points), 6, np.int32) if numbers is None else np.asarray(numbers, np.int32)
    return numbers, np.asarray(points, float), np.eye(3) * 40.0


def assert_rows_close(actual, expected, rtol=1e-11):
    """Agreement relative to the largest value of each row (the angular block sums terms of both signs)."""
    scale = np.maximum(np.abs(expected).max(axis=1, initial=0.0), 1e-300)[:, None]
    np.testing.assert_array_less(np.abs(actual - expected) / scale, rtol)


# ---------------------------------------------------------------- radial basis

@pytest.mark.parametrize("n_radial, l_max", [(8, 4), (2, 6), (8, 9), (5, 0), (12, 20), (3, 45)])
def test_radial_counts_follow_the_true_zeros(n_radial, l_max):
    # With l_max 9 the text's upward recurrence finds false zeros near the origin; stable j_l does not.
    calculator = dc.C00PSMlffCalculator(make_options([1], n_radial=n_radial, l_max=l_max))
    assert calculator.radial_counts == expected_counts(n_radial, l_max)


def test_worked_values_of_the_defaults():
    calculator = dc.C00PSMlffCalculator(make_options([1]))
    assert calculator.radial_counts == [8, 7, 7, 6, 6]
    assert calculator.feature_count == 8 + 36 + 28 + 28 + 21 + 21 == 142
    assert dc.C00PSMlffCalculator(make_options([1], n_radial=2, l_max=6)).radial_counts == [2, 1, 1, 1, 1, 1, 1]


def test_normalisation_by_gauss_legendre_matches_adaptive_quadrature_and_the_closed_form():
    # One neighbour at r = 0.75, where the polynomial cutoff (code 2) is 1: the radial block holds
    # j_0(r z / r_cut) / N / (2 sqrt(pi)), which gives N(0, n) directly.
    r_cut, r = 6.0, 0.75
    options = make_options([6], r_cut=r_cut, n_radial=6, l_max=0, cutoff_function=2, include_angular=False)
    row = compute(options, [lone_cluster([[0, 0, 0], [r, 0, 0]])])[0]
    z = np.array(bessel_zeros(0, 6))
    norms = spherical_jn(0, r * z / r_cut) / (row * TWO_SQRT_PI)
    adaptive = radial_basis(r_cut, 6, 0)[0][1]
    closed_form = np.sqrt(r_cut**3 / 2 * spherical_jn(1, z) ** 2)  # integral of t^2 j_0(tz/r_cut)^2 at a zero z
    np.testing.assert_allclose(norms, adaptive, rtol=1e-12)
    np.testing.assert_allclose(norms, closed_form, rtol=1e-12)
    x, w = np.polynomial.legendre.leggauss(240)
    t = (x + 1) * r_cut / 2
    gauss = np.sqrt([np.sum(r_cut / 2 * w * t**2 * spherical_jn(0, t * zn / r_cut) ** 2) for zn in z])
    np.testing.assert_allclose(norms, gauss, rtol=1e-13)


@pytest.mark.parametrize("code", [0, 1, 2, 3])
def test_cutoff_functions_shape_the_radial_block(code):
    # One neighbour at a range of distances, n_radial 1: row = f_c(r) j_0(r z / r_cut) / N / (2 sqrt(pi)).
    r_cut = 3.2
    distances = np.array([0.1, 0.7, 1.5, 2.4, 2.75, 2.9, 3.1, 3.2])
    options = make_options([6], r_cut=r_cut, n_radial=1, l_max=0, cutoff_function=code, include_angular=False)
    calculator = dc.C00PSMlffCalculator(options)
    rows = np.array([calculator.compute(*batch([lone_cluster([[0, 0, 0], [d, 0, 0]])]))[0, 0] for d in distances])
    k, norms = radial_basis(r_cut, 1, 0)[0]
    expected = cutoff_function(code, distances, r_cut) * spherical_jn(0, distances * k[0]) / norms[0] / TWO_SQRT_PI
    np.testing.assert_allclose(rows, expected, rtol=1e-12, atol=1e-15)


# ---------------------------------------------------------------- values

CASES = {
    "defaults": {},
    "cubic-cutoff": dict(cutoff_function=1, l_max=3, n_radial=5),
    "self-included": dict(exclude_self_interaction=False, cutoff_function=2),
    "damped-normalised": dict(cutoff_function=3, normalize_radial=True, normalize_angular=True),
    "super-vector": dict(super_vector=True, radial_weight=0.3, angular_weight=2.5, l_max=6, n_radial=4),
    "angular-only": dict(include_radial=False, l_max=0, n_radial=3),
    "radial-only": dict(include_angular=False, n_radial=10),
}


@pytest.mark.parametrize("species", [[14], [8, 1], [8, 1, 6]], ids=["one", "two-unsorted", "three-unsorted"])
@pytest.mark.parametrize("case", list(CASES))
def test_matches_independent_transcription_on_random_triclinic_cells(species, case):
    rng = np.random.default_rng(len(species) + len(case))
    options = make_options(species, r_cut=3.5, **CASES[case])
    structures = [random_structure(rng, species, count) for count in (4, 6)]
    expected = np.concatenate([reference_rows(options, *s) for s in structures])
    assert expected.shape[1] == dc.C00PSMlffCalculator(options).feature_count == expected_feature_count(options)
    together = compute(options, structures)  # parallel over structures
    alone = np.concatenate([compute(options, [s]) for s in structures])  # parallel over atoms
    assert_rows_close(together, expected)
    np.testing.assert_array_equal(alone, together)


def test_harmonic_sum_agrees_with_the_pair_sum_on_dense_environments():
    # Rock salt with 32 neighbours per atom and degrees up to 8: the subtraction of the k = k' terms
    # after the harmonic expansion is where rounding would show.
    rng = np.random.default_rng(3)
    options = make_options([11, 17], r_cut=6.0, l_max=8, n_radial=6)
    structure = rock_salt(rng)
    expected = reference_rows(options, *structure)
    assert_rows_close(compute(options, [structure]), expected, rtol=1e-12)


def test_angular_block_by_the_addition_theorem_with_scipy_harmonics():
    """sum_k sum_k' P_l(cos) G(k)[i] G(k')[j] = 4 pi / (2l + 1) sum_m c_lm(i) conj(c_lm(j)), self terms removed."""
    rng = np.random.default_rng(8)
    species = [1, 8]
    options = make_options(species, r_cut=4.0, l_max=5, n_radial=4, include_radial=False)
    numbers, positions, cell = random_structure(rng, species, 5)
    row = compute(options, [(numbers, positions, cell)])[2]
    displacements, atoms = brute_force_neighbors(positions, cell, 2, options.r_cut, closest=1e-12)
    neighbor_species = np.array([species.index(numbers[a]) for a in atoms])
    r = np.linalg.norm(displacements, axis=1)
    theta = np.arccos(np.clip(displacements[:, 2] / r, -1, 1))
    phi = np.mod(np.arctan2(displacements[:, 1], displacements[:, 0]), 2 * np.pi)
    blocks = []
    for l in range(options.l_max + 1):
        g = channel_values(options, displacements, neighbor_species, l)
        harmonics = np.array([sph_harm_y(l, m, theta, phi) for m in range(-l, l + 1)])  # (m, k)
        c = harmonics @ g  # (m, channel)
        total = 4 * np.pi / (2 * l + 1) * np.real(c.T @ np.conj(c))
        pairs = total - g.T @ g  # P_l(1) = 1 on the k = k' terms
        p = np.sqrt(8 * np.pi**2 / (2 * l + 1)) * (2 * l + 1) / (4 * np.pi) * pairs
        blocks.append(p[np.triu_indices(len(p))])
    assert_rows_close(row[None], np.concatenate(blocks)[None], rtol=1e-12)


def rock_salt(rng, repeat=2, rattle=0.1):
    grid = np.array(np.meshgrid(*[np.arange(2 * repeat)] * 3, indexing="ij")).reshape(3, -1).T
    numbers = np.where(grid.sum(axis=1) % 2 == 0, 11, 17).astype(np.int32)
    return numbers, grid * 2.82 + rng.normal(scale=rattle, size=grid.shape), np.eye(3) * 5.64 * repeat


@pytest.mark.parametrize("transform", [rotate, translate, permute, supercell])
def test_invariances(transform):
    rng = np.random.default_rng(5)
    structure = random_structure(rng, [1, 8], 6)
    transformed, rows = transform(*structure, rng)
    options = make_options([1, 8], r_cut=4.5, l_max=6)
    assert_rows_close(compute(options, [transformed]), compute(options, [structure])[rows])


def test_thread_count_and_batching_do_not_change_results():
    rng = np.random.default_rng(11)
    structures = [random_structure(rng, [1, 6, 8], n) for n in (9, 0, 4, 7)]
    results = {}
    for threads in (1, 2):
        options = make_options([1, 6, 8], r_cut=4.0, num_threads=threads, super_vector=True)
        results[threads] = compute(options, structures)
        alone = np.concatenate([compute(options, [s]) for s in structures])
        np.testing.assert_array_equal(alone, results[threads])
    np.testing.assert_array_equal(results[1], results[2])


# ---------------------------------------------------------------- edge cases

@pytest.mark.parametrize("fields", [{}, dict(normalize_radial=True, normalize_angular=True), dict(super_vector=True)])
def test_atom_without_neighbours_has_a_zero_row(fields):
    structure = lone_cluster([[0, 0, 0], [2.0, 0, 0], [20, 20, 20]])
    rows = compute(make_options([6], r_cut=3.0, **fields), [structure])
    assert np.all(rows[2] == 0.0) and np.any(rows[0] != 0.0)


def test_single_neighbour_per_species_leaves_no_self_pair():
    # One neighbour: every angular value is exactly zero. One neighbour of each of two species: only the
    # cross-species blocks are non-zero.
    options = make_options([1, 8], r_cut=4.0, l_max=3, n_radial=3)
    calculator = dc.C00PSMlffCalculator(options)
    radial_size = 2 * calculator.radial_counts[0]
    lone = calculator.compute(*batch([lone_cluster([[0, 0, 0], [1.1, 0.4, 0]], [8, 1])]))
    assert np.all(lone[:, radial_size:] == 0.0) and np.all(lone[:, :radial_size].any(axis=1))

    trio = calculator.compute(*batch([lone_cluster([[0, 0, 0], [1.1, 0.4, 0], [-0.3, 1.2, 0.5]], [8, 1, 8])]))
    # The first O sees one H and one O.
    np.testing.assert_array_equal(trio[0, radial_size:] == 0.0, same_species_mask(calculator.radial_counts, 2))


def same_species_mask(counts, species):
    """True where an angular value pairs two channels of the same species."""
    mask = []
    for per_species in counts:
        owner = np.repeat(np.arange(species), per_species)
        i, j = np.triu_indices(len(owner))
        mask.append(owner[i] == owner[j])
    return np.concatenate(mask)


def test_unit_lengths_and_weights():
    rng = np.random.default_rng(13)
    structures = [random_structure(rng, [1, 8], 6)]
    radial_size = 2 * 8
    rows = compute(make_options([1, 8], r_cut=4.0, super_vector=True, radial_weight=0.5, angular_weight=3.0),
                   structures)
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-14)
    blocks = compute(make_options([1, 8], r_cut=4.0, normalize_radial=True, normalize_angular=True), structures)
    np.testing.assert_allclose(np.linalg.norm(blocks[:, :radial_size], axis=1), 1.0, rtol=1e-14)
    np.testing.assert_allclose(np.linalg.norm(blocks[:, radial_size:], axis=1), 1.0, rtol=1e-14)
    silent = compute(make_options([1, 8], r_cut=4.0, super_vector=True, radial_weight=0.0), structures)
    assert np.all(silent[:, :radial_size] == 0.0)
    angular = compute(make_options([1, 8], r_cut=4.0, include_radial=False), structures)
    np.testing.assert_allclose(silent[:, radial_size:], angular / np.linalg.norm(angular, axis=1)[:, None],
                               rtol=1e-13)
    # Without super_vector the weights do nothing.
    np.testing.assert_array_equal(compute(make_options([1, 8], r_cut=4.0, radial_weight=7.0), structures),
                                  compute(make_options([1, 8], r_cut=4.0), structures))


@pytest.mark.parametrize("radial_weight, angular_weight", [(1.0, 1e308), (1e308, 1.0), (1e300, 1e308)])
def test_super_vector_weights_near_the_largest_double_keep_the_row_direction(radial_weight, angular_weight):
    # Only the ratio of the weights matters once the row is scaled to unit length; their squares overflow.
    rng = np.random.default_rng(21)
    structures = [random_structure(rng, [1, 8], 6)]
    rows = compute(make_options([1, 8], r_cut=4.0, super_vector=True, radial_weight=radial_weight,
                                angular_weight=angular_weight), structures)
    scale = max(radial_weight, angular_weight)
    reference = compute(make_options([1, 8], r_cut=4.0, super_vector=True, radial_weight=radial_weight / scale,
                                     angular_weight=angular_weight / scale), structures)
    np.testing.assert_allclose(rows, reference, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=1e-14)


def test_coincident_atoms_and_a_neighbour_exactly_at_the_cutoff():
    # The atom on top of the centre is dropped; the one at r_cut is listed but its cutoff weight is 0.
    structure = lone_cluster([[0, 0, 0], [0, 0, 0], [3.0, 0, 0], [0, 1.5, 0]])
    options = make_options([6], r_cut=3.0, l_max=2, n_radial=3)
    rows = compute(options, [structure])
    expected = compute(options, [lone_cluster([[0, 0, 0], [0, 1.5, 0]])])[0]
    np.testing.assert_allclose(rows[0], expected, rtol=1e-14, atol=1e-16)
    assert np.all(np.isfinite(rows))


# ---------------------------------------------------------------- options and errors

def test_options_defaults():
    o = dc.C00PSMlffOptions()
    assert (o.species, o.r_cut, o.n_radial, o.l_max, o.cutoff_function) == ([], 6.0, 8, 4, 0)
    assert (o.include_radial, o.include_angular, o.normalize_radial, o.normalize_angular, o.super_vector) == (
        True, True, False, False, False)
    assert (o.radial_weight, o.angular_weight, o.exclude_self_interaction, o.num_threads) == (1.0, 1.0, True, 0)
    with pytest.raises(TypeError):
        o.l_max = 2**31


SIZES = "invalid C00PS-MLFF radial or angular parameters"
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("fields, message", [
    (dict(species=[], r_cut=-1.0), "C00PS-MLFF species must not be empty"),
    (dict(r_cut=0.0, cutoff_function=7), SIZES),
    (dict(r_cut=NAN), SIZES),
    (dict(r_cut=INF), SIZES),
    (dict(n_radial=0), SIZES),
    (dict(l_max=-1), SIZES),
    (dict(l_max=2**31 - 1), SIZES),
    (dict(n_radial=10**7), SIZES),
    (dict(l_max=51), SIZES),
    (dict(n_radial=101), SIZES),
    (dict(cutoff_function=4, radial_weight=-1.0), "invalid C00PS-MLFF cutoff function"),
    (dict(cutoff_function=-1), "invalid C00PS-MLFF cutoff function"),
    (dict(radial_weight=-1.0, species=[0]), "C00PS-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=NAN), "C00PS-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=INF), "C00PS-MLFF weights must be finite and non-negative"),
    (dict(species=[6, -1, 6]), "C00PS-MLFF species must be positive"),
    (dict(species=[6, 8, 6], include_radial=False, include_angular=False), "species must not contain duplicates"),
    (dict(include_radial=False, include_angular=False), "at least one C00PS-MLFF descriptor block must be enabled"),
])
def test_constructor_errors_in_order(fields, message):
    fields = dict(fields)
    options = make_options(fields.pop("species", [6, 8]), **fields)
    started = time.perf_counter()
    with pytest.raises(ValueError) as error:
        dc.C00PSMlffCalculator(options)
    assert str(error.value) == message
    assert time.perf_counter() - started < 5.0  # huge sizes are refused, not attempted


def test_largest_accepted_sizes_build():
    counts = dc.C00PSMlffCalculator(make_options([6], l_max=50, n_radial=100)).radial_counts
    # The smallest 100th zero is that of j_0, 100 pi: count the zeros of a few degrees below it.
    for l in (0, 1, 17, 50):
        assert counts[l] == sum(z <= 100 * np.pi for z in bessel_zeros(l, 100)), l


def test_check_order_closed_then_batch_then_species():
    good = batch([lone_cluster([[0, 0, 0], [1, 0, 0]])])
    not_periodic = good[:3] + (np.zeros((1, 3), np.int32),) + good[4:]
    foreign = (np.array([6, 9], np.int32),) + good[1:]
    calculator = dc.C00PSMlffCalculator(make_options([6]))
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calculator.compute(*not_periodic)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calculator.compute(*foreign)
    calculator.close()
    assert calculator.closed()
    with pytest.raises(RuntimeError, match="^C00PS-MLFF calculator is closed$"):
        calculator.compute(*not_periodic)


def test_calculator_keeps_its_own_copy_of_the_options():
    options = make_options([8, 1], n_radial=3, l_max=1)
    calculator = dc.C00PSMlffCalculator(options)
    options.species, options.l_max = [1], 4
    assert calculator.species == [8, 1]
    assert calculator.radial_counts == [3, 2]
    assert calculator.feature_count == 6 + 21 + 10
    assert not calculator.closed()


# ---------------------------------------------------------------- control

def test_progress_counts_structures():
    rng = np.random.default_rng(1)
    calculator = dc.C00PSMlffCalculator(make_options([11, 17], num_threads=2))
    control = dc.ComputeControl()
    for count in (3, 1):
        rows = calculator.compute(*batch([rock_salt(rng) for _ in range(count)]), control=control)
        assert rows.shape == (64 * count, calculator.feature_count)
        assert (control.total(), control.completed(), control.cancelled()) == (count, count, False)


@pytest.mark.parametrize("structures", [60, 1], ids=["structure-parallel", "atom-parallel"])
def test_cancel_from_another_thread(structures):
    rng = np.random.default_rng(2)
    arrays = batch([rock_salt(rng, repeat=2 if structures > 1 else 4) for _ in range(structures)])
    calculator = dc.C00PSMlffCalculator(make_options([11, 17], num_threads=1))
    control = dc.ComputeControl()

    compute_cancelled_once_started(lambda control: calculator.compute(*arrays, control=control), control)
    assert control.cancelled() and control.completed() < control.total()


# ---------------------------------------------------------------- command line and notebook function

def test_command_line_and_notebook_function_match_direct_call(tmp_path, capsys):
    from ase import Atoms
    from ase.build import molecule
    from ase.io import read, write

    from korvex import cli, descriptors
    from korvex.structures import periodic_batch_from_atoms

    rng = np.random.default_rng(17)
    numbers, positions, cell = rock_salt(rng)
    salt = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)
    water = molecule("H2O")  # not periodic: padded with vacuum wider than r_cut
    path = tmp_path / "in.extxyz"
    write(path, [salt, water])
    output = tmp_path / "out.npz"
    argv = ["sbessel", str(path), "--r-cut", "4.5", "--l-max", "3", "--cutoff", "damped", "--blocks", "angular",
            "--normalize-angular", "--no-exclude-self-interaction", "--species", "O,Na,Cl,H", "-o", str(output),
            "--quiet"]
    assert cli.main(argv) == 0 and capsys.readouterr().err == ""

    options = make_options([8, 11, 17, 1], r_cut=4.5, l_max=3, cutoff_function=3, include_radial=False,
                           normalize_angular=True, exclude_self_interaction=False)
    salt, water = read(path, index=":")  # as the file holds them
    arrays, padding = periodic_batch_from_atoms([salt, water], 4.5)
    assert padding.structures == (1,)
    expected = dc.C00PSMlffCalculator(options).compute(*arrays)
    np.testing.assert_array_equal(np.load(output)["descriptors"], expected)
    keywords = dict(r_cut=4.5, l_max=3, cutoff="damped", blocks="angular", normalize_angular=True,
                    exclude_self_interaction=False, species=["O", "Na", "Cl", "H"])
    np.testing.assert_array_equal(descriptors.sbessel([salt, water], **keywords), expected)
    # The isolated molecule's rows are those of the molecule alone in a large box.
    alone = dc.C00PSMlffCalculator(options).compute(*batch([(water.numbers, water.positions, np.eye(3) * 30.0)]))
    np.testing.assert_allclose(expected[len(salt):], alone, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("keywords, message", [
    (dict(l_max=51), "l_max must be between 0 and 50, got 51"),
    (dict(n_radial=0), "n_radial must be between 1 and 100, got 0"),
    (dict(cutoff="gaussian"), "cutoff must be one of cosine, cubic, polynomial, damped, got 'gaussian'"),
    (dict(radial_weight=-1.0), "radial_weight must be >= 0, got -1"),
])
def test_notebook_function_refuses_bad_parameters(keywords, message):
    from ase.build import bulk

    from korvex import descriptors

    with pytest.raises(ValueError, match=f"^{message}$"):
        descriptors.sbessel(bulk("Si"), **keywords)


# ---------------------------------------------------------------- gradients

def atoms_of(structure):
    from ase import Atoms

    numbers, positions, cell = structure
    return Atoms(numbers=numbers, positions=positions, cell=cell, pbc=True)


GRADIENT_CASES = {
    "cosine": dict(),
    "cubic-both-normalised": dict(cutoff="cubic", normalize_radial=True, normalize_angular=True),
    "damped-super-vector": dict(cutoff="damped", super_vector=True, radial_weight=0.3, angular_weight=2.0,
                                normalize_angular=True),
    "polynomial-with-self-pairs": dict(cutoff="polynomial", exclude_self_interaction=False),
    "radial-only-normalised": dict(blocks="radial", normalize_radial=True, super_vector=True),
    "angular-only": dict(blocks="angular", l_max=5),
}


@pytest.mark.parametrize("fields", GRADIENT_CASES.values(), ids=GRADIENT_CASES.keys())
def test_jacobian_matches_finite_differences(fields):
    from gradient_checks import assert_matches_finite_differences

    from korvex import descriptors

    parameters = dict(r_cut=4.0, n_radial=5, l_max=3, species=["H", "O"]) | fields
    atoms = atoms_of(random_structure(np.random.default_rng(31), [1, 8], 4, edge=4.0))
    gradients = descriptors.sbessel(atoms, gradients=["positions", "strain"], **parameters)
    np.testing.assert_array_equal(gradients.values, descriptors.sbessel(atoms, **parameters))
    assert_matches_finite_differences(gradients, lambda moved: descriptors.sbessel(moved, **parameters), atoms)


def test_species_seen_once_keeps_zero_self_pairs_and_their_gradients():
    from korvex import descriptors

    # The first O sees one H and one O: its same-species pairs vanish identically, and so do their gradients,
    # not a rounding residue of the harmonic sums.
    atoms = atoms_of(lone_cluster([[0, 0, 0], [1.1, 0.4, 0], [-0.3, 1.2, 0.5]], [8, 1, 8]))
    parameters = dict(r_cut=4.0, l_max=3, n_radial=3, species=["H", "O"])
    gradients = descriptors.sbessel(atoms, gradients=["positions", "strain"], **parameters)
    counts = dc.C00PSMlffCalculator(make_options([1, 8], r_cut=4.0, l_max=3, n_radial=3)).radial_counts
    same = np.flatnonzero(same_species_mask(counts, 2)) + 2 * counts[0]
    first_row = gradients.samples[:, 0] == 0
    assert np.all(gradients.values[0, same] == 0.0) and np.all(gradients.strain[0][..., same] == 0.0)
    assert np.all(gradients.positions[first_row][..., same] == 0.0)
    assert np.abs(gradients.positions[first_row]).max() > 0.0


def test_gradients_do_not_depend_on_threads_and_backward_contracts_the_jacobian():
    from gradient_checks import assert_backward_is_contracted_jacobian

    from korvex import descriptors

    rng = np.random.default_rng(32)
    structures = [atoms_of(random_structure(rng, [1, 6, 8], n)) for n in (6, 0, 3)]
    structures.append(structures[0].repeat((2, 2, 2)))
    parameters = dict(r_cut=4.0, n_radial=4, l_max=3, normalize_angular=True, species=["H", "C", "O"])
    one = descriptors.sbessel(structures, gradients=["positions", "strain"], threads=1, **parameters)
    two = descriptors.sbessel(structures, gradients=["positions", "strain"], threads=2, **parameters)
    for kind in ("values", "samples", "positions", "strain"):
        np.testing.assert_array_equal(getattr(two, kind), getattr(one, kind))
    dl_dx = rng.normal(size=one.values.shape)
    backward = [descriptors.backward("sbessel", structures, dl_dx, threads=threads, **parameters)
                for threads in (1, 2)]
    np.testing.assert_array_equal(backward[1].positions, backward[0].positions)
    np.testing.assert_array_equal(backward[1].strain, backward[0].strain)
    structure_of_row = np.repeat(np.arange(len(structures)), [len(atoms) for atoms in structures])
    assert_backward_is_contracted_jacobian(one, backward[0], dl_dx, structure_of_row)


def test_gradient_errors():
    from korvex import descriptors
    from korvex.gradients import gradient_module

    atoms = atoms_of(random_structure(np.random.default_rng(33), [1, 8], 3))
    width = dc.C00PSMlffCalculator(make_options([1, 8])).feature_count
    message = rf"^dL_dX must have shape \(3, {width}\), one row per descriptor row, got \(2, {width}\)$"
    with pytest.raises(ValueError, match=message):
        descriptors.backward("sbessel", atoms, np.zeros((2, width)), species=["H", "O"])
    calculator = dc.C00PSMlffCalculator(make_options([1]))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        gradient_module().c00ps_mlff_jacobian(calculator, *batch([random_structure(np.random.default_rng(3), [8], 2)]))
    calculator.close()
    with pytest.raises(RuntimeError, match="^C00PS-MLFF calculator is closed$"):
        gradient_module().c00ps_mlff_backward(calculator, *batch([(np.array([1]), np.zeros((1, 3)), np.eye(3) * 5)]),
                                              dL_dX=np.zeros((1, 1)))


@pytest.mark.parametrize("exclude_self, super_vector", [(True, True), (False, False)])
def test_values_taken_in_blocks_equal_the_gradient_path_for_a_crowded_atom(exclude_self, super_vector):
    """Values take an atom's neighbours in blocks, the gradients all at once: the sums run in the same order."""
    from korvex import _gradients, batch_from_atoms

    from ase import Atoms

    options = dc.C00PSMlffOptions()
    options.species, options.r_cut = [11, 17], 6.0
    options.exclude_self_interaction, options.super_vector = exclude_self, super_vector
    rng = np.random.default_rng(1)
    crowded = Atoms([11, 17, 11], scaled_positions=rng.random((3, 3)), cell=np.eye(3) * 1.1, pbc=True)  # ~2,000 each
    calculator = dc.C00PSMlffCalculator(options)
    arrays = batch_from_atoms([crowded])
    values = calculator.compute(*arrays)
    np.testing.assert_array_equal(values, _gradients.c00ps_mlff_jacobian(calculator, *arrays, gradients=["strain"])[0])
