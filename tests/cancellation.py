"""Cancelling a running computation from another thread, the way a user's second thread would."""

import threading

import pytest

import _descriptor_cpp as dc


def compute_cancelled_once_started(compute, control):
    """Runs compute(control=control) while another thread cancels the control as soon as the call has
    started (its total is set), and checks that the call raises CancelledError."""

    def cancel_when_started():
        while control.total() == 0:
            pass
        control.cancel()

    canceller = threading.Thread(target=cancel_when_started)
    canceller.start()
    try:
        with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
            compute(control=control)
    finally:
        canceller.join()
