"""Command line, notebook functions and vacuum padding, checked against direct extension calls."""

import io
import itertools
import json
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from ase.build import bulk, molecule
from ase.io import read, write

import _descriptor_cpp as dc
import korvex
from korvex import cli, descriptors, threads
from korvex.families import FAMILIES
from korvex.structures import pad_to_periodic, periodic_batch_from_atoms

AVAILABLE = {family.name for family in FAMILIES if family.available(dc)}


def brute_force_counts(structures, cutoff, species, periodic=True):
    """Neighbours of each species within the cutoff, by looping over atoms and lattice shifts."""
    rows = []
    for atoms in structures:
        cell = np.asarray(atoms.cell)
        positions = atoms.get_scaled_positions(wrap=True) @ cell if periodic else atoms.positions
        if periodic:
            reach = [int(np.ceil(cutoff * np.linalg.norm(column))) + 1 for column in np.linalg.inv(cell).T]
            shifts = np.array(list(itertools.product(*(range(-n, n + 1) for n in reach))))
        else:
            shifts = np.zeros((1, 3), dtype=int)
        images = shifts @ cell if periodic else shifts.astype(float)
        for i in range(len(atoms)):
            row = np.zeros(len(species))
            for j in range(len(atoms)):
                distances = np.linalg.norm(positions[j] + images - positions[i], axis=1)
                inside = distances <= cutoff
                if i == j:
                    inside &= shifts.any(axis=1)
                row[species.index(atoms.numbers[j])] += inside.sum()
            rows.append(row)
    return np.array(rows).reshape(-1, len(species))


def soap_direct(batch, species, average, **fields):
    from korvex.soap import soap_options

    options = soap_options(species, 3.5, 3, 2, 0.5, inner_average=average, **fields)
    return dc.SoapCalculator(options).compute(*batch, inner_average=average)


def acsf_direct(batch, species):
    options = dc.AcsfOptions()
    options.species = species
    options.r_cut = 4.0
    options.g2_params, options.n_g2 = [0.5, 1.0, 2.0, 2.5], 2
    options.g3_params, options.n_g3 = [1.5], 1
    options.g4_params, options.n_g4 = [0.1, 1.0, -1.0], 1
    options.g5_params, options.n_g5 = [0.2, 2.0, 1.0], 1
    return dc.AcsfCalculator(options).compute(*batch)


def largest(batch):
    return int(np.diff(batch[4]).max())


# family, command-line arguments, the same as notebook keywords, the direct extension call (batch, species)
CASES = [
    ("neighbors", ["--cutoff", "3.1"], dict(cutoff=3.1), None),
    ("soap", ["--r-cut", "3.5", "--n-max", "3", "--l-max", "2", "--sigma", "0.5"],
     dict(r_cut=3.5, n_max=3, l_max=2, sigma=0.5), lambda batch, species: soap_direct(batch, species, True)),
    ("soap", ["--r-cut", "3.5", "--n-max", "3", "--l-max", "2", "--sigma", "0.5", "--average", "off"],
     dict(r_cut=3.5, n_max=3, l_max=2, sigma=0.5, average="off"),
     lambda batch, species: soap_direct(batch, species, False)),
    ("soap", ["--r-cut", "3.5", "--n-max", "3", "--l-max", "2", "--sigma", "0.5", "--weighting", "power",
              "--weighting-r0", "2", "--weighting-c", "1.5", "--weighting-d", "1", "--weighting-m", "4",
              "--centre-weight", "0.5", "--species-weights", "1,0.5,2,0.25", "--species", "Cu,Na,Cl,Si"],
     dict(r_cut=3.5, n_max=3, l_max=2, sigma=0.5, weighting="power", weighting_r0=2.0, weighting_c=1.5,
          weighting_d=1.0, weighting_m=4.0, centre_weight=0.5, species_weights=[1.0, 0.5, 2.0, 0.25],
          species=[29, 11, 17, 14]),
     lambda batch, species: soap_direct(batch, [29, 11, 17, 14], True, weighting_has_function=True,
                                        weighting_function=2, weighting_r0=2.0, weighting_c=1.5, weighting_d=1.0,
                                        weighting_m=4.0, weighting_has_w0=True, weighting_w0=0.5,
                                        species_weights=[1.0, 0.5, 2.0, 0.25])),
    ("acsf", ["--r-cut", "4", "--g2", "0.5,1", "--g2", "2,2.5", "--g3", "1.5", "--g4", "0.1,1,-1", "--g5", "0.2,2,1"],
     dict(r_cut=4.0, g2=[(0.5, 1.0), (2.0, 2.5)], g3=[1.5], g4=[(0.1, 1, -1)], g5=[(0.2, 2, 1)]), acsf_direct),
    ("mbtr", ["--grid-n", "20"], dict(grid_n=20),
     lambda batch, species: dc.compute_mbtr(*batch, species=species, grid_n=20)),
    ("mbtr", ["--geometry", "cosine", "--weighting", "smooth_cutoff", "--r-cut", "4", "--local", "--grid-min", "-1",
              "--grid-max", "1", "--normalization", "l2"],
     dict(geometry="cosine", weighting="smooth_cutoff", r_cut=4.0, local=True, grid_min=-1.0, grid_max=1.0,
          normalization="l2"),
     lambda batch, species: dc.compute_mbtr(*batch, species=species, geometry=4, weighting=3, r_cut=4.0, local=True,
                                            grid_min=-1.0, grid_max=1.0, normalization=1)),
    ("ead", ["--max-degree", "2", "--cutoff", "4", "--eta", "0.5", "--rs", "1,2"],
     dict(max_degree=2, cutoff=4.0, eta=[0.5], rs=[1.0, 2.0]),
     lambda batch, species: dc.compute_ead(*batch, max_degree=2, cutoff=4.0, eta=[0.5], rs=[1.0, 2.0])),
    ("coulomb", ["--permutation", "eigenspectrum"], dict(permutation="eigenspectrum"),
     lambda batch, species: dc.compute_coulomb_matrix(*batch, n_atoms_max=largest(batch),
                                                      permutation="eigenspectrum")),
    ("matrix", [], {},
     lambda batch, species: dc.compute_matrix(*batch, n_atoms_max=largest(batch), permutation="sorted_l2")),
    ("matrix", ["--kind", "ewald", "--n-atoms-max", "12", "--permutation", "eigenspectrum"],
     dict(kind="ewald", n_atoms_max=12, permutation="eigenspectrum"),
     lambda batch, species: dc.compute_matrix(*batch, n_atoms_max=12, permutation="eigenspectrum", kind=1)),
]


def case_params(cases):
    return [pytest.param(*case, id=f"{case[0]}-{index}",
                         marks=pytest.mark.skipif(case[0] not in AVAILABLE, reason=f"{case[0]} not built"))
            for index, case in enumerate(cases)]


def periodic_structures():
    silicon = bulk("Si", "diamond", a=5.43, cubic=True)
    silicon.rattle(stdev=0.05, seed=3)
    salt = bulk("NaCl", "rocksalt", a=5.64)
    salt.positions[1] += (0.1, -0.05, 0.02)
    copper = bulk("Cu", "fcc", a=3.61)
    return [silicon, salt, copper]


@pytest.fixture(scope="module")
def structure_files(tmp_path_factory):
    """The same structures written as extxyz and CIF, and the first as POSCAR."""
    directory = tmp_path_factory.mktemp("structures")
    structures = periodic_structures()
    files = {"extxyz": directory / "data.extxyz", "cif": directory / "data.cif", "vasp": directory / "POSCAR"}
    write(files["extxyz"], structures)
    write(files["cif"], structures)
    write(files["vasp"], structures[0], format="vasp")
    return files


def run_cli(argv, capsys):
    status = cli.main([str(item) for item in argv])
    return status, capsys.readouterr().err


@pytest.mark.parametrize("file_format", ["extxyz", "cif", "vasp"])
@pytest.mark.parametrize("family, arguments, keywords, direct", case_params(CASES))
def test_command_matches_direct_call(structure_files, tmp_path, capsys, file_format, family, arguments, keywords,
                                     direct):
    path = structure_files[file_format]
    output = tmp_path / "out.npz"
    status, errors = run_cli([family, path, *arguments, "-o", output, "--quiet"], capsys)
    assert (status, errors) == (0, "")

    structures = read(path, index=":")
    batch = korvex.batch_from_atoms(structures)
    species = keywords.get("species", sorted(set(batch[0].tolist())))
    expected = (brute_force_counts(structures, keywords["cutoff"], species) if direct is None
                else direct(batch, species))
    saved = np.load(output)
    np.testing.assert_allclose(saved["descriptors"], expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(saved["offsets"], batch[4])
    np.testing.assert_array_equal(saved["numbers"], batch[0])
    np.testing.assert_array_equal(saved["species"], species)
    assert str(saved["family"]) == family
    assert str(saved["rows"]) == ("atoms" if len(expected) == len(batch[0]) else "structures")
    assert str(saved["version"]) == korvex.__version__
    parameters = json.loads(str(saved["parameters"]))
    own = {key: value for key, value in keywords.items() if key != "species"}
    assert {key: parameters[key] for key in own} == json.loads(json.dumps(own))
    # The notebook function gives the same array.
    np.testing.assert_allclose(getattr(descriptors, family)(structures, **keywords), expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("family, arguments, keywords, direct", case_params(CASES))
def test_one_and_two_threads_agree(structure_files, tmp_path, capsys, family, arguments, keywords, direct):
    results = []
    for count in (1, 2):
        output = tmp_path / f"out{count}.npy"
        argv = [family, structure_files["extxyz"], *arguments, "--threads", count, "-o", output]
        assert run_cli(argv, capsys)[0] == 0
        results.append(np.load(output))
    np.testing.assert_array_equal(results[0], results[1])


def test_thread_count_holds_for_the_calling_thread_only():
    runtime = threads._loaded_runtime()
    assert runtime is not None  # the extension is loaded, and with it its OpenMP runtime
    before = runtime.omp_get_max_threads()
    seen_elsewhere = []
    with threads.openmp_threads(1):
        assert runtime.omp_get_max_threads() == 1
        other = threading.Thread(target=lambda: seen_elsewhere.append(runtime.omp_get_max_threads()))
        other.start()
        other.join()
    assert runtime.omp_get_max_threads() == before
    assert seen_elsewhere != [1] or before == 1


@pytest.mark.parametrize("selection, chosen", [("@1", [1]), ("@-1", [2]), ("@0:2", [0, 1]), ("@::2", [0, 2]),
                                               ("", [0, 1, 2])])
def test_index_selection(structure_files, tmp_path, capsys, selection, chosen):
    output = tmp_path / "out.npy"
    status, _ = run_cli(["neighbors", f"{structure_files['extxyz']}{selection}", "-o", output, "--species",
                         "Na,Cl,Si,Cu"], capsys)
    assert status == 0
    structures = [periodic_structures()[index] for index in chosen]
    np.testing.assert_array_equal(np.load(output), brute_force_counts(structures, 3.0, [11, 17, 14, 29]))


def test_several_files_are_concatenated(structure_files, tmp_path, capsys):
    output = tmp_path / "out.npz"
    argv = ["neighbors", f"{structure_files['extxyz']}@2", structure_files["vasp"], "-o", output]
    assert run_cli(argv, capsys)[0] == 0
    np.testing.assert_array_equal(np.load(output)["offsets"], [0, 1, 9])


def test_python_module_entry_point(structure_files, tmp_path):
    output = tmp_path / "out.npy"
    finished = subprocess.run([sys.executable, "-m", "korvex", "neighbors", str(structure_files["vasp"]), "-o",
                               str(output), "--threads", "1"], capture_output=True, text=True, timeout=120)
    assert finished.returncode == 0, finished.stderr
    np.testing.assert_array_equal(np.load(output), brute_force_counts([periodic_structures()[0]], 3.0, [14]))


# ---------------------------------------------------------------------------------------------
# Structures that are not periodic in every direction


def isolated_structures():
    """A molecule, a slab (open along c) and a wire along an oblique lattice vector."""
    ethanol = molecule("CH3CH2OH")
    slab = bulk("NaCl", "rocksalt", a=5.64, cubic=True)
    slab.pbc = (True, True, False)
    wire = bulk("Cu", "fcc", a=3.61).repeat((1, 2, 2))
    wire.pbc = (True, False, False)
    return [ethanol, slab, wire]


def rotated(atoms, seed):
    copy = atoms.copy()
    matrix, _ = np.linalg.qr(np.random.default_rng(seed).normal(size=(3, 3)))
    copy.positions = copy.positions @ matrix.T
    copy.cell = np.asarray(copy.cell) @ matrix.T
    return copy


@pytest.mark.parametrize("index", range(3), ids=["molecule", "slab", "wire"])
def test_padding_keeps_images_apart(index):
    atoms = isolated_structures()[index]
    padded = pad_to_periodic(atoms, vacuum=4.0)
    assert padded.pbc.all()
    cell = np.asarray(padded.cell)
    for k in np.flatnonzero(atoms.pbc):
        np.testing.assert_array_equal(cell[k], np.asarray(atoms.cell)[k])
    # Every image displaced along an open direction is at least the vacuum away from every atom.
    for shift in itertools.product(range(-1, 2), repeat=3):
        if not any(shift[k] and not atoms.pbc[k] for k in range(3)):
            continue
        image = padded.positions + np.array(shift) @ cell
        gaps = np.linalg.norm(padded.positions[:, None, :] - image[None, :, :], axis=2)
        assert gaps.min() >= 4.0 - 1e-9
    # Along the open directions the atoms only moved, rigidly.
    moved = padded.positions - atoms.positions
    np.testing.assert_allclose(moved, np.broadcast_to(moved[0], moved.shape), atol=1e-12)


def test_periodic_input_is_left_to_batch_from_atoms():
    structures = periodic_structures()
    batch, padding = periodic_batch_from_atoms(structures, cutoff=5.0)
    for padded, plain in zip(batch, korvex.batch_from_atoms(structures)):
        np.testing.assert_array_equal(padded, plain)
    assert padding.structures == ()


# The matrices use no neighbour radius; cases with their own species list do not cover the isolated structures.
PADDING_CASES = [case for case in CASES if case[0] != "matrix" and "species" not in case[2]]


@pytest.mark.parametrize("family, arguments, keywords, direct", case_params(PADDING_CASES))
def test_isolated_structures_do_not_see_their_padding(family, arguments, keywords, direct):
    function = getattr(descriptors, family)
    structures = isolated_structures()
    (_, _, _, pbc, _), padding = periodic_batch_from_atoms(structures, cutoff=1.0)
    assert pbc.all() and padding.structures == (0, 1, 2)
    snug = function(structures, **keywords)
    roomy = function(structures, vacuum=40.0, **keywords)
    turned = function([rotated(atoms, seed) for seed, atoms in enumerate(structures)], **keywords)
    np.testing.assert_allclose(roomy, snug, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(turned, snug, rtol=1e-9, atol=1e-10)
    if family == "neighbors":
        ethanol = structures[0]
        species = sorted(set(ethanol.numbers.tolist()) | {11, 17, 29})
        np.testing.assert_array_equal(snug[:len(ethanol)],
                                      brute_force_counts([ethanol], keywords["cutoff"], species, periodic=False))


def dscribe_isolated(name, **settings):
    peer = pytest.importorskip("dscribe.descriptors")
    return getattr(peer, name)(species=[1, 6, 8], periodic=False, **settings)


# family, notebook keywords, the same descriptor from DScribe's own treatment of isolated molecules
PEER_CASES = [
    ("soap", dict(r_cut=3.5, n_max=3, l_max=2, sigma=0.5, basis="polynomial", average="off"),
     lambda: dscribe_isolated("SOAP", r_cut=3.5, n_max=3, l_max=2, sigma=0.5, rbf="polynomial")),
    ("acsf", dict(r_cut=4.0, g2=[(0.5, 1.0), (2.0, 2.5)], g3=[1.5], g4=[(0.1, 1, -1)], g5=[(0.2, 2, 1)]),
     lambda: dscribe_isolated("ACSF", r_cut=4.0, g2_params=[[0.5, 1.0], [2.0, 2.5]], g3_params=[1.5],
                              g4_params=[[0.1, 1.0, -1.0]], g5_params=[[0.2, 2.0, 1.0]])),
]


@pytest.mark.parametrize("family, keywords, peer", [
    pytest.param(*case, id=case[0], marks=pytest.mark.skipif(case[0] not in AVAILABLE, reason="family not built"))
    for case in PEER_CASES])
def test_padded_molecule_matches_peer_for_isolated_molecules(family, keywords, peer):
    ethanol = molecule("CH3CH2OH")
    expected = peer().create(ethanol)
    actual = getattr(descriptors, family)(ethanol, **keywords)
    np.testing.assert_allclose(actual, expected, rtol=1e-9, atol=1e-9 * np.abs(expected).max())


def test_padding_is_reported(tmp_path, capsys):
    path = tmp_path / "water.xyz"
    write(path, [molecule("H2O"), bulk("Si")])
    status, errors = run_cli(["neighbors", path, "--cutoff", "2.5", "-o", tmp_path / "out.npz"], capsys)
    assert status == 0
    assert errors.splitlines()[0] == ("korvex neighbors: 1 structure not periodic in every direction (0) placed in a "
                                      "cell with 3.5 Å of vacuum between images along the non-periodic directions")
    saved = np.load(tmp_path / "out.npz")
    assert saved["padded_structures"].tolist() == [0] and float(saved["vacuum"]) == 3.5


# ---------------------------------------------------------------------------------------------
# Errors


@pytest.fixture
def water_file(tmp_path):
    path = tmp_path / "water.extxyz"
    write(path, [molecule("H2O"), molecule("H2O")])
    return path


ERROR_CASES = [
    (["neighbors", "{missing}"], 1, "korvex neighbors: error: cannot read '{missing}': no such file"),
    (["neighbors", "{garbage}"], 1, "korvex neighbors: error: cannot read structures from '{garbage}': "),
    (["neighbors", "{empty}"], 1, "korvex neighbors: error: no structures found in '{empty}'\n"),
    (["neighbors", "{water}@1:1"], 1, "korvex neighbors: error: '{water}@1:1' selects no structures\n"),
    (["neighbors", "{water}@5"], 1, "korvex neighbors: error: cannot read '{water}@5': structure index 5 is out of "
                                    "range"),
    (["neighbors", "{water}", "--species", "H,C"], 1,
     "korvex neighbors: error: structure 0 contains O (Z=8), which is not among the species (H (Z=1), C (Z=6))"),
    (["neighbors", "{water}", "--species", "H,Oo"], 1, "korvex neighbors: error: unknown chemical symbol 'Oo' in "
                                                       "species"),
    (["neighbors", "{water}", "--species", "H,O,H"], 1, "korvex neighbors: error: species lists H (Z=1) twice"),
    (["neighbors", "{water}", "--cutoff", "-1"], 1, "korvex neighbors: error: --cutoff must be > 0, got -1"),
    (["neighbors", "{water}", "--cutoff", "nan"], 1, "korvex neighbors: error: --cutoff takes finite numbers, got nan"),
    (["neighbors", "{water}", "--vacuum", "2"], 1,
     "korvex neighbors: error: vacuum must be wider than the neighbour cutoff 3, got 2"),
    (["neighbors", "{water}", "--threads", "-1"], 2,
     "korvex neighbors: error: argument --threads: must be >= 0, got -1 (see korvex neighbors --help)"),
    (["neighbors", "{water}", "--cutoff", "x"], 2,
     "korvex neighbors: error: argument --cutoff: invalid float value: 'x' (see korvex neighbors --help)"),
    (["neighbors", "{water}", "-o", "{tmp}/out.txt"], 2, "korvex neighbors: error: argument -o/--output: output "
                                                        "must end in .npy, .npz or .zarr, got '{tmp}/out.txt' (see "
                                                        "korvex neighbors --help)"),
    (["matrix", "{water}"], 1, "korvex matrix: error: the sine matrix depends on the lattice, but structure 0 is not "
                               "periodic in all three directions"),
    (["soap", "{water}", "--l-max", "21"], 1, "korvex soap: error: --l-max must be between 0 and 20, got 21"),
    (["soap", "{water}", "--species-weights", "1"], 1,
     "korvex soap: error: --species-weights needs one value per species (2), got 1"),
    (["mbtr", "{water}", "--grid-min", "7"], 1, "korvex mbtr: error: invalid MBTR grid"),
    (["acsf", "{water}", "--g4", "0.1,1"], 1, "korvex acsf: error: --g4 takes groups of 3 numbers, got 2"),
    (["ead", "{water}", "--rs", "1"], 2,
     "korvex ead: error: the following arguments are required: --eta (see korvex ead --help)"),
]


@pytest.mark.parametrize("argv, status, message", [
    pytest.param(*case, marks=pytest.mark.skipif(case[0][0] not in AVAILABLE, reason="family not built"))
    for case in ERROR_CASES])
def test_errors_are_one_line(tmp_path, water_file, capsys, argv, status, message):
    garbage, empty = tmp_path / "garbage.xyz", tmp_path / "empty.cif"
    garbage.write_text("three\n\nH 0 0 0\n")
    empty.write_text("data_nothing\n")
    names = dict(missing=tmp_path / "missing.xyz", garbage=garbage, empty=empty, water=water_file, tmp=tmp_path)
    argv = [item.format(**names) for item in argv]
    if "-o" not in argv:
        argv += ["-o", str(tmp_path / "out.npy")]
    code, errors = run_cli(argv + ["--quiet"], capsys)
    assert code == status
    assert errors.count("\n") == 1 and errors.startswith(message.format(**names))
    assert not (tmp_path / "out.npy").exists() and not list(tmp_path.glob(".out.npy.*"))  # nor its temporary file


def test_unwritable_output_is_found_before_computing(water_file, capsys, monkeypatch):
    import korvex.families

    def compute_nothing(*arguments, **keywords):
        raise AssertionError("computed although the output cannot be written")

    monkeypatch.setattr(korvex.families, "prepare", compute_nothing)
    # Root passes every permission check, but nobody creates files in /proc.
    code, errors = run_cli(["neighbors", water_file, "-o", "/proc/out.npy"], capsys)
    assert code == 1
    assert re.fullmatch(r"korvex neighbors: error: cannot write '/proc/out\.npy': [^\n]+\n", errors)


def test_debug_shows_the_traceback(water_file, tmp_path):
    with pytest.raises(ValueError, match="^cutoff must be > 0, got 0$"):
        cli.main(["neighbors", str(water_file), "--cutoff", "0", "-o", str(tmp_path / "out.npy"), "--debug"])


def test_notebook_function_errors():
    water = molecule("H2O")
    with pytest.raises(ValueError, match=r"^cutoff must be > 0, got -1$"):
        descriptors.neighbors(water, cutoff=-1)
    with pytest.raises(TypeError, match=r"^neighbors has no parameter 'cutof'; its parameters are cutoff$"):
        descriptors.neighbors(water, cutof=2.0)
    with pytest.raises(TypeError, match=r"^neighbors takes a LoopControl as control$"):
        descriptors.neighbors(water, control=dc.ComputeControl())


@pytest.mark.parametrize("kind, value, canonical, problem", [
    ("ints", [4, 6], (4, 6), None),
    ("ints", [4, 6.5], None, "x must be an integer, got 6.5"),
    ("ints", "46", None, "x takes a list, got '46'"),
    ("path", "MISSING", None, "x names no readable file: 'MISSING'"),
    ("path", ".", None, "x names no readable file: '.'"),
])
def test_list_and_file_parameters(kind, value, canonical, problem):
    from korvex.families import Parameter

    parameter = Parameter("x", kind, None, "")
    if problem is None:
        assert parameter.normalise(value) == canonical
    else:
        with pytest.raises(ValueError, match=f"^{re.escape(problem)}$"):
            parameter.normalise(value)


def test_path_parameter_accepts_a_file(tmp_path):
    from korvex.families import Parameter

    model = tmp_path / "model.txt"
    model.write_text("x")
    assert Parameter("x", "path", None, "").normalise(model) == str(model)


# ---------------------------------------------------------------------------------------------
# Progress and cancellation


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_on_a_terminal_only(structure_files, tmp_path, monkeypatch):
    for quiet, expect_bar in ((False, True), (True, False)):
        terminal = Terminal()
        monkeypatch.setattr(sys, "stderr", terminal)
        argv = ["neighbors", str(structure_files["extxyz"]), "-o", str(tmp_path / "out.npy")] + ["--quiet"] * quiet
        assert cli.main(argv) == 0
        assert ("] 3/3 structures" in terminal.getvalue()) == expect_bar


# Settings that keep each command busy for many seconds on 200 silicon cells; Ctrl-C must end it at once.
SLOW_RUNS = [
    ("neighbors", ["--cutoff", "60"]),  # a Python loop over structures
    ("mbtr", ["--geometry", "angle", "--weighting", "smooth_cutoff", "--r-cut", "12", "--grid-max", "180",
              "--grid-sigma", "2"]),  # the extension, cancelled through its ComputeControl
]


@pytest.mark.parametrize("family, arguments", [
    pytest.param(*run, id=run[0], marks=pytest.mark.skipif(run[0] not in AVAILABLE, reason="family not built"))
    for run in SLOW_RUNS])
def test_ctrl_c_cancels_without_touching_the_output(tmp_path, family, arguments):
    many = tmp_path / "many.extxyz"
    write(many, [bulk("Si", "diamond", a=5.43, cubic=True)] * 200)
    output = tmp_path / "out.npy"
    np.save(output, np.arange(3.0))  # a previous result that must survive
    process = subprocess.Popen([sys.executable, "-m", "korvex", family, str(many), *arguments, "-o", str(output),
                                "--debug"], stderr=subprocess.PIPE, text=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        lines = []
        while not any("computing" in line for line in lines):
            line = process.stderr.readline()
            assert line, f"command ended early: {lines}"
            lines.append(line)
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        # A bounded wait: a command that hangs after Ctrl-C must fail the test, not stall the run.
        _, remaining = process.communicate(timeout=60)
        status = process.returncode
    finally:
        process.kill()
    assert status == 130
    # Stopped part-way: the computation saw the cancellation rather than running to its end.
    message = re.fullmatch(r"korvex: cancelled after (\d+) of 200 structures; no output written",
                           remaining.splitlines()[-1])
    assert message and int(message[1]) < 200
    assert "Traceback" not in remaining
    np.testing.assert_array_equal(np.load(output), np.arange(3.0))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["many.extxyz", "out.npy"]
