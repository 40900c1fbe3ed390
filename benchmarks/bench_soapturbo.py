"""SOAPTurbo against quippy's soap_turbo on the same periodic structures: atoms per second and largest difference.

    python -m benchmarks.bench_soapturbo
"""

from __future__ import annotations

import numpy as np

import _descriptor_cpp as dc
from benchmarks.common import best_time, comparison_row, rattled_crystals
from korvex import batch_from_atoms
from korvex.soapturbo import soapturbo_options

SPECIES = [11, 17]
SETTINGS = dict(alpha_max=8, l_max=8, rcut_hard=5.0, rcut_soft=4.5, atom_sigma_r=0.5, atom_sigma_t=0.5,
                amplitude_scaling=1.0, central_weight=1.0, radial_enhancement=0, basis="poly3")


def peer_descriptor(central_index):
    from quippy.descriptors import Descriptor

    s = SETTINGS
    return Descriptor(
        f"soap_turbo l_max={s['l_max']} alpha_max={{8 8}} rcut_hard={s['rcut_hard']} rcut_soft={s['rcut_soft']} "
        f"basis=poly3 scaling_mode=polynomial amplitude_scaling={{1.0 1.0}} n_species=2 species_Z={{11 17}} "
        f"radial_enhancement=0 central_index={central_index} central_weight={{1.0 1.0}} atom_sigma_r={{0.5 0.5}} "
        f"atom_sigma_t={{0.5 0.5}} atom_sigma_r_scaling={{0.0 0.0}} atom_sigma_t_scaling={{0.0 0.0}} nf=4.0 "
        f"add_species=F")


def peer_rows(descriptors, structures, width):
    """Rows of every atom, each from the descriptor of its species."""
    rows = []
    for atoms in structures:
        block = np.zeros((len(atoms), width))
        for descriptor in descriptors:
            out = descriptor.calc(atoms)
            block[np.asarray(out["ci"], dtype=int) - 1] = out["data"]
        rows.append(block)
    return np.concatenate(rows)


def run(structures=None, thread_counts=(1, 2), repeats=3) -> list[dict]:
    structures = rattled_crystals() if structures is None else structures
    batch = batch_from_atoms(structures)
    width = dc.SoapTurboCalculator(soapturbo_options(SPECIES, **SETTINGS)).feature_count
    descriptors = [peer_descriptor(1), peer_descriptor(2)]
    peer_rows(descriptors, structures[:1], width)  # warm-up
    peer_seconds, expected = best_time(lambda: peer_rows(descriptors, structures, width), repeats)

    rows = []
    for threads in thread_counts:
        calculator = dc.SoapTurboCalculator(soapturbo_options(SPECIES, num_threads=threads, **SETTINGS))
        calculator.compute(*batch_from_atoms(structures[:1]))  # warm-up
        seconds, result = best_time(lambda: calculator.compute(*batch), repeats)
        rows.append(comparison_row("soapturbo", structures, threads, seconds, "quippy-ase 0.10.3 soap_turbo (serial)",
                                   peer_seconds, float(np.abs(result - expected).max())))
    return rows


def main():
    for row in run():
        print(row)


if __name__ == "__main__":
    main()
