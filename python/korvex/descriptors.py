"""One function per available descriptor family, taking ASE ``Atoms`` and keyword parameters.

    >>> from ase.build import bulk, molecule
    >>> from korvex import descriptors
    >>> descriptors.neighbors([bulk("Si", cubic=True), molecule("H2O")], cutoff=2.5).shape
    (11, 3)

Every function takes ``structures`` (one ``Atoms`` or a list) and, besides the family's own
parameters (see ``help(descriptors.<family>)`` or ``korvex <family> --help``):

- ``species``: atomic numbers or symbols in the order of the species blocks; default: the species
  found in the structures, sorted (families without species blocks only check the input against it);
- ``threads``: worker threads (0: all cores);
- ``vacuum``: vacuum width around structures not periodic in every direction (default: the
  family's neighbour radius plus 1 Å); such structures are padded so that the result is that of
  the isolated molecule or slab;
- ``control``: a ``ComputeControl`` (``korvex.families.LoopControl`` for ``neighbors``) through
  which another thread follows the progress and cancels.

Families with gradients (see ``korvex.gradients``) also take ``gradients``: "positions", "strain"
or both; the function then returns a ``DescriptorGradients`` (values, samples, positions, strain)
instead of the rows; with ``gradient_layout="blocks"`` (families whose rows have feature blocks: the
Featomic-compatible expansion and spectra, the matrices but their eigenspectrum) in the blocked layout, with
``strain_samples`` and ``block_features``. ``backward(family, structures, dL_dX, ...)`` gives dL/dr and dL/d eps for a loss
L of the rows without storing the Jacobian, as a ``BackwardGradients`` (positions, strain; with
``values=True`` also the rows).

Per-atom results follow the atoms of the structures in order; per-structure results have one row
per structure.
"""

from __future__ import annotations

import inspect

import _descriptor_cpp

from korvex.families import available_families, prepare


def _make_function(family):
    def compute(structures, *, species=None, threads=0, vacuum=None, control=None, gradients=None,
                gradient_layout="dense", **parameters):
        job = prepare(family, _descriptor_cpp, structures, parameters, species=species, vacuum=vacuum, threads=threads)
        if gradients is not None:
            return job.jacobian(gradients, threads=threads, control=control, layout=gradient_layout)
        if gradient_layout != "dense":
            raise ValueError("gradient_layout is the layout of the gradients: give gradients as well")
        return job.compute(threads=threads, control=control)

    lines = [f"{family.summary[0].upper()}{family.summary[1:]}.", "", family.description, "", "Parameters:"]
    for parameter in family.parameters:
        lines.append(f"    {parameter.name}: {parameter.describe()}")
    common = "species, threads, vacuum, control" if family.uses_species else "threads, vacuum, control"
    if family.has_gradients:
        common += ", gradients, gradient_layout"
    lines.append(f"    {common}: see the module documentation")
    if family.extra_outputs:
        lines += ["", f"Returns a tuple: the rows (one per {family.row_name.removesuffix('s')}), then "
                      f"{', '.join(family.extra_outputs)}."]
    compute.__name__ = compute.__qualname__ = family.name
    compute.__signature__ = _signature(family)
    compute.__doc__ = "\n".join(lines)
    compute.__module__ = __name__
    return compute


def _signature(family) -> inspect.Signature:
    keyword = inspect.Parameter.KEYWORD_ONLY
    own = [inspect.Parameter(parameter.name, keyword,
                             default=inspect.Parameter.empty if parameter.required else parameter.default)
           for parameter in family.parameters]
    common = [inspect.Parameter(name, keyword, default=default)
              for name, default in (("species", None), ("threads", 0), ("vacuum", None), ("control", None))]
    if family.has_gradients:
        common.append(inspect.Parameter("gradients", keyword, default=None))
        common.append(inspect.Parameter("gradient_layout", keyword, default="dense"))
    return inspect.Signature([inspect.Parameter("structures", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
                             + own + common)


def backward(family, structures, dL_dX, *, species=None, threads=0, vacuum=None, control=None, values=False,
             **parameters):
    """dL/dr (atoms x 3) and dL/d eps (structures x 3 x 3) for dL/dX of the rows of ``family`` (a name), as a
    ``korvex.gradients.BackwardGradients``; with ``values=True`` also the rows (in the same pass where the
    family's backward computes them). The other arguments as for the family's own function."""
    families = {entry.name: entry for entry in available_families(_descriptor_cpp)}
    if family not in families:
        raise ValueError(f"unknown family {family!r}")
    job = prepare(families[family], _descriptor_cpp, structures, parameters, species=species, vacuum=vacuum,
                  threads=threads)
    return job.backward(dL_dX, threads=threads, control=control, values=values)


__all__ = ["backward"]
for _family in available_families(_descriptor_cpp):
    globals()[_family.name] = _make_function(_family)
    __all__.append(_family.name)
del _family
