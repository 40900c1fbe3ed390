"""Descriptors of whole datasets on a Dask cluster, written to a Zarr store that a rerun completes.

    from dask.distributed import Client
    from korvex import distributed

    client = Client("tcp://scheduler:8786")   # workers started with --nthreads 1
    distributed.compute("soap", ["train.extxyz", "test.extxyz@:500"], "soap.zarr", client=client,
                        r_cut=5.0, n_max=8, l_max=6, sigma=0.5, average="off")

    import dask.array
    rows = dask.array.from_zarr("soap.zarr", component="descriptors")

How a run goes:

1. A survey task per source file reads its structures on a worker and sends back only their atomic
   numbers and periodicity; the client then fixes the species, the parameters, the vacuum and the
   row of every structure, exactly as one ``korvex.descriptors`` call over all structures would.
2. The rows are cut into tasks whose boundaries fall on chunk boundaries of ``descriptors``. A task
   reads the structures that its rows belong to (a structure cut by a boundary is computed by both
   tasks, which costs at most two structures per task and is bit-identical, since a structure's
   rows do not depend on the batch), writes whole chunks only, and then marks itself complete in
   ``completed``. No two tasks ever write the same chunk, so no locks are needed, and a task that
   is retried after its worker died simply writes its chunks again.
3. Run again on the same store, only tasks not yet marked complete are computed. The store keeps
   the family, parameters, species and sources (by a hash of their contents); a run with other ones,
   or with a source whose contents have changed, is refused, and so is a store whose arrays are not
   laid out as this run writes them. A finished task whose chunks are missing or cut short is
   computed again.

The store holds ``descriptors`` (rows x features, float64, NaN until computed), ``offsets``,
``numbers``, ``species``, ``padded_structures`` and ``completed``, and as attributes the metadata
of the ``.npz`` output (``family``, ``rows``, ``parameters`` as JSON, ``version``, ``vacuum``) plus
``sources`` and ``complete``.

Workers: run one task at a time per worker process (``dask worker --nthreads 1``, or
``LocalCluster(threads_per_worker=1)``); each task uses the process's cores through OpenMP
(``threads``: 0 for all of them). The store path must be reachable by every worker under the same
name (a shared file system).
"""

from __future__ import annotations

import hashlib
import math
import operator
import os
import signal
import threading
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np

from korvex.progress import Cancelled
from korvex.run_plan import Plan, Source, Survey
from korvex.structure_files import InputError
from korvex.zarr_store import (StoreDamaged, StoreMismatch, check_creatable, completed_flags, damage_message,
                               open_store, task_count, task_range)

POLL_SECONDS = 0.1


@dataclass(frozen=True)
class RunSummary:
    tasks: int
    computed: int
    output: str


class _Surveyed:
    """Stands in for a structure where only its atoms and periodicity are needed (parameter defaults)."""

    def __init__(self, numbers, periodic):
        self._numbers = numbers
        self._periodic = periodic

    def __len__(self):
        return len(self._numbers)

    def get_atomic_numbers(self):
        return self._numbers

    def get_pbc(self):
        return np.array([self._periodic] * 3)


def parse_sources(sources) -> list[Source]:
    """``sources`` as ``Source`` records: file names with ``@INDEX`` selections, or a list of Atoms."""
    from ase import Atoms

    from korvex.structure_files import split_selection

    if isinstance(sources, (str, os.PathLike, Atoms)):
        sources = [sources]
    sources = list(sources)
    if sources and all(isinstance(item, Atoms) for item in sources):
        return [Source("structures in memory", structures=tuple(sources))]
    parsed = []
    for item in sources:
        if isinstance(item, Atoms):
            raise TypeError("sources are either structure files or ASE Atoms, not both")
        path, selection = split_selection(os.fspath(item))
        parsed.append(Source(os.fspath(item), path=os.path.abspath(path), selection=selection))
    if not parsed:
        raise ValueError("no sources given")
    return parsed


def survey_source(source: Source) -> Survey:
    """Read a source's structures (on a worker) and keep only what the client needs."""
    from korvex.structure_files import read_structures, selected_positions

    if source.path is None:
        structures = list(source.structures)
        file_range = range(len(structures))
        digest, file_state = structures_digest(structures), None
    else:
        # Taken before reading, so that a change during the survey is caught by the tasks' check.
        file_state = _file_state(source.path)
        with open(source.path, "rb") as stream:
            digest = hashlib.file_digest(stream, "sha256").hexdigest()
        everything = read_structures(source.path)
        file_range = selected_positions(len(everything), source.selection, source.name)
        structures = [everything[position] for position in file_range]
        offsets = xyz_frame_offsets(source.path)
        frame_offsets = offsets if offsets is not None and len(offsets) == len(everything) + 1 else None
    counts = np.array([len(atoms) for atoms in structures], dtype=np.int64)
    numbers = (np.concatenate([atoms.get_atomic_numbers() for atoms in structures]).astype(np.int32)
               if structures else np.zeros(0, np.int32))
    periodic = np.array([bool(all(atoms.get_pbc())) for atoms in structures], dtype=bool)
    return Survey(file_range, counts, numbers, periodic, digest, file_state,
                  frame_offsets if source.path is not None else None)


def structures_digest(structures) -> str:
    """SHA-256 of what the descriptors read of each structure: atomic numbers, positions, cell, periodicity."""
    digest = hashlib.sha256()
    for atoms in structures:
        digest.update(np.int64(len(atoms)).tobytes())
        for values in (atoms.get_atomic_numbers().astype(np.int64), atoms.get_positions().astype(np.float64),
                       np.asarray(atoms.get_cell(), dtype=np.float64), np.asarray(atoms.get_pbc(), dtype=np.uint8)):
            digest.update(np.ascontiguousarray(values).tobytes())
    return digest.hexdigest()


def _file_state(path: str) -> tuple[int, int]:
    status = os.stat(path)
    return status.st_size, status.st_mtime_ns


def xyz_frame_offsets(path: str) -> np.ndarray | None:
    """Byte offsets of the frames of an (extended) XYZ file and of its end, so that a task reads its own
    frames without the reader scanning the whole file again; None for other formats."""
    from ase.io.formats import UnknownFileTypeError, filetype

    try:
        if filetype(path, read=False) not in ("xyz", "extxyz"):
            return None
    except UnknownFileTypeError:
        return None
    offsets = [0]
    with open(path, "rb") as stream:
        while (line := stream.readline()).strip():
            try:
                atoms = int(line)
            except ValueError:
                return None
            for _ in range(atoms + 1):
                if not stream.readline():
                    return None
            offsets.append(stream.tell())
    return np.array(offsets, dtype=np.int64)


def read_xyz_frames(path: str, offsets: np.ndarray, positions: range) -> list:
    """The frames at `positions` of an (extended) XYZ file, read from the bytes that hold them."""
    import io

    import ase.io

    low, high = min(positions), max(positions)
    with open(path, "rb") as stream:
        stream.seek(int(offsets[low]))
        text = stream.read(int(offsets[high + 1] - offsets[low])).decode()
    frames = ase.io.read(io.StringIO(text), index=":", format="extxyz")
    return [frames[position - low] for position in positions]


def make_plan(family_name: str, sources: list[Source], surveys: list[Survey], parameters: dict, species,
              vacuum, threads: int, structures_per_task: int) -> Plan:
    """Resolve everything once for all structures, as a single ``korvex.descriptors`` call would."""
    import _descriptor_cpp

    from korvex.families.base import check_choices
    from korvex.structures import default_vacuum

    family = _family(family_name)
    if not family.available(_descriptor_cpp):
        raise ValueError(f"the extension offers no {family_name} family")
    if family.row_name is not None:
        raise ValueError(f"{family_name} has one row per {family.row_name.removesuffix('s')}, a number only the "
                         f"computation finds, so it cannot be cut into tasks of rows: use an .npz output")
    stand_ins = []
    for survey in surveys:
        atom_offsets = np.concatenate([[0], np.cumsum(survey.atom_counts)])
        stand_ins += [_Surveyed(survey.numbers[atom_offsets[k]:atom_offsets[k + 1]], survey.periodic[k])
                      for k in range(len(survey.atom_counts))]
    if not stand_ins:
        raise ValueError("the sources hold no structures")
    resolved, species = check_choices(family, stand_ins, parameters, species)
    if vacuum is None:
        vacuum = default_vacuum(family.cutoff(resolved))
    per_atom = family.per_atom(resolved)
    counts = np.concatenate([survey.atom_counts for survey in surveys])
    rows = counts if per_atom else np.ones_like(counts)
    row_offsets = np.concatenate([[0], np.cumsum(rows)]).astype(np.int64)
    structure_source = np.concatenate([np.full(len(s.atom_counts), k, np.int64) for k, s in enumerate(surveys)])
    structure_local = np.concatenate([np.arange(len(s.atom_counts), dtype=np.int64) for s in surveys])
    structures = len(counts)
    tasks = math.ceil(structures / structures_per_task)
    task_rows = max(1, math.ceil(int(row_offsets[-1]) / tasks))
    return Plan(family_name, resolved, species, float(vacuum), threads, tuple(sources), tuple(surveys),
                structure_source, structure_local, row_offsets, task_rows, "atoms" if per_atom else "structures")


def _family(name: str):
    from korvex.families import FAMILIES

    for family in FAMILIES:
        if family.name == name:
            return family
    raise ValueError(f"unknown family {name!r}; the families are {', '.join(f.name for f in FAMILIES)}")


def structures_of(plan: Plan, first: int, end: int) -> list:
    """Structures ``first`` ... ``end - 1`` of the run, read from their sources."""
    from korvex.structure_files import read_structures_at

    structures = []
    structure = first
    while structure < end:
        source_index = int(plan.structure_source[structure])
        source = plan.sources[source_index]
        local = int(plan.structure_local[structure])
        # The rest of this source that the range needs, read in one go.
        count = min(end - structure, len(plan.surveys[source_index].atom_counts) - local)
        survey = plan.surveys[source_index]
        positions = survey.file_range[local:local + count]
        if source.path is not None and _file_state(source.path) != survey.file_state:
            # Rows of the old and the new contents must never meet in one store.
            raise InputError(f"{source.name!r} changed during the run; the store holds rows of its earlier contents "
                             f"only: restore the file and run again, or delete the store")
        if source.path is None:
            structures += list(source.structures[local:local + count])
        elif survey.frame_offsets is not None:
            structures += read_xyz_frames(source.path, survey.frame_offsets, positions)
        else:
            structures += read_structures_at(source.path, positions)
        structure += count
    return structures


def compute_rows(plan: Plan, first_row: int, end_row: int, control=None) -> np.ndarray:
    """Descriptor rows ``first_row`` ... ``end_row - 1`` of the run, computed with the notebook functions' code."""
    import _descriptor_cpp

    from korvex.families import prepare

    offsets = plan.row_offsets
    first = int(np.searchsorted(offsets, first_row, side="right")) - 1
    end = int(np.searchsorted(offsets, end_row, side="left"))
    family = _family(plan.family)
    job = prepare(family, _descriptor_cpp, structures_of(plan, first, end), plan.parameters, species=plan.species,
                  vacuum=plan.vacuum)
    rows = job.compute(threads=plan.threads, control=control)
    start = first_row - int(offsets[first])
    return rows[start:start + (end_row - first_row)]


def run_task(plan: Plan, output: str, task: int, control=None) -> int:
    """Compute one task's rows, write them, then record the task as complete."""
    import zarr

    group = zarr.open_group(output, mode="r+")
    first_row, end_row = task_range(plan, task)
    if end_row > first_row:
        descriptors = group["descriptors"]
        rows = compute_rows(plan, first_row, end_row, control)
        if rows.shape[1] != descriptors.shape[1]:  # Zarr would silently cut or repeat columns
            raise StoreDamaged(damage_message(output, f"its 'descriptors' array has {descriptors.shape[1]} columns "
                                                      f"where this run writes {rows.shape[1]}"))
        descriptors[first_row:end_row] = rows
    group["completed"][task] = 1
    return task


def feature_count(plan: Plan) -> int:
    """Width of a row, from the smallest structure that has rows (the layout never depends on it)."""
    counts = np.diff(plan.row_offsets)
    with_rows = np.flatnonzero(counts)
    if not len(with_rows):
        return 0
    row = int(plan.row_offsets[with_rows[np.argmin(counts[with_rows])]])
    return compute_rows(plan, row, row + 1).shape[1]


# ------------------------------------------------------------------------------------------------
# Running


def compute(family: str, sources, output, client=None, structures_per_task: int = 100, species=None,
            vacuum=None, threads: int = 0, progress: Callable[[int, int], None] | None = None,
            **parameters) -> RunSummary:
    """Compute ``family`` for every structure of ``sources`` into the Zarr store ``output``.

    ``sources``: structure files (any format ASE reads) with optional ``@INDEX`` selections as on
    the command line, or a list of ASE ``Atoms``. ``client``: a ``dask.distributed.Client``; None
    uses the current default client if there is one, else computes the tasks in this process one
    after another. ``threads``: OpenMP threads per task (0: all cores of the worker). Other keywords
    are the family's parameters, as for ``korvex.descriptors``. ``progress(completed, total)`` is
    called as tasks finish. An existing store of the same computation is completed; one of another
    computation is refused with ``StoreMismatch``, one whose arrays are not what this run writes with
    ``StoreDamaged``.
    """
    if operator.index(structures_per_task) < 1:
        raise ValueError(f"structures_per_task must be >= 1, got {structures_per_task}")
    if operator.index(threads) < 0:
        raise ValueError(f"threads must be >= 0, got {threads}")
    output = os.path.abspath(os.fspath(output))
    parsed = parse_sources(sources)
    if not os.path.exists(output):
        check_creatable(output)
    client = _default_client() if client is None else client
    runner = _ClusterRunner(client) if client is not None else _LocalRunner()
    try:
        surveys = runner.map(survey_source, parsed)
        plan = make_plan(family, parsed, surveys, parameters, species, vacuum, threads, structures_per_task)
        features = runner.call(feature_count, plan)
    except Interrupted as stop:
        raise Cancelled(0, 0, stop.signum) from None  # before the store is touched
    group, pending = open_store(output, plan, features)
    total = task_count(plan)
    done = total - len(pending)
    if progress is not None:
        progress(done, total)
    try:
        runner.run_tasks(plan, output, pending,
                         lambda finished: progress(done + finished, total) if progress else None)
    except Interrupted as stop:
        # Counted in the store: a task may have finished while the interrupt was being handled.
        kept = int(completed_flags(group["completed"], total)[0].sum())
        raise Interrupted(max(kept, done + stop.completed), total, stop.signum) from None
    group.attrs["complete"] = True
    return RunSummary(tasks=total, computed=len(pending), output=output)


def _default_client():
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:  # no client running
        return None


class Interrupted(KeyboardInterrupt):
    """Ctrl-C (or the signal ``signum``) stopped a run after ``completed`` of ``total`` tasks; the finished ones
    are kept."""

    def __init__(self, completed: int, total: int, signum: int = signal.SIGINT):
        super().__init__(completed, total)
        self.completed = completed
        self.total = total
        self.signum = signum


class _Interrupts:
    """Ctrl-C and SIGTERM noted instead of raised, while the main thread waits for tasks; elsewhere nothing."""

    def __init__(self):
        self.signum = None
        self._previous = {}

    def __enter__(self):
        if threading.current_thread() is threading.main_thread():
            self._previous = {signum: signal.signal(signum, self._note) for signum in (signal.SIGINT, signal.SIGTERM)}
        return self

    def __exit__(self, *exception):
        for signum, handler in self._previous.items():
            signal.signal(signum, handler)

    def _note(self, signum, frame):
        if self.signum is None:
            self.signum = signum


class _LocalRunner:
    """Tasks in this process, one after another; Ctrl-C or SIGTERM cancels the running task through its control."""

    def map(self, function, items):
        return [function(item) for item in items]

    def call(self, function, *arguments):
        return function(*arguments)

    def run_tasks(self, plan, output, tasks, finished):
        import _descriptor_cpp

        from korvex.families import LoopControl
        from korvex.progress import run_with_progress

        family = _family(plan.family)
        # Ctrl-C or SIGTERM between tasks stops before the next one; during a task, run_with_progress cancels it.
        with _Interrupts() as interrupts:
            for count, task in enumerate(tasks):
                if interrupts.signum is not None:
                    raise Interrupted(count, len(tasks), interrupts.signum)
                control = LoopControl() if family.loop_in_python else _descriptor_cpp.ComputeControl()
                try:
                    run_with_progress(lambda: run_task(plan, output, task, control), control)
                except Cancelled as stop:
                    raise Interrupted(count, len(tasks), stop.signum) from None
                finished(count + 1)


class _ClusterRunner:
    """Tasks on a Dask cluster; the client waits without blocking Ctrl-C or SIGTERM and cancels what is left."""

    def __init__(self, client):
        self.client = client
        self._warn_about_threads()

    def _warn_about_threads(self):
        workers = self.client.scheduler_info().get("workers", {})
        crowded = sorted(address for address, info in workers.items() if info.get("nthreads", 1) > 1)
        if crowded:
            warnings.warn(f"{len(crowded)} Dask worker(s) run several tasks at once (e.g. {crowded[0]}); korvex "
                          f"tasks then share the process's cores: start workers with --nthreads 1",
                          RuntimeWarning, stacklevel=3)

    def map(self, function, items):
        futures = [self.client.submit(function, item, pure=False) for item in items]
        return self._gather(futures)

    def call(self, function, *arguments):
        return self._gather([self.client.submit(function, *arguments, pure=False)])[0]

    def run_tasks(self, plan, output, tasks, finished):
        if not tasks:
            return
        shared = self.client.scatter(plan, broadcast=True)
        try:
            futures = [self.client.submit(run_task, shared, output, task, pure=False) for task in tasks]
            self._gather(futures, finished)
        finally:
            shared.release()

    def _gather(self, futures, finished=None):
        lock = threading.Lock()
        state = {"done": 0}
        changed = threading.Event()

        def on_done(future):
            with lock:
                state["done"] += 1
            changed.set()

        for future in futures:
            future.add_done_callback(on_done)
        reported = 0
        with _Interrupts() as interrupts:
            while True:
                with lock:
                    done = state["done"]
                if finished is not None and done != reported:
                    finished(done)
                    reported = done
                failed = next((future for future in futures if future.status == "error"), None)
                if failed is not None:
                    error = failed.exception()
                    self.client.cancel(futures)
                    raise error
                if done == len(futures) or interrupts.signum is not None:
                    break
                changed.wait(POLL_SECONDS)
                changed.clear()
        if interrupts.signum is not None:
            self.client.cancel(futures)
            raise Interrupted(sum(future.status == "finished" for future in futures), len(futures),
                              interrupts.signum)
        return [future.result() for future in futures]


def local_cluster(workers: int | None = None):
    """A local Dask cluster of ``workers`` processes (default: one per core), one task at a time each."""
    from distributed import Client, LocalCluster

    workers = workers or os.cpu_count() or 1
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
    return Client(cluster)


__all__ = ["Interrupted", "RunSummary", "StoreDamaged", "StoreMismatch", "compute", "local_cluster"]
