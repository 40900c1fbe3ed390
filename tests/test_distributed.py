"""Datasets on a Dask cluster into a Zarr store: equal to one in-process call, resumable, refusing mismatches."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import zarr
from ase.build import bulk, molecule
from ase.io import read, write

import korvex
from korvex import descriptors, distributed
from korvex.structure_files import split_selection

SOAP = dict(r_cut=3.0, n_max=3, l_max=2, sigma=0.5)


def varied_structures(count, seed=0):
    """Rock-salt cells of 8, 16 and 24 atoms, rattled, with a water molecule among them."""
    structures = []
    for k in range(count):
        atoms = bulk("NaCl", "rocksalt", a=5.64, cubic=True).repeat((1, 1, 1 + k % 3))
        atoms.rattle(0.1, seed=seed + k)
        structures.append(atoms)
    structures.insert(3, molecule("H2O"))
    return structures


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sources")
    structures = varied_structures(17)
    write(folder / "first.extxyz", structures[:11])
    write(folder / "second.extxyz", structures[11:])
    return folder / "first.extxyz", folder / "second.extxyz"


@pytest.fixture(scope="module")
def client():
    client = distributed.local_cluster(2)
    yield client
    cluster = client.cluster
    client.close()
    cluster.close()


def read_all(sources):
    structures = []
    for source in sources:
        path, index = split_selection(str(source))
        structures += read(path, index)
    return structures


CASES = [
    ("soap", dict(SOAP, average="off"), "atoms"),
    ("soap", dict(SOAP), "structures"),
    ("coulomb", dict(permutation="eigenspectrum"), "structures"),
]


@pytest.mark.parametrize("family, parameters, rows", CASES)
@pytest.mark.parametrize("where", ["cluster", "this process"])
def test_store_equals_one_in_process_call(files, client, tmp_path, family, parameters, rows, where):
    sources = [f"{files[0]}@1:", f"{files[1]}@::-2"]  # selections, one running backwards
    output = tmp_path / "out.zarr"
    summary = distributed.compute(family, sources, output, client=client if where == "cluster" else None,
                                  structures_per_task=3, **parameters)
    structures = read_all(sources)
    expected = getattr(descriptors, family)(structures, **parameters)
    store = zarr.open_group(output, mode="r")
    assert summary.computed == summary.tasks > 1
    assert np.array_equal(store["descriptors"][:], expected)  # bit for bit, every row in its place
    numbers, _, _, _, offsets = korvex.batch_from_atoms(structures)
    assert np.array_equal(store["offsets"][:], offsets) and np.array_equal(store["numbers"][:], numbers)
    assert list(store["species"][:]) == sorted(set(numbers))
    assert list(store["padded_structures"][:]) == [k for k, a in enumerate(structures) if not a.pbc.all()]
    assert store.attrs["family"] == family and store.attrs["rows"] == rows and store.attrs["complete"]
    assert json.loads(store.attrs["parameters"])["permutation" if family == "coulomb" else "r_cut"] is not None
    assert store.attrs["task_rows"] % store["descriptors"].chunks[0] == 0  # a task writes whole chunks only


@pytest.mark.parametrize("task_rows, features, chunk_rows", [
    (100, 952, 100), (6000, 952, 6000), (6000, 20000, 400), (7, 2**24, 1), (97, 10**6, 1),
])
def test_chunks_divide_a_task_and_stay_small(task_rows, features, chunk_rows):
    assert distributed.chunk_rows_for(task_rows, features) == chunk_rows


def test_formats_without_frame_offsets_are_read_through_ase(files, tmp_path):
    trajectory = tmp_path / "second.traj"
    write(trajectory, read(files[1], ":"))
    assert distributed.xyz_frame_offsets(str(trajectory)) is None
    assert len(distributed.xyz_frame_offsets(str(files[0]))) == len(read(files[0], ":")) + 1
    sources = [files[0], f"{trajectory}@::2"]
    distributed.compute("soap", sources, tmp_path / "out.zarr", structures_per_task=2, average="off", **SOAP)
    expected = descriptors.soap(read_all(sources), average="off", **SOAP)
    assert np.array_equal(zarr.open_group(tmp_path / "out.zarr")["descriptors"][:], expected)


def test_rerun_computes_only_unfinished_tasks(files, tmp_path):
    output = tmp_path / "out.zarr"
    first = distributed.compute("soap", files, output, structures_per_task=2, average="off", **SOAP)
    expected = zarr.open_group(output)["descriptors"][:]
    # A run stopped midway: some tasks never marked complete, their rows never written.
    store = zarr.open_group(output, mode="r+")
    unfinished = [1, 4, first.tasks - 1]
    rows = store.attrs["task_rows"]
    for task in unfinished:
        store["completed"][task] = 0
        store["descriptors"][task * rows:(task + 1) * rows] = np.nan
    again = distributed.compute("soap", files, output, structures_per_task=2, average="off", **SOAP)
    assert again.computed == len(unfinished)
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], expected)
    assert distributed.compute("soap", files, output, structures_per_task=2, average="off", **SOAP).computed == 0


@pytest.mark.parametrize("change, message", [
    (dict(r_cut=3.5), "r_cut 3.0 there, 3.5 here"),
    (dict(family="coulomb"), "family 'soap' there, 'coulomb' here"),
    (dict(structures_per_task=4), "task_rows"),
    (dict(sources="one file"), "sources"),
])
def test_mismatched_rerun_is_refused(files, tmp_path, change, message):
    output = tmp_path / "out.zarr"
    distributed.compute("soap", files, output, structures_per_task=3, **SOAP)
    before = zarr.open_group(output)["descriptors"][:]
    arguments = dict(family="soap", sources=list(files), structures_per_task=3, **SOAP)
    if change.get("sources"):
        change = dict(sources=[files[0]])
    arguments.update(change)
    if arguments["family"] == "coulomb":
        for name in SOAP:
            arguments.pop(name)
    with pytest.raises(distributed.StoreMismatch, match="holds another computation") as refused:
        distributed.compute(output=output, **arguments)
    assert message in str(refused.value)
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], before)


def kill_first_computation(marker):
    """Installed in every worker: the first task to compute rows ends its worker's process."""
    original = distributed.compute_rows

    def compute_rows(*arguments, **keywords):
        if not os.path.exists(marker):
            open(marker, "w").close()
            os._exit(1)
        return original(*arguments, **keywords)

    distributed.compute_rows, compute_rows.original = compute_rows, original


def restore_computation():
    distributed.compute_rows = getattr(distributed.compute_rows, "original", distributed.compute_rows)


def test_killed_worker_is_retried_and_the_result_is_complete(files, client, tmp_path):
    marker = str(tmp_path / "killed")
    client.run(kill_first_computation, marker)
    try:
        summary = distributed.compute("soap", files, tmp_path / "out.zarr", client=client, structures_per_task=3,
                                      average="off", **SOAP)
    finally:
        client.run(restore_computation)
    assert os.path.exists(marker) and summary.computed == summary.tasks
    expected = descriptors.soap(read_all(files), average="off", **SOAP)
    assert np.array_equal(zarr.open_group(tmp_path / "out.zarr")["descriptors"][:], expected)


def run_command(*arguments, **options):
    return subprocess.run([sys.executable, "-m", "korvex", *map(str, arguments)], capture_output=True, text=True,
                          **options)


def test_command_line_on_a_local_cluster(files, tmp_path):
    output = tmp_path / "out.zarr"
    done = run_command("soap", *files, "-o", output, "--scheduler", "local:2", "--structures-per-task", "4",
                       "--r-cut", "3", "--n-max", "3", "--l-max", "2", "--sigma", "0.5", "--average", "off")
    assert done.returncode == 0, done.stderr
    assert "started a local cluster of 2 workers" in done.stderr
    expected = descriptors.soap(read_all(files), average="off", **SOAP)
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], expected)


@pytest.mark.parametrize("arguments, message", [
    (["--scheduler", "local:x"], "korvex soap: error: --scheduler local takes a worker count such as local:4, "
                                 "got 'local:x'"),
    (["--scheduler", "local:2", "-o", "out.npy"], "korvex soap: error: --scheduler writes a Zarr store: give -o "
                                                  "OUT.zarr"),
])
def test_command_line_scheduler_errors(files, tmp_path, arguments, message):
    options = ["-o", "out.zarr"] if "-o" not in arguments else []
    done = run_command("soap", files[0], *options, *arguments, cwd=tmp_path)
    assert done.returncode == 1 and done.stderr.strip() == message


def test_unreadable_source_leaves_finished_tasks_intact(files, tmp_path):
    broken = tmp_path / "broken.extxyz"
    broken.write_bytes(files[1].read_bytes())
    output = tmp_path / "out.zarr"
    sources = [files[0], broken]
    distributed.compute("soap", sources, output, structures_per_task=3, **SOAP)
    store = zarr.open_group(output, mode="r+")
    store["completed"][0] = 0
    before = store["descriptors"][:], store["completed"][:]
    broken.write_text("this is not a structure file\n" * 40)
    done = run_command("soap", *sources, "-o", output, "--structures-per-task", "3", "--r-cut", "3", "--n-max", "3",
                       "--l-max", "2", "--sigma", "0.5")
    assert done.returncode == 1
    assert done.stderr.startswith(f"korvex soap: error: cannot read structures from {str(broken)!r}")
    assert len(done.stderr.strip().splitlines()) == 1
    after = zarr.open_group(output)
    assert np.array_equal(after["descriptors"][:], before[0], equal_nan=True)
    assert np.array_equal(after["completed"][:], before[1])


def test_ctrl_c_keeps_finished_tasks_and_a_rerun_completes(tmp_path):
    structures = varied_structures(40, seed=11)
    source = tmp_path / "many.extxyz"
    write(source, structures)
    output = tmp_path / "out.zarr"
    arguments = ["soap", source, "-o", output, "--structures-per-task", "1", "--r-cut", "5", "--n-max", "8",
                 "--l-max", "8", "--sigma", "0.5", "--average", "off", "--threads", "1"]
    process = subprocess.Popen([sys.executable, "-m", "korvex", *map(str, arguments)], stderr=subprocess.PIPE,
                               text=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if (output / "completed" / "c" / "2").exists():  # a few tasks are done
            break
        time.sleep(0.02)
    process.send_signal(signal.SIGINT)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == 130, stderr
    assert "the finished tasks are kept in" in stderr and "run the same command again" in stderr
    finished = zarr.open_group(output)["completed"][:]
    assert 0 < finished.sum() < len(finished)
    done = run_command(*arguments)
    assert done.returncode == 0, done.stderr
    assert f"{len(finished) - finished.sum()} of {len(finished)} tasks computed" in done.stderr
    expected = descriptors.soap(read(source, ":"), average="off", threads=1, r_cut=5.0, n_max=8, l_max=8, sigma=0.5)
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], expected)
