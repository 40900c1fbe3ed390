"""Model paths that name no regular file: a constructor must refuse them, and never block on a FIFO."""

import os
import threading


def refusal_message(kind, path, construct, error_type):
    """Makes ``path`` a FIFO or a directory (``kind``), runs ``construct(path)`` on another thread, and returns
    the message of the ``error_type`` it raised (None if it raised nothing within 10 s)."""
    os.mkfifo(path) if kind == "fifo" else path.mkdir()
    outcome = {}

    def run():
        try:
            construct(path)
        except error_type as error:
            outcome["message"] = str(error)

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(10)
    if worker.is_alive():  # release the blocked open, then fail
        with open(path, "wb"):
            pass
    return outcome.get("message")
