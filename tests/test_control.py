import multiprocessing
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from ase.build import bulk

import _descriptor_cpp as dc
import korvex
from korvex.soapturbo import soapturbo_options


def test_fresh_control_is_idle():
    control = dc.ComputeControl()
    assert (control.total(), control.completed(), control.cancelled()) == (0, 0, False)


def test_cancel_and_reset():
    control = dc.ComputeControl()
    control.cancel()
    assert control.cancelled() is True
    control.reset(2**40)  # totals are 64-bit
    assert (control.total(), control.completed(), control.cancelled()) == (2**40, 0, False)


def test_reset_is_positional_only():
    with pytest.raises(TypeError):
        dc.ComputeControl().reset(total=3)


def test_cancel_from_another_thread_is_seen():
    control = dc.ComputeControl()
    worker = threading.Thread(target=control.cancel)
    worker.start()
    worker.join()
    assert control.cancelled()


def test_cancelled_error_type():
    assert dc.CancelledError.__bases__ == (Exception,)
    assert dc.CancelledError.__module__ == "_descriptor_cpp"


# Everything the module may define, in registration order; nothing else belongs at module level.
INTERFACE_ORDER = (
    "CancelledError", "ComputeControl", "build_neighbor_graph", "compute_coulomb_matrix", "compute_matrix",
    "compute_mbtr", "compute_ead", "compute_pyxtal", "compute_featomic_atomic_composition",
    "compute_featomic_sorted_distances", "compute_featomic_neighbor_list", "compute_featomic_spherical",
    "compute_featomic_spherical_by_pair", "SoapCalculator", "SoapTurboCalculator", "AcsfCalculator",
    "C00PSMlffCalculator", "MtpCalculator", "NepCalculator", "SoapOptions", "C00PSMlffOptions", "SoapTurboOptions",
    "AcsfOptions", "MtpOptions", "NepOptions",
)
INTERFACE = set(INTERFACE_ORDER)


def test_module_contents_are_exactly_the_public_interface():
    public = {name for name in dir(dc) if not name.startswith("__")}
    assert {"CancelledError", "ComputeControl", "build_neighbor_graph"} <= public <= INTERFACE
    registered = [name for name in dc.__dict__ if name in INTERFACE]
    assert registered == sorted(registered, key=list(INTERFACE_ORDER).index)
    assert dc.__doc__ == "Korvex periodic SOAP and ACSF CPU descriptors"
    assert not hasattr(dc, "__version__")


# --- a cancel that comes before the computation starts ------------------------------------------------------

def _salt_batch(copies=2):
    numbers, positions, cells, pbc, offsets = korvex.batch_from_atoms([bulk("NaCl", "rocksalt", a=5.64, cubic=True)])
    return (np.tile(numbers, copies), np.tile(positions, (copies, 1)), np.repeat(cells, copies, axis=0),
            np.repeat(pbc, copies, axis=0), np.arange(copies + 1, dtype=np.int64) * len(numbers))


def _record(record, **fields):
    for name, value in fields.items():
        setattr(record, name, value)
    return record


def _calculators():
    nep_model = Path(korvex.__file__).parent / "data" / "nep_example.txt"
    return {
        "soap": lambda: dc.SoapCalculator(korvex.soap_options([11, 17], 4.0, 2, 2, 0.5)),
        "soapturbo": lambda: dc.SoapTurboCalculator(soapturbo_options([11, 17], alpha_max=2, l_max=2)),
        "acsf": lambda: dc.AcsfCalculator(_record(dc.AcsfOptions(), species=[11, 17], g2_params=[0.5, 0.0], n_g2=1)),
        "sbessel": lambda: dc.C00PSMlffCalculator(_record(dc.C00PSMlffOptions(), species=[11, 17], n_radial=3,
                                                          l_max=2, r_cut=4.0)),
        "mtp": lambda: dc.MtpCalculator(_record(dc.MtpOptions(), species=[11, 17])),
        "nep": lambda: dc.NepCalculator(_record(dc.NepOptions(), model_path=str(nep_model))),
    }


FUNCTIONS = {
    "featomic expansion": lambda b, c: dc.compute_featomic_spherical(*b, species=[11, 17], max_radial=2,
                                                                     max_angular=2, control=c),
    "featomic power": lambda b, c: dc.compute_featomic_spherical(*b, species=[11, 17], kind=3, max_radial=2,
                                                                 max_angular=2, control=c),
    "featomic lode": lambda b, c: dc.compute_featomic_spherical(*b, species=[11, 17], kind=4, max_radial=2,
                                                                max_angular=2, k_cutoff=1.5, control=c),
    "featomic by pair": lambda b, c: dc.compute_featomic_spherical_by_pair(*b, species=[11, 17], max_radial=2,
                                                                           max_angular=2, control=c),
    "featomic composition": lambda b, c: dc.compute_featomic_atomic_composition(*b, species=[11, 17], control=c),
    "featomic distances": lambda b, c: dc.compute_featomic_sorted_distances(*b, species=[11, 17], cutoff=4.0,
                                                                            max_neighbors=4, control=c),
    "featomic pairs": lambda b, c: dc.compute_featomic_neighbor_list(*b, cutoff=4.0, control=c),
    "coulomb": lambda b, c: dc.compute_coulomb_matrix(*b, 8, "none", control=c),
    "pyxtal": lambda b, c: dc.compute_pyxtal(*b, control=c),
}
CALLS = {**{name: (lambda make: lambda b, c: make().compute(*b, control=c))(make)
            for name, make in _calculators().items()}, **FUNCTIONS}


@pytest.mark.parametrize("name", CALLS)
def test_a_cancel_before_the_call_stops_it_and_stays_set(name):
    batch = _salt_batch()
    control = dc.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(dc.CancelledError, match="^descriptor computation cancelled$"):
        CALLS[name](batch, control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)
    control.reset(0)  # only an explicit reset clears it: the control is reusable
    CALLS[name](batch, control)
    assert not control.cancelled()


@pytest.mark.parametrize("name", ["soapturbo", "sbessel", "mtp", "acsf"])
def test_a_cancel_while_waiting_for_the_calculator_stops_the_call_once_it_gets_its_turn(name):
    calculator = _calculators()[name]()
    long_batch = _salt_batch(50000)
    first, second = dc.ComputeControl(), dc.ComputeControl()
    outcomes = {}

    def run(key, batch, control):
        try:
            calculator.compute(*batch, control=control)
            outcomes[key] = "finished"
        except dc.CancelledError:
            outcomes[key] = "cancelled"

    holder = threading.Thread(target=run, args=("first", long_batch, first))
    holder.start()
    while first.total() == 0 and holder.is_alive():
        time.sleep(0.001)
    waiter = threading.Thread(target=run, args=("second", _salt_batch(), second))
    waiter.start()
    time.sleep(0.05)  # the waiter is now blocked on the calculator's lock
    second.cancel()
    first.cancel()
    holder.join()
    waiter.join()
    assert outcomes == {"first": "cancelled", "second": "cancelled"}
    assert (second.cancelled(), second.total()) == (True, 0)


# --- fork while another thread computes ---------------------------------------------------------------------

def _compute_in_child(calculator, batch, queue):
    queue.put(calculator.compute(*batch).shape)


@pytest.mark.parametrize("name", ["soapturbo", "sbessel"])
def test_a_child_forked_while_a_thread_computes_can_use_the_same_calculator(name):
    calculator = _calculators()[name]()
    control = dc.ComputeControl()
    busy = threading.Thread(target=lambda: pytest.raises(dc.CancelledError, calculator.compute,
                                                         *_salt_batch(50000), control=control))
    busy.start()
    while control.total() == 0:
        time.sleep(0.001)
    try:
        context = multiprocessing.get_context("fork")
        queue = context.Queue()
        child = context.Process(target=_compute_in_child, args=(calculator, _salt_batch(), queue))
        child.start()
        child.join(timeout=60)
        if child.is_alive():
            child.kill()
        assert child.exitcode == 0
        assert queue.get(timeout=5) == (16, calculator.feature_count)
    finally:
        control.cancel()
        busy.join()
