"""Coordination numbers, computed by a Python loop over the extension's neighbour graph."""

from __future__ import annotations

import numpy as np

from korvex.families.base import LENGTH, Family, Parameter, positive


def _neighbor_counts(module, batch, species, p, threads, control):
    numbers, positions, cells, pbc, offsets = batch
    column_of = np.full(max(species, default=0) + 1, -1, dtype=np.int64)
    column_of[species] = np.arange(len(species))
    counts = np.zeros((len(numbers), len(species)))
    control.start(len(offsets) - 1)
    for structure in range(len(offsets) - 1):
        if control.cancelled():
            raise module.CancelledError("descriptor computation cancelled")
        first, end = offsets[structure], offsets[structure + 1]
        graph_offsets, neighbors, shifts, _, _ = module.build_neighbor_graph(
            numbers[first:end], positions[first:end], cells[structure], pbc[structure], p["cutoff"])
        centres = np.repeat(np.arange(end - first), np.diff(graph_offsets))
        other = (neighbors != centres) | shifts.any(axis=1)  # every atom lists itself once
        np.add.at(counts[first:end], (centres[other], column_of[numbers[first:end][neighbors[other]]]), 1.0)
        control.advance()
    return counts


FAMILIES = (
    Family(
        name="neighbors",
        summary="coordination numbers: neighbours of each species within a cutoff",
        description="For every atom, the number of neighbours (periodic images included, the atom itself "
                    "excluded) of each species within the cutoff; one row per atom, one column per species.",
        requires=("build_neighbor_graph",),
        parameters=(Parameter("cutoff", "float", 3.0, "neighbour cutoff radius; a neighbour exactly at the "
                              "cutoff counts", unit=LENGTH, check=positive),),
        compute=_neighbor_counts,
        cutoff=lambda p: p["cutoff"],
        per_atom=lambda p: True,
        loop_in_python=True,
    ),
)
