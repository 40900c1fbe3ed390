"""SOAP calculator: agreement with DScribe, invariances, threads, cancellation, validation, mended faults."""

from __future__ import annotations

import threading

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from scipy.integrate import quad

import _descriptor_cpp as dc
import korvex
from korvex.soap import gto_basis, polynomial_basis

dscribe = pytest.importorskip("dscribe.descriptors")

SIGMA = 0.5


def rattled(atoms, seed, stdev=0.1):
    atoms = atoms.copy()
    atoms.rattle(stdev=stdev, seed=seed)
    return atoms


@pytest.fixture(scope="module")
def structures():
    """One, two and three species; a cubic, an oblique and a non-orthogonal cell."""
    perovskite = Atoms("SrTiO3", scaled_positions=[(0, 0, 0), (0.5, 0.5, 0.5), (0.5, 0.5, 0), (0.5, 0, 0.5),
                                                    (0, 0.5, 0.5)], cell=np.eye(3) * 3.9, pbc=True)
    return {
        "Si": rattled(bulk("Si", "diamond", a=5.43), 1),
        "NaCl": rattled(bulk("NaCl", "rocksalt", a=5.64, cubic=True), 2),
        "SrTiO3": rattled(perovskite, 3),
    }


def species_of(atoms):
    return sorted(set(atoms.get_atomic_numbers().tolist()))


def batch(*atoms):
    return korvex.batch_from_atoms(atoms)


def options_like_peer(peer, species, basis, **fields):
    """Options describing the same density and basis as a DScribe SOAP object."""
    options = korvex.soap_options(species, peer._r_cut, peer._n_max, peer._l_max, peer._sigma, basis=basis, **fields)
    if basis == "gto":
        options.alphas = peer._alphas.ravel().tolist()
        options.betas = peer._betas.ravel().tolist()
    return options


def assert_close_relative(actual, expected, rtol=1e-10):
    assert actual.shape == expected.shape
    scale = max(np.abs(expected).max(), 1e-300)
    assert np.abs(actual - expected).max() <= rtol * scale


# ---------------------------------------------------------------------------------------------------
# Agreement with DScribe

PEER_MODES = {0: "off", 1: "mu2", 2: "mu1nu1", 3: "crossover"}


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
@pytest.mark.parametrize("name", ["Si", "NaCl", "SrTiO3"])
@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_per_atom_rows_match_dscribe(structures, basis, name, compression):
    atoms = structures[name]
    species = species_of(atoms)
    peer = dscribe.SOAP(species=species, r_cut=3.5, n_max=3, l_max=3, sigma=SIGMA, rbf=basis, periodic=True,
                        compression={"mode": PEER_MODES[compression]})
    options = options_like_peer(peer, species, basis, compression=compression, inner_average=False)
    ours = dc.SoapCalculator(options).compute(*batch(atoms), inner_average=False)
    assert_close_relative(ours, peer.create(atoms))


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
@pytest.mark.parametrize("average", ["inner", "outer"])
def test_structure_averages_match_dscribe(structures, basis, average):
    atoms = structures["SrTiO3"]
    species = species_of(atoms)
    peer = dscribe.SOAP(species=species, r_cut=3.5, n_max=3, l_max=2, sigma=SIGMA, rbf=basis, periodic=True,
                        average=average)
    options = options_like_peer(peer, species, basis, inner_average=average == "inner",
                                outer_average=average == "outer")
    calculator = dc.SoapCalculator(options)
    ours = calculator.compute(*batch(atoms, atoms),
                              inner_average=average == "inner", outer_average=average == "outer")
    assert_close_relative(ours, np.vstack([peer.create(atoms)] * 2))


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
@pytest.mark.parametrize("weighting", [
    {"function": "poly", "r0": 3.0, "c": 2.0, "m": 3},
    {"function": "pow", "r0": 2.0, "c": 1.5, "d": 1.0, "m": 4, "threshold": 1e-2},
    {"function": "pow", "r0": 2.0, "c": 1.0, "d": 0.0, "m": 2, "threshold": 1e-2, "w0": 0.3},
    {"function": "exp", "r0": 1.0, "c": 1.0, "d": 1.0, "threshold": 1e-2},
], ids=["poly", "pow", "pow-d0-w0", "exp"])
def test_weighting_functions_match_dscribe(structures, basis, weighting):
    atoms = structures["NaCl"]
    species = species_of(atoms)
    peer = dscribe.SOAP(species=species, n_max=3, l_max=3, sigma=SIGMA, rbf=basis, periodic=True,
                        weighting=weighting)
    options = options_like_peer(
        peer, species, basis, inner_average=False, weighting_has_function=True,
        weighting_function={"poly": 1, "pow": 2, "exp": 3}[weighting["function"]], weighting_r0=weighting["r0"],
        weighting_c=weighting["c"], weighting_d=weighting.get("d", 0.0), weighting_m=weighting.get("m", 1.0),
        weighting_has_w0="w0" in weighting, weighting_w0=weighting.get("w0", 1.0))
    ours = dc.SoapCalculator(options).compute(*batch(atoms), inner_average=False)
    assert_close_relative(ours, peer.create(atoms))


@pytest.mark.parametrize("l_max", [0, 1, 5, 9])
def test_every_harmonic_degree_matches_dscribe(structures, l_max):
    atoms = structures["SrTiO3"]
    species = species_of(atoms)
    peer = dscribe.SOAP(species=species, r_cut=3.0, n_max=2, l_max=l_max, sigma=SIGMA, periodic=True)
    options = options_like_peer(peer, species, "gto", inner_average=False)
    ours = dc.SoapCalculator(options).compute(*batch(atoms), inner_average=False)
    assert_close_relative(ours, peer.create(atoms))


def test_channels_follow_the_given_species_order_unlike_dscribe(structures):
    """DScribe sorts species by atomic number; here a species' channel is its position in the list."""
    atoms = structures["NaCl"]
    peer = dscribe.SOAP(species=[17, 11], r_cut=3.5, n_max=2, l_max=1, sigma=SIGMA, periodic=True)
    reference = peer.create(atoms)
    ours = dc.SoapCalculator(options_like_peer(peer, [17, 11], "gto", inner_average=False)).compute(
        *batch(atoms), inner_average=False)
    assert not np.allclose(ours, reference)
    np.testing.assert_allclose(np.sort(ours, axis=1), np.sort(reference, axis=1), rtol=1e-10, atol=1e-14)
    # The (Cl, Cl) block comes first here and last in DScribe's layout.
    block = 2 * 3  # L * N (N + 1) / 2
    np.testing.assert_allclose(ours[:, :block], reference[:, -block:], rtol=1e-10)


@pytest.mark.parametrize("r_cut,n_max,l_max", [(3.0, 2, 0), (5.0, 4, 3), (6.5, 8, 6), (4.0, 6, 9)])
def test_gto_basis_matches_dscribe_and_is_orthonormal(r_cut, n_max, l_max):
    alphas, betas = gto_basis(r_cut, n_max, l_max)
    peer = dscribe.SOAP(species=[1], r_cut=r_cut, n_max=n_max, l_max=l_max, sigma=SIGMA)
    np.testing.assert_allclose(alphas, peer._alphas, rtol=1e-13)
    np.testing.assert_allclose(betas, peer._betas, rtol=1e-8, atol=1e-10 * np.abs(peer._betas).max())
    # Independent check: numerical quadrature of the overlaps of the orthonormalised functions.
    for l in (0, l_max):
        def basis_function(r, n):
            return sum(betas[l, n, k] * r**l * np.exp(-alphas[l, k] * r * r) for k in range(n_max))
        for n, m in [(0, 0), (0, n_max - 1), (n_max - 1, n_max - 1)]:
            value = quad(lambda r: basis_function(r, n) * basis_function(r, m) * r * r, 0, np.inf,
                         epsabs=1e-11, limit=200)[0]
            assert value == pytest.approx(float(n == m), abs=1e-7)


@pytest.mark.parametrize("r_cut,n_max", [(3.0, 1), (5.0, 4), (6.0, 8), (5.0, 16)])
def test_polynomial_basis_is_orthonormal_on_its_grid(r_cut, n_max):
    grid, weights, values = polynomial_basis(r_cut, n_max)
    assert grid.shape == weights.shape == (100,) and values.shape == (n_max, 100)
    assert 0 < grid.min() and grid.max() < r_cut and weights.sum() == pytest.approx(r_cut)
    overlap = (values * grid**2 * weights) @ values.T
    np.testing.assert_allclose(overlap, np.eye(n_max), atol=1e-12)


def test_soap_options_sets_basis_and_extra_fields():
    options = korvex.soap_options([8, 1], 4.0, 3, 2, 0.4, compression=2, weighting_has_w0=True, weighting_w0=0.5)
    assert isinstance(options, dc.SoapOptions)
    assert options.species == [8, 1] and options.species_weights == [1.0, 1.0]
    assert (options.r_cut, options.n_max, options.l_max, options.sigma) == (4.0, 3, 2, 0.4)
    assert len(options.alphas) == 9 and len(options.betas) == 27 and options.radial_basis == 0
    assert (options.compression, options.weighting_has_w0, options.weighting_w0) == (2, True, 0.5)
    polynomial = korvex.soap_options([8], 4.0, 3, 2, 0.4, basis="polynomial")
    assert polynomial.radial_basis == 1 and len(polynomial.radial_values) == 300 and polynomial.alphas == []
    with pytest.raises(ValueError, match="unknown SOAP radial basis"):
        korvex.soap_options([8], 4.0, 3, 2, 0.4, basis="bessel")
    with pytest.raises(TypeError, match="no field 'n_maxx'"):
        korvex.soap_options([8], 4.0, 3, 2, 0.4, n_maxx=2)


# ---------------------------------------------------------------------------------------------------
# Invariances


def per_atom(options, *atoms):
    return dc.SoapCalculator(options).compute(*batch(*atoms), inner_average=False)


@pytest.fixture(scope="module")
def per_atom_options():
    options = {basis: korvex.soap_options([22, 38, 8], 3.5, 3, 6, SIGMA, basis=basis, inner_average=False)
               for basis in ("gto", "polynomial")}
    options["high degree"] = korvex.soap_options([22, 38, 8], 3.5, 2, 16, SIGMA, inner_average=False)
    return options


@pytest.mark.parametrize("basis", ["gto", "polynomial", "high degree"])
def test_rotation_translation_and_permutation_invariance(structures, per_atom_options, basis):
    options = per_atom_options[basis]
    atoms = structures["SrTiO3"]
    reference = per_atom(options, atoms)

    rotation, _ = np.linalg.qr(np.random.default_rng(5).normal(size=(3, 3)))
    turned = atoms.copy()
    turned.set_cell(atoms.cell.array @ rotation.T, scale_atoms=False)
    turned.positions = atoms.positions @ rotation.T + np.array([0.3, -1.1, 2.0])
    assert_close_relative(per_atom(options, turned), reference, rtol=1e-11)

    order = np.random.default_rng(6).permutation(len(atoms))
    assert_close_relative(per_atom(options, atoms[order]), reference[order], rtol=1e-13)


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
def test_supercell_atoms_get_their_primitive_image_rows(structures, per_atom_options, basis):
    options = per_atom_options[basis]
    atoms = structures["SrTiO3"]
    reference = per_atom(options, atoms)
    supercell = per_atom(options, atoms.repeat((2, 2, 2)))
    assert_close_relative(supercell, np.tile(reference, (8, 1)), rtol=1e-11)


# ---------------------------------------------------------------------------------------------------
# Layouts and averages


def test_layouts_with_one_species(structures):
    atoms = structures["Si"]
    rows = {c: per_atom(korvex.soap_options([14], 3.5, 3, 2, SIGMA, compression=c, inner_average=False), atoms)
            for c in range(4)}
    np.testing.assert_array_equal(rows[0], rows[3])
    np.testing.assert_array_equal(rows[0], rows[1])
    # Mode 2 holds every (n, n') pair of each degree in both orders.
    full = rows[2].reshape(len(atoms), 3, 3, 3)  # [atom][l][n][n']
    np.testing.assert_allclose(full, full.transpose(0, 1, 3, 2), rtol=1e-14)
    upper = np.triu_indices(3)
    np.testing.assert_allclose(full[:, :, upper[0], upper[1]].reshape(len(atoms), -1), rows[0], rtol=1e-14)


@pytest.mark.parametrize("compression", [0, 1, 2, 3])
def test_reordering_species_permutes_features_only(structures, compression):
    atoms = structures["SrTiO3"]
    ordered = korvex.soap_options([8, 22, 38], 3.5, 2, 2, SIGMA, compression=compression, inner_average=False,
                                  species_weights=[1.0, 0.5, 2.0])
    shuffled = korvex.soap_options([38, 8, 22], 3.5, 2, 2, SIGMA, compression=compression, inner_average=False,
                                   species_weights=[2.0, 1.0, 0.5])
    a, b = per_atom(ordered, atoms), per_atom(shuffled, atoms)
    if compression == 1:
        np.testing.assert_allclose(a, b, rtol=1e-13)
    else:
        np.testing.assert_allclose(np.sort(a, axis=1), np.sort(b, axis=1), rtol=1e-12, atol=1e-15)
        assert not np.allclose(a, b)


def test_feature_count_layout_for_two_species_two_radial_one_degree(structures):
    options = korvex.soap_options([11, 17], 3.5, 2, 0, SIGMA, inner_average=False)
    calculator = dc.SoapCalculator(options)
    assert calculator.feature_count == 10
    atoms = structures["NaCl"]
    row = calculator.compute(*batch(atoms), inner_average=False)[0]
    # Mode 3 gives exactly the same-species blocks of mode 0, in the same order.
    same = per_atom(korvex.soap_options([11, 17], 3.5, 2, 0, SIGMA, compression=3, inner_average=False), atoms)[0]
    np.testing.assert_array_equal(row[[0, 1, 2, 7, 8, 9]], same)
    counts = [dc.SoapCalculator(korvex.soap_options([1, 6, 8], 5.0, 4, 3, SIGMA, compression=c)).feature_count
              for c in range(4)]
    assert counts == [4 * 12 * 13 // 2, 4 * 10, 16 * 4 * 3, 4 * 3 * 10]


def test_inner_and_outer_average_against_per_atom_rows(structures):
    atoms = structures["NaCl"]
    options = korvex.soap_options([11, 17], 3.5, 3, 2, SIGMA)
    calculator = dc.SoapCalculator(options)
    rows = calculator.compute(*batch(atoms), inner_average=False)
    options.outer_average, options.inner_average = True, False
    outer = dc.SoapCalculator(options).compute(*batch(atoms), inner_average=False, outer_average=True)
    np.testing.assert_allclose(outer[0], rows.mean(axis=0), rtol=1e-13)
    inner = calculator.compute(*batch(atoms))
    assert not np.allclose(inner, outer)
    single = atoms[:1]
    np.testing.assert_allclose(calculator.compute(*batch(single)),
                               dc.SoapCalculator(options).compute(*batch(single), outer_average=True), rtol=1e-13)


@pytest.mark.parametrize("options_flags,call_flags,expected", [
    ((True, False), (True, False), "inner"),
    ((True, False), (False, False), "atoms"),
    ((False, False), (True, False), "atoms"),
    ((False, True), (True, False), "outer"),
    ((True, False), (False, True), "outer"),
    ((True, True), (True, True), "inner"),
    ((False, True), (False, False), "atoms"),
])
def test_call_and_option_averaging_flags_resolve_consistently(structures, options_flags, call_flags, expected):
    """Whichever side departs from the default inner averaging wins: per-atom, then outer, then inner."""
    atoms = [structures["NaCl"], structures["Si"].copy()]
    atoms[1].set_atomic_numbers([11, 17])
    reference = {}
    for name, flags in {"atoms": (False, False), "inner": (True, False), "outer": (False, True)}.items():
        options = korvex.soap_options([11, 17], 3.5, 2, 2, SIGMA, inner_average=flags[0], outer_average=flags[1])
        reference[name] = dc.SoapCalculator(options).compute(*batch(*atoms), inner_average=flags[0],
                                                             outer_average=flags[1])
    assert reference["atoms"].shape == (10, 3 * 4 * 5 // 2)
    options = korvex.soap_options([11, 17], 3.5, 2, 2, SIGMA, inner_average=options_flags[0],
                                  outer_average=options_flags[1])
    result = dc.SoapCalculator(options).compute(*batch(*atoms), inner_average=call_flags[0],
                                                outer_average=call_flags[1])
    np.testing.assert_array_equal(result, reference[expected])


@pytest.mark.parametrize("average", [(True, False), (False, True)])
def test_structure_without_atoms_averages_to_zeros(structures, average):
    options = korvex.soap_options([11, 17], 3.5, 2, 2, SIGMA, inner_average=average[0], outer_average=average[1])
    empty = Atoms(cell=np.eye(3) * 4.0, pbc=True)
    for atoms in ([empty], [structures["NaCl"], empty]):
        result = dc.SoapCalculator(options).compute(*batch(*atoms), inner_average=average[0],
                                                    outer_average=average[1])
        assert np.all(result[-1] == 0.0) and np.isfinite(result).all()


def test_empty_batch_gives_zero_rows():
    calculator = dc.SoapCalculator(korvex.soap_options([14], 3.5, 2, 2, SIGMA))
    assert calculator.compute(*batch()).shape == (0, calculator.feature_count)


# ---------------------------------------------------------------------------------------------------
# Weights


def test_weights_of_the_centre_and_species(structures):
    atoms = structures["NaCl"]

    def rows(**fields):
        return per_atom(korvex.soap_options([11, 17], 3.5, 2, 2, SIGMA, inner_average=False, **fields), atoms)

    base = rows()
    # w0 = 0 removes the centre's own Gaussian: an isolated atom (no images in range) then has no density.
    lonely = Atoms("Na", cell=np.eye(3) * 30.0, pbc=True)
    empty = per_atom(korvex.soap_options([11], 3.5, 2, 2, SIGMA, inner_average=False, weighting_has_w0=True,
                                         weighting_w0=0.0), lonely)
    assert np.all(empty == 0.0)
    lonely_row = per_atom(korvex.soap_options([11], 3.5, 2, 2, SIGMA, inner_average=False), lonely)
    # A species weight multiplies w0 too: density scales by 3, the power spectrum by 9.
    scaled = per_atom(korvex.soap_options([11], 3.5, 2, 2, SIGMA, inner_average=False, weighting_has_w0=True,
                                          weighting_w0=0.5, species_weights=[6.0]), lonely)
    np.testing.assert_allclose(scaled, 9.0 * lonely_row, rtol=1e-13)
    # Weight 1 for everything through w0 = 1 and c = 1 with a flat power law (m = 0, d = 0) changes nothing.
    flat = rows(weighting_has_function=True, weighting_function=2, weighting_m=0.0, weighting_has_w0=True)
    np.testing.assert_allclose(flat, base, rtol=1e-14)


def test_polynomial_cutoff_weight_at_and_beyond_r0():
    dimer = Atoms("Na2", positions=[(0, 0, 0), (2.0, 0, 0)], cell=np.eye(3) * 40.0, pbc=True)

    def rows(r0, m):
        return per_atom(korvex.soap_options([11], 3.5, 2, 2, SIGMA, inner_average=False, weighting_has_function=True,
                                            weighting_function=1, weighting_r0=r0, weighting_m=m, weighting_c=1.0,
                                            weighting_has_w0=True), dimer)

    alone = per_atom(korvex.soap_options([11], 3.5, 2, 2, SIGMA, inner_average=False),
                     Atoms("Na", cell=np.eye(3) * 40.0, pbc=True))
    unweighted = per_atom(korvex.soap_options([11], 3.5, 2, 2, SIGMA, inner_average=False), dimer)
    np.testing.assert_array_equal(rows(2.0, 2.0), np.vstack([alone, alone]))  # at r0 the weight is 0^m = 0
    np.testing.assert_array_equal(rows(1.9, 0.0), np.vstack([alone, alone]))  # beyond r0: 0 whatever m
    np.testing.assert_allclose(rows(2.0, 0.0), unweighted, rtol=1e-14)  # at r0 with m = 0: c


@pytest.mark.parametrize("fields", [
    dict(weighting_function=2, weighting_d=0.0, weighting_m=2.0),  # c / 0 at the centre
    dict(weighting_function=3, weighting_d=0.0, weighting_r0=1e-3),  # c / exp(-u) overflows
], ids=["power-law-at-centre", "exponential-overflow"])
def test_infinite_weights_are_rejected(structures, fields):
    options = korvex.soap_options([14], 3.5, 2, 2, SIGMA, weighting_has_function=True, **fields)
    with pytest.raises(ValueError, match="^invalid SOAP weighting parameters$"):
        dc.SoapCalculator(options).compute(*batch(structures["Si"]))


def test_overlapping_atoms_with_power_law_weight_are_rejected_not_nan():
    atoms = Atoms("Si2", positions=[(0, 0, 0), (0, 0, 0)], cell=np.eye(3) * 5.0, pbc=True)
    options = korvex.soap_options([14], 3.5, 2, 2, SIGMA, weighting_has_function=True, weighting_function=2,
                                  weighting_has_w0=True)
    with pytest.raises(ValueError, match="^invalid SOAP weighting parameters$"):
        dc.SoapCalculator(options).compute(*batch(atoms))


# ---------------------------------------------------------------------------------------------------
# Radial basis edge cases


def test_neighbour_at_the_centre_reaches_only_l0():
    lonely = Atoms("Na", cell=np.eye(3) * 30.0, pbc=True)
    for basis in ("gto", "polynomial"):
        row = per_atom(korvex.soap_options([11], 3.5, 3, 3, SIGMA, basis=basis, inner_average=False), lonely)
        by_degree = row.reshape(4, 6)  # [l][n <= n']
        assert np.all(by_degree[0] != 0.0) and np.all(by_degree[1:] == 0.0)


@pytest.mark.parametrize("origin", [0.0, 1e-310, 1e-15])
def test_polynomial_grid_point_at_origin_contributes_nothing(structures, origin):
    options = korvex.soap_options([11, 17], 3.5, 3, 3, SIGMA, basis="polynomial", inner_average=False)
    reference = per_atom(options, structures["NaCl"])
    values = np.array(options.radial_values).reshape(3, -1)
    options.radial_grid = [origin] + options.radial_grid
    options.radial_weights = [0.1] + options.radial_weights
    options.radial_values = np.hstack([np.ones((3, 1)), values]).ravel().tolist()
    np.testing.assert_allclose(per_atom(options, structures["NaCl"]), reference, rtol=1e-13, atol=1e-16)


def test_polynomial_kernel_stays_non_negative_at_high_degree():
    dimer = Atoms("Na2", positions=[(0, 0, 0), (0.3, 0.2, 0.1)], cell=np.eye(3) * 40.0, pbc=True)
    options = korvex.soap_options([11], 3.5, 4, 20, 0.2, basis="polynomial", compression=1, inner_average=False)
    row = per_atom(options, dimer)
    assert np.isfinite(row).all()
    # The n = n' features of every degree are sums of squares.
    diagonal = row.reshape(2, 21, 10)[:, :, [0, 4, 7, 9]]
    assert (diagonal >= 0).all()


# ---------------------------------------------------------------------------------------------------
# Threads, memos, concurrency, cancellation


def many_structures(count=6):
    return [rattled(bulk("NaCl", "rocksalt", a=5.64, cubic=True), seed) for seed in range(count)]


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
@pytest.mark.parametrize("averaging", [(False, False), (True, False), (False, True)])
def test_one_and_two_threads_give_identical_results(basis, averaging):
    structures = many_structures(3)
    big = structures[0].repeat((3, 1, 1))  # 24 atoms: more than one averaging block per thread
    results = {}
    for threads in (1, 2):
        options = korvex.soap_options([11, 17], 3.5, 3, 3, SIGMA, basis=basis, num_threads=threads,
                                      inner_average=averaging[0], outer_average=averaging[1])
        calculator = dc.SoapCalculator(options)
        results[threads] = [calculator.compute(*batch(*atoms), inner_average=averaging[0], outer_average=averaging[1])
                            for atoms in (structures, [big])]
    for one, two in zip(results[1], results[2]):
        np.testing.assert_array_equal(one, two)
    # A structure's row does not depend on the batch it is computed in.
    alone = dc.SoapCalculator(korvex.soap_options([11, 17], 3.5, 3, 3, SIGMA, basis=basis,
                                                  inner_average=averaging[0], outer_average=averaging[1]))
    np.testing.assert_array_equal(
        alone.compute(*batch(structures[1]), inner_average=averaging[0], outer_average=averaging[1]),
        results[1][0][1:2] if averaging != (False, False) else results[1][0][8:16])


@pytest.mark.parametrize("basis", ["gto", "polynomial"])
def test_calculators_with_different_sigma_used_alternately(basis):
    structures = many_structures(4)
    calculators = [dc.SoapCalculator(korvex.soap_options([11, 17], 3.5, 3, 3, sigma, basis=basis, num_threads=2))
                   for sigma in (0.4, 0.6)]
    alone = [c.compute(*batch(*structures)) for c in calculators]
    for _ in range(2):
        for calculator, expected in zip(calculators, alone):
            np.testing.assert_array_equal(calculator.compute(*batch(*structures)), expected)
    assert not np.allclose(alone[0], alone[1])


def test_two_python_threads_with_two_calculators():
    structures = many_structures(8)
    calculators = [dc.SoapCalculator(korvex.soap_options([11, 17], 3.5, 3, 3, sigma, num_threads=1,
                                                         inner_average=False)) for sigma in (0.4, 0.6)]
    expected = [c.compute(*batch(*structures), inner_average=False) for c in calculators]
    results = [None, None]

    def work(index):
        for _ in range(3):
            results[index] = calculators[index].compute(*batch(*structures), inner_average=False)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for result, reference in zip(results, expected):
        np.testing.assert_array_equal(result, reference)


@pytest.mark.parametrize("single_structure", [False, True])
def test_cancellation_from_another_thread(single_structure):
    cell = bulk("NaCl", "rocksalt", a=5.64, cubic=True)
    structures = [cell.repeat((8, 8, 8))] if single_structure else [cell] * 4000
    calculator = dc.SoapCalculator(korvex.soap_options([11, 17], 5.0, 6, 6, SIGMA, num_threads=2,
                                                       inner_average=False))
    control = dc.ComputeControl()
    started = threading.Event()

    def cancel_soon():
        started.wait()
        while control.total() == 0:
            pass
        control.cancel()

    canceller = threading.Thread(target=cancel_soon)
    canceller.start()
    started.set()
    with pytest.raises(dc.CancelledError, match="descriptor computation cancelled"):
        calculator.compute(*batch(*structures), control=control, inner_average=False)
    canceller.join()
    assert control.cancelled() and control.total() == len(structures)
    assert control.completed() < len(structures)


def test_control_cancelled_before_the_call_stops_it_until_reset(structures):
    control = dc.ComputeControl()
    control.cancel()
    calculator = dc.SoapCalculator(korvex.soap_options([11, 17], 3.5, 2, 2, SIGMA))
    with pytest.raises(dc.CancelledError):
        calculator.compute(*batch(*many_structures(5)), control=control)
    control.reset(0)
    result = calculator.compute(*batch(*many_structures(5)), control=control)
    assert result.shape == (5, calculator.feature_count)
    assert (control.completed(), control.total(), control.cancelled()) == (5, 5, False)


# ---------------------------------------------------------------------------------------------------
# Interface and validation


def test_options_record_defaults_and_calculator_copy():
    options = dc.SoapOptions()
    assert (options.species, options.r_cut, options.n_max, options.l_max, options.sigma) == ([], 6.0, 8, 6, 1.0)
    assert (options.radial_basis, options.weighting_function, options.weighting_threshold) == (0, 0, 0.01)
    assert (options.inner_average, options.outer_average, options.num_threads, options.compression) == (
        True, False, 0, 0)
    assert (options.weighting_r0, options.weighting_c, options.weighting_d, options.weighting_m,
            options.weighting_w0) == (1.0, 1.0, 0.0, 1.0, 1.0)
    options = korvex.soap_options([17, 11], 3.5, 2, 2, SIGMA)
    calculator = dc.SoapCalculator(options)
    options.species = [11]
    options.n_max = 5
    assert calculator.species == [17, 11] and calculator.feature_count == 3 * 4 * 5 // 2
    assert not calculator.closed()
    calculator.close()
    assert calculator.closed()
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calculator.compute(*batch(bulk("NaCl", "rocksalt", a=5.64)))
    # The closed check comes before batch validation.
    with pytest.raises(RuntimeError, match="^SOAP calculator is closed$"):
        calculator.compute([11], [[0.0, 0.0, np.nan]], [np.eye(3) * 5], [[1, 1, 1]], [0, 1])


def default_options():
    return korvex.soap_options([14], 3.5, 2, 2, SIGMA, basis="gto")


def polynomial_options():
    return korvex.soap_options([14], 3.5, 2, 2, SIGMA, basis="polynomial")


def edit(base, **fields):
    def make():
        options = base()
        for name, value in fields.items():
            setattr(options, name, value)
        return options
    return make


BAD_OPTIONS = [
    (edit(default_options, r_cut=0.0), "invalid SOAP parameters"),
    (edit(default_options, sigma=float("inf")), "invalid SOAP parameters"),
    (edit(default_options, n_max=0), "invalid SOAP parameters"),
    (edit(default_options, l_max=21), "invalid SOAP parameters"),
    (edit(default_options, num_threads=-1), "invalid SOAP parameters"),
    (edit(default_options, radial_basis=2), "invalid SOAP parameters"),
    (edit(default_options, compression=4), "invalid SOAP parameters"),
    (edit(default_options, species_weights=[]), "invalid SOAP parameters"),
    (edit(default_options, species_weights=[1.0], n_max=0, alphas=[]), "invalid SOAP parameters"),
    (edit(default_options, alphas=[]), "invalid SOAP radial basis size"),
    (edit(default_options, betas=[1.0] * 11), "invalid SOAP radial basis size"),
    (edit(polynomial_options, radial_grid=[1.0], radial_weights=[1.0], radial_values=[1.0, 1.0]),
     "invalid SOAP polynomial radial basis size"),
    (edit(polynomial_options, radial_weights=[1.0] * 99), "invalid SOAP polynomial radial basis size"),
    (edit(polynomial_options, radial_values=[1.0] * 199), "invalid SOAP polynomial radial basis size"),
    (edit(default_options, alphas=[1.0] * 5 + [-0.5]), "SOAP radial basis must be finite"),
    (edit(default_options, alphas=[1.0] * 5 + [0.0]), "SOAP radial basis must be finite"),
    (edit(default_options, betas=[1.0] * 11 + [np.nan]), "SOAP radial basis must be finite"),
    (edit(default_options, alphas=[np.inf] * 6, radial_grid=[-1.0]), "SOAP radial basis must be finite"),
    (edit(polynomial_options, radial_grid=[3.5 + 1e-12] + [1.0] * 99), "SOAP polynomial radial grid must be finite and in range"),
    (edit(polynomial_options, radial_grid=[-1e-300] + [1.0] * 99, radial_weights=[0.0] * 100),
     "SOAP polynomial radial grid must be finite and in range"),
    (edit(polynomial_options, radial_weights=[0.0] + [1.0] * 99, radial_values=[np.nan] * 200),
     "SOAP polynomial radial weights must be positive and finite"),
    (edit(polynomial_options, radial_values=[np.inf] * 200, species_weights=[np.nan]),
     "SOAP polynomial radial basis must be finite"),
    (edit(default_options, species_weights=[np.nan], weighting_has_function=True), "SOAP species weights must be finite"),
    (edit(default_options, weighting_has_function=True, weighting_function=4, weighting_has_w0=True,
          weighting_w0=-1.0), "invalid SOAP weighting parameters"),
    (edit(default_options, weighting_has_function=True, weighting_function=1, weighting_r0=0.0),
     "invalid SOAP weighting parameters"),
    (edit(default_options, weighting_has_function=True, weighting_function=1, weighting_m=-1.0),
     "invalid SOAP weighting parameters"),
    (edit(default_options, weighting_has_w0=True, weighting_w0=np.nan), "invalid SOAP w0 weighting"),
]


@pytest.mark.parametrize("make_options,message", BAD_OPTIONS)
def test_invalid_options_fail_with_the_first_message_in_order(structures, make_options, message):
    control = dc.ComputeControl()
    control.reset(7)
    calculator = dc.SoapCalculator(make_options())
    with pytest.raises(ValueError) as error:
        calculator.compute(*batch(structures["Si"]), control=control)
    assert str(error.value) == message
    assert control.total() == 7  # a call that fails validation leaves the control untouched


@pytest.mark.parametrize("fields", [dict(l_max=20, n_max=1), dict()])
def test_boundary_options_are_accepted(structures, fields):
    options = korvex.soap_options([14], 3.5, fields.get("n_max", 2), fields.get("l_max", 2), SIGMA,
                                  basis="polynomial", inner_average=False)
    grid = list(options.radial_grid)
    grid[-1] = 3.5  # exactly r_cut is in range
    options.radial_grid = grid
    result = per_atom(options, structures["Si"])
    assert np.isfinite(result).all()


def test_batch_and_species_checks_come_before_option_checks(structures):
    atoms = structures["NaCl"]
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        dc.SoapCalculator(dc.SoapOptions()).compute(*batch(atoms))
    unbuilt = dc.SoapOptions()
    unbuilt.species = [11, 17]
    unbuilt.species_weights = [1.0, 1.0]
    with pytest.raises(ValueError, match="^invalid SOAP radial basis size$"):
        dc.SoapCalculator(unbuilt).compute(*batch(atoms))
    unbuilt.species_weights = []
    with pytest.raises(ValueError, match="^invalid SOAP parameters$"):
        dc.SoapCalculator(unbuilt).compute(*batch(atoms))

    def broken(species):  # options that would fail their own checks
        return dc.SoapCalculator(korvex.soap_options(species, 3.5, 2, 2, -1.0))

    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        broken([11, 11]).compute(*batch(atoms))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        broken([11]).compute(*batch(atoms))
    numbers, positions, cells, pbc, offsets = batch(atoms)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        broken([11, 17]).compute(np.where(numbers == 11, 0, numbers), positions, cells, pbc, offsets)
    positions = positions.copy()
    positions[0, 0] = np.nan
    with pytest.raises(ValueError) as error:
        broken([5]).compute(numbers, positions, cells, pbc, offsets)
    assert "species" not in str(error.value) and "SOAP" not in str(error.value)
