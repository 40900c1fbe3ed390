"""The Zarr store of a cluster run: its layout, its creation, and the checks before a rerun continues it.

A run's rows are cut into tasks of ``task_rows`` rows; the chunks of ``descriptors`` divide a task, so
that every task writes whole chunks of its own, and ``completed`` holds one flag per task.
"""

from __future__ import annotations

import errno
import json
import math
import os
import secrets
import shutil
import tempfile
import warnings
import numpy as np

from korvex.run_plan import Plan
from korvex.structure_files import InputError, one_line

STORE_FORMAT = 2  # 2: sources identified by the hash of their contents
CHUNK_BYTES = 64 * 2**20  # largest chunk of descriptor rows


class StoreMismatch(ValueError):
    """The output store holds another computation than the one asked for."""


class StoreDamaged(StoreMismatch):
    """The output store lacks arrays, or holds them laid out otherwise than this computation writes them."""


def task_count(plan: Plan) -> int:
    return max(1, math.ceil(int(plan.row_offsets[-1]) / plan.task_rows))


def task_range(plan: Plan, task: int) -> tuple[int, int]:
    total = int(plan.row_offsets[-1])
    return task * plan.task_rows, min((task + 1) * plan.task_rows, total)


def _metadata(plan: Plan) -> dict:
    import korvex

    return {"format": STORE_FORMAT, "family": plan.family, "rows": plan.row_name,
            "parameters": json.dumps(plan.parameters), "species": list(plan.species), "vacuum": plan.vacuum,
            "sources": [source.describe(survey) for source, survey in zip(plan.sources, plan.surveys)],
            "task_rows": plan.task_rows, "version": korvex.__version__}


# Metadata that must agree for a rerun to continue a store (the version may differ: rows are identical).
KEPT = ("format", "family", "rows", "parameters", "species", "vacuum", "sources", "task_rows")


def open_store(output: str, plan: Plan, features: int):
    """The store for ``plan`` (created, or reopened when it holds the same computation) and the tasks it lacks."""
    if not os.path.exists(output):
        try:
            _create_store(output, plan, features)
        except FileExistsError:
            pass  # another run has just created it: continue that one, as a rerun would
    return _reopen_store(output, plan, features)


def check_creatable(output: str):
    """Fail at once if no store can be created at ``output``, rather than after the survey has read every source."""
    parent, name = os.path.split(output)
    try:
        os.makedirs(parent, exist_ok=True)
        os.rmdir(tempfile.mkdtemp(dir=parent, prefix=f".{name}.", suffix=".creating"))
    except OSError as error:
        raise InputError(f"cannot write {output!r}: {error.strerror or error}") from error


def _create_store(output: str, plan: Plan, features: int):
    """Lay the store out beside ``output`` and rename it into place, so that no run ever opens a store that
    another run is still creating."""
    import zarr

    parent, name = os.path.split(output)
    os.makedirs(parent, exist_ok=True)
    temporary = os.path.join(parent, f".{name}.{secrets.token_hex(8)}.creating")
    os.mkdir(temporary)
    try:
        group = zarr.open_group(temporary, mode="w-")
        for array_name, values in _lay_out(group, plan, features).items():
            group[array_name][:] = values
        group.attrs.update({**_metadata(plan), "complete": False})
        try:
            os.rename(temporary, output)
        except OSError as error:
            if error.errno in (errno.EEXIST, errno.ENOTEMPTY):
                raise FileExistsError(errno.EEXIST, "created by another run", output) from error
            raise
    finally:
        shutil.rmtree(temporary, ignore_errors=True)  # gone already once renamed


def _lay_out(group, plan: Plan, features: int) -> dict:
    """Create the store's arrays in ``group``; return the values of the arrays that the survey fixes."""
    numbers = np.concatenate([survey.numbers for survey in plan.surveys])
    counts = np.concatenate([survey.atom_counts for survey in plan.surveys])
    periodic = np.concatenate([survey.periodic for survey in plan.surveys])
    chunk_rows = chunk_rows_for(plan.task_rows, features)
    # Descriptor values barely compress, and compressing them would cost more than computing them. Without
    # compression every chunk has a known size, which is how a rerun finds chunks that were cut short.
    group.create_array("descriptors", shape=(int(plan.row_offsets[-1]), features),
                       chunks=(max(chunk_rows, 1), max(features, 1)), dtype="float64", fill_value=np.nan,
                       compressors=None)
    group.create_array("completed", shape=(task_count(plan),), chunks=(1,), dtype="uint8", fill_value=0,
                       compressors=None)
    fixed = {"offsets": np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
             "numbers": numbers.astype(np.int32),
             "species": np.asarray(plan.species, dtype=np.int32),
             "padded_structures": np.flatnonzero(~periodic).astype(np.int64)}
    for name, values in fixed.items():
        group.create_array(name, shape=values.shape, chunks=(max(len(values), 1),), dtype=values.dtype)
    return fixed


def _reopen_store(output: str, plan: Plan, features: int):
    import zarr

    try:
        group = zarr.open_group(output, mode="r+")
        stored = dict(group.attrs)
    except Exception as error:
        raise StoreMismatch(f"{output!r} exists and is not a korvex store; use another output or delete it") \
            from error
    if "format" not in stored:
        raise StoreMismatch(f"{output!r} exists and is not a korvex store; use another output or delete it")
    metadata = _metadata(plan)
    for key in KEPT:
        if stored.get(key) != metadata[key]:
            raise StoreMismatch(_mismatch(output, key, stored.get(key), metadata[key]))
    _check_arrays(output, group, plan, features)
    tasks = task_count(plan)
    finished, unreadable = completed_flags(group["completed"], tasks)
    damaged = sorted(unreadable + _damaged_tasks(output, group["descriptors"], plan, finished))
    if damaged:
        warnings.warn(f"{output!r}: {len(damaged)} task(s) had rows or flags damaged (chunks missing or cut short); "
                      f"they are computed again", RuntimeWarning, stacklevel=4)
        for task in damaged:
            group["completed"][task] = 0
            finished[task] = False
    pending = [task for task in range(tasks) if not finished[task]]
    if pending and stored.get("complete"):
        group.attrs["complete"] = False
    return group, pending


def _check_arrays(output: str, group, plan: Plan, features: int):
    """Refuse a store whose arrays are missing, or laid out or filled otherwise than this run writes them."""
    import zarr

    template = zarr.open_group(zarr.storage.MemoryStore(), mode="w")
    fixed = _lay_out(template, plan, features)
    for name, wanted in template.arrays():
        try:
            array = group[name]
        except KeyError:
            raise StoreDamaged(damage_message(output, f"it has no {name!r} array")) from None
        except Exception as error:
            raise StoreDamaged(damage_message(output, f"its {name!r} array cannot be opened ({one_line(error)})")) \
                from error
        there, here = _layout_of(array), _layout_of(wanted)
        for key in here:
            if there.get(key) != here[key]:
                problem = (f"its {name!r} array has {key.replace('_', ' ')} {_shown(there.get(key))} where this run "
                           f"writes {_shown(here[key])}")
                raise StoreDamaged(damage_message(output, problem))
        if name in fixed:
            try:
                values = array[:]
            except Exception as error:
                raise StoreDamaged(damage_message(output, f"its {name!r} array cannot be read ({one_line(error)})")) \
                    from error
            if not np.array_equal(values, fixed[name]):
                raise StoreDamaged(damage_message(output, f"its {name!r} array does not hold what the sources give"))


def _layout_of(array) -> dict:
    layout = json.loads(json.dumps(array.metadata.to_dict()))  # tuples as lists, NaN as text
    layout.pop("attributes", None)
    return layout


def _shown(value) -> str:
    return str(tuple(value)) if isinstance(value, list) and all(isinstance(v, int) for v in value) else \
        json.dumps(value)


def damage_message(output: str, problem: str) -> str:
    return f"{output!r} is damaged: {problem}; delete it and run again"


def completed_flags(array, tasks: int) -> tuple[np.ndarray, list[int]]:
    """Which tasks are marked complete, and the tasks whose flag cannot be read (counted as not complete)."""
    try:
        return np.asarray(array[:]) != 0, []
    except Exception:
        flags, unreadable = np.zeros(tasks, dtype=bool), []
        for task in range(tasks):
            try:
                flags[task] = bool(array[task])
            except Exception:
                unreadable.append(task)
        return flags, unreadable


def _damaged_tasks(output: str, descriptors, plan: Plan, finished: np.ndarray) -> list[int]:
    """Finished tasks with a chunk of rows missing or not of the size that uncompressed chunks have."""
    chunk_rows, chunk_columns = descriptors.chunks
    if descriptors.shape[1] == 0:
        return []  # no chunks at all
    size = chunk_rows * chunk_columns * descriptors.dtype.itemsize
    damaged = []
    for task in np.flatnonzero(finished):
        first_row, end_row = task_range(plan, int(task))
        for chunk in range(first_row // chunk_rows, -(-end_row // chunk_rows)):
            path = os.path.join(output, "descriptors", descriptors.metadata.encode_chunk_key((chunk, 0)))
            try:
                intact = os.stat(path).st_size == size
            except OSError:
                intact = False
            if not intact:
                damaged.append(int(task))
                break
    return damaged


def chunk_rows_for(task_rows: int, features: int) -> int:
    """Rows per chunk: the largest divisor of a task's rows whose chunk stays within CHUNK_BYTES, so that
    every task still writes whole chunks of its own."""
    limit = max(1, CHUNK_BYTES // (8 * max(features, 1)))
    divisors = {d for k in range(1, math.isqrt(task_rows) + 1) if task_rows % k == 0 for d in (k, task_rows // k)}
    return max(d for d in divisors if d <= limit)


def _mismatch(output: str, key: str, stored, wanted) -> str:
    if key == "sources" and isinstance(stored, list) and len(stored) == len(wanted) and \
            all(isinstance(there, dict) and there.get("name") == here["name"] for there, here in zip(stored, wanted)):
        changed = next(here["name"] for there, here in zip(stored, wanted) if there != here)
        return (f"{output!r} was computed from earlier contents of {changed!r}, which has changed since; restore "
                f"it, or use another output or delete the store")
    if key == "parameters":
        stored, wanted = json.loads(stored or "{}"), json.loads(wanted)
        changed = sorted(name for name in set(stored) | set(wanted) if stored.get(name) != wanted.get(name))
        difference = "; ".join(f"{name} {stored.get(name)!r} there, {wanted.get(name)!r} here" for name in changed)
    else:
        difference = f"{key} {stored!r} there, {wanted!r} here"
    return f"{output!r} holds another computation ({difference}); use another output or delete it"
