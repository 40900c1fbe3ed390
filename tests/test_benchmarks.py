"""The benchmark machinery: memory figures that mean what they say, and tables that tolerate rows from
benchmarks that measure less."""

import os
import textwrap

import pytest

from benchmarks import run_all
from benchmarks.common import peak_memory_above_output

MIB = 1024 * 1024


@pytest.fixture
def calls_module(tmp_path, monkeypatch):
    """A module of prepared calls, importable by the child process that measures them."""
    (tmp_path / "prepared_calls.py").write_text(textwrap.dedent("""
        import numpy as np

        def scratch_then_small_result(mib):
            def call():
                scratch = np.ones(mib * 131072)  # touched, so resident
                return scratch[:10].copy()
            return call

        def result_only(mib):
            return lambda: np.ones(mib * 131072)

        def big_inputs_small_work(mib):
            inputs = np.ones(mib * 131072)  # before the call: not part of the figure
            return lambda: inputs[:10] * 2.0
    """))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    return "prepared_calls"


@pytest.mark.parametrize("factory, expected", [
    ("scratch_then_small_result", 64.0),  # working memory counts
    ("result_only", 0.0),                 # the output itself does not
    ("big_inputs_small_work", 0.0),       # nor what the process held before the call
])
def test_peak_memory_counts_working_memory_only(calls_module, factory, expected):
    assert peak_memory_above_output(calls_module, factory, 64) == pytest.approx(expected, abs=6.0)


def row(family, threads, seconds, **extra):
    return {"family": family, "structures": 10, "threads": threads, "korvex_seconds": seconds, "peer": "peer",
            "peer_seconds": 1.0, "ratio": 1.0 / seconds, "max_abs_diff": 0.0, **extra}


def test_table_shows_optional_columns_with_dashes_where_missing(tmp_path):
    rows = [row("soap", 1, 0.5, korvex_peak_mib=12.0, peer_threads="1"),
            row("soap", 2, 0.25, peer_threads="2 (n_jobs)"),
            row("acsf", 1, 0.1)]  # a row with only the required keys
    path = tmp_path / "RESULTS.md"
    run_all.write_table(rows, {}, path)
    lines = path.read_text().splitlines()
    header = next(line for line in lines if line.startswith("| Family"))
    assert header.endswith("| Threads | Peer threads | Korvex 1→2 threads | Korvex peak above output (MiB) |")
    body = [line for line in lines if line.startswith("| soap") or line.startswith("| acsf")]
    assert body[0].endswith("| 1 | 1 | – | 12 |")
    assert body[1].endswith("| 2 | 2 (n_jobs) | 2 | – |")  # speed-up from the one-thread twin
    assert body[2].endswith("| 1 | – | – | – |")
    assert "Korvex peak above output (MiB) 12" in run_all.format_row(rows[0])


def test_a_run_of_some_benchmarks_keeps_the_other_rows_of_the_table(tmp_path):
    path = tmp_path / "RESULTS.md"
    earlier = [row("soap", 1, 0.5, korvex_peak_mib=12.0, peer_threads="1", korvex_features="42"),
               row("soap", 2, 0.25, peer_threads="2 (n_jobs)"),
               {**row("soap on Dask", "2 workers x 1", 2.5), "structures": "2000 x 64 atoms", "peer": None,
                "peer_seconds": None, "ratio": None},
               row("acsf", 1, 0.1)]
    run_all.write_table(earlier, {}, path)
    written = path.read_text()
    run_all.write_table(run_all.previous_rows(path), {}, path)
    assert path.read_text() == written

    merged = run_all.merge_rows(run_all.previous_rows(path), [row("acsf", 1, 0.2), row("acsf jacobian", 1, 0.3)])
    assert [(entry["family"], entry["threads"], entry["korvex_seconds"]) for entry in merged] == [
        ("soap", 1, 0.5), ("soap", 2, 0.25), ("soap on Dask", "2 workers x 1", 2.5), ("acsf", 1, 0.2),
        ("acsf jacobian", 1, 0.3)]
    assert merged[0]["korvex_peak_mib"] == 12.0 and merged[1]["speedup"] == 2.0
