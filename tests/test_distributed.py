"""Datasets on a Dask cluster into a Zarr store: equal to one in-process call, resumable, refusing mismatches."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import zarr
from ase.build import bulk, molecule
from ase.io import read, write

import korvex
from korvex import descriptors, distributed, zarr_store
from korvex.structure_files import InputError, split_selection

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


@pytest.fixture(autouse=True)
def no_default_client(monkeypatch):
    """Runs given no client stay in this process, although the module's cluster is Dask's default client."""
    monkeypatch.setattr(distributed, "_default_client", lambda: None)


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
    assert zarr_store.chunk_rows_for(task_rows, features) == chunk_rows


def test_formats_without_frame_offsets_are_read_through_ase(files, tmp_path):
    trajectory = tmp_path / "second.traj"
    write(trajectory, read(files[1], ":"))
    assert distributed.xyz_frame_offsets(str(trajectory)) is None
    assert len(distributed.xyz_frame_offsets(str(files[0]))) == len(read(files[0], ":")) + 1
    sources = [files[0], f"{trajectory}@::2"]
    distributed.compute("soap", sources, tmp_path / "out.zarr", structures_per_task=2, average="off", **SOAP)
    expected = descriptors.soap(read_all(sources), average="off", **SOAP)
    assert np.array_equal(zarr.open_group(tmp_path / "out.zarr")["descriptors"][:], expected)


def half_finished(output, tasks):
    """The store as a run stopped before ``tasks`` left it: not marked complete, their rows never written."""
    store = zarr.open_group(output, mode="r+")
    rows = store.attrs["task_rows"]
    for task in tasks:
        store["completed"][task] = 0
        store["descriptors"][task * rows:(task + 1) * rows] = np.nan


def test_rerun_computes_only_unfinished_tasks(files, tmp_path):
    output = tmp_path / "out.zarr"
    first = distributed.compute("soap", files, output, structures_per_task=2, average="off", **SOAP)
    expected = zarr.open_group(output)["descriptors"][:]
    unfinished = [1, 4, first.tasks - 1]
    half_finished(output, unfinished)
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


def edit_a_position(path):
    """Change one digit of the first atom's position, keeping the file's size."""
    lines = path.read_text().splitlines(keepends=True)
    lines[2] = re.sub(r"\d(?=\s)", lambda digit: str((int(digit[0]) + 1) % 10), lines[2], count=1)
    path.write_text("".join(lines))


@pytest.mark.parametrize("change, refused", [("edited file", True), ("touched file", False),
                                             ("moved atom", True)])
def test_source_is_known_by_its_contents(files, tmp_path, change, refused):
    source = tmp_path / "data.extxyz"
    shutil.copy(files[0], source)
    sources = read(source, ":") if change == "moved atom" else [source]
    output = tmp_path / "out.zarr"
    distributed.compute("soap", sources, output, structures_per_task=3, average="off", **SOAP)
    half_finished(output, [1])
    if change == "edited file":
        size = source.stat().st_size
        edit_a_position(source)
        assert source.stat().st_size == size
    elif change == "touched file":
        os.utime(source, ns=(source.stat().st_atime_ns, source.stat().st_mtime_ns + 10**9))
    else:
        sources[0].positions[0] += 0.1
    name = "structures in memory" if change == "moved atom" else str(source)
    if refused:
        with pytest.raises(distributed.StoreMismatch) as refusal:
            distributed.compute("soap", sources, output, structures_per_task=3, average="off", **SOAP)
        assert str(refusal.value) == (f"{str(output)!r} was computed from earlier contents of {name!r}, which has "
                                      f"changed since; restore it, or use another output or delete the store")
        assert not zarr.open_group(output)["completed"][1]
    else:
        assert distributed.compute("soap", sources, output, structures_per_task=3, average="off", **SOAP).computed == 1
        expected = descriptors.soap(read(source, ":"), average="off", **SOAP)
        assert np.array_equal(zarr.open_group(output)["descriptors"][:], expected)


def test_source_changed_during_a_run_stops_it(files, tmp_path):
    source = tmp_path / "data.extxyz"
    shutil.copy(files[0], source)
    output = tmp_path / "out.zarr"

    def edit_after_first_task(completed, total):
        if completed == 1:
            edit_a_position(source)
            os.utime(source, ns=(source.stat().st_atime_ns, source.stat().st_mtime_ns + 10**9))

    with pytest.raises(InputError,
                       match=f"^{re.escape(repr(str(source)))} changed during the run; the store holds rows of its "
                             f"earlier contents only: restore the file and run again, or delete the store$"):
        distributed.compute("soap", [source], output, structures_per_task=3, progress=edit_after_first_task, **SOAP)
    assert zarr.open_group(output)["completed"][:].tolist() == [1, 0, 0, 0]


def test_unwritable_store_is_found_before_the_survey(files, monkeypatch):
    def survey_nothing(source):
        raise AssertionError("surveyed although the store cannot be created")

    monkeypatch.setattr(distributed, "survey_source", survey_nothing)
    # Root passes every permission check, but nobody creates directories in /proc.
    with pytest.raises(InputError, match="^cannot write '/proc/out.zarr': "):
        distributed.compute("soap", files, "/proc/out.zarr", **SOAP)


def edit_metadata(output, array, edit):
    path = output / array / "zarr.json"
    metadata = json.loads(path.read_text())
    edit(metadata)
    path.write_text(json.dumps(metadata))


def narrow_rows(output):
    """The width of the rows edited to 10 and every flag reset: a rerun would write every row cut short."""
    edit_metadata(output, "descriptors", lambda metadata: metadata["shape"].__setitem__(1, 10))
    shutil.rmtree(output / "completed" / "c")


def float_flags(output):
    edit_metadata(output, "completed", lambda metadata: metadata.update(data_type="float64"))


def wrong_offsets(output):
    zarr.open_group(output, mode="r+")["offsets"][1] = 7


@pytest.mark.parametrize("damage, problem", [
    (narrow_rows, "its 'descriptors' array has shape ({rows}, 10) where this run writes ({rows}, {features})"),
    (lambda output: shutil.rmtree(output / "completed"), "it has no 'completed' array"),
    (float_flags, 'its \'completed\' array has data type "float64" where this run writes "uint8"'),
    (wrong_offsets, "its 'offsets' array does not hold what the sources give"),
], ids=["narrowed rows", "no flags", "float flags", "wrong offsets"])
def test_store_laid_out_otherwise_is_refused(files, tmp_path, damage, problem):
    output = tmp_path / "out.zarr"
    distributed.compute("soap", files, output, structures_per_task=3, average="off", **SOAP)
    rows, features = zarr.open_group(output)["descriptors"].shape
    damage(output)
    with pytest.raises(distributed.StoreDamaged) as refusal:
        distributed.compute("soap", files, output, structures_per_task=3, average="off", **SOAP)
    problem = problem.format(rows=rows, features=features)
    assert str(refusal.value) == f"{str(output)!r} is damaged: {problem}; delete it and run again"


def cut_short(path):
    path.write_bytes(path.read_bytes()[:path.stat().st_size // 2])


@pytest.mark.parametrize("damage", [
    lambda output: cut_short(output / "descriptors" / "c" / "1" / "0"),
    lambda output: (output / "descriptors" / "c" / "1" / "0").unlink(),
    lambda output: cut_short(output / "completed" / "c" / "1"),
], ids=["rows cut short", "rows missing", "flag cut short"])
def test_finished_task_with_damaged_chunks_is_computed_again(files, tmp_path, damage):
    output = tmp_path / "out.zarr"
    distributed.compute("soap", files, output, structures_per_task=3, average="off", **SOAP)
    expected = zarr.open_group(output)["descriptors"][:]
    damage(output)
    with pytest.warns(RuntimeWarning, match="1 task\\(s\\) had rows or flags damaged"):
        again = distributed.compute("soap", files, output, structures_per_task=3, average="off", **SOAP)
    assert again.computed == 1
    store = zarr.open_group(output)
    assert np.array_equal(store["descriptors"][:], expected) and store["completed"][:].all()


def test_two_first_runs_on_one_store_both_finish(files, tmp_path, monkeypatch):
    output = tmp_path / "out.zarr"
    # Both runs reach the store's creation together.
    meeting = threading.Barrier(2, timeout=60)
    original = distributed.feature_count
    monkeypatch.setattr(distributed, "feature_count", lambda plan: (meeting.wait(), original(plan))[1])
    outcomes = [None, None]

    def run(slot):
        try:
            outcomes[slot] = distributed.compute("soap", files, output, structures_per_task=3, **SOAP)
        except BaseException as error:
            outcomes[slot] = error

    runs = [threading.Thread(target=run, args=(slot,)) for slot in range(2)]
    for thread in runs:
        thread.start()
    for thread in runs:
        thread.join(120)
    assert all(isinstance(outcome, distributed.RunSummary) for outcome in outcomes), outcomes
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], descriptors.soap(read_all(files), **SOAP))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out.zarr"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("where", ["cluster", "this process"])
def test_signal_keeps_finished_tasks(files, client, tmp_path, where, signum):
    output = tmp_path / "out.zarr"

    def signal_after_two_tasks(completed, total):
        if completed >= 2:
            os.kill(os.getpid(), signum)

    def escaped(signum, frame):  # the run's own handler must have been in place
        raise AssertionError(f"signal {signum} reached the test")

    previous = signal.signal(signal.SIGTERM, escaped), signal.signal(signal.SIGINT, escaped)
    try:
        with pytest.raises(distributed.Interrupted) as interrupt:
            distributed.compute("soap", files, output, client=client if where == "cluster" else None,
                                structures_per_task=1, progress=signal_after_two_tasks, **SOAP)
    finally:
        signal.signal(signal.SIGTERM, previous[0])
        signal.signal(signal.SIGINT, previous[1])
    stopped = interrupt.value
    kept = zarr.open_group(output)["completed"][:]
    assert stopped.signum == signum and stopped.total == len(kept)
    assert 2 <= stopped.completed <= kept.sum()
    if where == "this process":
        assert stopped.completed == kept.sum() == 2
    distributed.compute("soap", files, output, client=client if where == "cluster" else None,
                        structures_per_task=1, **SOAP)
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], descriptors.soap(read_all(files), **SOAP))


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


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_ctrl_c_keeps_finished_tasks_and_a_rerun_completes(tmp_path, signum, status):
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
    process.send_signal(signum)
    _, stderr = process.communicate(timeout=60)
    assert process.returncode == status, stderr
    finished = zarr.open_group(output)["completed"][:]
    assert stderr.endswith(f"korvex: cancelled after {finished.sum()} of {len(finished)} tasks; the finished tasks are "
                           f"kept in {str(output)!r}: run the same command again to complete it\n")
    assert 0 < finished.sum() < len(finished)
    done = run_command(*arguments)
    assert done.returncode == 0, done.stderr
    assert f"{len(finished) - finished.sum()} of {len(finished)} tasks computed" in done.stderr
    expected = descriptors.soap(read(source, ":"), average="off", threads=1, r_cut=5.0, n_max=8, l_max=8, sigma=0.5)
    assert np.array_equal(zarr.open_group(output)["descriptors"][:], expected)
