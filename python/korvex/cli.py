"""Command line: ``korvex <family> FILE[@INDEX] ... -o out.npz``.

One sub-command per descriptor family available in the loaded extension (see ``korvex.families``).
Errors are one line on standard error with a non-zero exit status (tracebacks only with --debug);
Ctrl-C (or SIGTERM) cancels the computation, writes nothing and exits with status 130 (143).
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import numpy as np

import korvex
from korvex.families.base import INT32_MAX
from korvex.gradients import normalise_kinds
from korvex.progress import POLL_SECONDS, Cancelled, ProgressBar, WorkerThread, handling_signals, run_with_progress
from korvex.structure_files import InputError, one_line, partially_occupied, read_structures

EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_CANCELLED = 130  # 128 + SIGINT, as shells report an interrupted command

class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class Terminated(KeyboardInterrupt):
    """SIGTERM outside a computation: unwinds like Ctrl-C, so the temporary output is removed."""


class AbandonedLoad(Cancelled):
    """Ctrl-C or SIGTERM while a model file was loading: the loading cannot be stopped, so the process
    exits without waiting for it."""


def _terminate(signum, frame):
    raise Terminated()


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    on_main_thread = threading.current_thread() is threading.main_thread()
    previous = signal.signal(signal.SIGTERM, _terminate) if on_main_thread else None
    try:
        return _main(argv)
    except KeyboardInterrupt as interrupt:
        done = (f" after {interrupt.completed} of {interrupt.total} structures"
                if isinstance(interrupt, Cancelled) and interrupt.total else "")
        print(f"korvex: cancelled{done}; no output written", file=sys.stderr)
        terminated = isinstance(interrupt, Terminated) or getattr(interrupt, "signum", None) == signal.SIGTERM
        status = 128 + signal.SIGTERM if terminated else EXIT_CANCELLED
        if isinstance(interrupt, AbandonedLoad):
            # The loader still runs inside the extension: shutting the interpreter down under it (module
            # teardown, static destructors) is not safe, and nothing is left to write or clean up.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)
        return status
    finally:
        if on_main_thread:
            signal.signal(signal.SIGTERM, previous)


def _main(argv: list[str]) -> int:
    import _descriptor_cpp as module
    from korvex.families import ParameterError, available_families

    families = {family.name: family for family in available_families(module)}
    try:
        args = build_parser(families.values()).parse_args(argv)
    except SystemExit as done:  # usage errors, --help, --version: argparse has printed its message
        return done.code
    family = families[args.family]
    prog = f"korvex {family.name}"
    try:
        return run(family, module, args, prog)
    except Exception as error:
        if args.debug:
            raise
        message = error.option_message if isinstance(error, ParameterError) else one_line(error)
        print(f"{prog}: error: {message}", file=sys.stderr)
        return EXIT_FAILURE


def build_parser(families) -> Parser:
    parser = Parser(prog="korvex", description="Descriptors of atomic structures from structure files. "
                    "Run 'korvex FAMILY --help' for the parameters of a family.")
    parser.add_argument("--version", action="version", version=f"korvex {korvex.__version__}")
    commands = parser.add_subparsers(dest="family", required=True, metavar="FAMILY")
    for family in families:
        command = commands.add_parser(family.name, help=family.summary, description=_describe(family),
                                      formatter_class=argparse.RawDescriptionHelpFormatter)
        command.add_argument("inputs", nargs="+", metavar="FILE[@INDEX]",
                             help="structure file in any format ASE reads (extxyz, CIF, POSCAR, ...), "
                                  "optionally with a selection such as data.extxyz@:1000, data.extxyz@-1 or "
                                  "data.extxyz@10:20:2 (default: every structure); several files are "
                                  "concatenated in order")
        command.add_argument("-o", "--output", required=True, type=_output_path, metavar="OUT",
                             help="output file: OUT.npy holds the descriptor array, OUT.npz also the "
                                  "structure offsets, atomic numbers, species, parameters and library version")
        group = command.add_argument_group(f"{family.name} parameters")
        for parameter in family.parameters:
            _add_parameter(group, parameter)
        common = command.add_argument_group("common options")
        if family.uses_species:
            common.add_argument("--species", type=_species_list, metavar="LIST",
                                help="comma-separated chemical symbols or atomic numbers, in the order of the "
                                     "output's species blocks (default: the species found in the input, sorted "
                                     "by atomic number)")
        with_gradients = ", ".join(entry.name for entry in families if entry.has_gradients) or "none"
        common.add_argument("--gradients", type=_gradient_kinds, metavar="LIST",
                            help="also compute gradients, 'positions', 'strain' or 'positions,strain', into "
                                 "OUT.npz: gradient_samples (n x 2: row, atom), positions_gradient (n x 3 x values: "
                                 "d row / d position of atom), strain_gradient (rows x 3 x 3 x values: d row / d "
                                 f"strain) (families with gradients: {with_gradients})")
        common.add_argument("--gradient-layout", choices=("dense", "blocks"), default="dense",
                            help="the layout of --gradients: dense (default) or blocks, for rows made of feature "
                                 "blocks (featomic expansion and spectra, matrices but the eigenspectrum): "
                                 "gradient_samples (n x 3: row, atom, block), positions_gradient (n x 3 x width), "
                                 "strain_gradient_samples (m x 2: row, block), strain_gradient (m x 3 x 3 x width) "
                                 "and block_features (blocks x width: the values of each block)")
        common.add_argument("--threads", type=_thread_count, default=0, metavar="N",
                            help="worker threads (default: 0, all cores)")
        common.add_argument("--vacuum", type=float, metavar="WIDTH",
                            help="vacuum between the periodic images of structures not periodic in every "
                                 "direction (molecules, slabs, wires), in Å; must be wider than the family's "
                                 "neighbour radius (default: that radius + 1 Å)")
        cluster = command.add_argument_group("datasets on a Dask cluster (output OUT.zarr)")
        cluster.add_argument("--scheduler", metavar="ADDRESS",
                             help="Dask scheduler to run the tasks on: tcp://HOST:PORT of a running cluster, or "
                                  "local[:N] for a local cluster of N worker processes (default N: one per core); "
                                  "without it a .zarr output is computed in this process")
        cluster.add_argument("--structures-per-task", type=_positive_count, default=100, metavar="N",
                             help="structures per task; each task writes its own chunks of the store "
                                  "(default: 100)")
        common.add_argument("--quiet", action="store_true",
                            help="no progress bar and no reports on standard error (errors still appear)")
        common.add_argument("--debug", action="store_true",
                            help="report each step, and show the traceback of an error")
    return parser


def _describe(family) -> str:
    common = ("Lengths are in the unit of the input positions (Å for the files ASE reads). Structures that "
              "are not periodic in all three directions are placed in vacuum wider than the neighbour radius, "
              "which gives the descriptors of the isolated structure.")
    return f"{textwrap.fill(family.description)}\n\n{textwrap.fill(common)}"


def _add_parameter(group, parameter):
    option = dict(help=parameter.describe().replace("%", "%%"), dest=parameter.name)
    if parameter.kind == "bool":
        group.add_argument(parameter.option, action=argparse.BooleanOptionalAction, **option)
    elif parameter.kind == "choice":
        group.add_argument(parameter.option, choices=list(parameter.choices), **option)
    elif parameter.kind == "tuples":
        group.add_argument(parameter.option, action="append", type=_numbers, metavar=",".join("X" * parameter.width),
                           **option)
    elif parameter.kind == "floats":
        group.add_argument(parameter.option, type=_numbers, metavar="X,Y,...", required=parameter.required,
                           **option)
    elif parameter.kind == "ints":
        group.add_argument(parameter.option, type=_integers, metavar="N,M,...", required=parameter.required,
                           **option)
    elif parameter.kind == "path":
        group.add_argument(parameter.option, metavar="FILE", required=parameter.required, **option)
    else:
        group.add_argument(parameter.option, type={"int": int, "float": float}[parameter.kind],
                           required=parameter.required, metavar=parameter.kind.upper(), **option)


def _numbers(text: str) -> list[float]:
    try:
        return [float(item) for item in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected comma-separated numbers, got {text!r}") from None


def _integers(text: str) -> list[int]:
    try:
        return [int(item) for item in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected comma-separated whole numbers, got {text!r}") from None


def _thread_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
    if count < 0:
        raise argparse.ArgumentTypeError(f"must be >= 0, got {count}")
    if count > INT32_MAX:
        raise argparse.ArgumentTypeError(f"must be at most {INT32_MAX}, got {count}")
    return count


def _positive_count(text: str) -> int:
    count = _thread_count(text)
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be >= 1, got {count}")
    return count


def _gradient_kinds(text: str) -> tuple[str, ...]:
    try:
        return normalise_kinds([name.strip() for name in text.split(",")])
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _species_list(text: str) -> list[str]:
    return [item.strip() for item in text.split(",") if item.strip()]


def _output_path(text: str) -> Path:
    path = Path(text)
    if path.suffix.lower() not in (".npy", ".npz", ".zarr"):
        raise argparse.ArgumentTypeError(f"output must end in .npy, .npz or .zarr, got {text!r}")
    if path.is_dir() and path.suffix.lower() != ".zarr":  # a Zarr store is a directory, completed by a rerun
        raise argparse.ArgumentTypeError(f"{text!r} is a directory")
    if not path.absolute().parent.is_dir():
        raise argparse.ArgumentTypeError(f"the directory of {text!r} does not exist")
    return path


def run(family, module, args, prog: str) -> int:
    if family.extra_outputs and args.output.suffix.lower() != ".npz":
        raise InputError(f"{family.name} writes {', '.join(family.extra_outputs)} beside its rows: give -o OUT.npz")
    if args.gradient_layout != "dense" and not args.gradients:
        raise InputError("--gradient-layout is the layout of --gradients: give --gradients as well")
    if args.gradients:
        if not family.has_gradients:
            raise InputError(f"{family.name} has no gradients yet")
        if args.output.suffix.lower() != ".npz":
            raise InputError("--gradients writes its arrays beside the descriptors: give -o OUT.npz")
    if args.output.suffix.lower() == ".zarr":
        return run_on_cluster(family, args, prog, _reporter(prog, enabled=not args.quiet))
    if args.scheduler is not None:
        raise InputError("--scheduler writes a Zarr store: give -o OUT.zarr")
    with reserved_output(args.output) as commit:  # an output that cannot be written is found out before computing
        return run_in_process(family, module, args, prog, commit)


def run_in_process(family, module, args, prog: str, commit) -> int:
    from korvex.families import prepare

    report = _reporter(prog, enabled=not args.quiet)
    debug = _reporter(prog, enabled=args.debug)
    structures = []
    for source in args.inputs:
        found = read_structures(source)
        debug(f"read {_count(len(found), 'structure')} ({_count(sum(map(len, found)), 'atom')}) from {source}")
        disordered = sum(map(partially_occupied, found))
        if disordered:
            report(f"warning: {source} has partially occupied sites in {_count(disordered, 'structure')}; each "
                   f"such site is taken as one fully occupied species")
        structures.extend(found)

    given = {parameter.name: getattr(args, parameter.name) for parameter in family.parameters}
    job = interruptible(lambda: prepare(family, module, structures, given, species=getattr(args, "species", None),
                                        vacuum=args.vacuum, threads=args.threads))
    if job.padding.structures:
        report(job.padding.describe(unit="Å"))

    control = family.new_control(module)
    bar = ProgressBar(sys.stderr, prog) if sys.stderr.isatty() and not args.quiet else None
    debug(f"computing {_count(job.structure_count, 'structure')} ({_count(job.atom_count, 'atom')}), "
          f"species {job.species}, "
          f"parameters {json.dumps(job.parameters)}")
    started = time.perf_counter()
    if args.gradients:
        gradients = run_with_progress(lambda: job.jacobian(args.gradients, threads=args.threads, control=control,
                                                           layout=args.gradient_layout),
                                      control, bar)
        descriptors = gradients.values
        extras = {"gradient_samples": gradients.samples}
        if gradients.positions is not None:
            extras["positions_gradient"] = gradients.positions
        if gradients.strain is not None:
            extras["strain_gradient"] = gradients.strain
        if gradients.block_features is not None:
            extras["strain_gradient_samples"] = gradients.strain_samples
            extras["block_features"] = gradients.block_features
    else:
        result = run_with_progress(lambda: job.compute(threads=args.threads, control=control), control, bar)
        descriptors, *outputs = result if family.extra_outputs else (result,)
        extras = dict(zip(family.extra_outputs, outputs))
    seconds = time.perf_counter() - started

    commit(lambda stream: _save(stream, args.output, job, descriptors, extras))
    rows = _count(descriptors.shape[0], job.row_name.removesuffix("s"))
    report(f"{rows} x {_count(descriptors.shape[1], 'value')} in {seconds:.2f} s -> {args.output}")
    return 0


def interruptible(work):
    """``work()`` (preparing a job, which may load a model file for many seconds) on a daemon thread, while
    this thread answers Ctrl-C and SIGTERM at once with ``AbandonedLoad``."""
    signals: list[int] = []
    worker = WorkerThread(work, "korvex-prepare", daemon=True)
    with handling_signals(lambda signum, frame: signals.append(signum)):
        worker.start()
        while not worker.finished.wait(POLL_SECONDS) and not signals:
            pass
    if signals and not worker.finished.is_set():
        raise AbandonedLoad(0, 0, signals[0])
    if signals:
        raise Cancelled(0, 0, signals[0])
    return worker.result()


def run_on_cluster(family, args, prog: str, report) -> int:
    """Compute into a Zarr store, on a Dask cluster or in this process, completing an earlier run."""
    try:
        from korvex import distributed
    except ImportError as error:
        raise InputError(f"a .zarr output needs korvex's distributed extra (pip install 'korvex[distributed]'): "
                         f"{error}") from error
    threads, client, scheduler = args.threads, None, args.scheduler
    try:
        if scheduler is not None and (scheduler == "local" or scheduler.startswith("local:")):
            workers = int(scheduler[6:]) if scheduler[6:].isdigit() else None
            if scheduler not in ("local", f"local:{workers}") or workers == 0:
                raise InputError(f"--scheduler local takes a worker count such as local:4, got {scheduler!r}")
            client = distributed.local_cluster(workers)
            # Cores shared out between the local workers, unless the caller chose.
            workers = len(client.scheduler_info()["workers"])
            threads = threads or max(1, (os.cpu_count() or 1) // workers)
            report(f"started a local cluster of {_count(workers, 'worker')}, {_count(threads, 'thread')} each")
        elif scheduler is not None:
            from dask.distributed import Client

            try:
                client = Client(scheduler, timeout="30s")
            except OSError as error:
                raise InputError(f"cannot reach the Dask scheduler {scheduler!r}: {one_line(error)}") from error
        bar = ProgressBar(sys.stderr, prog, unit="tasks") if sys.stderr.isatty() and not args.quiet else None
        given = {parameter.name: getattr(args, parameter.name) for parameter in family.parameters}
        started = time.perf_counter()
        try:
            summary = distributed.compute(family.name, args.inputs, str(args.output), client=client,
                                          structures_per_task=args.structures_per_task,
                                          species=getattr(args, "species", None), vacuum=args.vacuum,
                                          threads=threads, progress=bar.update if bar else None, **given)
        except distributed.Interrupted as interrupt:
            if bar is not None:
                bar.close()
            print(f"korvex: cancelled after {interrupt.completed} of {_count(interrupt.total, 'task')}; the finished "
                  f"tasks are kept in {str(args.output)!r}: run the same command again to complete it",
                  file=sys.stderr)
            return 128 + interrupt.signum
        finally:
            if bar is not None:
                bar.close()
    finally:
        if client is not None:
            cluster = client.cluster if scheduler is not None and scheduler.startswith("local") else None
            client.close()
            if cluster is not None:
                cluster.close()
    report(f"{summary.computed} of {_count(summary.tasks, 'task')} computed in {time.perf_counter() - started:.2f} s "
           f"-> {args.output}")
    return 0


def _save(stream, path: Path, job, descriptors: np.ndarray, extras: dict):
    if path.suffix.lower() == ".npy":
        np.save(stream, descriptors)
        return
    numbers, _, _, _, offsets = job.batch
    np.savez(stream, descriptors=descriptors, offsets=offsets, numbers=numbers,
             species=np.asarray(job.species, dtype=np.int32), family=job.family.name, rows=job.row_name,
             parameters=json.dumps(job.parameters), version=korvex.__version__,
             padded_structures=np.asarray(job.padding.structures, dtype=np.int64), vacuum=job.padding.vacuum,
             **extras)


@contextlib.contextmanager
def reserved_output(path: Path):
    """Create the output at once under a temporary name in its directory; yield ``commit(save)``, which writes it
    through ``save(stream)`` and renames it over ``path``.

    Whatever stops the run before that (an error, Ctrl-C, SIGTERM) removes the temporary file and leaves the
    previous ``path`` as it was.
    """
    try:
        handle, temporary = tempfile.mkstemp(dir=path.absolute().parent, prefix=f".{path.name}.", suffix=".part")
    except OSError as error:
        raise _unwritable(path, error) from error
    try:
        with os.fdopen(handle, "wb") as stream:
            def commit(save):
                try:
                    save(stream)
                    stream.flush()
                    umask = os.umask(0)
                    os.umask(umask)
                    os.chmod(temporary, 0o666 & ~umask)  # the permissions a plain open() would have given
                    os.replace(temporary, path)
                except OSError as error:
                    raise _unwritable(path, error) from error

            yield commit
    finally:
        Path(temporary).unlink(missing_ok=True)  # gone already once renamed


def _unwritable(path: Path, error: OSError) -> InputError:
    return InputError(f"cannot write {str(path)!r}: {error.strerror or error}")


def _reporter(prog: str, enabled: bool):
    def report(message: str):
        if enabled:
            print(f"{prog}: {message}", file=sys.stderr, flush=True)
    return report


def _count(number: int, noun: str) -> str:
    return f"{number} {noun}{'' if number == 1 else 's'}"
