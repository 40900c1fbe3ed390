"""Demo: descriptors of the bundled example structures, with timings."""

from __future__ import annotations

import time

import numpy as np

import _descriptor_cpp as dc
import korvex
from korvex.examples import example_structures
from korvex.soap import soap_options
from korvex.structures import batch_from_atoms


def timed(function, *args, **kwargs):
    start = time.perf_counter()
    result = function(*args, **kwargs)
    return result, time.perf_counter() - start


def neighbor_graph_section(structures, cutoff=5.0):
    print(f"Neighbour graphs (cutoff {cutoff} Å)")
    for name, atoms in structures.items():
        graph, seconds = timed(dc.build_neighbor_graph, atoms.get_atomic_numbers(), atoms.get_positions(),
                               np.asarray(atoms.get_cell()), atoms.get_pbc().astype(np.int32), cutoff)
        offsets, neighbors, shifts, vectors, squared = graph
        per_atom = np.diff(offsets) - 1  # without the self entry
        distances = np.sqrt(squared[squared > 0])
        print(f"  {name:34s} atoms {len(atoms):4d}  pairs {len(neighbors) - len(atoms):6d}  "
              f"neighbours/atom {per_atom.mean():6.2f} (min {per_atom.min()}, max {per_atom.max()})  "
              f"nearest {distances.min():.3f} Å  {seconds * 1e3:7.2f} ms")


def matrix_section(structures):
    print("Whole-structure matrices (eigenspectrum, all structures in one batch)")
    batch = korvex.batch_from_atoms(structures.values())
    n_atoms_max = max(len(atoms) for atoms in structures.values())
    results = {}
    for label, kind in (("sine", 0), ("Ewald", 1), ("Coulomb", 2)):
        results[label], seconds = timed(dc.compute_matrix, *batch, n_atoms_max, "eigenspectrum", kind=kind)
        print(f"  {label:8s} {len(structures)} structures x {n_atoms_max} eigenvalues  {seconds * 1e3:7.2f} ms")
    for row, name in enumerate(structures):
        largest = ", ".join(f"{label} {values[row, 0]:10.2f}" for label, values in results.items())
        print(f"  {name:34s} largest |eigenvalue|: {largest}")


def mbtr_section(structures):
    from korvex import batch_from_atoms
    from korvex.mbtr import block_labels

    batch = batch_from_atoms(structures.values())
    species = sorted(set(batch[0].tolist()))
    print(f"MBTR (species {species}; Exp weighting, 50-point grids)")
    distances, seconds = timed(dc.compute_mbtr, *batch, species=species, geometry=1, normalization=1)
    angles, angle_seconds = timed(dc.compute_mbtr, *batch, species=species, geometry=3, grid_min=0.0,
                                  grid_max=180.0, grid_sigma=4.0)
    grid = np.linspace(0.0, 6.0, 50)
    labels = block_labels(species, "distance")
    for (name, atoms), row, angle_row in zip(structures.items(), distances, angles):
        blocks = row.reshape(len(labels), -1)
        strongest = int(np.argmax(blocks.max(axis=1)))
        peak = grid[int(np.argmax(blocks[strongest]))]
        angle_peak = np.argmax(angle_row.reshape(-1, 50).sum(axis=0)) * 180.0 / 49
        print(f"  {name:34s} strongest pair {labels[strongest]} peak {peak:5.2f} Å  "
              f"most common angle {angle_peak:5.1f}°")
    print(f"  distances {seconds * 1e3:7.2f} ms, angles {angle_seconds * 1e3:7.2f} ms "
          f"for {len(structures)} structures")


def ead_section(structures):
    from korvex import batch_from_atoms

    batch = batch_from_atoms(structures.values())
    eta, rs = [0.5, 1.0], [1.0, 2.5, 4.0]
    rows, seconds = timed(dc.compute_ead, *batch, max_degree=3, cutoff=5.0, eta=eta, rs=rs)
    print(f"EAD (degrees 0-3, eta {eta}, rs {rs}, cutoff 5 Å): {rows.shape[0]} atoms x {rows.shape[1]} values, "
          f"{seconds * 1e3:.2f} ms ({rows.shape[0] / seconds:,.0f} atoms/s)")
    for (name, atoms), start in zip(structures.items(), batch[4][:-1]):
        block = rows[start:start + len(atoms)]
        print(f"  {name:34s} degree-0 shell density (rs 2.5, eta 0.5) mean {block[:, 1].mean():10.3f}")


def acsf_section(structures, r_cut=6.0):
    print(f"ACSF G1-G5 (cutoff {r_cut} Å, per atom)")
    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    options = korvex.acsf_options(species, r_cut, g2=[(0.5, 1.0), (0.5, 2.5), (1.0, 4.0)], g3=[1.0],
                                  g4=[(0.01, 1.0, 1.0), (0.01, 1.0, -1.0), (0.05, 2.0, 1.0)],
                                  g5=[(0.01, 1.0, 1.0)])
    calculator = dc.AcsfCalculator(options)
    for name, atoms in structures.items():
        rows, seconds = timed(calculator.compute, *korvex.batch_from_atoms([atoms]))
        print(f"  {name:34s} atoms {len(atoms):4d}  features {rows.shape[1]:4d}  "
              f"non-zero {np.count_nonzero(rows.any(axis=0)):4d}  mean |G| {np.abs(rows).mean():9.4f}  "
              f"{seconds * 1e3:7.2f} ms")
    rows, seconds = timed(calculator.compute, *korvex.batch_from_atoms(structures.values()))
    print(f"  all {len(structures)} structures in one batch: {rows.shape[0]} rows  {seconds * 1e3:7.2f} ms")


def soap_section(structures, r_cut=5.0, n_max=8, l_max=6, sigma=0.5):
    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    print(f"SOAP power spectrum (r_cut {r_cut} Å, n_max {n_max}, l_max {l_max}, sigma {sigma} Å, "
          f"species {species})")
    arrays = batch_from_atoms(structures.values())
    atoms_total = len(arrays[0])
    for basis in ("gto", "polynomial"):
        for label, inner in (("per atom", False), ("averaged", True)):
            calculator = dc.SoapCalculator(soap_options(species, r_cut, n_max, l_max, sigma, basis=basis,
                                                        inner_average=inner))
            rows, seconds = timed(calculator.compute, *arrays, inner_average=inner)
            print(f"  {basis:10s} {label:8s} rows {rows.shape[0]:4d} x {rows.shape[1]} features  "
                  f"norm of first row {np.linalg.norm(rows[0]):10.4f}  {seconds * 1e3:7.2f} ms "
                  f"({atoms_total / seconds:,.0f} atoms/s)")


def mtp_section(structures):
    from importlib import resources

    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    arrays = batch_from_atoms(structures.values())
    print(f"Moment tensor descriptors (species {species})")
    for max_rank in (2, 4):
        options = dc.MtpOptions()
        options.species, options.max_rank = species, max_rank
        rows, seconds = timed(dc.MtpCalculator(options).compute, *arrays)
        print(f"  built-in basis, max_rank {max_rank}: {rows.shape[0]} atoms x {rows.shape[1]} features  "
              f"{seconds * 1e3:7.2f} ms ({rows.shape[0] / seconds:,.0f} atoms/s)")
    potential = resources.files("korvex") / "data" / "example_level10.mtp"
    salt = next(atoms for name, atoms in structures.items() if name.startswith("NaCl"))
    with resources.as_file(potential) as path:
        options = dc.MtpOptions()
        options.species, options.potential_path = [11, 17], str(path)
        calculator = dc.MtpCalculator(options)
        rows, seconds = timed(calculator.compute, *batch_from_atoms([salt]))
    print(f"  MLIP-2 basis of {potential.name} ({calculator.official_radial_basis_type}, "
          f"{calculator.official_min_dist}-{calculator.official_max_dist} Å, "
          f"{len(calculator.official_alpha_moment_mapping)} scalar moments) on NaCl: "
          f"Na row mean {rows[salt.numbers == 11, 1:].mean():9.4f}, "
          f"Cl row mean {rows[salt.numbers == 17, 1:].mean():9.4f}"
          f"  {seconds * 1e3:7.2f} ms")
def mlip4_section(structures):
    """The two MLIP-4 example potentials (Chebyshev and Vdw radial bases, the same basis functions)."""
    from importlib import resources

    salt = next(atoms for name, atoms in structures.items() if name.startswith("NaCl"))
    arrays = batch_from_atoms([salt])
    print("Moment tensor descriptors of MLIP-4 potentials (NaCl, species [11, 17])")
    for name in ("example_mlip4.json", "example_mlip4_vdw.json"):
        with resources.as_file(resources.files("korvex") / "data" / name) as path:
            options = dc.MtpOptions()
            options.species, options.potential_path = [11, 17], str(path)
            calculator = dc.MtpCalculator(options)
        rows, seconds = timed(calculator.compute, *arrays)
        print(f"  {name:23s} {calculator.official_radial_basis_type:20s} "
              f"{calculator.official_min_dist}-{calculator.official_max_dist} Å, "
              f"{calculator.official_radial_funcs_count} radial functions: {rows.shape[1]} features; "
              f"Na row mean {rows[salt.numbers == 11].mean():10.4f}, "
              f"Cl row mean {rows[salt.numbers == 17].mean():10.4f}  {seconds * 1e3:7.2f} ms")


def soapturbo_section(structures, alpha_max=6, l_max=6, rcut_hard=5.0, rcut_soft=4.5):
    from korvex.soapturbo import soapturbo_options

    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    print(f"SOAPTurbo power spectrum (alpha_max {alpha_max} per species, l_max {l_max}, rcut_hard {rcut_hard} Å, "
          f"rcut_soft {rcut_soft} Å, species {species}; rows of unit length)")
    arrays = batch_from_atoms(structures.values())
    atoms_total = len(arrays[0])
    for basis in ("poly3", "poly3gauss"):
        for compression in ("", "trivial"):
            calculator = dc.SoapTurboCalculator(soapturbo_options(species, alpha_max, l_max, rcut_hard, rcut_soft,
                                                                  basis=basis, compression=compression))
            rows, seconds = timed(calculator.compute, *arrays)
            print(f"  {basis:10s} {compression or 'full':8s} rows {rows.shape[0]:4d} x {rows.shape[1]:5d} features  "
                  f"{seconds * 1e3:7.2f} ms ({atoms_total / seconds:,.0f} atoms/s)")
def sbessel_section(structures, r_cut=5.0):
    species = sorted({int(z) for atoms in structures.values() for z in atoms.get_atomic_numbers()})
    options = dc.C00PSMlffOptions()
    options.species, options.r_cut = species, r_cut
    calculator = dc.C00PSMlffCalculator(options)
    print(f"Spherical-Bessel radial and Legendre angular blocks, C00PS-MLFF (r_cut {r_cut} Å, n_radial 8, l_max 4, "
          f"species {species}): radial functions per degree {calculator.radial_counts}, "
          f"{calculator.feature_count} features")
    radial_size = len(species) * calculator.radial_counts[0]
    for name, atoms in structures.items():
        rows, seconds = timed(calculator.compute, *batch_from_atoms([atoms]))
        radial = np.linalg.norm(rows[:, :radial_size], axis=1).mean()
        angular = np.linalg.norm(rows[:, radial_size:], axis=1).mean()
        print(f"  {name:34s} atoms {len(atoms):4d}  |radial| {radial:8.4f}  |angular| {angular:8.4f}  "
              f"{seconds * 1e3:7.2f} ms")
def pyxtal_section(structures):
    batch = batch_from_atoms(structures.values())
    print("PyXtal-compatible SO3 power spectrum and SO4 bispectra (cutoff 4 Å, per atom)")
    cases = (("SO3 n_max 4, l_max 4", dict(kind=0, n_max=4, l_max=4)),
             ("SO4 by atomic number, l_max 3", dict(kind=1, l_max=3)),
             ("SO4 explicit (SNAP), twojmax 6", dict(kind=3, twojmax=6)))
    for label, settings in cases:
        rows, seconds = timed(dc.compute_pyxtal, *batch, cutoff=4.0, **settings)
        print(f"  {label:32s} {rows.shape[0]} atoms x {rows.shape[1]:3d} values  first value of row 0 "
              f"{rows[0, 0]:12.4f}  {seconds * 1e3:7.2f} ms ({rows.shape[0] / seconds:,.0f} atoms/s)")
def nep_section(structures):
    from korvex.families.nep import EXAMPLE_MODEL, calculator

    nep = calculator(dc, str(EXAMPLE_MODEL))
    print(f"NEP descriptors of the bundled untrained example model (types {nep.species}, cutoffs "
          f"{nep.radial_cutoff} / {nep.angular_cutoff} Å, n_max {nep.n_max_radial} {nep.n_max_angular}, "
          f"l_max {nep.l_max}: {nep.feature_count} values per atom)")
    arrays = batch_from_atoms(structures.values())
    nep.compute(*arrays)  # the first call also starts the worker threads
    rows, seconds = timed(nep.compute, *arrays)
    radial = nep.n_max_radial + 1
    for (name, atoms), start in zip(structures.items(), arrays[4][:-1]):
        block = rows[start:start + len(atoms)]
        print(f"  {name:34s} mean radial {block[:, :radial].mean():8.4f}  "
              f"mean angular {block[:, radial:].mean():8.4f}  spread over atoms {block.std(axis=0).max():.2e}")
    print(f"  all {len(structures)} structures in one batch: {rows.shape[0]} rows  {seconds * 1e3:7.2f} ms "
          f"({rows.shape[0] / seconds:,.0f} atoms/s)")
def featomic_section(structures, cutoff=4.5, max_radial=6, max_angular=4):
    batch = batch_from_atoms(structures.values())
    species = sorted(set(batch[0].tolist()))
    atoms_total = len(batch[0])
    print(f"Featomic-compatible family (cutoff {cutoff} Å, max_radial {max_radial}, max_angular {max_angular}, "
          f"species {species})")
    settings = dict(species=species, cutoff=cutoff, max_radial=max_radial, max_angular=max_angular)
    for label, kind, extra in (("spherical expansion", 0, {}), ("radial spectrum", 2, {}), ("power spectrum", 3, {}),
                               ("LODE (p = 1)", 4, dict(density_width=1.0, k_cutoff=1.5))):
        rows, seconds = timed(dc.compute_featomic_spherical, *batch, kind=kind, **settings, **extra)
        print(f"  {label:20s} {rows.shape[0]:4d} atoms x {rows.shape[1]:6d} values  "
              f"largest |value| {np.abs(rows).max():8.4f}  {seconds * 1e3:8.2f} ms "
              f"({atoms_total / seconds:,.0f} atoms/s)")
    coefficients, pair_offsets, pairs = dc.compute_featomic_spherical_by_pair(*batch, **settings)
    composition = dc.compute_featomic_atomic_composition(*batch, species=species)
    distances = dc.compute_featomic_sorted_distances(*batch, species=species, cutoff=cutoff, max_neighbors=4,
                                                     separate_neighbor_types=False)
    print(f"  by pair: {len(pairs)} pairs x {coefficients.shape[1]} coefficients")
    for (name, atoms), count, start, first_pair, end_pair in zip(structures.items(), composition, batch[4][:-1],
                                                                pair_offsets[:-1], pair_offsets[1:]):
        print(f"  {name:34s} composition {count.astype(int).tolist()}  pairs {end_pair - first_pair:6d}  "
              f"nearest neighbour {distances[start:start + len(atoms), 0].min():.3f} Å")


def in_pair_order(result):
    """The rows of a pair family's result sorted by first atom, second atom and cell shift."""
    rows = result[0]
    pairs = result[1] if result[1].ndim == 2 else rows
    return rows[np.lexsort(pairs[:, 4::-1].T)]


def isolated_section(structures):
    """The notebook functions on a molecule and a slab, which are padded with vacuum on the way."""
    from ase.build import molecule

    from korvex import descriptors
    from korvex.families import FAMILIES, prepare
    from korvex.families.nep import EXAMPLE_MODEL

    salt = next(atoms for name, atoms in structures.items() if name.startswith("NaCl")).copy()
    salt.pbc = (True, True, False)  # a slab, open along c
    isolated = {"ethanol molecule": molecule("CH3CH2OH"), "NaCl slab (open along c)": salt}
    print("Notebook functions on structures that are not periodic (korvex.descriptors, default parameters except")
    print("where shown); change = largest difference when the vacuum is 10 Å wider than the default")
    eigenvalues = dict(permutation="eigenspectrum")  # sorted_l2 orders equal row norms arbitrarily
    extra = {
        "ead": dict(eta=[0.5], rs=[1.0, 2.0]),
        "coulomb": eigenvalues,
        "matrix": dict(kind="coulomb", **eigenvalues),
        "nep": dict(model=str(EXAMPLE_MODEL)),
        "featomic_distances": dict(cutoff=4.0, max_neighbors=8),
        "featomic_pairs": dict(cutoff=3.0),
    }
    names = [family.name for family in FAMILIES if hasattr(descriptors, family.name)]
    width = max(map(len, names))
    for name in names:
        function = getattr(descriptors, name)
        family = next(family for family in FAMILIES if family.name == name)
        parameters = extra.get(name, {})
        for label, atoms in isolated.items():
            rows, seconds = timed(function, atoms, **parameters)
            vacuum = prepare(family, dc, atoms, parameters).padding.vacuum
            wider = function(atoms, vacuum=vacuum + 10.0, **parameters)
            if family.extra_outputs:  # pair rows, compared pair by pair: the padding may list them in another order
                rows, wider = in_pair_order(rows), in_pair_order(wider)
            line = (f"  {name:{width}s} {label:26s} rows {rows.shape[0]:3d} x {rows.shape[1]:5d}  "
                    f"vacuum {vacuum:6.2f} Å  change {np.abs(wider - rows).max():.1e}  {seconds * 1e3:7.2f} ms  "
                    f"{parameters or ''}")
            print(line.rstrip())


def gradients_section(structures):
    """Forces and stresses of a linear energy of the rows: the backward mode against the sparse Jacobian."""
    from korvex import descriptors
    from korvex.families.nep import EXAMPLE_MODEL

    print("Gradients (korvex.descriptors: sparse positions and strain Jacobian, and the backward mode that training")
    print("uses); forces and stress of the energy E = sum over rows of w . X for random weights w")
    salt = structures["NaCl rocksalt 2x2x2"]
    cases = {
        "soap": dict(r_cut=5.0, n_max=6, l_max=4, sigma=0.5, average="off"),
        "soapturbo": dict(alpha_max=[6], l_max=4, compression="trivial"),
        "acsf": dict(r_cut=6.0, g2=[(0.5, 1.0)], g4=[(0.01, 1.0, 1.0)]),
        "sbessel": dict(r_cut=5.0, n_radial=6, l_max=4),
        "ead": dict(eta=[0.5], rs=[1.0, 2.0]),
        "mtp": dict(max_rank=4),
        "nep": dict(model=str(EXAMPLE_MODEL)),
        "featomic": dict(kind="power", cutoff=5.0, max_radial=4, max_angular=4),
        "featomic_pair_expansion": dict(cutoff=5.0, max_radial=4, max_angular=4),
        "mbtr": dict(geometry="inverse_distance", grid_min=0.0, grid_max=1.0, grid_sigma=0.02, grid_n=50),
        "so3": dict(n_max=4, l_max=4, cutoff=4.5),
        "so4": dict(kind="explicit", twojmax=6, radii=[(11, 2.0), (17, 2.2)], weights=[(11, 0.8), (17, 1.2)]),
        "coulomb": dict(permutation="sorted_l2"),
        "matrix": dict(kind="ewald", permutation="eigenspectrum"),
    }
    rng = np.random.default_rng(0)
    for name, parameters in cases.items():
        function = getattr(descriptors, name)
        jacobian, jacobian_seconds = timed(function, salt, gradients=("positions", "strain"), **parameters)
        weights = rng.normal(size=jacobian.values.shape[1])
        dl_dx = np.tile(weights, (jacobian.values.shape[0], 1))
        backward, backward_seconds = timed(descriptors.backward, name, salt, dl_dx, **parameters)
        forces = np.zeros((len(salt), 3))
        np.add.at(forces, jacobian.samples[:, 1], -jacobian.positions @ weights)
        stress = backward.strain[0] / salt.get_volume()
        print(f"  {name:8s} {jacobian.samples.shape[0]:5d} (row, atom) pairs x 3 x {jacobian.values.shape[1]:4d}  "
              f"Jacobian {jacobian_seconds * 1e3:7.2f} ms  backward {backward_seconds * 1e3:6.2f} ms  "
              f"forces agree to {np.abs(forces + backward.positions).max():.1e}, sum {np.abs(forces.sum(0)).max():.1e}"
              f"  stress trace {np.trace(stress):+.3e}")
    print("  blocked layout (gradient_layout='blocks': only the feature blocks each atom moves)")
    for name in ("featomic", "coulomb"):
        function, parameters = getattr(descriptors, name), cases[name]
        dense = function(salt, gradients=("positions", "strain"), **parameters)
        blocked, seconds = timed(function, salt, gradients=("positions", "strain"), gradient_layout="blocks",
                                 **parameters)
        same = (np.array_equal(blocked.dense_positions(len(salt)), dense.dense_positions(len(salt)))
                and np.array_equal(blocked.to_dense().strain, dense.strain))
        stored = (blocked.positions.size + blocked.strain.size) / (dense.positions.size + dense.strain.size)
        print(f"  {name:8s} {blocked.samples.shape[0]:5d} (row, atom, block) x 3 x {blocked.positions.shape[2]:4d}  "
              f"Jacobian {seconds * 1e3:7.2f} ms  {stored:.0%} of the dense layout's values, which it gives "
              f"{'bit for bit' if same else 'WITH DIFFERENCES'}")


SECTIONS = [
    neighbor_graph_section,
    matrix_section,
    mbtr_section,
    ead_section,
    pyxtal_section,
    featomic_section,
    soap_section,
    soapturbo_section,
    acsf_section,
    sbessel_section,
    mtp_section,
    mlip4_section,
    nep_section,
    gradients_section,
    isolated_section,
]


def main():
    structures = example_structures()
    for section in SECTIONS:
        section(structures)
        print()


if __name__ == "__main__":
    main()
