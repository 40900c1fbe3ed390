import threading

import pytest

import _descriptor_cpp as dc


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
