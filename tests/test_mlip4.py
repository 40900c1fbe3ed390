"""MLIP-4 JSON potentials in MtpCalculator: the JSON reader, the model loader, the descriptors and their
gradients."""

import json
import signal
import subprocess
import sys
import time

import ase.io
import numpy as np
import pytest
from ase import Atoms

import _descriptor_cpp as dc
from korvex import batch_from_atoms
from cancellation import compute_cancelled_once_started
from mtp_potentials import graph, graph_nodes, mlip4_graphs, write_mlip2, write_mlip4
from test_mtp import (assert_consistent_gradients, assert_matches_central_differences, close_pair_structure, compute,
                      jacobian, neighbours, options, structure)

SPECIES = [8, 1]


def canonical_order(functions):
    """The feature order of a basis without dependent functions: by node count, then lexicographic."""
    return sorted({tuple(g) for g in functions}, key=lambda g: (len(g), g))


# ---------------------------------------------------------------- slow NumPy transcription

def chebyshev_basis(r, size, mindist, maxdist):
    xi = (2 * r - (maxdist + mindist)) / (maxdist - mindist)
    t = np.zeros(size)
    if r * r < maxdist * maxdist:
        t[0] = (r - maxdist) ** 2
        if size > 1:
            t[1] = xi * t[0]
        for k in range(2, size):
            t[k] = 2 * xi * t[k - 1] - t[k - 2]
    return t


def reference_features(functions, coeffs, atoms, species, mindist, maxdist, scaling=1.0):
    """Every function as the full contraction of explicit moment tensors (numpy.einsum), one row per atom."""
    index = {z: k for k, z in enumerate(species)}
    rows = []
    for centre, (displacements, neighbour_ids) in enumerate(neighbours(atoms, maxdist)):
        si = index[atoms.numbers[centre]]
        tensors = {}  # (mu, rank) -> full tensor
        for g in functions:
            d = graph_nodes(g)
            for k in range(d):
                mu, rank = g[k], g[d + k * d + k]
                if (mu, rank) in tensors:
                    continue
                total = np.zeros((3,) * rank)
                for vector, j in zip(displacements, neighbour_ids):
                    r = np.linalg.norm(vector)
                    if r > maxdist:
                        continue
                    f = scaling * coeffs[si, index[atoms.numbers[j]], mu] @ chebyshev_basis(
                        r, coeffs.shape[-1], mindist, maxdist)
                    outer = np.ones(())
                    for _ in range(rank):
                        outer = np.multiply.outer(outer, vector / r)
                    total = total + f * outer
                tensors[mu, rank] = total
        row = []
        for g in functions:
            d = graph_nodes(g)
            matrix = np.reshape(g[d:], (d, d))
            letters = iter("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
            subscripts = [[] for _ in range(d)]
            for k in range(d):
                for j in range(k + 1, d):
                    for _ in range(matrix[k, j]):
                        letter = next(letters)
                        subscripts[k].append(letter)
                        subscripts[j].append(letter)
            operands = [tensors[g[k], matrix[k, k]] for k in range(d)]
            row.append(np.einsum(",".join("".join(s) for s in subscripts) + "->", *operands))
        rows.append(row)
    return np.array(rows)


def random_scalar_graph(rng, nodes, max_rank=4):
    """A random contraction graph with no free index: ranks up to max_rank, radial indices up to 2."""
    while True:
        matrix = np.zeros((nodes, nodes), int)
        for k in range(nodes):
            for j in range(k + 1, nodes):
                matrix[k, j] = matrix[j, k] = rng.integers(0, 3)
        np.fill_diagonal(matrix, matrix.sum(axis=1))
        if matrix.diagonal().max() <= max_rank and (nodes == 1 or matrix.diagonal().min() > 0):
            return graph(rng.integers(0, 3, nodes).tolist(), matrix)


# ---------------------------------------------------------------- descriptors

@pytest.mark.parametrize("nodes", [1, 2, 3, 4])
def test_every_function_equals_the_einsum_contraction(tmp_path, rng, nodes):
    functions = [random_scalar_graph(rng, nodes) for _ in range(6)]
    if nodes == 4:  # one rank-4 node contracted with everything
        functions.append(graph([0, 1, 2, 1], [[4, 2, 1, 1], [2, 3, 0, 1], [1, 0, 1, 0], [1, 1, 0, 2]]))
    path = tmp_path / "pot.json"
    coeffs = write_mlip4(path, 2, functions, radial={"basis_size": 5, "mindist": 0.8, "maxdist": 4.3},
                         hypers=[1.7], seed=nodes)
    atoms = structure(rng, SPECIES, 7)
    rows = compute(dc.MtpCalculator(options(SPECIES, path)), [atoms])
    ordered = [list(g) for g in canonical_order(functions)]
    expected = reference_features(ordered, coeffs, atoms, SPECIES, 0.8, 4.3, scaling=1.7)
    np.testing.assert_allclose(rows, expected, rtol=1e-9, atol=1e-12 * np.abs(expected).max())


@pytest.mark.parametrize("level", [8, 14])
def test_same_basis_as_an_mlip2_file_gives_the_same_descriptors(tmp_path, rng, level):
    coeffs = write_mlip4(tmp_path / "pot.json", 2, mlip4_graphs(level), radial={"basis_size": 7, "mindist": 0.6,
                                                                                "maxdist": 4.4})
    mlip2_path = tmp_path / "pot.mtp"
    _, mlip2_coeffs = write_mlip2(mlip2_path, 2, level, min_dist=0.6, max_dist=4.4, radial_basis_size=7)
    np.testing.assert_array_equal(coeffs, mlip2_coeffs)
    structures = [structure(rng, SPECIES, 8), structure(rng, SPECIES, 5)]
    mlip2 = compute(dc.MtpCalculator(options(SPECIES, mlip2_path)), structures)
    mlip4_calculator = dc.MtpCalculator(options(SPECIES, tmp_path / "pot.json"))
    mlip4 = compute(mlip4_calculator, structures)
    order = canonical_order(mlip4_graphs(level))
    columns = [order.index(tuple(g)) for g in mlip4_graphs(level)]
    assert mlip4_calculator.feature_count == len(order) == mlip4.shape[1]
    np.testing.assert_allclose(mlip4[:, columns], mlip2[:, 1:], rtol=1e-9, atol=1e-12 * np.abs(mlip2).max())


# ---------------------------------------------------------------- the loader

PAIR = graph([0, 1], [[2, 2], [2, 2]])


def document(functions=(PAIR,), radial=("RadialBasisChebyshev", {"basis_size": 2, "mindist": 0.5, "maxdist": 4.0}),
             params=None, is_orth=False):
    params = [0.1] * 64 if params is None else params
    return {"PairDescriptorPot": {"species_order": [0, 1], "params": params, "radial_basis": list(radial)},
            "mtp_basis": {"is_orth": is_orth, "basis_functions": list(functions)}}


def load(tmp_path, content):
    path = tmp_path / "pot.json"
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return dc.MtpCalculator(options(SPECIES, path))


def replaced(section, key, value):
    result = document()
    result["PairDescriptorPot" if section == "pot" else "mtp_basis"][key] = value
    return result


@pytest.mark.parametrize("content, message", [
    ('{"a": [1 2]}', "invalid MLIP-4 JSON at byte 9: expected ','"),
    ("[" * 1_000_000, "invalid MLIP-4 JSON at byte 256: nesting too deep"),
    ('{"PairDescriptorPot": {}, "mtp_basis": {}} {', "invalid MLIP-4 JSON at byte 43: trailing characters"),
    ("[1, 2]", "MLIP-4 potential JSON must be an object or [class, object]"),
    (["PairDescriptorPot", document(), 3], "MLIP-4 potential JSON must be an object or [class, object]"),
    ({"mtp_basis": {}}, "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    # \u escapes in keys are decoded: this is "PairDescriptorPot".
    ('{"\\u0050airDescriptorPot": {}, "mtp_basis": {}}', "MLIP-4 JSON is missing key 'species_order'"),
    ({"PairDescriptorPot": {}}, "MLIP-4 JSON is missing key 'mtp_basis'"),
    (replaced("pot", "species_order", [0, 1.5]), "MLIP-4 JSON value is not an integer"),
    (replaced("pot", "params", [0.1, "x"]), "MLIP-4 JSON value is not a finite number"),
    (replaced("pot", "hypers", [True]), "MLIP-4 JSON value is not a finite number"),
    (replaced("pot", "radial_basis", ["RadialBasisChebyshev"]), "invalid MLIP-4 radial_basis JSON"),
    (replaced("pot", "radial_basis", [1, {}]), "MLIP-4 JSON value is not a string"),
    (document(radial=("RadialBasisChebyshev", {"basis_size": 22, "mindist": 0.5, "maxdist": 4.0})),
     "invalid MLIP-4 radial basis parameters"),
    (document(radial=("RadialBasisChebyshev", {"basis_size": 2, "mindist": 4.0, "maxdist": 4.0})),
     "invalid MLIP-4 radial basis parameters"),
    (document(radial=("RadialBasisChebyshev", {"basis_size": 2, "mindist": -0.1, "maxdist": 4.0})),
     "invalid MLIP-4 radial basis parameters"),
    (document(radial=("RadialBasisChebyshev", {"basis_size": 2, "maxdist": 4.0})),
     "MLIP-4 JSON is missing key 'mindist'"),
    (document(radial=("RadialBasisVdw", {"basis_size": 2, "mindist": 0.0, "maxdist": 4.0})),
     "RadialBasisVdw requires mindist > 0"),
    (document(radial=("RadialBasisVdwDamped", {"basis_size": 3, "cutoff": 4.0})),
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (document(radial=("RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.0, "params": [1.0]})),
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (document(radial=("RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 0.0})),
     "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (document(radial=("RadialBasisCinf", {"basis_size": 2, "mindist": 3.3, "maxdist": 4.0})),
     "invalid MLIP-4 radial basis parameters"),
    (document(radial=("RadialBasisGauss", {"basis_size": 2, "mindist": 0.5, "maxdist": 4.0})),
     "unsupported native MLIP-4 radial basis JSON class"),
    (replaced("basis", "is_orth", 1), "MLIP-4 JSON value is not a boolean"),
    (document(functions=[PAIR, 3]), "MLIP-4 mtp_basis entry must be an integer array"),
    (document(functions=[[0, 0.5]]), "MLIP-4 JSON value is not an integer"),
    (document(functions=[[0, 1, 2, 3]]), "MLIP-4 basis function has a nonsquare tensor matrix"),
    (document(functions=[[]]), "MLIP-4 basis function has a nonsquare tensor matrix"),
    (document(functions=[[0, -1]]), "MLIP-4 basis function contains a negative index"),
    # Not valid contraction graphs: asymmetric, more contractions than indices, beyond the caps.
    (document(functions=[graph([0, 0], [[2, 1], [2, 2]])]), "MLIP-4 basis function has an invalid tensor matrix"),
    (document(functions=[graph([0, 0], [[1, 2], [2, 2]])]), "MLIP-4 basis function has an invalid tensor matrix"),
    (document(functions=[graph([0], [[30]])]), "MLIP-4 basis function has an invalid tensor matrix"),
    (document(functions=[graph([0, 0, 0], [[1, 2**31 - 1, 2**31 - 1], [2**31 - 1, 1, 0], [2**31 - 1, 0, 1]])]),
     "MLIP-4 basis function has an invalid tensor matrix"),
    (document(functions=[graph([0] * 16, np.zeros((16, 16)))]), "MLIP-4 basis function has an invalid tensor matrix"),
    (document(functions=[graph([0] * 3, np.diag([12, 12, 12]))]),
     "MLIP-4 basis is too large to compile"),
    (document(functions=[graph([2**31 - 1], [[0]])]), "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
    (document(functions=[graph([200000], [[0]])]), "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
    # 1 feature + 2 species + 2 radial functions x 2 basis values x 4 pairs = 19 values
    (document(params=[0.1] * 18), "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
])
def test_invalid_files_give_their_exact_message(tmp_path, content, message):
    with pytest.raises(ValueError, match="^" + message.replace("[", r"\[").replace("]", r"\]") + "$"):
        load(tmp_path, content)


def value_offset(text, key, occurrence=1):
    """Byte offset of the value of the `occurrence`-th member `key` in a json.dumps text."""
    at = -1
    for _ in range(occurrence):
        at = text.index(f'"{key}": ', at + 1)
    return at + len(f'"{key}": ')


@pytest.mark.parametrize("section, key, value, kind", [
    # Once taken as an empty list: no features, or a misleading message later.
    ("basis", "basis_functions", 7, "an array"),
    ("basis", "basis_functions", {}, "an array"),
    ("pot", "species_order", "OH", "an array"),
    ("pot", "params", {"a": 1}, "an array"),
    ("pot", "hypers", 2.0, "an array"),
    ("top", "mtp_basis", [], "an object"),
    ("top", "PairDescriptorPot", "pot", "an object"),
])
def test_values_of_the_wrong_type_are_refused_where_they_are(tmp_path, section, key, value, kind):
    content = document()
    target = content if section == "top" else content["PairDescriptorPot" if section == "pot" else "mtp_basis"]
    target[key] = value
    text = json.dumps(content)
    with pytest.raises(ValueError) as raised:
        load(tmp_path, text)
    assert str(raised.value) == f"invalid MLIP-4 JSON at byte {value_offset(text, key)}: '{key}' must be {kind}"


@pytest.mark.parametrize("key, duplicate, opening", [
    ("params", "[0.5]", '"PairDescriptorPot": {'),
    ("is_orth", "true", '"mtp_basis": {'),
    ("maxdist", "9.0", '"RadialBasisChebyshev", {'),
])
def test_duplicate_keys_are_refused(tmp_path, key, duplicate, opening):
    text = json.dumps(document())
    inserted = f'"{key}": {duplicate}, '
    start = text.index(opening) + len(opening)
    text = text[:start] + inserted + text[start:]
    second = text.index(f'"{key}"', start + len(inserted))
    with pytest.raises(ValueError) as raised:
        load(tmp_path, text)
    assert str(raised.value) == f"invalid MLIP-4 JSON at byte {second}: duplicate key '{key}'"


@pytest.mark.parametrize("number, message", [
    ("00012", "invalid number"), ("5.", "invalid number"), ("+0.5", "invalid number"), (".5", "invalid number"),
    ("1e", "invalid number"), ("-", "invalid number"),
])
def test_numbers_follow_the_json_grammar(tmp_path, number, message):
    text = json.dumps(document()).replace('"maxdist": 4.0', f'"maxdist": {number}')
    with pytest.raises(ValueError) as raised:
        load(tmp_path, text)
    assert str(raised.value) == f"invalid MLIP-4 JSON at byte {value_offset(text, 'maxdist') + len(number)}: {message}"


def test_unused_values_are_skipped_and_escapes_decoded(tmp_path, rng):
    """What the loader does not read may be anything valid, of any size; escapes spell the same keys."""
    plain = document(params=rng.uniform(-1, 1, 64).tolist())
    atoms = structure(rng, SPECIES, 5)
    expected = compute(load(tmp_path, plain), [atoms])
    padded = {"notes": {"history": list(range(200_000)), "params": "not these"}, **plain}
    padded["PairDescriptorPot"]["comment"] = "\u00e9t\u00e9 \ud83d\ude00"
    text = json.dumps(padded).replace('"species_order"', '"species\\u005forder"')
    np.testing.assert_array_equal(compute(load(tmp_path, text), [atoms]), expected)
    marked = tmp_path / "marked.json"
    marked.write_bytes(b"\xef\xbb\xbf" + json.dumps(plain).encode())
    np.testing.assert_array_equal(compute(dc.MtpCalculator(options(SPECIES, marked)), [atoms]), expected)


def ring(nodes, contracted):
    """A scalar ring: each node contracts `contracted` indices with each of its two neighbours."""
    matrix = np.diag([2 * contracted] * nodes)
    for k in range(nodes):
        matrix[k, (k + 1) % nodes] = matrix[(k + 1) % nodes, k] = contracted
    return graph([0] * nodes, matrix)


@pytest.mark.parametrize("nodes, contracted, reason", [
    # Refused while the polynomials grow, at a few hundred megabytes: this ring once took a minute and
    # 3.8 GB, and the next two, found too large before anything is built, ran out of memory.
    (6, 3, "its polynomials hold more than the limit of 2097152 terms"),
    (7, 3, "its polynomials could hold more than the limit of 268435456 terms"),
    (8, 3, "its polynomials could hold more than the limit of 268435456 terms"),
    (8, 2, "its polynomials hold more than the limit of 2097152 terms"),
])
def test_is_orth_test_beyond_its_bounds_is_refused(tmp_path, nodes, contracted, reason):
    content = document(functions=[ring(nodes, contracted)], is_orth=True)
    with pytest.raises(ValueError) as raised:
        load(tmp_path, content)
    assert str(raised.value) == (f"MLIP-4 basis is too large for the is_orth test: {reason}; set is_orth to false "
                                 f"or use smaller basis functions")
    content["mtp_basis"]["is_orth"] = False
    assert load(tmp_path, content).feature_count == 1


def test_loading_releases_the_interpreter_lock(slow_potential):
    from test_nep import assert_other_threads_run_while

    assert_other_threads_run_while(lambda: dc.MtpCalculator(options(SPECIES, slow_potential[0])))


def test_missing_file_names_the_mlip2_prefix(tmp_path):
    path = tmp_path / "absent.json"
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{path}': cannot open file$"):
        dc.MtpCalculator(options(SPECIES, path))


def test_accepted_layouts_and_properties(tmp_path, rng):
    atoms = structure(rng, SPECIES, 6)
    plain = load(tmp_path, document(params=[0.1] * 19))
    expected = compute(plain, [atoms])
    assert (plain.official_model, plain.official_mlip4, plain.official_format) == (True, True, "MLIP-4")
    assert (plain.official_min_dist, plain.official_max_dist, plain.official_radial_basis_size) == (0.5, 4.0, 2)
    assert (plain.official_radial_funcs_count, plain.official_radial_basis_type) == (2, "RadialBasisChebyshev")
    assert plain.official_alpha_moment_mapping == [] and plain.feature_count == 1 == expected.shape[1]

    wrapped = ["anything", document()]
    lower = {"pair_descriptor_pot": document()["PairDescriptorPot"], "mtp_basis": document()["mtp_basis"]}
    both = dict(document(), pair_descriptor_pot={"broken": True})
    for content in (wrapped, lower, both):
        np.testing.assert_array_equal(compute(load(tmp_path, content), [atoms]), expected)

    # Other spellings of the parameters' numbers; the function is quadratic in them.
    text = json.dumps(document(params=[0.5] * 19)).replace("0.5, 0.5, 0.5]", "5e-1, 0.50, 50E-2]")
    np.testing.assert_allclose(compute(load(tmp_path, text), [atoms]), 25 * expected, rtol=1e-14)


def test_duplicates_and_functions_with_free_indices(tmp_path):
    vector = graph([3], [[1]])  # free rank 1: compiled, raises the radial function count, gives no feature
    calculator = load(tmp_path, document(functions=[PAIR, graph([0], [[0]]), vector, PAIR], params=[0.0] * 200))
    assert (calculator.feature_count, calculator.official_radial_funcs_count) == (2, 4)


@pytest.mark.parametrize("is_orth", [False, True])
def test_is_orth_drops_exactly_the_node_permutations(tmp_path, rng, is_orth):
    chain = graph([0, 1, 2], [[2, 1, 1], [1, 1, 0], [1, 0, 1]])
    pair = graph([0, 1], [[2, 2], [2, 2]])
    permuted = [graph([0, 2, 1], [[2, 1, 1], [1, 1, 0], [1, 0, 1]]),  # nodes 1 and 2 of the chain exchanged
                graph([1, 0, 2], [[1, 1, 0], [1, 2, 1], [0, 1, 1]]),  # nodes 0 and 1 exchanged
                graph([1, 0], [[2, 2], [2, 2]])]
    # Independent although related: the same nodes contracted differently, products, and one-node scalars
    # (kept whatever is_orth says), among them M0 M0 whose square has the same radial indices as M0 . M0.
    independent = [graph([0], [[0]]), graph([1], [[0]]), graph([0, 0], [[0, 0], [0, 0]]),
                   graph([0, 0], [[1, 1], [1, 1]]), pair, graph([0, 1], [[1, 1], [1, 1]]),
                   graph([0, 1], [[0, 0], [0, 0]]), chain,
                   graph([0, 0, 1, 1], [[1, 1, 0, 0], [1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 1, 1]]),
                   graph([0, 1, 0, 1], [[1, 1, 0, 0], [1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 1, 1]])]
    functions = independent + permuted
    everything = canonical_order(functions)
    for g in permuted:  # each sorts after the function it repeats, which is the one kept
        assert everything.index(tuple(g)) > min(everything.index(tuple(chain)), everything.index(tuple(pair)))
    path = tmp_path / "pot.json"
    atoms = structure(rng, SPECIES, 7)
    write_mlip4(path, 2, functions, is_orth=False)
    full = compute(dc.MtpCalculator(options(SPECIES, path)), [atoms])
    write_mlip4(path, 2, functions, is_orth=is_orth)
    rows = compute(dc.MtpCalculator(options(SPECIES, path)), [atoms])
    dropped = {tuple(g) for g in permuted} if is_orth else set()
    np.testing.assert_array_equal(rows, full[:, [k for k, g in enumerate(everything) if g not in dropped]])
    np.testing.assert_allclose(full[:, everything.index(tuple(permuted[0]))], full[:, everything.index(tuple(chain))],
                               rtol=1e-12)


# ---------------------------------------------------------------- radial bases

VDW_RECURRENCE = [(0, 0, 0), (8.8724871878832836, -0.54226739659089629, 0),
                  (6.792512682983876, -0.50911377234020538, -0.11270796776868278),
                  (5.9720024005057546, -0.49087114241565555, -0.14722092496126352)]


def vdw_basis(r, size, mindist, maxdist):
    t = np.zeros(size)
    s = r * r
    if s <= mindist**2 * 1.02:
        t[0] = 2.5
    elif s < maxdist**2:
        h = mindist**2 / s
        g = np.exp(1 / (h - 1))
        t[0] = 2.5 * (1 - np.e * g) ** 3
        t[1] = h**3 * g * 102.29506754983308
        for k in range(1, size - 1):
            alpha, beta, gamma = VDW_RECURRENCE[k]
            t[k + 1] = alpha * ((h + beta) * t[k] + (gamma * t[k - 1] if k > 1 else 0))
    return t


def vdw_damped_basis(r, p, si, sj):
    r0 = (p[sj + 2] + p[si + 2]) * p[0] + p[1]
    return np.array([100 / (r0**6 + r**6), 100 / (r**8 + r0**8)])


def dimer(distance, numbers=(8, 1)):
    return Atoms(numbers=list(numbers), positions=[[1, 1, 1], [1 + distance, 1, 1]], cell=np.eye(3) * 20, pbc=True)


def basis_values(tmp_path, class_name, radial, species, distance, numbers=(8, 1)):
    """The radial basis values for a centre and its one neighbour, read through one-node scalar functions
    whose radial coefficients pick one basis value each."""
    size = radial["basis_size"]
    coeffs = np.tile(np.eye(size), (len(species), len(species), 1, 1))
    path = tmp_path / "pot.json"
    write_mlip4(path, len(species), [graph([mu], [[0]]) for mu in range(size)], radial_class=class_name,
                radial=radial, coeffs=coeffs)
    return compute(dc.MtpCalculator(options(species, path)), [dimer(distance, numbers)])


@pytest.mark.parametrize("distance", [0.9, 1.0 * 1.02**0.5 - 1e-9, 1.0 * 1.02**0.5 + 1e-6, 1.3, 2.2, 3.7, 4.0, 4.2])
def test_vdw_basis_matches_its_recurrence(tmp_path, distance):
    radial = {"basis_size": 4, "mindist": 1.0, "maxdist": 4.0}
    rows = basis_values(tmp_path, "RadialBasisVdw", radial, SPECIES, distance)
    expected = vdw_basis(distance, 4, 1.0, 4.0)
    np.testing.assert_allclose(rows, [expected, expected], rtol=1e-10, atol=1e-300)
    if distance >= 4.0:
        assert not rows.any()  # also exactly at maxdist


@pytest.mark.parametrize("distance", [0.5, 2.0, 4.0])
def test_chebyshev_of_size_one_and_vdw_damped_at_the_cutoff(tmp_path, distance):
    cheb = basis_values(tmp_path, "RadialBasisChebyshev", {"basis_size": 1, "mindist": 0.3, "maxdist": 4.0}, SPECIES,
                        distance)
    np.testing.assert_allclose(cheb[:, 0], (distance - 4.0) ** 2, rtol=1e-14)
    params = [-0.3, 2.8, 1.1, 1.4]
    damped = basis_values(tmp_path, "RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.0, "params": params},
                          SPECIES, distance)
    np.testing.assert_allclose(damped, [vdw_damped_basis(distance, params, 0, 1), vdw_damped_basis(distance, params, 1, 0)],
                               rtol=1e-13)
    assert damped.all()  # no cut-off inside the basis: the neighbour at the cutoff counts


def test_vdw_damped_defaults_cover_two_species(tmp_path):
    radial = {"basis_size": 2, "cutoff": 4.0}
    defaults = [-0.33528, 2.86229, 1.001, 1.452]
    rows = basis_values(tmp_path, "RadialBasisVdwDamped", radial, SPECIES, 2.5)
    np.testing.assert_allclose(rows[0], vdw_damped_basis(2.5, defaults, 0, 1), rtol=1e-13)
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        basis_values(tmp_path, "RadialBasisVdwDamped", radial, [8, 1, 26], 2.5, numbers=(8, 26))
    # A third species without neighbours of any species meets no basis and does not fail.
    basis_values(tmp_path, "RadialBasisVdwDamped", radial, [8, 1, 26], 4.5, numbers=(8, 26))


@pytest.mark.parametrize("f", [0.0, 0.8, 0.37])
def test_cinf_basis_is_orthonormal_and_matches_the_quoted_series(tmp_path, f):
    """t_k are orthonormal on x = r / maxdist in [0, 1] under dx; the quoted leading terms of the
    cos(2 j theta) series of n0 and alpha_0 agree with t_0 and t_1 to within the series' tail."""
    maxdist, size = 5.0, 8
    x, w = np.polynomial.legendre.leggauss(400)
    x, w = (x + 1) / 2, w / 2
    coeffs = np.tile(np.eye(size), (2, 2, 1, 1))
    path = tmp_path / "pot.json"
    write_mlip4(path, 2, [graph([mu], [[0]]) for mu in range(size)], radial_class="RadialBasisCinf",
                radial={"basis_size": size, "mindist": f * maxdist, "maxdist": maxdist}, coeffs=coeffs)
    rows = compute(dc.MtpCalculator(options(SPECIES, path)), [dimer(r * maxdist) for r in x])[::2]
    np.testing.assert_allclose((rows * w[:, None]).T @ rows, np.eye(size), atol=1e-12)

    theta = np.arccos(1.25 * f)
    series = np.cos(2 * np.arange(4) * theta)
    n0 = series @ [6.5984751303174836, -4.4869251131191747, 0.74967148471372091, -0.084415139802649058]
    alpha0 = series[:3] @ [8.901856398574838, -2.0776316424217116, -0.03334656804407085]
    u = x**2
    eps = -2 * (1 - f * f)
    t0 = rows[:, 0]
    np.testing.assert_allclose(t0, n0 * np.exp(eps / (1 - u)) * (u * maxdist**2 < (f + 49) / 50 * maxdist**2),
                               rtol=0.01, atol=1e-300)
    # t_1 = alpha_0 (u + beta_0) t_0: alpha_0 from two points, as the slope of t_1 / t_0 in u.
    slope = np.polyfit(u[t0 > 1e-3], rows[t0 > 1e-3, 1] / t0[t0 > 1e-3], 1)[0]
    assert abs(slope - alpha0) < 0.01 * abs(alpha0)


# ---------------------------------------------------------------- compute

@pytest.fixture
def potential(tmp_path):
    path = tmp_path / "pot.json"
    functions = mlip4_graphs(12) + [graph([0, 1, 1, 0], [[2, 1, 1, 0], [1, 2, 0, 1], [1, 0, 2, 1], [0, 1, 1, 2]])]
    write_mlip4(path, 2, functions, radial={"basis_size": 6, "mindist": 0.7, "maxdist": 4.2}, is_orth=True, seed=5)
    return path


def test_rotation_permutation_and_supercell_invariance(potential, rng):
    calculator = dc.MtpCalculator(options(SPECIES, potential))
    atoms = structure(rng, SPECIES, 9)
    rows = compute(calculator, [atoms])
    scale = np.abs(rows).max()
    rotated = atoms.copy()
    rotation, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    rotated.set_cell(atoms.cell @ rotation.T, scale_atoms=False)
    rotated.positions = atoms.positions @ rotation.T + [1.3, -0.4, 2.2]
    np.testing.assert_allclose(compute(calculator, [rotated]), rows, rtol=1e-9, atol=1e-11 * scale)
    order = rng.permutation(len(atoms))
    np.testing.assert_allclose(compute(calculator, [atoms[order]]), rows[order], rtol=1e-12, atol=1e-13 * scale)
    np.testing.assert_allclose(compute(calculator, [atoms.repeat((2, 1, 3))]), np.tile(rows, (6, 1)), rtol=1e-10,
                               atol=1e-12 * scale)


def test_one_and_two_threads_identical(potential, rng):
    structures = [structure(rng, SPECIES, count) for count in (3, 11, 6, 8, 1)]
    results = [compute(dc.MtpCalculator(options(SPECIES, potential, num_threads=threads)), structures)
               for threads in (1, 2)]
    np.testing.assert_array_equal(results[0], results[1])


def test_cancel_from_another_thread(potential, rng):
    batch = batch_from_atoms([structure(rng, SPECIES, 16)] * 2000)
    calculator = dc.MtpCalculator(options(SPECIES, potential, num_threads=1))
    control = dc.ComputeControl()

    compute_cancelled_once_started(lambda control: calculator.compute(*batch, control=control), control)
    assert control.completed() < 2000


def test_compute_errors_and_their_order(potential, rng):
    atoms = structure(rng, SPECIES, 4)
    foreign = atoms + Atoms("Na", positions=[[0.1, 0.2, 0.3]])
    bad_batch = list(batch_from_atoms([foreign]))
    bad_batch[4] = np.array([0, 2], np.int64)
    three = dc.MtpCalculator(options([8, 1, 26], potential))
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        three.compute(*bad_batch)
    with pytest.raises(ValueError, match="^MLIP-4 potential species_order does not match calculator species: the "
                                         r"potential has 2 species, the calculator 3 \[8, 1, 26\]; give the "
                                         "potential's species, in its order$"):
        compute(three, [foreign])
    two = dc.MtpCalculator(options(SPECIES, potential))
    with pytest.raises(ValueError, match="^batch contains an atomic number outside MLIP-4 species_order$"):
        compute(two, [atoms, foreign])
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3)[None] * 5, np.ones((1, 3), np.int32),
             np.array([0, 0], np.int64))
    assert two.compute(*empty).shape == (0, two.feature_count)


# ---------------------------------------------------------------- front ends

def test_notebook_function_and_command_line_take_mlip4_files(tmp_path, rng):
    from importlib import resources

    import ase.io

    from korvex import descriptors
    from korvex.cli import main

    structures = [structure(rng, [11, 17], 6, edge=6.0), structure(rng, [11, 17], 4, edge=6.0)]
    with resources.as_file(resources.files("korvex") / "data" / "example_mlip4_vdw.json") as path:
        calculator = dc.MtpCalculator(options([11, 17], path))
        expected = compute(calculator, structures)
        assert calculator.official_radial_basis_type == "RadialBasisVdw" and expected.shape[1] > 10
        np.testing.assert_array_equal(descriptors.mtp(structures, potential=path, species=[11, 17]), expected)
        ase.io.write(tmp_path / "in.extxyz", structures)
        assert main(["mtp", str(tmp_path / "in.extxyz"), "--potential", str(path), "--species", "11,17",
                     "-o", str(tmp_path / "out.npy"), "--quiet"]) in (0, None)
        read_back = ase.io.read(tmp_path / "in.extxyz", ":")  # the text file rounds the positions
        np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), compute(calculator, read_back))


SLOW_TO_LOAD = [ring(8, 4), ring(7, 4)]  # seconds of compiling


def test_command_line_loads_the_potential_once(tmp_path, rng, monkeypatch):
    from korvex.cli import main

    path = tmp_path / "pot.json"
    path.write_text(json.dumps(document(params=rng.uniform(-1, 1, 64).tolist())))
    ase.io.write(tmp_path / "in.extxyz", [structure(rng, SPECIES, 5)])
    loaded = []
    original = dc.MtpCalculator
    monkeypatch.setattr(dc, "MtpCalculator", lambda options: loaded.append(options.potential_path) or original(options))
    assert main(["mtp", str(tmp_path / "in.extxyz"), "--potential", str(path), "--species", "O,H", "-o",
                 str(tmp_path / "out.npy"), "--quiet"]) == 0
    assert loaded == [str(path)]


@pytest.fixture(scope="module")
def slow_potential(tmp_path_factory):
    """A potential whose loading takes seconds, and how many."""
    path = tmp_path_factory.mktemp("slow") / "slow.json"
    path.write_text(json.dumps(document(functions=SLOW_TO_LOAD)))
    started = time.perf_counter()
    dc.MtpCalculator(options(SPECIES, path))
    return path, time.perf_counter() - started


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_command_line_stops_at_once_when_interrupted_while_loading(tmp_path, rng, slow_potential, signum, status):
    path, load_seconds = slow_potential
    ase.io.write(tmp_path / "in.extxyz", [structure(rng, SPECIES, 5)])
    process = subprocess.Popen([sys.executable, "-m", "korvex", "mtp", str(tmp_path / "in.extxyz"), "--potential",
                                str(path), "--species", "O,H", "-o", str(tmp_path / "out.npy"), "--debug"],
                               stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        lines = []
        while not any(" read " in line for line in lines):
            line = process.stderr.readline()
            assert line, f"command ended early: {lines}"
            lines.append(line)
        time.sleep(0.2)
        process.send_signal(signum)
        signalled = time.perf_counter()
        _, remaining = process.communicate(timeout=60)
        stopped = time.perf_counter() - signalled
    finally:
        process.kill()
    assert process.returncode == status
    assert remaining.splitlines()[-1] == "korvex: cancelled; no output written"
    assert stopped < load_seconds / 2, (stopped, load_seconds)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.extxyz"]
# ---------------------------------------------------------------- gradients

RADIAL_BASES = {
    "RadialBasisChebyshev": {"basis_size": 6, "mindist": 0.5, "maxdist": 4.3},
    # Every neighbour beyond 1.02^(1/2) mindist, where the basis jumps to its constant.
    "RadialBasisVdw": {"basis_size": 5, "mindist": 0.7, "maxdist": 4.3},
    "RadialBasisVdwDamped": {"basis_size": 2, "cutoff": 4.3, "params": [-0.3, 2.8, 1.1, 1.4]},
    "RadialBasisCinf": {"basis_size": 7, "mindist": 1.1, "maxdist": 4.3},
}


@pytest.mark.parametrize("class_name", RADIAL_BASES)
def test_jacobian_matches_central_differences_for_every_radial_basis(tmp_path, rng, class_name):
    path = tmp_path / "pot.json"
    functions = mlip4_graphs(10) + [graph([0, 1, 1], [[2, 1, 1], [1, 2, 1], [1, 1, 2]])]
    write_mlip4(path, 2, functions, radial_class=class_name, radial=RADIAL_BASES[class_name], hypers=[1.3], seed=3)
    structures = [close_pair_structure(rng, SPECIES), structure(rng, SPECIES, 2, edge=2.8)]
    assert_matches_central_differences(dc.MtpCalculator(options(SPECIES, path)), batch_from_atoms(structures))


def test_same_basis_as_an_mlip2_file_gives_the_same_gradients(tmp_path, rng):
    level = 12
    write_mlip4(tmp_path / "pot.json", 2, mlip4_graphs(level), radial={"basis_size": 7, "mindist": 0.6,
                                                                       "maxdist": 4.4})
    write_mlip2(tmp_path / "pot.mtp", 2, level, min_dist=0.6, max_dist=4.4, radial_basis_size=7)
    arrays = batch_from_atoms([structure(rng, SPECIES, 8), structure(rng, SPECIES, 5)])
    order = canonical_order(mlip4_graphs(level))
    columns = [order.index(tuple(g)) for g in mlip4_graphs(level)]
    mlip2 = jacobian(dc.MtpCalculator(options(SPECIES, tmp_path / "pot.mtp")), arrays)
    mlip4 = jacobian(dc.MtpCalculator(options(SPECIES, tmp_path / "pot.json")), arrays)
    np.testing.assert_array_equal(mlip4[1], mlip2[1])
    for four, two in zip(mlip4[2:], mlip2[2:]):
        np.testing.assert_allclose(four[..., columns], two[..., 1:], rtol=0, atol=1e-10 * np.abs(two).max())


def test_sum_rule_backward_and_threads(potential, rng):
    structures = [structure(rng, SPECIES, count) for count in (3, 11, 6, 1)]
    assert_consistent_gradients(lambda threads: dc.MtpCalculator(options(SPECIES, potential, num_threads=threads)),
                                structures, rng)

