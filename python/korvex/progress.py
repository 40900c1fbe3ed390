"""Running a computation on a worker thread while the main thread shows progress and catches Ctrl-C."""

from __future__ import annotations

import threading
import time
from typing import Callable, TextIO, TypeVar

Result = TypeVar("Result")

POLL_SECONDS = 0.1


class Cancelled(KeyboardInterrupt):
    """Ctrl-C stopped a computation after ``completed`` of ``total`` work items."""

    def __init__(self, completed: int, total: int):
        super().__init__(completed, total)
        self.completed = completed
        self.total = total


class ProgressBar:
    """One self-overwriting line on a terminal: bar, structures done, elapsed time."""

    WIDTH = 30

    def __init__(self, stream: TextIO, label: str):
        self.stream = stream
        self.label = label
        self.started = time.perf_counter()
        self.drawn = False

    def update(self, completed: int, total: int):
        elapsed = time.perf_counter() - self.started
        if total > 0:
            filled = min(self.WIDTH, self.WIDTH * completed // total)
            bar = "#" * filled + "." * (self.WIDTH - filled)
            counts = f"{completed}/{total} structures"
        else:
            bar, counts = "." * self.WIDTH, "starting"
        self.stream.write(f"\r{self.label} [{bar}] {counts} {elapsed:6.1f} s")
        self.stream.flush()
        self.drawn = True

    def close(self):
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()


def run_with_progress(work: Callable[[], Result], control, bar: ProgressBar | None = None) -> Result:
    """Run ``work()`` on a worker thread; the calling (main) thread polls ``control`` for the bar.

    Ctrl-C (KeyboardInterrupt on the main thread) calls ``control.cancel()``, waits for the worker
    to stop and raises ``Cancelled``, whatever the worker returned. An exception of the worker is
    raised on the calling thread.
    """
    outcome: dict = {}
    finished = threading.Event()

    def target():
        try:
            outcome["result"] = work()
        except BaseException as error:  # carried to the calling thread
            outcome["error"] = error
        finally:
            finished.set()

    # Not a daemon: the interpreter must never shut down under a computation still in the
    # extension. Completion is watched through an event, since a Thread.join interrupted by
    # Ctrl-C may later return before the thread has ended.
    worker = threading.Thread(target=target, name="korvex-compute")
    worker.start()
    try:
        while not finished.wait(POLL_SECONDS):
            if bar is not None:
                bar.update(control.completed(), control.total())
        if bar is not None:
            bar.update(control.completed(), control.total())
    except KeyboardInterrupt:
        _cancel_and_wait(finished, control)
        raise Cancelled(control.completed(), control.total()) from None
    finally:
        if bar is not None:
            bar.close()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def _cancel_and_wait(finished: threading.Event, control):
    control.cancel()
    while True:
        try:
            finished.wait()
            return
        except KeyboardInterrupt:  # an impatient second Ctrl-C: the worker is already stopping
            control.cancel()
