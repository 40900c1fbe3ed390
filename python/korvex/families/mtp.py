"""Moment tensor descriptors: a built-in basis, or the basis of an MLIP-2 or MLIP-4 potential file."""

from __future__ import annotations

from korvex.families.base import LENGTH, Family, Parameter, at_least, between, non_negative, positive


def _options(module, species, p, threads):
    options = module.MtpOptions()
    options.species = list(species)
    options.potential_path = p["potential"] or ""
    options.min_dist = p["min_dist"]
    options.max_dist = p["max_dist"]
    options.radial_basis_size = p["radial_basis_size"]
    options.radial_funcs_count = p["radial_funcs_count"]
    options.max_rank = p["max_rank"]
    options.num_threads = threads
    return options


def _load(module, p, species, threads):
    return module.MtpCalculator(_options(module, species, p, threads))


def _mtp(module, batch, species, p, threads, control, model):
    return model.compute(*batch, control=control)


def _model_cutoff(p, calculator):
    return calculator.official_max_dist if calculator.official_model else p["max_dist"]


def _mtp_jacobian(gradient_module, module, batch, species, p, threads, control, gradients, model):
    return gradient_module.mtp_jacobian(model, *batch, gradients=gradients, control=control)


def _mtp_backward(gradient_module, module, batch, species, p, threads, control, dl_dx, model):
    return gradient_module.mtp_backward(model, *batch, dL_dX=dl_dx, control=control)


def _mtp_backward_with_values(gradient_module, module, batch, species, p, threads, control, dl_dx, model):
    return gradient_module.mtp_backward(model, *batch, dL_dX=dl_dx, values=True, control=control)


def _cutoff(p):
    """The neighbour radius: the potential's max_dist (reading the file checks it), else the option's."""
    if not p["potential"]:
        return p["max_dist"]
    import _descriptor_cpp

    return _descriptor_cpp.MtpCalculator(_options(_descriptor_cpp, [], p, 0)).official_max_dist


FAMILIES = (
    Family(
        name="mtp",
        summary="moment tensor descriptors (built-in basis or an MLIP-2 / MLIP-4 potential's basis)",
        description="Moment tensor descriptors, one row per atom. With --potential, the basis of an MLIP-2 "
                    "potential file (version 1.1.0; trained or untrained): the row is 1 followed by the file's "
                    "alpha_scalar_moments scalar moments, and the file's radial basis and cutoff are used (the "
                    "other options are ignored; the species must be as many as the file's species_count, in "
                    "the file's order). An MLIP-4 JSON potential (recognised by its first character, '{' or '[') gives "
                    "one column per retained scalar basis function, in the file's sorted order (with is_orth, "
                    "linearly dependent functions are left out); the species must be as many as its "
                    "species_order, and an atom of another species is an error. Without it, the built-in basis: "
                    "per neighbour species, radial function and Chebyshev polynomial a channel of symmetric Cartesian tensors of ranks 0 to max_rank, "
                    "giving the full traces of each channel's even ranks and the full contractions of every "
                    "pair of channels at each rank; it is limited to 2^20 (1048576) features per atom.",
        requires=("MtpCalculator", "MtpOptions"),
        parameters=(
            Parameter("potential", "path", None,
                      "MLIP-2 (.mtp) or MLIP-4 (JSON) potential file whose moment basis to use"),
            Parameter("min_dist", "float", 0.0, "built-in basis: inner edge of the radial interval; closer "
                      "neighbours are left out", unit=LENGTH, check=non_negative),
            Parameter("max_dist", "float", 5.0, "built-in basis: cutoff radius, above min_dist", unit=LENGTH,
                      check=positive),
            Parameter("radial_basis_size", "int", 4, "built-in basis: Chebyshev polynomials per radial function",
                      check=at_least(1)),
            Parameter("radial_funcs_count", "int", 1, "built-in basis: radial functions (powers of the scaled "
                      "distance) per Chebyshev polynomial", check=at_least(1)),
            Parameter("max_rank", "int", 2, "built-in basis: highest tensor rank", check=between(0, 5)),
        ),
        compute=_mtp,
        jacobian=_mtp_jacobian,
        backward=_mtp_backward,
        backward_with_values=_mtp_backward_with_values,
        cutoff=_cutoff,
        load_model=_load,
        model_cutoff=_model_cutoff,
        per_atom=lambda p: True,
    ),
)
