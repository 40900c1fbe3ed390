"""MtpCalculator: MLIP-2 files against motep, the built-in basis against an einsum transcription,
invariances, the file reader's messages, sizes from files, threads, cancellation, the front ends; gradients
against motep's forces, stress and train-mode derivatives, and against central differences."""

import re
import threading

import numpy as np
import pytest
from ase import Atoms
from ase.neighborlist import neighbor_list
from motep.calculator import make_mtp_engine
from motep.io.mlip.mtp import read_mtp

import _descriptor_cpp as dc
from korvex import _gradients, batch_from_atoms
from cancellation import compute_cancelled_once_started
from mtp_potentials import graph, moment_basis, write_mlip2, write_mlip4
from special_files import refusal_message
from test_gradients import dense, finite_differences

SPECIES = [8, 1, 26]  # deliberately unsorted: the species index is the position in the list


def structure(rng, numbers, count, edge=5.5):
    """A rattled random triclinic cell with `count` atoms drawn from `numbers`, none closer than 0.9."""
    cell = np.diag(rng.uniform(edge, edge + 1.5, 3)) + rng.uniform(-0.8, 0.8, (3, 3))
    while True:
        fractional = rng.uniform(size=(count, 3))
        atoms = Atoms(numbers=rng.choice(numbers, count), scaled_positions=fractional, cell=cell, pbc=True)
        if count < 2 or atoms.get_all_distances(mic=True)[np.triu_indices(count, 1)].min() > 0.9:
            return atoms


def options(species, path="", **fields):
    result = dc.MtpOptions()
    result.species = list(species)
    result.potential_path = str(path)
    for name, value in fields.items():
        setattr(result, name, value)
    return result


def compute(calculator, structures, **kwargs):
    return calculator.compute(*batch_from_atoms(structures), **kwargs)


def motep_rows(path, species, structures):
    """motep's scalar moments per atom (its vatoms, moments x atoms), one row per atom."""
    data = read_mtp(path)
    data.species = list(species)
    rows = []
    for atoms in structures:
        engine = make_mtp_engine("cext")(data, mode="run")  # its neighbour list is fixed to one atom count
        engine.calculate(atoms)
        rows.append(engine.mbd.vatoms.T.copy())
    return np.concatenate(rows)


# ---------------------------------------------------------------- slow NumPy transcriptions

def neighbours(atoms, cutoff):
    """Per atom: displacements and neighbour indices of every image within the cutoff (ASE's search)."""
    i, j, d = neighbor_list("ijD", atoms, cutoff, self_interaction=False)
    return [(d[i == a], j[i == a]) for a in range(len(atoms))]


def reference_mlip2(basis, coeffs, atoms, species, min_dist, max_dist, scaling=1.0, repulsive=False):
    """The MLIP-2 rows of one structure from the basis tables, term by term."""
    index = {z: k for k, z in enumerate(species)}
    size = coeffs.shape[-1]
    rows = []
    for a, (d, j) in enumerate(neighbours(atoms, max_dist)):
        r = np.linalg.norm(d, axis=1)
        rho = np.maximum(min_dist, r) if repulsive else r
        xi = (2 * rho - (min_dist + max_dist)) / (max_dist - min_dist)
        q = np.polynomial.chebyshev.chebvander(xi, size - 1) * ((rho - max_dist) ** 2 * scaling)[:, None]
        pair = coeffs[index[atoms.numbers[a]], [index[z] for z in atoms.numbers[j]]]  # (neighbours, R, B)
        f = np.einsum("nmk,nk->nm", pair, q)
        u = d / r[:, None]
        moments = np.zeros(basis.count)
        for row, (mu, pa, pb, pc) in enumerate(basis.basic):
            moments[row] = np.sum(f[:, mu] * u[:, 0] ** pa * u[:, 1] ** pb * u[:, 2] ** pc)
        for p, q_, m, t in basis.times:
            moments[t] += m * moments[p] * moments[q_]
        rows.append([1.0, *moments[basis.scalars]])
    return np.array(rows)


def reference_builtin(atoms, species, min_dist, max_dist, radial_basis_size, radial_funcs_count, max_rank):
    """The built-in basis with explicit 3^L tensors built and contracted by numpy.einsum."""
    index = {z: k for k, z in enumerate(species)}
    per_species = radial_funcs_count * radial_basis_size
    channels = len(species) * per_species
    letters = "ijklm"
    rows = []
    for d, j in neighbours(atoms, max_dist):
        r = np.linalg.norm(d, axis=1)
        keep = (r >= min_dist) & (r <= max_dist)
        d, j, r = d[keep], j[keep], r[keep]
        x = (r - min_dist) / (max_dist - min_dist)
        phi = (0.5 * (np.cos(np.pi * x) + 1)) ** 2
        chebyshev = np.polynomial.chebyshev.chebvander(2 * x - 1, radial_basis_size - 1)
        g = np.zeros((len(r), channels))
        for n, s in enumerate(index[z] for z in atoms.numbers[j]):
            for p in range(radial_funcs_count):
                g[n, s * per_species + p * radial_basis_size:][:radial_basis_size] = phi[n] * x[n] ** p * chebyshev[n]
        u = d / r[:, None]
        tensors = []
        for rank in range(max_rank + 1):
            subscripts = ",".join(["nc"] + [f"n{letters[k]}" for k in range(rank)]) + "->c" + letters[:rank]
            tensors.append(np.einsum(subscripts, g, *([u] * rank)))
        row = []
        for c in range(channels):
            for rank in range(0, max_rank + 1, 2):
                pairs = "".join(2 * k for k in letters[:rank // 2])  # indices (1,2), (3,4), ... contracted
                row.append(np.einsum(pairs + "->", tensors[rank][c]) if rank else tensors[0][c])
        for rank, tensor in enumerate(tensors):
            flat = tensor.reshape(channels, -1)
            gram = flat @ flat.T
            row += [gram[a, b] for a in range(channels) for b in range(a, channels)]
        rows.append(row)
    return np.array(rows)


# ---------------------------------------------------------------- MLIP-2 files against motep

@pytest.mark.parametrize("level, species_count, basis_type, basis_size, layout", [
    (2, 1, "RBChebyshev", 1, {}),
    (8, 2, "RBChebyshev_repuls", 2, dict(crlf=True)),
    (12, 3, "RBChebyshev", 6, dict(potential_name=None, potential_tag="")),
    (16, 2, "RBChebyshev", 8, dict(scaling=1.7, trailing=False)),
    (18, 2, "RBChebyshev_repuls", 5, dict(potential_tag="fitted on water", crlf=True)),
])
def test_mlip2_rows_match_motep(tmp_path, rng, level, species_count, basis_type, basis_size, layout):
    path = tmp_path / "pot.mtp"
    write_mlip2(path, species_count, level, radial_basis_type=basis_type, radial_basis_size=basis_size,
                min_dist=0.8, max_dist=4.6, seed=level, **layout)
    species = SPECIES[:species_count]
    structures = [structure(rng, species, count) for count in (1, 7, 23)]
    calculator = dc.MtpCalculator(options(species, path))
    rows = compute(calculator, structures)

    # motep's moments are ours without the leading constant, in the order of alpha_moment_mapping.
    expected = motep_rows(str(path), species, structures)
    assert rows.shape == (31, 1 + len(moment_basis(level).scalars))
    np.testing.assert_array_equal(rows[:, 0], 1.0)
    np.testing.assert_allclose(rows[:, 1:], expected, rtol=1e-10, atol=1e-10 * np.abs(expected).max())
    assert calculator.official_model and not calculator.official_mlip4
    assert calculator.official_format == "MLIP-2"
    assert calculator.official_radial_basis_type == basis_type
    assert calculator.official_alpha_moment_mapping == moment_basis(level).scalars
    assert (calculator.official_min_dist, calculator.official_max_dist) == (0.8, 4.6)
    assert calculator.official_radial_basis_size == basis_size
    assert calculator.official_radial_funcs_count == (level - 2) // 4 + 1


def test_mlip2_scalings_multiply_where_motep_keeps_the_last(tmp_path, rng):
    """Top-level scaling 3 and radial-basis scaling 0.5 scale our radial functions by 1.5; motep 0.2.0
    keeps only the radial-basis scaling, so it agrees with a file holding the product alone."""
    structures = [structure(rng, SPECIES[:2], 12)]
    both = tmp_path / "both.mtp"
    product = tmp_path / "product.mtp"
    write_mlip2(both, 2, 10, scaling=3.0, radial_scaling=0.5, seed=4)
    write_mlip2(product, 2, 10, scaling=1.5, seed=4)
    ours = compute(dc.MtpCalculator(options(SPECIES[:2], both)), structures)
    np.testing.assert_array_equal(ours, compute(dc.MtpCalculator(options(SPECIES[:2], product)), structures))
    np.testing.assert_allclose(ours[:, 1:], motep_rows(str(product), SPECIES[:2], structures), rtol=1e-10)
    assert read_mtp(str(both)).scaling == 0.5


def test_mlip2_repulsive_basis_raises_close_neighbours_to_min_dist(tmp_path):
    """motep 0.2.0 evaluates RBChebyshev_repuls like RBChebyshev, so neighbours inside min_dist are checked
    against the transcription; the angular part keeps the true distance."""
    atoms = Atoms("OHHO", positions=[[0, 0, 0], [0.95, 0, 0], [0.1, 1.2, 0.3], [2.2, 1.0, -0.4]], cell=np.eye(3) * 7,
                  pbc=True)
    path = tmp_path / "repuls.mtp"
    basis, coeffs = write_mlip2(path, 2, 10, radial_basis_type="RBChebyshev_repuls", min_dist=1.5, max_dist=4.0)
    rows = compute(dc.MtpCalculator(options(SPECIES[:2], path)), [atoms])
    expected = reference_mlip2(basis, coeffs, atoms, SPECIES[:2], 1.5, 4.0, repulsive=True)
    np.testing.assert_allclose(rows, expected, rtol=1e-10, atol=1e-12 * np.abs(expected).max())
    # The plain basis extrapolates the polynomial instead, so the close pair does change the rows.
    plain = tmp_path / "plain.mtp"
    write_mlip2(plain, 2, 10, min_dist=1.5, max_dist=4.0)
    assert not np.allclose(compute(dc.MtpCalculator(options(SPECIES[:2], plain)), [atoms]), rows)


def test_mlip2_neighbour_at_max_dist_and_isolated_atom(tmp_path):
    path = tmp_path / "pot.mtp"
    write_mlip2(path, 1, 8, max_dist=3.0)
    calculator = dc.MtpCalculator(options([14], path))
    lone = Atoms("Si", positions=[[0, 0, 0]], cell=np.eye(3) * 10, pbc=True)
    touching = Atoms("Si2", positions=[[0, 0, 0], [3.0, 0, 0]], cell=np.eye(3) * 10, pbc=True)
    expected = np.r_[1.0, np.zeros(calculator.feature_count - 1)]
    np.testing.assert_array_equal(compute(calculator, [lone, touching]), [expected] * 3)


# ---------------------------------------------------------------- built-in basis

@pytest.mark.parametrize("min_dist, max_dist, basis_size, funcs_count, max_rank", [
    (0.0, 4.0, 1, 1, 0),
    (0.0, 5.0, 4, 1, 2),
    (0.9, 4.5, 3, 2, 5),
    (1.2, 3.8, 2, 3, 4),
])
def test_builtin_basis_matches_einsum_transcription(rng, min_dist, max_dist, basis_size, funcs_count, max_rank):
    species = SPECIES[:2]
    structures = [structure(rng, species, count) for count in (5, 14)]
    settings = dict(min_dist=min_dist, max_dist=max_dist, radial_basis_size=basis_size,
                    radial_funcs_count=funcs_count, max_rank=max_rank)
    calculator = dc.MtpCalculator(options(species, **settings))
    rows = compute(calculator, structures)
    expected = np.concatenate([reference_builtin(atoms, species, **settings) for atoms in structures])
    channels = len(species) * basis_size * funcs_count
    assert calculator.feature_count == channels * (max_rank // 2 + 1) + (max_rank + 1) * channels * (channels + 1) // 2
    assert rows.shape == expected.shape == (19, calculator.feature_count)
    np.testing.assert_allclose(rows, expected, rtol=1e-11, atol=1e-12 * np.abs(expected).max())


def test_builtin_traces_equal_rank_zero_and_close_atoms_are_left_out(rng):
    calculator = dc.MtpCalculator(options([13], min_dist=1.0, max_rank=5))
    atoms = structure(rng, [13], 10, edge=11.0)  # no other image of the added atom within reach of atom 0
    atoms.append("Al")
    atoms.positions[-1] = atoms.positions[0] + [0.5, 0.2, 0.0]  # inside min_dist of atom 0
    rows = compute(calculator, [atoms])
    traces = rows[:, :4 * 3].reshape(len(atoms), 4, 3)  # F = 4 channels, ranks 0, 2, 4
    np.testing.assert_allclose(traces[:, :, 1:], np.repeat(traces[:, :, :1], 2, axis=2), rtol=1e-12, atol=1e-14)
    without = compute(calculator, [atoms[:-1]])
    far = atoms.get_distances(-1, range(len(atoms) - 1), mic=True) > 5.0
    far[0] = True
    np.testing.assert_allclose(rows[:-1][far], without[far], rtol=1e-12)


# ---------------------------------------------------------------- invariances and threads, both modes

@pytest.fixture
def calculators(tmp_path):
    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 14, min_dist=0.7, max_dist=4.2, seed=3)
    return {"mlip2": dc.MtpCalculator(options(SPECIES[:2], path)),
            "builtin": dc.MtpCalculator(options(SPECIES[:2], max_dist=4.2, max_rank=5, radial_funcs_count=2))}


@pytest.mark.parametrize("mode", ["mlip2", "builtin"])
def test_rotation_permutation_and_supercell_invariance(calculators, rng, mode):
    calculator = calculators[mode]
    atoms = structure(rng, SPECIES[:2], 9)
    rows = compute(calculator, [atoms])
    scale = np.abs(rows).max()

    rotated = atoms.copy()
    rotation, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    rotated.set_cell(atoms.cell @ rotation.T, scale_atoms=False)
    rotated.positions = atoms.positions @ rotation.T + [1.3, -0.4, 2.2]
    np.testing.assert_allclose(compute(calculator, [rotated]), rows, rtol=1e-9, atol=1e-11 * scale)

    order = rng.permutation(len(atoms))
    np.testing.assert_allclose(compute(calculator, [atoms[order]]), rows[order], rtol=1e-12, atol=1e-13 * scale)

    supercell = compute(calculator, [atoms.repeat((2, 1, 3))])
    np.testing.assert_allclose(supercell, np.tile(rows, (6, 1)), rtol=1e-10, atol=1e-12 * scale)


@pytest.mark.parametrize("mode", ["mlip2", "builtin"])
def test_one_and_two_threads_identical(tmp_path, rng, mode):
    structures = [structure(rng, SPECIES[:2], count) for count in (3, 11, 6, 8, 1)]
    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 12)
    settings = dict(path=path) if mode == "mlip2" else dict(max_rank=3)
    results = [compute(dc.MtpCalculator(options(SPECIES[:2], num_threads=threads, **settings)), structures)
               for threads in (1, 2)]
    np.testing.assert_array_equal(results[0], results[1])


def test_cancel_from_another_thread():
    from ase.build import bulk

    structures = 1000  # about a quarter of a second on one thread: ample time to cancel
    one = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((1, 1, 2))
    one.numbers = np.where(one.numbers == 11, SPECIES[0], SPECIES[1])
    batch = batch_from_atoms([one] * structures)
    calculator = dc.MtpCalculator(options(SPECIES[:2], max_rank=5, radial_basis_size=6, num_threads=1))
    control = dc.ComputeControl()

    compute_cancelled_once_started(lambda control: calculator.compute(*batch, control=control), control)
    assert control.completed() < structures


def test_two_calculators_at_once(rng, tmp_path):
    """Two calculators on two Python threads give what each gives alone."""
    batch = batch_from_atoms([structure(rng, SPECIES[:2], 12) for _ in range(30)])
    write_mlip2(tmp_path / "pot.mtp", 2, 16)
    first = dc.MtpCalculator(options(SPECIES[:2], max_rank=5, radial_basis_size=6, num_threads=1))
    second = dc.MtpCalculator(options(SPECIES[:2], tmp_path / "pot.mtp", num_threads=1))
    alone = [first.compute(*batch), second.compute(*batch)]
    together = [None, None]

    def run(k, calculator):
        together[k] = calculator.compute(*batch)

    threads = [threading.Thread(target=run, args=(k, c)) for k, c in enumerate((first, second))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for one, two in zip(alone, together):
        np.testing.assert_array_equal(one, two)


# ---------------------------------------------------------------- options, properties and compute errors

def test_options_defaults_and_properties_without_file():
    record = dc.MtpOptions()
    assert (record.species, record.potential_path, record.min_dist, record.max_dist, record.radial_basis_size,
            record.radial_funcs_count, record.max_rank, record.num_threads) == ([], "", 0.0, 5.0, 4, 1, 2, 0)
    calculator = dc.MtpCalculator(options([1, 8]))
    assert calculator.feature_count == 124 and calculator.species == [1, 8]
    assert (calculator.official_model, calculator.official_mlip4, calculator.official_format,
            calculator.official_alpha_moment_mapping, calculator.official_min_dist, calculator.official_max_dist,
            calculator.official_radial_basis_size, calculator.official_radial_funcs_count,
            calculator.official_radial_basis_type) == (False, False, "", [], 0.0, 0.0, 0, 0, "")
    record.species = [5]
    assert calculator.species == [1, 8]  # the calculator keeps its own copy
    assert dc.MtpCalculator(options([1, 8], max_rank=0)).feature_count == 8 + 36


WATER = Atoms("OH2", positions=[[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], cell=np.eye(3) * 6, pbc=True)


LIMIT_ADVICE = "lower radial_basis_size, radial_funcs_count or max_rank, or use fewer species"


@pytest.mark.parametrize("fields, feature_count, detail", [
    (dict(max_rank=6), 2 * 4 + 7 * 3, "max_rank must be in [0, 5], got 6"),
    (dict(max_rank=-1), 0, "max_rank must be in [0, 5], got -1"),
    (dict(min_dist=5.0), None, "min_dist and max_dist must be finite with 0 <= min_dist < max_dist, got 5 and 5"),
    (dict(min_dist=-0.1), None, "min_dist and max_dist must be finite with 0 <= min_dist < max_dist, got -0.1 and 5"),
    (dict(max_dist=float("nan")), None,
     "min_dist and max_dist must be finite with 0 <= min_dist < max_dist, got 0 and nan"),
    (dict(radial_basis_size=0), 0, "radial_basis_size must be positive, got 0"),
    (dict(radial_funcs_count=-2), None, "radial_funcs_count must be positive, got -2"),
    (dict(num_threads=-1), None, "num_threads must not be negative, got -1"),
    # Refused before the output is allocated (it once asked NumPy for terabytes).
    (dict(radial_basis_size=100000), 2 * 200000 + 3 * 200000 * 200001 // 2,
     f"the built-in basis would have {2 * 200000 + 3 * 200000 * 200001 // 2} features per atom, more than the "
     f"limit of 1048576; {LIMIT_ADVICE}"),
])
def test_invalid_builtin_parameters_fail_at_compute(fields, feature_count, detail):
    calculator = dc.MtpCalculator(options([8, 1], **{"radial_basis_size": 1, **fields}))
    if feature_count is not None:
        assert calculator.feature_count == feature_count
    with pytest.raises(ValueError) as raised:
        compute(calculator, [WATER])
    assert str(raised.value) == f"invalid MTP parameters: {detail}"


def test_builtin_feature_limit_is_inclusive():
    # 2 species x 417 basis functions: 1 046 253 features, under 2^20; 418 give 1 051 270, over it.
    under = dc.MtpCalculator(options([8, 1], radial_basis_size=417))
    over = dc.MtpCalculator(options([8, 1], radial_basis_size=418))
    assert under.feature_count <= 2**20 < over.feature_count
    assert compute(under, [WATER]).shape == (3, under.feature_count)
    with pytest.raises(ValueError, match="^invalid MTP parameters: the built-in basis would have 1051270 features"):
        compute(over, [WATER])


def test_builtin_channel_count_overflow_is_refused():
    calculator = dc.MtpCalculator(options([8, 1], radial_basis_size=2**31 - 1, radial_funcs_count=2**31 - 1))
    with pytest.raises(ValueError, match="^invalid MTP parameters$"):
        calculator.feature_count
    with pytest.raises(ValueError) as raised:
        compute(calculator, [WATER])
    assert str(raised.value) == ("invalid MTP parameters: the built-in basis would have too many features per atom, "
                                 f"more than the limit of 1048576; {LIMIT_ADVICE}")


def test_compute_errors_and_their_order(tmp_path):
    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 6)
    bad_batch = list(batch_from_atoms([WATER]))
    bad_batch[4] = np.array([0, 2], np.int64)  # offsets end before the last atom
    file_mode = dc.MtpCalculator(options([8, 1, 26], path))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        compute(file_mode, [WATER + Atoms("Na", positions=[[3, 3, 3]])])
    with pytest.raises(ValueError) as raised:
        compute(file_mode, [WATER])
    assert str(raised.value) == ("MLIP-2 potential species_count does not match calculator species: the potential "
                                 "has 2 species, the calculator 3 [8, 1, 26]; give the potential's species, in its "
                                 "order")
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        compute(dc.MtpCalculator(options([8, 1, 8], max_rank=9)), [WATER])
    # The closed check comes before the batch checks, the batch checks before the parameters.
    builtin = dc.MtpCalculator(options([8, 1], max_rank=9))
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        builtin.compute(*bad_batch)
    builtin.close()
    assert builtin.closed()
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        builtin.compute(*bad_batch)
    # A negative thread count selects the default in the file modes.
    assert compute(dc.MtpCalculator(options([8, 1], path, num_threads=-3)), [WATER]).shape == (3, 5)


@pytest.mark.parametrize("settings", [dict(), dict(path="pot.mtp")])
def test_empty_batch_gives_empty_rows(tmp_path, settings):
    write_mlip2(tmp_path / "pot.mtp", 2, 6)
    if settings:
        settings = dict(path=tmp_path / "pot.mtp")
    calculator = dc.MtpCalculator(options([8, 1], **settings))
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3)[None] * 5, np.ones((1, 3), np.int32),
             np.array([0, 0], np.int64))
    assert calculator.compute(*empty).shape == (0, calculator.feature_count)


# ---------------------------------------------------------------- the reader

VALID = """MTP
version = 1.1.0
potential_name = test
scaling = 2
species_count = 2
potential_tag =
radial_basis_type = RBChebyshev
\tscaling = 0.5
\tmin_dist = 0.5
\tmax_dist = 4.0
\tradial_basis_size = 2
\tradial_funcs_count = 1
\tradial_coeffs
\t\t0-0
\t\t\t{0.1, 0.2}
\t\t0-1
\t\t\t{0.3, 0.4}
\t\t1-0
\t\t\t{0.5, 0.6}
\t\t1-1
\t\t\t{0.7, 0.8}
alpha_moments_count = 3
alpha_index_basic_count = 2
alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}
alpha_index_times_count = 1
alpha_index_times = {{0, 0, 1, 2}}
alpha_scalar_moments = 2
alpha_moment_mapping = {0, 2}
species_coeffs = {1, 2}
"""


def variant(old, new, count=1):
    assert old in VALID
    return VALID.replace(old, new, count)


def cut(before):
    return VALID[:VALID.index(before)]


MALFORMED = [
    ("", "file is not in MTP format"),
    ("MTPX\nversion = 1.1.0\n", "file is not in MTP format"),
    (variant("version = 1.1.0", "version = 1.1.1"), "only MTP version 1.1.0 is supported"),
    ("MTP\nversion = 1.1.0\n  \n", "missing potential header"),
    (cut("scaling = 2"), "missing species_count"),
    (cut("species_count"), "missing species_count"),
    ("MTP\nversion = 1.1.0\npotential_name =", "could not read potential_name"),
    (variant("potential_name = test", "potential_name test"), "expected '='"),
    (variant("scaling = 2\n", "scaling = two\n"), "could not read scaling"),
    (variant("species_count = 2", "species_count=2"), "expected species_count"),
    (variant("species_count = 2", "species_count = x"), "could not read species_count"),
    (variant("species_count = 2", "species_count = 0"), "species_count must be positive"),
    (cut("potential_tag"), "missing radial_basis_type"),
    (cut("radial_basis_type"), "missing radial_basis_type"),
    (variant("potential_tag =\n", "potential_tag = a\nradial_type = RBChebyshev\n").replace(
        "radial_basis_type = RBChebyshev\n", ""), "expected radial_basis_type"),
    (variant("RBChebyshev", "RBGaussian"),
     "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (cut("\tscaling = 0.5"), "missing radial basis parameters"),
    (cut("\tmin_dist"), "missing min_dist"),
    (variant("\tscaling = 0.5", "\tscaling = ?"), "could not read radial basis scaling"),
    (variant("min_dist = 0.5", "mindist = 0.5"), "expected min_dist"),
    (variant("min_dist = 0.5", "min_dist = 4.5"), "invalid radial basis parameters"),
    (variant("min_dist = 0.5", "min_dist = -0.5"), "invalid radial basis parameters"),
    (variant("radial_basis_size = 2", "radial_basis_size = 0"), "invalid radial basis parameters"),
    (variant("max_dist = 4.0", "max_dist = x"), "could not read max_dist"),
    (variant("\tmax_dist", "\tmax_dis"), "expected 'max_dist'"),
    (variant("radial_funcs_count = 1", "radial_funcs_count = 0"), "radial_funcs_count must be positive"),
    (variant("\t\t1-0\n", "\t\t1-1\n"), "unexpected radial coefficient block 1-1"),
    (variant("\t\t0-1\n", "\t\t00-1\n"), "unexpected radial coefficient block 00-1"),
    (cut("\t\t0-0"), "could not read radial species pair"),
    (variant("{0.1, 0.2}", "[0.1, 0.2}"), "expected opening brace for radial coefficients"),
    (variant("{0.1, 0.2}", "{0.1, 0.2, 0.25}"), "expected closing brace for radial coefficients"),
    (variant("{0.1, 0.2}", "{0.1, x}"), "could not read radial coefficients value"),
    (variant("alpha_moments_count = 3", "alpha_moments_count = 0"), "alpha counts must be positive"),
    (variant("alpha_index_basic_count = 2", "alpha_index_basic_count = 0"), "alpha counts must be positive"),
    (variant("alpha_index_basic = {{0, 0, 0, 0}, {0, 1, 0, 0}}", "alpha_index_basic = {{0, 0, 0, 0), {0, 1, 0, 0}}"),
     "expected row closing brace for alpha_index_basic"),
    (variant("{{0, 0, 0, 0}, {0, 1, 0, 0}}", "{{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}"),
     "expected closing brace for alpha_index_basic"),
    (variant("{{0, 0, 0, 0}, {0, 1, 0, 0}}", "({0, 0, 0, 0}, {0, 1, 0, 0}}"),
     "expected opening brace for alpha_index_basic"),
    (variant("{{0, 0, 0, 0}, {0, 1, 0, 0}}", "{{0, 0, 0, 0}, {0, 1, 0, a}}"), "could not read alpha_index_basic value"),
    (VALID[:VALID.index("{0, 1, 0, 0}}")], "could not read alpha_index_basic row"),
    (variant("alpha_index_times_count = 1", "alpha_index_times_count = -1"),
     "alpha_index_times_count must not be negative"),
    (variant("alpha_scalar_moments = 2", "alpha_scalar_moments = 0"), "alpha_scalar_moments must be positive"),
    (variant("alpha_moment_mapping = {0, 2}", "alpha_moment_mapping = {0 2}"),
     "could not read alpha_moment_mapping value"),  # the '2' was taken as the separator
    (VALID[:VALID.index("{0, 2}") + 2], "could not read alpha_moment_mapping separator"),
    (variant("alpha_moment_mapping = {0, 2}", "alpha_moment_mapping = {0, 2"),
     "expected closing brace for alpha_moment_mapping"),
    (VALID[:VALID.index("{0, 2}") + 5], "could not read alpha_moment_mapping closing brace"),
    (variant("{0, 1, 0, 0}}", "{1, 1, 0, 0}}"), "alpha_index_basic contains an out-of-range value"),
    (variant("{0, 1, 0, 0}}", "{0, 1, -1, 0}}"), "alpha_index_basic contains an out-of-range value"),
    (variant("{{0, 0, 1, 2}}", "{{0, 3, 1, 2}}"), "alpha_index_times contains an out-of-range value"),
    (variant("{{0, 0, 1, 2}}", "{{0, 0, 1, -1}}"), "alpha_index_times contains an out-of-range value"),
    (variant("{0, 2}", "{0, 3}"), "alpha_moment_mapping contains an out-of-range value"),
    (variant("scaling = 2\n", "scaling = 1e300\n").replace("\tscaling = 0.5", "\tscaling = 1e300"),
     "scaling must be finite"),
    # Sizes that no file of this length can back are refused before anything is allocated.
    (variant("species_count = 2", "species_count = 2000000000"), "invalid radial basis parameters"),
    (variant("radial_basis_size = 2", "radial_basis_size = 2147483647").replace(
        "radial_funcs_count = 1", "radial_funcs_count = 2147483647"), "invalid radial basis parameters"),
    (variant("alpha_moments_count = 3", "alpha_moments_count = 2000000000"), "alpha counts must be positive"),
    (variant("alpha_index_times_count = 1", "alpha_index_times_count = 2000000000"),
     "alpha_index_times_count must not be negative"),
    (variant("alpha_scalar_moments = 2", "alpha_scalar_moments = 2000000000"), "alpha_scalar_moments must be positive"),
    # More basic moments than moments would write past the moment array.
    (variant("alpha_moments_count = 3", "alpha_moments_count = 1").replace("{{0, 0, 1, 2}}", "{{0, 0, 1, 0}}").replace(
        "{0, 2}", "{0, 0}"), "alpha_index_basic contains an out-of-range value"),
    (variant("{0, 1, 0, 0}}", "{0, 1, 0, 2147483647}}"), "alpha_index_basic contains an out-of-range value"),
    (variant("{0, 1, 0, 0}}", "{0, 30, 30, 5}}"), "alpha_index_basic contains an out-of-range value"),
]


@pytest.mark.parametrize("text, detail", MALFORMED)
def test_malformed_files_give_their_exact_message(tmp_path, text, detail):
    path = tmp_path / "bad.mtp"
    path.write_bytes(text.encode())
    with pytest.raises(ValueError) as error:
        dc.MtpCalculator(options([8, 1], path))
    assert str(error.value) == f"invalid MLIP-2 MTP potential '{path}': {detail}"


def test_reader_accepts_what_the_format_allows(tmp_path, rng):
    """CRLF, optional headers, an empty product table, high but capped powers, trailing text."""
    variants = {
        "reference": VALID,
        "crlf": VALID.replace("\n", "\r\n"),
        "no optional headers": VALID.replace("potential_name = test\n", "").replace("potential_tag =\n", ""),
        "bare tag": VALID.replace("potential_tag =\n", "potential_tag\n"),
        "trailing text": VALID + "moment_coeffs = {garbage\n\x00\x01",
    }
    atoms = structure(rng, [8, 1], 6)
    rows = {}
    for name, text in variants.items():
        path = tmp_path / f"{name}.mtp"
        path.write_bytes(text.encode())
        calculator = dc.MtpCalculator(options([8, 1], path))
        rows[name] = compute(calculator, [atoms])
    for name in variants:
        np.testing.assert_array_equal(rows[name], rows["reference"])
    # Scaling 2 x 0.5 = 1 equals a file without scalings.
    unscaled = tmp_path / "unscaled.mtp"
    unscaled.write_bytes(VALID.replace("scaling = 2\n", "").replace("\tscaling = 0.5\n", "").encode())
    np.testing.assert_array_equal(compute(dc.MtpCalculator(options([8, 1], unscaled)), [atoms]), rows["reference"])

    empty_times = tmp_path / "empty.mtp"
    empty_times.write_bytes(VALID.replace("alpha_index_times_count = 1", "alpha_index_times_count = 0")
                            .replace("{{0, 0, 1, 2}}", "{}").encode())
    assert compute(dc.MtpCalculator(options([8, 1], empty_times)), [atoms])[:, 2].max() == 0.0
    high = tmp_path / "high.mtp"
    high.write_bytes(VALID.replace("{0, 1, 0, 0}}", "{0, 30, 30, 4}}").encode())
    assert np.isfinite(compute(dc.MtpCalculator(options([8, 1], high)), [atoms])).all()


@pytest.mark.parametrize("start", ["{", "  \n[", "\r\n{"])
def test_json_goes_to_the_mlip4_loader(tmp_path, start):
    path = tmp_path / "pot.mtp"
    path.write_text(start + ('"radial_basis": []}' if start.endswith("{") else '1, 2]'))
    message = ("MLIP-4 JSON is missing key 'pair_descriptor_pot'" if start.endswith("{")
               else r"MLIP-4 potential JSON must be an object or \[class, object\]")
    with pytest.raises(ValueError, match=f"^{message}$"):
        dc.MtpCalculator(options([8, 1], path))


def test_missing_file(tmp_path):
    path = tmp_path / "absent.mtp"
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{path}': cannot open file$"):
        dc.MtpCalculator(options([8, 1], path))


@pytest.mark.parametrize("content, detail", [
    (b"\0" * 3_000_000, "file is not text: control byte \\x00 at byte 0"),
    (VALID.encode()[:40] + b"\x01" + VALID.encode()[40:], "file is not text: control byte \\x01 at byte 40"),
    # Formatted extraction keeps every character of a number or a word: both are bounded.
    (variant("{0.1, 0.2}", "{0.1, " + "2" * 5000 + "}").encode(),
     f"a number longer than 1024 characters at byte {VALID.index('{0.1, 0.2}') + 6}"),
    (variant("potential_name = test", "potential_name = " + "t" * 5000).encode(), "a word longer than 4096 bytes"),
    (b"MTP" + b"x" * 3_000_000, "file is not in MTP format"),
])
def test_binary_and_runaway_content_is_refused(tmp_path, content, detail):
    path = tmp_path / "bad.mtp"
    path.write_bytes(content)
    with pytest.raises(ValueError) as error:
        dc.MtpCalculator(options([8, 1], path))
    assert str(error.value) == f"invalid MLIP-2 MTP potential '{path}': {detail}"


def test_byte_order_mark_is_skipped(tmp_path, rng):
    plain, marked = tmp_path / "plain.mtp", tmp_path / "marked.mtp"
    write_mlip2(plain, 2, 8)
    marked.write_bytes(b"\xef\xbb\xbf" + plain.read_bytes())
    structures = [structure(rng, [8, 1], 6)]
    np.testing.assert_array_equal(compute(dc.MtpCalculator(options([8, 1], marked)), structures),
                                  compute(dc.MtpCalculator(options([8, 1], plain)), structures))


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_only_regular_files_are_read_and_a_fifo_never_blocks(tmp_path, kind):
    path = tmp_path / "pot.mtp"
    message = refusal_message(kind, path, lambda path: dc.MtpCalculator(options([8, 1], path)), ValueError)
    assert message == f"invalid MLIP-2 MTP potential '{path}': not a regular file (a directory, FIFO or device)"


# ---------------------------------------------------------------- front ends

def test_notebook_function_and_command_line(tmp_path, rng):
    from korvex import descriptors
    from korvex.cli import main

    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 8, max_dist=4.0)
    structures = [structure(rng, [1, 8], 6), structure(rng, [1, 8], 4)]
    expected = compute(dc.MtpCalculator(options([1, 8], path)), structures)
    np.testing.assert_array_equal(descriptors.mtp(structures, potential=path, species=[1, 8]), expected)
    builtin = descriptors.mtp(structures, max_rank=3, radial_basis_size=2)
    np.testing.assert_array_equal(builtin, compute(dc.MtpCalculator(options([1, 8], max_rank=3,
                                                                            radial_basis_size=2)), structures))
    with pytest.raises(ValueError, match="max_rank must be between 0 and 5, got 6"):
        descriptors.mtp(structures, max_rank=6)

    import ase.io

    ase.io.write(tmp_path / "in.extxyz", structures)
    assert main([
        "mtp", str(tmp_path / "in.extxyz"), "--potential", str(path), "-o", str(tmp_path / "out.npy"), "--quiet",
    ]) in (0, None)
    read_back = ase.io.read(tmp_path / "in.extxyz", ":")  # the text file rounds the positions
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                  compute(dc.MtpCalculator(options([1, 8], path)), read_back))


# ---------------------------------------------------------------- gradients

def jacobian(calculator, arrays, gradients=("positions", "strain")):
    return _gradients.mtp_jacobian(calculator, *arrays, gradients=list(gradients))


def motep_data(path, species):
    data = read_mtp(str(path))
    data.species = list(species)
    return data


@pytest.mark.parametrize("species_count, level, basis_size", [(1, 8, 6), (2, 12, 8), (3, 16, 5)])
def test_mlip2_backward_gives_motep_forces_and_stress(tmp_path, rng, species_count, level, basis_size):
    """E_i = species_coeffs[type_i] + moment_coeffs . B(i): dL/dX = moment_coeffs gives -forces and
    volume x stress."""
    path = tmp_path / "pot.mtp"
    write_mlip2(path, species_count, level, radial_basis_size=basis_size, min_dist=0.8, max_dist=4.6, seed=level)
    species = SPECIES[:species_count]
    data = motep_data(path, species)
    structures = [structure(rng, species, count) for count in (2, 9, 14)]
    arrays = batch_from_atoms(structures)
    calculator = dc.MtpCalculator(options(species, path))
    dl_dx = np.zeros((len(arrays[0]), calculator.feature_count))
    dl_dx[:, 1:] = data.moment_coeffs
    dl_dr, dl_deps = _gradients.mtp_backward(calculator, *arrays, dL_dX=dl_dx)

    offsets = arrays[4]
    for s, atoms in enumerate(structures):
        expected = make_mtp_engine("cext")(data, mode="run").calculate(atoms)
        forces = -dl_dr[offsets[s]:offsets[s + 1]]
        np.testing.assert_allclose(forces, expected["forces"], rtol=1e-9, atol=1e-9 * np.abs(forces).max())
        stress = dl_deps[s] / atoms.get_volume()
        np.testing.assert_allclose(stress, stress.T, rtol=0, atol=1e-12 * np.abs(stress).max())
        voigt = stress[[0, 1, 2, 1, 0, 0], [0, 1, 2, 2, 2, 1]]
        np.testing.assert_allclose(voigt, expected["stress"], rtol=1e-9, atol=1e-9 * np.abs(voigt).max())


def test_mlip2_jacobian_summed_over_centres_gives_motep_train_mode(tmp_path, rng):
    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 14, radial_basis_size=6, min_dist=0.8, max_dist=4.6, seed=2)
    atoms = structure(rng, SPECIES[:2], 7)
    engine = make_mtp_engine("cext")(motep_data(path, SPECIES[:2]), mode="train")
    engine.calculate(atoms)
    values, samples, positions, strain = jacobian(dc.MtpCalculator(options(SPECIES[:2], path)),
                                                  batch_from_atoms([atoms]))
    by_atom = dense(samples, positions, len(atoms), len(atoms)).sum(axis=0)  # (atoms, 3, features)
    expected = engine.mbd.dbdris  # (basis, atoms, 3) of the sum over centres
    np.testing.assert_allclose(by_atom[..., 1:].transpose(2, 0, 1), expected, rtol=1e-9,
                               atol=1e-9 * np.abs(expected).max())
    np.testing.assert_array_equal(by_atom[..., 0], 0.0)
    expected = engine.mbd.dbdeps  # (basis, 3, 3) of the sum over centres, over the volume
    np.testing.assert_allclose(strain.sum(axis=0)[..., 1:].transpose(2, 0, 1) / atoms.get_volume(), expected,
                               rtol=1e-9, atol=1e-9 * np.abs(expected).max())


def close_pair_structure(rng, species, edge=5.5):
    """A structure with one pair at 1.0: inside a min_dist of 1.2, outside every other edge of the bases."""
    atoms = structure(rng, species, 5, edge=edge)
    direction = rng.normal(size=3)
    atoms.positions[1] = atoms.positions[0] + direction / np.linalg.norm(direction)
    return atoms


FINITE_DIFFERENCE_CASES = {
    "builtin default": dict(species=SPECIES[:2]),
    "builtin rank 5, funcs 3, min_dist": dict(species=SPECIES[:2], max_rank=5, radial_funcs_count=3,
                                              radial_basis_size=3, min_dist=0.3, max_dist=4.3),
    "builtin rank 0, 3 species": dict(species=SPECIES, max_rank=0, radial_basis_size=5),
    "mlip2 repulsive clamp": dict(species=SPECIES[:2], potential=dict(species_count=2, level=12,
                                  radial_basis_type="RBChebyshev_repuls", min_dist=1.2, max_dist=4.4)),
    "mlip2 3 species, scaled": dict(species=SPECIES, potential=dict(species_count=3, level=14, scaling=1.7,
                                    radial_basis_size=5, min_dist=0.6, max_dist=4.0)),
}


def finite_difference_calculator(tmp_path, case, threads=1):
    settings = dict(case)
    species = settings.pop("species")
    if "potential" in settings:
        path = tmp_path / "pot.mtp"
        if not path.exists():
            write_mlip2(path, **settings.pop("potential"), seed=4)
        return dc.MtpCalculator(options(species, path, num_threads=threads))
    return dc.MtpCalculator(options(species, num_threads=threads, **settings))


def assert_matches_central_differences(calculator, arrays):
    """The Jacobian against central differences of compute, to 1e-7 of its largest entry."""
    values, samples, positions, strain = jacobian(calculator, arrays)
    np.testing.assert_array_equal(values, calculator.compute(*arrays))
    by_positions, by_strain = finite_differences(lambda a: calculator.compute(*a), arrays)
    analytic = dense(samples, positions, len(values), len(arrays[0]))
    scale = np.abs(by_positions).max()
    np.testing.assert_allclose(analytic, by_positions, rtol=0, atol=1e-7 * scale)
    np.testing.assert_allclose(strain, by_strain, rtol=0, atol=1e-7 * np.abs(by_strain).max())
    assert scale > 1e-3  # the check compares something


@pytest.mark.parametrize("case", FINITE_DIFFERENCE_CASES.values(), ids=FINITE_DIFFERENCE_CASES.keys())
def test_jacobian_matches_central_differences(tmp_path, rng, case):
    """Two structures, one of them a small cell where every atom meets images of itself."""
    species = case["species"]
    structures = [close_pair_structure(rng, species), structure(rng, species, 2, edge=2.8)]
    assert_matches_central_differences(finite_difference_calculator(tmp_path, case), batch_from_atoms(structures))


def assert_consistent_gradients(make_calculator, structures, rng):
    """Translation sum rule, backward = the contracted Jacobian, 1 and 2 threads bit for bit; backward with
    values = the values call and the plain backward, bit for bit."""
    arrays = batch_from_atoms(structures)
    one, two = make_calculator(1), make_calculator(2)
    values, samples, positions, strain = jacobian(one, arrays)
    sums = np.zeros((len(values), 3, values.shape[1]))
    np.add.at(sums, samples[:, 0], positions)
    np.testing.assert_allclose(sums, 0.0, atol=1e-11 * np.abs(positions).max())

    weights = rng.normal(size=values.shape)
    dl_dr, dl_deps = _gradients.mtp_backward(one, *arrays, dL_dX=weights)
    contracted = np.zeros((len(arrays[0]), 3))
    np.add.at(contracted, samples[:, 1], np.einsum("naf,nf->na", positions, weights[samples[:, 0]]))
    np.testing.assert_allclose(dl_dr, contracted, rtol=0, atol=1e-12 * np.abs(contracted).max())
    by_structure = np.zeros((len(structures), 3, 3))
    np.add.at(by_structure, np.repeat(np.arange(len(structures)), np.diff(arrays[4])),
              np.einsum("rabf,rf->rab", strain, weights))
    np.testing.assert_allclose(dl_deps, by_structure, rtol=0, atol=1e-12 * np.abs(by_structure).max())

    # Many structures share the threads out; a lone structure shares out its atoms.
    lone = batch_from_atoms(structures[1:2])
    lone_weights = weights[arrays[4][1]:arrays[4][2]]
    for batch, w in ((arrays, weights), (lone, lone_weights)):
        for first, second in zip(jacobian(one, batch), jacobian(two, batch)):
            np.testing.assert_array_equal(first, second)
        plain = _gradients.mtp_backward(one, *batch, dL_dX=w)
        for first, second in zip(plain, _gradients.mtp_backward(two, *batch, dL_dX=w)):
            np.testing.assert_array_equal(first, second)
        for calculator in (one, two):
            *gradients, rows = _gradients.mtp_backward(calculator, *batch, dL_dX=w, values=True)
            np.testing.assert_array_equal(rows, calculator.compute(*batch))
            for got, want in zip(gradients, plain):
                np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("case", ["builtin rank 5, funcs 3, min_dist", "mlip2 3 species, scaled"])
def test_sum_rule_backward_and_threads(tmp_path, rng, case):
    species = FINITE_DIFFERENCE_CASES[case]["species"]
    structures = [structure(rng, species, count) for count in (3, 11, 6, 1)]
    assert_consistent_gradients(lambda threads: finite_difference_calculator(tmp_path, FINITE_DIFFERENCE_CASES[case],
                                                                             threads), structures, rng)


def test_gradient_errors_are_those_of_compute(tmp_path):
    """Every failing call fails as compute does on it: same type, same message, same order of checks."""
    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 6)
    mlip4_path = tmp_path / "pot.json"
    write_mlip4(mlip4_path, 2, [graph([0], [[0]])])
    water = batch_from_atoms([WATER])
    broken = list(water)
    broken[4] = np.array([0, 2], np.int64)  # offsets end before the last atom
    closed = dc.MtpCalculator(options([8, 1]))
    closed.close()
    cases = [
        (dc.MtpCalculator(options([8, 1], max_rank=9)), water),  # invalid options
        (dc.MtpCalculator(options([8, 1], max_rank=9)), broken),  # the batch is checked first
        (dc.MtpCalculator(options([8, 1, 26], path)), water),  # species count of the file
        (dc.MtpCalculator(options([8, 26], path)), water),  # an atom outside the species
        (dc.MtpCalculator(options([8, 26], mlip4_path)), water),  # a centre outside the MLIP-4 species
        (dc.MtpCalculator(options([8, 1, 26], mlip4_path)), water),  # species count of the MLIP-4 file
        (closed, broken),
    ]
    for calculator, arrays in cases:
        with pytest.raises((ValueError, RuntimeError)) as expected:
            calculator.compute(*arrays)
        message = f"^{re.escape(str(expected.value))}$"
        with pytest.raises(expected.type, match=message):
            jacobian(calculator, arrays)
        for values in (False, True):
            with pytest.raises(expected.type, match=message):
                _gradients.mtp_backward(calculator, *arrays, dL_dX=np.zeros((3, 1)), values=values)
    for values in (False, True):
        with pytest.raises(ValueError,
                           match=r"^dL_dX must have shape \(3, 5\), one row per descriptor row, got \(3, 4\)$"):
            _gradients.mtp_backward(dc.MtpCalculator(options([8, 1], path)), *water, dL_dX=np.zeros((3, 4)),
                                    values=values)


def test_notebook_functions_and_command_line_give_gradients(tmp_path, rng):
    from korvex import descriptors
    from korvex.cli import main

    path = tmp_path / "pot.mtp"
    write_mlip2(path, 2, 8, max_dist=4.0)
    structures = [structure(rng, [1, 8], 6), structure(rng, [1, 8], 4)]
    arrays = batch_from_atoms(structures)
    calculator = dc.MtpCalculator(options([1, 8], path))
    expected = jacobian(calculator, arrays)
    result = descriptors.mtp(structures, potential=path, species=[1, 8], gradients=["positions", "strain"])
    for got, want in zip((result.values, result.samples, result.positions, result.strain), expected):
        np.testing.assert_array_equal(got, want)
    weights = rng.normal(size=expected[0].shape)
    backward = descriptors.backward("mtp", structures, weights, potential=path, species=[1, 8])
    assert backward.values is None
    for got, want in zip((backward.positions, backward.strain), _gradients.mtp_backward(calculator, *arrays,
                                                                                         dL_dX=weights)):
        np.testing.assert_array_equal(got, want)
    backward = descriptors.backward("mtp", structures, weights, potential=path, species=[1, 8], values=True)
    for got, want in zip((backward.positions, backward.strain, backward.values),
                         _gradients.mtp_backward(calculator, *arrays, dL_dX=weights, values=True)):
        np.testing.assert_array_equal(got, want)

    import ase.io

    ase.io.write(tmp_path / "in.extxyz", structures)
    assert main(["mtp", str(tmp_path / "in.extxyz"), "--potential", str(path), "--gradients", "strain",
                 "-o", str(tmp_path / "out.npz"), "--quiet"]) in (0, None)
    read_back = ase.io.read(tmp_path / "in.extxyz", ":")
    saved = np.load(tmp_path / "out.npz")
    np.testing.assert_array_equal(saved["strain_gradient"], jacobian(calculator, batch_from_atoms(read_back))[3])
    assert "positions_gradient" not in saved

