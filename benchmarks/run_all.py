"""Run every ``benchmarks/bench_*.py`` and write ``RESULTS.md`` and ``ratios.png`` beside them.

    python -m benchmarks.run_all            # every benchmark
    python -m benchmarks.run_all soap acsf  # only bench_soap.py and bench_acsf.py

Each benchmark module exposes ``run()`` returning rows with the keys of ``COLUMNS``; ``ratio`` is
peer time / Korvex time, so values above 1 mean Korvex is faster. A benchmark that fails is
reported and the others still run; the exit status is then 1.
"""

from __future__ import annotations

import importlib
import sys
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "RESULTS.md"
CHART = HERE / "ratios.png"
COLUMNS = ("family", "structures", "threads", "korvex_seconds", "peer", "peer_seconds", "ratio", "max_abs_diff")


def benchmark_names(selected: list[str]) -> list[str]:
    names = sorted(path.stem for path in HERE.glob("bench_*.py"))
    if selected:
        unknown = sorted(set(selected) - {name.removeprefix("bench_") for name in names})
        if unknown:
            raise SystemExit(f"run_all: no benchmark named {', '.join(unknown)}")
        names = [name for name in names if name.removeprefix("bench_") in selected]
    return names


def run_benchmarks(names: list[str]) -> tuple[list[dict], dict[str, str]]:
    rows, failures = [], {}
    for name in names:
        print(f"running {name} ...", flush=True)
        try:
            module_rows = importlib.import_module(f"benchmarks.{name}").run()
        except Exception as error:
            traceback.print_exc()
            failures[name] = f"{type(error).__name__}: {error}".splitlines()[0]
            continue
        for row in module_rows:
            missing = [column for column in COLUMNS if column not in row]
            if missing:
                failures[name] = f"row without {', '.join(missing)}"
                break
            rows.append(row)
            print("  " + format_row(row), flush=True)
    return rows, failures


def number(value, digits: int) -> str:
    """A figure for the table, or a dash where a benchmark has no peer to compare with."""
    return "–" if value is None else f"{value:.{digits}g}"


def format_row(row: dict) -> str:
    return (f"{row['family']}: {plural(row['structures'], 'structure')}, {plural(row['threads'], 'thread')}, Korvex "
            f"{number(row['korvex_seconds'], 4)} s, {row['peer'] or 'no peer'} {number(row['peer_seconds'], 4)} s, "
            f"ratio {number(row['ratio'], 3)}, largest difference {number(row['max_abs_diff'], 3)}")


def write_table(rows: list[dict], failures: dict[str, str], path: Path = RESULTS):
    lines = ["# Benchmark results", "",
             "Written by `python -m benchmarks.run_all` (`./dev bench`). Ratio = peer time / Korvex time "
             "(above 1: Korvex is faster); largest difference = largest absolute difference between the two "
             "results. Chart: [ratios.png](ratios.png).", "",
             "| Family | Structures | Korvex time (s) | Peer | Peer time (s) | Ratio | Largest difference | Threads |",
             "|---|---:|---:|---|---:|---:|---:|---:|"]
    for row in rows:
        lines.append(f"| {row['family']} | {row['structures']} | {number(row['korvex_seconds'], 4)} | "
                     f"{row['peer'] or '–'} | {number(row['peer_seconds'], 4)} | {number(row['ratio'], 3)} | "
                     f"{number(row['max_abs_diff'], 3)} | {row['threads']} |")
    if failures:
        lines += ["", "Benchmarks that failed:", ""]
        lines += [f"- `{name}`: {message}" for name, message in failures.items()]
    path.write_text("\n".join(lines) + "\n")


def draw_chart(rows: list[dict], path: Path = CHART):
    """Bars of the ratios of the rows that have a peer."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullFormatter, ScalarFormatter

    labels = [f"{row['family']} vs {row['peer']}\n{plural(row['structures'], 'structure')}, "
              f"{plural(row['threads'], 'thread')}" for row in rows]
    ratios = [row["ratio"] for row in rows]
    figure, axes = plt.subplots(figsize=(10, 1.2 + 0.55 * len(rows)))
    bars = axes.barh(range(len(rows)), ratios, color=["tab:green" if ratio >= 1 else "tab:red" for ratio in ratios])
    axes.bar_label(bars, labels=[f"{ratio:.3g}x" for ratio in ratios], padding=3, fontsize=9)
    axes.set_yticks(range(len(rows)), labels, fontsize=9)
    axes.invert_yaxis()
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.set_xscale("log")
    axes.set_xlim(min(0.5, min(ratios) / 1.5), max(2.0, max(ratios) * 1.6))
    axes.xaxis.set_major_formatter(ScalarFormatter())
    axes.xaxis.set_minor_formatter(NullFormatter())
    axes.set_xlabel("peer time / Korvex time (log scale; above 1: Korvex is faster)")
    axes.set_title("Korvex against peer libraries")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def plural(count, noun: str) -> str:
    """"3 structures", "1 thread"; a count given as text ("100 x 64 atoms") stands as it is."""
    if not isinstance(count, int):
        return str(count)
    return f"{count} {noun}{'' if count == 1 else 's'}"


def main(argv: list[str]) -> int:
    rows, failures = run_benchmarks(benchmark_names(argv))
    write_table(rows, failures)
    compared = [row for row in rows if row["ratio"] is not None]
    if compared:
        draw_chart(compared)
    print(f"wrote {RESULTS}" + (f" and {CHART}" if compared else ""))
    for name, message in failures.items():
        print(f"failed: {name}: {message}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
