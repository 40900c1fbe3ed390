"""Every family and kind on one large periodic structure, at one and two threads, beside the same atoms as a
batch of small structures: does a lone structure use every core?

    python -m benchmarks.bench_one_structure [case ...]

The large structure is a rattled 6 x 6 x 6 rock-salt supercell (1,728 atoms); the batch is 27 rattled
2 x 2 x 2 cells (64 atoms each, the same 1,728 atoms in all). Parameters are those of each family's own
benchmark or the demo's. Each call is the one ``korvex.descriptors`` makes, on structures converted
beforehand. On a shared machine a second thread is easily held up by another process, so one- and two-thread
runs alternate and each keeps the best of its repeats. No peer: the Korvex 1→2 threads column is the figure.
"""

from __future__ import annotations

import sys
import time
from importlib.resources import files

from benchmarks.common import rattled_crystals
from korvex.families.nep import EXAMPLE_MODEL

EXAMPLE_MTP = files("korvex") / "data" / "example_level10.mtp"

SPECIES = [11, 17]
LARGE = (6, 6, 6)
SMALL = (2, 2, 2)
SMALL_COUNT = 27

# case: (family, parameters)
CASES = {
    "soap": ("soap", dict(r_cut=5.0, n_max=8, l_max=6, sigma=0.5, average="off")),
    "soapturbo": ("soapturbo", dict(alpha_max=[8], l_max=8, rcut_hard=5.0, rcut_soft=4.5)),
    "acsf": ("acsf", dict(r_cut=6.0, g2=[(0.1 + 0.4 * k, 0.5 * k) for k in range(8)],
                          g4=[(0.01, 1.0, 1.0), (0.05, 4.0, -1.0)], g5=[(0.01, 1.0, 1.0), (0.05, 2.0, 1.0)])),
    "sbessel": ("sbessel", dict(r_cut=6.0, n_radial=8, l_max=4)),
    "ead": ("ead", dict(max_degree=3, cutoff=6.0, eta=[0.5, 1.0, 2.0], rs=[0.0, 1.5, 3.0, 4.5])),
    "mtp built-in": ("mtp", dict(max_rank=4, radial_basis_size=8, max_dist=5.0)),
    "mtp potential": ("mtp", dict(potential=str(EXAMPLE_MTP))),
    "nep": ("nep", dict(model=str(EXAMPLE_MODEL))),
    "so3": ("so3", dict(n_max=4, l_max=4, cutoff=4.5)),
    "so4": ("so4", dict(l_max=3, cutoff=4.5)),
    "so4 explicit": ("so4", dict(kind="explicit", twojmax=6, radii=[(11, 2.0), (17, 2.2)],
                                 weights=[(11, 0.8), (17, 1.2)])),
    "mbtr distance": ("mbtr", dict(geometry="distance", grid_n=100)),
    "mbtr angle": ("mbtr", dict(geometry="angle", grid_min=0.0, grid_max=180.0, grid_sigma=3.0, grid_n=60,
                                r_cut=4.0)),
    "mbtr local distance": ("mbtr", dict(geometry="distance", grid_n=100, local=True)),
    "featomic expansion": ("featomic", dict(kind="expansion", cutoff=5.0, max_radial=6, max_angular=4)),
    "featomic radial": ("featomic", dict(kind="radial", cutoff=5.0, max_radial=6)),
    "featomic power": ("featomic", dict(kind="power", cutoff=5.0, max_radial=6, max_angular=4)),
    "featomic lode": ("featomic", dict(kind="lode", max_radial=4, max_angular=4, k_cutoff=1.5, cutoff=4.0)),
    "featomic distances": ("featomic_distances", dict(cutoff=5.0, max_neighbors=30)),
    "featomic pairs": ("featomic_pairs", dict(cutoff=5.0)),
    "featomic by pair": ("featomic_pair_expansion", dict(cutoff=5.0, max_radial=4, max_angular=4)),
    "featomic composition": ("featomic_composition", dict(per_system=False)),
    "coulomb matrix": ("coulomb", dict(permutation="sorted_l2")),
    "sine matrix": ("matrix", dict(kind="sine", permutation="sorted_l2")),
    "ewald matrix": ("matrix", dict(kind="ewald", permutation="sorted_l2")),
    "neighbors": ("neighbors", dict(cutoff=5.0)),
}


def structures():
    return {"1 x 1728 atoms": rattled_crystals(1, repeat=LARGE, seed=1),
            f"{SMALL_COUNT} x 64 atoms": rattled_crystals(SMALL_COUNT, repeat=SMALL, seed=2)}


def prepared_call(case, atoms, threads):
    """The computation of one case as ``korvex.descriptors`` runs it, with the structures converted (and a model
    file read) beforehand, so that only the call into the extension is timed."""
    import _descriptor_cpp

    from korvex.families import FAMILIES, prepare

    name, parameters = CASES[case]
    family = next(family for family in FAMILIES if family.name == name)
    job = prepare(family, _descriptor_cpp, atoms, parameters, threads=threads)
    return lambda: job.compute(threads=threads)


def alternating_best(calls, repeats):
    """Best wall time of each of `calls` (thread count: function), run in turn after one warm-up each."""
    best = {threads: float("inf") for threads in calls}
    for call in calls.values():
        call()
    for _ in range(repeats):
        for threads, call in calls.items():
            start = time.perf_counter()
            call()
            best[threads] = min(best[threads], time.perf_counter() - start)
    return best


def row(case, structures_label, threads, seconds, speedup=None):
    return {"family": f"{case} (one structure vs batch)", "structures": structures_label, "threads": threads,
            "korvex_seconds": seconds, "peer": None, "peer_seconds": None, "ratio": None, "max_abs_diff": None,
            "speedup": speedup}


def run(cases=None, repeats=5) -> list[dict]:
    rows = []
    for case in cases or CASES:
        for label, atoms in structures().items():
            best = alternating_best({threads: prepared_call(case, atoms, threads) for threads in (1, 2)}, repeats)
            rows.append(row(case, label, 1, best[1]))
            rows.append(row(case, label, 2, best[2], best[1] / best[2]))
    return rows


if __name__ == "__main__":
    for result in run(sys.argv[1:] or None):
        speedup = f"  1→2 threads {result['speedup']:.2f}x" if result["speedup"] else ""
        print(f"{result['family']:45s} {result['structures']:16s} {result['threads']} threads "
              f"{result['korvex_seconds']:8.4f} s{speedup}", flush=True)
