"""Run every ``benchmarks/bench_*.py`` and write ``RESULTS.md`` and ``ratios.png`` beside them.

    python -m benchmarks.run_all            # every benchmark
    python -m benchmarks.run_all soap acsf  # only bench_soap.py and bench_acsf.py; the table keeps the other rows

Each benchmark module exposes ``run()`` returning rows with the keys of ``COLUMNS``; ``ratio`` is
peer time / Korvex time, so values above 1 mean Korvex is faster. Rows may also carry any of
``OPTIONAL_COLUMNS``; a column appears in the table when some row has it, shown as '–' in the rows
without it. A benchmark that fails is reported and the others still run; the exit status is then 1.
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
# key: (table header, significant digits, or None for text shown as it is)
OPTIONAL_COLUMNS = {
    "peer_threads": ("Peer threads", None),
    "korvex_median_seconds": ("Korvex median (s)", 4),
    "peer_median_seconds": ("Peer median (s)", 4),
    "speedup": ("Korvex 1→2 threads", 3),
    "korvex_vs_values": ("Korvex time / values time", 3),
    "korvex_peak_mib": ("Korvex peak above output (MiB)", 3),
    "peer_peak_mib": ("Peer peak above output (MiB)", 3),
    "korvex_features": ("Korvex features", None),
    "peer_features": ("Peer features", None),
    "korvex_neighbors": ("Korvex neighbours", None),
    "peer_neighbors": ("Peer neighbours", None),
}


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


def optional_cell(row: dict, key: str) -> str:
    digits = OPTIONAL_COLUMNS[key][1]
    value = row.get(key)
    if value is None:
        return "–"
    return str(value) if digits is None else number(value, digits)


def add_speedups(rows: list[dict]):
    """Korvex's time on one thread over its time on this row's threads, for rows with a one-thread twin."""
    one_thread = {(row["family"], str(row["structures"])): row["korvex_seconds"] for row in rows
                  if row["threads"] == 1 and row["korvex_seconds"]}
    for row in rows:
        single = one_thread.get((row["family"], str(row["structures"])))
        if "speedup" not in row and row["threads"] != 1 and single and row["korvex_seconds"]:
            row["speedup"] = single / row["korvex_seconds"]


def present_optional_columns(rows: list[dict]) -> list[str]:
    return [key for key in OPTIONAL_COLUMNS if any(row.get(key) is not None for row in rows)]


def format_row(row: dict) -> str:
    extras = "".join(f", {OPTIONAL_COLUMNS[key][0]} {optional_cell(row, key)}"
                     for key in present_optional_columns([row]))
    return (f"{row['family']}: {plural(row['structures'], 'structure')}, {plural(row['threads'], 'thread')}, Korvex "
            f"{number(row['korvex_seconds'], 4)} s, {row['peer'] or 'no peer'} {number(row['peer_seconds'], 4)} s, "
            f"ratio {number(row['ratio'], 3)}, largest difference {number(row['max_abs_diff'], 3)}{extras}")


def write_table(rows: list[dict], failures: dict[str, str], path: Path = RESULTS):
    add_speedups(rows)
    optional = present_optional_columns(rows)
    lines = ["# Benchmark results", "",
             "Written by `python -m benchmarks.run_all` (`./dev bench`). Both libraries are timed the same way "
             "in the same process: one warm-up call, then the best (and, where shown, the median) of several "
             "runs. Ratio = best peer time / best Korvex time (above 1: Korvex is faster); largest difference = "
             "largest absolute difference between the two results. Threads = Korvex's threads; the peer runs in "
             "the mode its Peer threads column names. Korvex 1→2 threads = its one-thread time over this "
             "row's time. Peak above output = the rise of resident memory during one call, in a fresh process, "
             "beyond the size of the result. The figures depend on how busy the machine was. "
             "Chart: [ratios.png](ratios.png).", "",
             "| Family | Structures | Korvex time (s) | Peer | Peer time (s) | Ratio | Largest difference | Threads |"
             + "".join(f" {OPTIONAL_COLUMNS[key][0]} |" for key in optional),
             "|---|---:|---:|---|---:|---:|---:|---:|" + "---:|" * len(optional)]
    for row in rows:
        lines.append(f"| {row['family']} | {row['structures']} | {number(row['korvex_seconds'], 4)} | "
                     f"{row['peer'] or '–'} | {number(row['peer_seconds'], 4)} | {number(row['ratio'], 3)} | "
                     f"{number(row['max_abs_diff'], 3)} | {row['threads']} |"
                     + "".join(f" {optional_cell(row, key)} |" for key in optional))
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


FIXED_HEADERS = {"Family": "family", "Structures": "structures", "Korvex time (s)": "korvex_seconds", "Peer": "peer",
                 "Peer time (s)": "peer_seconds", "Ratio": "ratio", "Largest difference": "max_abs_diff",
                 "Threads": "threads"}
TEXT_KEYS = {"family", "peer"} | {key for key, (_, digits) in OPTIONAL_COLUMNS.items() if digits is None}


def previous_rows(path: Path = RESULTS) -> list[dict]:
    """The rows of a table written earlier, read back from its Markdown (figures as they were rounded there)."""
    if not path.exists():
        return []
    lines = path.read_text().splitlines()
    header = next((index for index, line in enumerate(lines) if line.startswith("| Family |")), None)
    if header is None:
        return []
    names = {**FIXED_HEADERS, **{title: key for key, (title, _) in OPTIONAL_COLUMNS.items()}}
    keys = [names[title.strip()] for title in lines[header].strip("|").split("|")]
    rows = []
    for line in lines[header + 2:]:
        if not line.startswith("|"):
            break
        row = {}
        for key, cell in zip(keys, (cell.strip() for cell in line.strip("|").split("|"))):
            if cell == "–":
                row[key] = None
            elif key in TEXT_KEYS:
                row[key] = cell
            elif key in ("structures", "threads"):
                row[key] = int(cell) if cell.isdigit() else cell
            else:
                row[key] = float(cell)
        rows.append(row)
    return rows


def merge_rows(previous: list[dict], measured: list[dict]) -> list[dict]:
    """The earlier rows of the families not measured now, followed by the new rows."""
    families = {row["family"] for row in measured}
    return [row for row in previous if row["family"] not in families] + measured


def plural(count, noun: str) -> str:
    """"3 structures", "1 thread"; a count given as text ("100 x 64 atoms") stands as it is."""
    if not isinstance(count, int):
        return str(count)
    return f"{count} {noun}{'' if count == 1 else 's'}"


def main(argv: list[str]) -> int:
    rows, failures = run_benchmarks(benchmark_names(argv))
    if argv:
        rows = merge_rows(previous_rows(), rows)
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
