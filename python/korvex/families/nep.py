"""NEP descriptors: the input vector of a trained NEP model, defined by its model file."""

from __future__ import annotations

from pathlib import Path

from korvex.families.base import REQUIRED, Family, Parameter

# An untrained NEP4 model (random coefficients from a fixed seed) for H, C, O, Na, Si, Cl, Ti and Cu,
# installed with the package so that the demo and first experiments need no file of their own.
EXAMPLE_MODEL = Path(__file__).resolve().parent.parent / "data" / "nep_example.txt"


def calculator(module, model: str, threads: int = 0):
    options = module.NepOptions()
    options.model_path = model
    options.num_threads = threads
    return module.NepCalculator(options)


def _nep(module, batch, species, p, threads, control, model):
    return model.compute(*batch, control=control)


def _load(module, p, species, threads):
    return calculator(module, p["model"], threads)


def _model_radius(p, model) -> float:
    return max(model.radial_cutoff, model.angular_cutoff)


def _nep_jacobian(gradient_module, module, batch, species, p, threads, control, gradients, model):
    return gradient_module.nep_jacobian(model, *batch, gradients=gradients, control=control)


def _nep_backward(gradient_module, module, batch, species, p, threads, control, dl_dx, model):
    return gradient_module.nep_backward(model, *batch, dL_dX=dl_dx, control=control)


def _neighbor_radius(p) -> float:
    import _descriptor_cpp

    return _model_radius(p, calculator(_descriptor_cpp, p["model"]))


FAMILIES = (
    Family(
        name="nep",
        summary="NEP descriptors: the input vector of a NEP model file",
        description="The descriptor vector that a trained NEP model (nep.txt of version 3, 4 or 5) feeds into "
                    "its network, already multiplied by the model's per-descriptor scale: radial terms, "
                    "three-body angular terms up to the model's l_max and the optional four- and five-body "
                    "invariants; one row per atom. Species, cutoffs and basis sizes all come from the file; "
                    "every element of the input must be one of the model's types.",
        requires=("NepCalculator", "NepOptions"),
        parameters=(Parameter("model", "path", REQUIRED, "NEP model file (versions 3, 4 and 5)"),),
        compute=_nep,
        jacobian=_nep_jacobian,
        backward=_nep_backward,
        cutoff=_neighbor_radius,
        load_model=_load,
        model_cutoff=_model_radius,
        per_atom=lambda p: True,
        uses_species=False,
    ),
)
