"""Running a computation on a worker thread while the main thread shows progress and catches Ctrl-C."""

from __future__ import annotations

import contextlib
import signal
import threading
import time
from typing import Callable, TextIO, TypeVar

Result = TypeVar("Result")

POLL_SECONDS = 0.1


class Cancelled(KeyboardInterrupt):
    """Ctrl-C (or the signal ``signum``) stopped a computation after ``completed`` of ``total`` work items."""

    def __init__(self, completed: int, total: int, signum: int = signal.SIGINT):
        super().__init__(completed, total)
        self.completed = completed
        self.total = total
        self.signum = signum


class ProgressBar:
    """One self-overwriting line on a terminal: bar, work items (structures, tasks) done, elapsed time."""

    WIDTH = 30

    def __init__(self, stream: TextIO, label: str, unit: str = "structures"):
        self.stream = stream
        self.label = label
        self.unit = unit
        self.started = time.perf_counter()
        self.drawn = False

    def update(self, completed: int, total: int):
        elapsed = time.perf_counter() - self.started
        if total > 0:
            filled = min(self.WIDTH, self.WIDTH * completed // total)
            bar = "#" * filled + "." * (self.WIDTH - filled)
            counts = f"{completed}/{total} {self.unit}"
        else:
            bar, counts = "." * self.WIDTH, "starting"
        self.stream.write(f"\r{self.label} [{bar}] {counts} {elapsed:6.1f} s")
        self.stream.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False


class WorkerThread:
    """``work()`` on a thread of its own; its result, or its exception, is handed to the calling thread."""

    def __init__(self, work: Callable[[], Result], name: str, daemon: bool):
        self.finished = threading.Event()
        self._outcome: dict = {}
        self._thread = threading.Thread(target=self._run, args=(work,), name=name, daemon=daemon)

    def _run(self, work):
        try:
            self._outcome["result"] = work()
        except BaseException as error:  # carried to the calling thread
            self._outcome["error"] = error
        finally:
            self.finished.set()

    def start(self):
        self._thread.start()

    def result(self):
        if "error" in self._outcome:
            raise self._outcome["error"]
        return self._outcome["result"]


@contextlib.contextmanager
def handling_signals(handler):
    """SIGINT and SIGTERM go to ``handler`` until the block ends (on the main thread; elsewhere nothing changes).

    The handler must raise nothing: a KeyboardInterrupt raised inside Event.wait can leave the event's lock
    held and hang the process, so the caller's loop watches what the handler records instead.
    """
    on_main_thread = threading.current_thread() is threading.main_thread()
    handled = (signal.SIGINT, signal.SIGTERM) if on_main_thread else ()
    previous_handlers = {signum: signal.signal(signum, handler) for signum in handled}
    try:
        yield
    finally:
        for signum, previous in previous_handlers.items():
            signal.signal(signum, previous)


def run_with_progress(work: Callable[[], Result], control, bar: ProgressBar | None = None) -> Result:
    """Run ``work()`` on a worker thread; the calling (main) thread polls ``control`` for the bar.

    Ctrl-C or SIGTERM calls ``control.cancel()``, waits for the worker to stop and raises ``Cancelled``,
    whatever the worker returned. An exception of the worker is raised on the calling thread.
    """
    interrupted = threading.Event()
    signals: list[int] = []

    def on_interrupt(signum, frame):
        signals.append(signum)
        interrupted.set()
        control.cancel()

    # Not a daemon: the interpreter must never shut down under a computation still in the extension.
    worker = WorkerThread(work, "korvex-compute", daemon=False)
    try:
        with handling_signals(on_interrupt):
            worker.start()
            while not worker.finished.wait(POLL_SECONDS):
                if interrupted.is_set():
                    # A control reset by the work after the interrupt (as a caller's own loop may do) forgets
                    # it: cancelling again until the worker ends makes the interrupt stick.
                    control.cancel()
                elif bar is not None:
                    bar.update(control.completed(), control.total())
            if bar is not None and not interrupted.is_set():
                bar.update(control.completed(), control.total())
    finally:
        if bar is not None:
            bar.close()
    if interrupted.is_set():
        raise Cancelled(control.completed(), control.total(), signals[0])
    return worker.result()
