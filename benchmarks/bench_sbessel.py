"""C00PS-MLFF (spherical-Bessel radial, Legendre angular blocks; src/descriptors/c00ps_mlff): the cost per
neighbour against our SOAP at a similar feature count.

No peer library computes this family, so the peer columns hold our SOAP (labelled so).

    python -m benchmarks.bench_sbessel
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
import korvex
from benchmarks.common import best_time, rattled_crystals

SPECIES = [11, 17]
R_CUT = 6.0
# SOAP with the same cutoff and a feature count close to the C00PS-MLFF defaults' 518 for two species.
SOAP_N_MAX, SOAP_L_MAX, SOAP_SIGMA = 6, 6, 0.5


def datasets():
    return {
        "100 x 64 atoms": rattled_crystals(100),
        "1 x 2000 atoms": rattled_crystals(1, repeat=(5, 5, 10), seed=1000),
    }


def calculator(threads):
    options = dc.C00PSMlffOptions()
    options.species, options.r_cut, options.num_threads = SPECIES, R_CUT, threads
    return dc.C00PSMlffCalculator(options)


def neighbours_per_atom(structures, cutoff):
    """Mean number of neighbour images within `cutoff` (the centre itself not counted)."""
    total = sum(len(dc.build_neighbor_graph(a.numbers, a.positions, np.asarray(a.cell), np.ones(3, np.int32),
                                            cutoff)[1]) - len(a) for a in structures)
    return total / sum(len(a) for a in structures)


def run(thread_counts=(1, 2), repeats=3) -> list[dict]:
    rows = []
    for label, structures in datasets().items():
        batch = korvex.batch_from_atoms(structures)
        atoms = len(batch[0])
        neighbours = neighbours_per_atom(structures, R_CUT)
        soap_radius = R_CUT + SOAP_SIGMA * np.sqrt(-2.0 * np.log(0.001))
        soap_neighbours = neighbours_per_atom(structures, soap_radius)
        for threads in thread_counts:
            linear = calculator(threads)
            linear.compute(*batch)  # warm-up
            seconds, _ = best_time(lambda: linear.compute(*batch), repeats)
            # Thread-seconds per neighbour, so that 1- and 2-thread rows compare the work done.
            common = {"family": "sbessel", "structures": label, "threads": threads, "korvex_seconds": seconds,
                      "atoms_per_second": atoms / seconds, "features": linear.feature_count,
                      "neighbours_per_atom": neighbours,
                      "cpu_ns_per_neighbour": seconds / (atoms * neighbours) * 1e9 * threads}
            soap = dc.SoapCalculator(korvex.soap_options(SPECIES, R_CUT, SOAP_N_MAX, SOAP_L_MAX, SOAP_SIGMA,
                                                         inner_average=False, num_threads=threads))
            soap.compute(*batch, inner_average=False)
            soap_seconds, _ = best_time(lambda: soap.compute(*batch, inner_average=False), repeats)
            rows.append({**common, "peer": f"korvex SOAP n_max {SOAP_N_MAX}, l_max {SOAP_L_MAX} "
                                           f"({soap.feature_count} features; not the same descriptor)",
                         "peer_seconds": soap_seconds, "ratio": soap_seconds / seconds, "max_abs_diff": None,
                         "peer_atoms_per_second": atoms / soap_seconds,
                         "peer_cpu_ns_per_neighbour": soap_seconds / (atoms * soap_neighbours) * 1e9 * threads,
                         "peer_neighbours_per_atom": soap_neighbours})
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
