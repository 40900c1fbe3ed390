"""Hostile and careless input across the families: basis and translation invariance, lossless atomic
numbers, no non-finite result reported as success, cancellation inside one structure, fork safety, and
results independent of the thread count once the work is spread over structures or atoms."""

from __future__ import annotations

import multiprocessing
import threading
import time
import warnings
from math import lgamma

from pathlib import Path

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from dscribe.descriptors import EwaldSumMatrix

import _descriptor_cpp as dc
import korvex
from benchmarks.peer_compat import dscribe_compatible_ase
from korvex.soapturbo import soapturbo_options
from korvex.threads import openmp_threads

EWALD = 1


def rattled_rock_salt(repeat=(1, 1, 1), seed=0, a=5.64):
    atoms = bulk("NaCl", "rocksalt", a=a, cubic=True).repeat(repeat)
    atoms.rattle(0.1, seed=seed)
    return atoms


def with_basis(atoms, unimodular):
    """The same crystal described by the lattice vectors unimodular @ cell (positions unchanged)."""
    other = atoms.copy()
    other.set_cell(np.asarray(unimodular) @ atoms.cell.array, scale_atoms=False)
    return other


def ewald(atoms_list, **settings):
    return dc.compute_matrix(*korvex.batch_from_atoms(atoms_list), len(atoms_list[0]), "none", kind=EWALD,
                             **settings)


# --- Ewald sums: any basis of the lattice, any translation, any scale -------------------------------------

SHEARS = [
    [[1, 3, 0], [0, 1, 0], [0, 0, 1]],     # a1 + 3 a2
    [[1, 0, 0], [-2, 1, 0], [1, 0, 1]],
    [[1, 1, 1], [0, 1, 1], [0, 0, 1]],     # every vector but the last mixed
]


@pytest.mark.parametrize("unimodular", SHEARS)
def test_ewald_matrix_does_not_depend_on_the_lattice_basis(unimodular):
    atoms = rattled_rock_salt()
    sheared = with_basis(atoms, unimodular)
    reference = ewald([atoms])
    ours = ewald([sheared])
    np.testing.assert_allclose(ours, reference, rtol=0, atol=1e-9 * np.abs(reference).max())
    with dscribe_compatible_ase(), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = EwaldSumMatrix(n_atoms_max=len(atoms), permutation="none").create(sheared)
    np.testing.assert_allclose(ours[0], peer, rtol=0, atol=1e-9 * np.abs(peer).max())


def test_ewald_matrix_is_unchanged_far_from_the_origin_and_scales_with_the_cell():
    atoms = rattled_rock_salt()
    reference = ewald([atoms])
    far = atoms.copy()
    far.positions += 1e8
    np.testing.assert_allclose(ewald([far]), reference, rtol=0, atol=1e-6 * np.abs(reference).max())
    # Every entry goes as 1 / length: the same crystal scaled by s has the matrix divided by s.
    for scale in (1e-3, 1e66):
        scaled = atoms.copy()
        scaled.set_cell(atoms.cell.array * scale, scale_atoms=True)
        np.testing.assert_allclose(ewald([scaled]) * scale, reference, rtol=1e-9,
                                   atol=1e-12 * np.abs(reference).max())


# --- periodic families far from the cell -----------------------------------------------------------------

def mbtr(batch, **changes):
    return dc.compute_mbtr(*batch, **{**dict(species=[11, 17], grid_n=60, grid_max=8.0, r_cut=0.0), **changes})


def soap(batch):
    options = korvex.soap_options([11, 17], r_cut=4.0, n_max=3, l_max=3, sigma=0.5)
    return dc.SoapCalculator(options).compute(*batch)


def soapturbo(batch):
    from korvex.soapturbo import soapturbo_options

    return dc.SoapTurboCalculator(soapturbo_options([11, 17], 4, 3, 4.0, 3.5)).compute(*batch)


def calculator(options_type, calculator_type, **fields):
    options = options_type()
    for name, value in fields.items():
        setattr(options, name, value)
    return calculator_type(options).compute


DATA = Path(korvex.__file__).parent / "data"

FAMILIES = {
    "mbtr": mbtr,
    "ead": lambda batch: dc.compute_ead(*batch, cutoff=5.0, eta=[0.5], rs=[0.0, 2.0]),
    "soap": soap,
    "sine": lambda batch: dc.compute_matrix(*batch, 8, "none", kind=0),
    "ewald": lambda batch: dc.compute_matrix(*batch, 8, "none", kind=EWALD),
    "soapturbo": soapturbo,
    "sbessel": lambda batch: calculator(dc.C00PSMlffOptions, dc.C00PSMlffCalculator, species=[11, 17],
                                        r_cut=4.0)(*batch),
    "mtp": lambda batch: calculator(dc.MtpOptions, dc.MtpCalculator, species=[11, 17],
                                    potential_path=str(DATA / "example_level10.mtp"))(*batch),
    "nep": lambda batch: calculator(dc.NepOptions, dc.NepCalculator, model_path=str(DATA / "nep_example.txt"))(*batch),
    "so3": lambda batch: dc.compute_pyxtal(*batch, kind=0),
    "so4": lambda batch: dc.compute_pyxtal(*batch, kind=1),
    "featomic": lambda batch: dc.compute_featomic_spherical(*batch, species=[11, 17], cutoff=4.0, kind=2),
}


@pytest.mark.parametrize("family", FAMILIES)
def test_translation_far_from_the_cell_is_harmless_and_beyond_precision_refused(family):
    atoms = rattled_rock_salt()
    reference = FAMILIES[family](korvex.batch_from_atoms([atoms]))
    far = atoms.copy()
    far.positions += 1e8
    np.testing.assert_allclose(FAMILIES[family](korvex.batch_from_atoms([far])), reference, rtol=0,
                               atol=1e-6 * np.abs(reference).max())
    far.positions += 1e17
    with pytest.raises(ValueError, match="^positions lie too far from the cell to be placed in it; wrap them "
                                         "into the cell$"):
        FAMILIES[family](korvex.batch_from_atoms([far]))


# --- atomic numbers: exact casts only ---------------------------------------------------------------------

def acsf(batch):
    options = korvex.acsf_options([11, 17], r_cut=4.0, g2=[(1.0, 0.0)], g4=[(0.1, 2.0, -1.0)])
    return dc.AcsfCalculator(options).compute(*batch)


ENTRIES = {
    **FAMILIES,
    "coulomb": lambda batch: dc.compute_coulomb_matrix(*batch, 8, "none"),
    "acsf": acsf,
    "graph": lambda batch: dc.build_neighbor_graph(*batch[:2], batch[2][0], batch[3][0], 3.0),
    "featomic pairs": lambda batch: dc.compute_featomic_spherical_by_pair(*batch, species=[11, 17], cutoff=4.0),
}


@pytest.mark.parametrize("entry", ENTRIES)
def test_atomic_numbers_are_converted_only_when_exact(entry):
    batch = list(korvex.batch_from_atoms([rattled_rock_salt()]))
    numbers = batch[0]
    expected = ENTRIES[entry](batch)
    for exact in (numbers.astype(np.float64), numbers.astype(np.int64), numbers.astype(np.uint8)):
        got = ENTRIES[entry]([exact] + batch[1:])
        for part, want in zip(got if isinstance(got, tuple) else (got,),
                              expected if isinstance(expected, tuple) else (expected,)):
            np.testing.assert_array_equal(part, want)
    lossy = [numbers + 0.4, numbers.astype(np.int64) + 2**32, np.where(numbers == 11, np.nan, numbers.astype(float))]
    for values in lossy:
        with pytest.raises(ValueError, match="^atomic numbers must be integers$"):
            ENTRIES[entry]([values] + batch[1:])


# --- no NaN or inf returned as a result -------------------------------------------------------------------

def one_cell():
    return korvex.batch_from_atoms([rattled_rock_salt()])


def coincident():
    atoms = Atoms("NaCl", positions=[[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], cell=np.eye(3) * 5.0, pbc=True)
    return korvex.batch_from_atoms([atoms])


@pytest.mark.parametrize("call, message", [
    (lambda: dc.compute_ead(*one_cell(), cutoff=5.0, eta=[-1e3], rs=[0.0]),
     "EAD produced non-finite values; check eta, rs, cutoff and max_degree"),
    (lambda: dc.compute_ead(*one_cell(), cutoff=1e-200, eta=[1.0], rs=[0.0]), "invalid EAD parameters"),
    (lambda: dc.compute_ead(*one_cell(), eta=[np.nan], rs=[0.0]), "invalid EAD parameters"),
    (lambda: dc.compute_ead(*one_cell(), eta=[1.0], rs=[np.inf]), "invalid EAD parameters"),
    (lambda: dc.compute_coulomb_matrix(*one_cell(), 8, "none", exponent=1000.0),
     "Coulomb matrix produced non-finite values; check exponent and atoms at the same place"),
    (lambda: dc.compute_coulomb_matrix(*coincident(), 2, "eigenspectrum"),
     "Coulomb matrix produced non-finite values; check exponent and atoms at the same place"),
    (lambda: dc.compute_matrix(*coincident(), 2, "eigenspectrum", kind=2),
     "matrix descriptor produced non-finite values; check exponent, the Ewald parameters and atoms at the same "
     "place"),
    (lambda: mbtr(one_cell(), weighting=3, r_cut=5.0, sharpness=-1.0), "MBTR sharpness must be finite and positive"),
    (lambda: mbtr(one_cell(), weighting=3, r_cut=5.0, sharpness=np.nan), "MBTR sharpness must be finite and positive"),
    (lambda: mbtr(one_cell(), scale=np.nan), "MBTR scale must be finite and not negative"),
    (lambda: mbtr(one_cell(), threshold=1.0), "MBTR threshold must be below 1"),
    (lambda: mbtr(one_cell(), weighting=2), "MBTR r_cut must be positive for this weighting"),
    (lambda: mbtr(one_cell(), r_cut=np.nan), "MBTR r_cut must not be negative"),
    (lambda: korvex.soap_options([11], r_cut=0.0, n_max=2, l_max=2, sigma=0.5), "invalid SOAP parameters"),
    (lambda: korvex.soap_options([11], r_cut=np.nan, n_max=2, l_max=2, sigma=0.5), "invalid SOAP parameters"),
    (lambda: korvex.soap_options([11], r_cut=4.0, n_max=0, l_max=2, sigma=0.5), "invalid SOAP parameters"),
    (lambda: dc.SoapCalculator(korvex.soap_options([11, 17], r_cut=4.0, n_max=2, l_max=2, sigma=0.5,
                                                   species_weights=[1e300, 1.0])).compute(*one_cell()),
     "SOAP produced non-finite values; check sigma, r_cut and the species weights"),
    (lambda: dc.AcsfCalculator(korvex.acsf_options([11, 17], r_cut=4.0, g4=[(0.1, 1.5, 2.0)])).compute(*one_cell()),
     "ACSF lambda outside [-1, 1] needs an integer zeta"),
])
def test_parameters_that_give_nan_or_inf_are_refused(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message


def test_gaussian_basis_too_ill_conditioned_for_doubles_is_built_orthonormal():
    alphas, betas = korvex.soap.gto_basis(10.0, 10, 10)
    for l in (8, 10):
        # Overlaps of the orthonormalised functions, in closed form from the primitives'.
        exponents = alphas[l]
        primitive = 0.5 * np.exp(lgamma(l + 1.5) - (l + 1.5) * np.log(exponents[:, None] + exponents[None, :]))
        np.testing.assert_allclose(betas[l] @ primitive @ betas[l].T, np.eye(10), atol=1e-6)


# --- threads: identical results, bounded memory per structure ---------------------------------------------

def one_large_and_many_small():
    return {"one large": korvex.batch_from_atoms([rattled_rock_salt((4, 4, 3))]),
            "many small": korvex.batch_from_atoms([rattled_rock_salt(seed=k) for k in range(5)])}


SPREAD = {
    "mbtr distance": lambda b: mbtr(b, geometry=1),
    "mbtr angle": lambda b: dc.compute_mbtr(*b, species=[11, 17], geometry=3, grid_n=60, grid_min=0.0,
                                            grid_max=180.0, grid_sigma=3.0, r_cut=0.0, threshold=0.05),
    "mbtr local angle": lambda b: dc.compute_mbtr(*b, species=[11, 17], geometry=4, grid_n=40, grid_min=-1.0,
                                                  grid_max=1.0, grid_sigma=0.05, r_cut=0.0, threshold=0.05,
                                                  local=True),
    "mbtr valle-oganov": lambda b: mbtr(b, geometry=1, normalization=3),
    "ead": FAMILIES["ead"],
    "ewald": lambda b: dc.compute_matrix(*b, 384, "eigenspectrum", kind=EWALD),
    "ewald entries": lambda b: dc.compute_matrix(*b, 384, "none", kind=EWALD),
    "coulomb": lambda b: dc.compute_coulomb_matrix(*b, 384, "none"),
    "sine": lambda b: dc.compute_matrix(*b, 384, "sorted_l2", kind=0),
    "mtp potential": FAMILIES["mtp"],
    "mtp built-in": lambda b: calculator(dc.MtpOptions, dc.MtpCalculator, species=[11, 17], max_rank=4)(*b),
    "featomic lode": lambda b: dc.compute_featomic_spherical(*b, species=[11, 17], kind=4, max_radial=2,
                                                             max_angular=3, k_cutoff=1.2),
    "featomic by pair": lambda b: dc.compute_featomic_spherical_by_pair(*b, species=[11, 17], cutoff=4.0, max_radial=3,
                                                                        max_angular=3)[0],
}


@pytest.mark.parametrize("family", SPREAD)
def test_one_and_two_threads_give_identical_results(family):
    for name, batch in one_large_and_many_small().items():
        results = []
        for threads in (1, 2):
            with openmp_threads(threads):
                results.append(SPREAD[family](batch))
        np.testing.assert_array_equal(results[0], results[1], err_msg=name)


def test_global_mbtr_of_a_large_structure_is_the_sum_of_its_atoms():
    # The chunked sum of a large structure against the local rows (same pairs, same weights): two-body
    # global rows count each in-cell pair once, local rows twice, so local sums are twice the global row.
    batch = korvex.batch_from_atoms([rattled_rock_salt((4, 4, 3))])
    common = dict(species=[11, 17], geometry=1, grid_n=60, grid_max=8.0, r_cut=0.0)
    global_row = dc.compute_mbtr(*batch, **common)[0]
    local = dc.compute_mbtr(*batch, local=True, **common)
    numbers = batch[0]
    pairs = {(0, 0): 0, (0, 1): 1, (1, 1): 2}
    expected = np.zeros(3 * 60)
    for atom, row in enumerate(local):
        centre = 0 if numbers[atom] == 11 else 1
        for other in (0, 1):
            block = pairs[tuple(sorted((centre, other)))]
            expected[block * 60:(block + 1) * 60] += 0.5 * row[(1 + other) * 60:(2 + other) * 60]
    np.testing.assert_allclose(global_row, expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


# --- cancellation inside one structure ---------------------------------------------------------------------

def featomic_call(**settings):
    return lambda batch, control: dc.compute_featomic_spherical(*batch, species=[11, 17], control=control,
                                                                **settings)


LONG_CALLS = {
    "mbtr": lambda batch, control: dc.compute_mbtr(*batch, species=[11, 17], geometry=3, grid_n=100,
                                                   grid_min=0.0, grid_max=180.0, grid_sigma=3.0, r_cut=0.0,
                                                   threshold=1e-4, control=control),
    "ead": lambda batch, control: dc.compute_ead(*batch, max_degree=6, cutoff=14.0, eta=[0.1, 0.5, 1.0],
                                                 rs=[0.0, 2.0, 4.0, 6.0], control=control),
    "ewald": lambda batch, control: dc.compute_matrix(*batch, 512, "none", kind=EWALD, accuracy=1e-12,
                                                      control=control),
    "featomic expansion": featomic_call(cutoff=9.0, max_radial=16, max_angular=14),
    "featomic power": featomic_call(cutoff=9.0, max_radial=16, max_angular=12, kind=3),
    "featomic lode": featomic_call(max_radial=6, max_angular=6, kind=4, k_cutoff=2.8),
    # Its rows are written at memory speed: a cutoff that makes the call last a tenth of a second.
    "featomic by pair": lambda batch, control: dc.compute_featomic_spherical_by_pair(
        *batch, species=[11, 17], cutoff=10.0, max_radial=8, max_angular=6, control=control),
    "soapturbo": lambda batch, control: dc.SoapTurboCalculator(soapturbo_options(
        [11, 17], alpha_max=10, l_max=12, rcut_hard=10.0, rcut_soft=9.5)).compute(*batch, control=control),
}
# One atom whose periodic images are tens of thousands of neighbours: a cancel must not wait for the atom.
ONE_CROWDED_ATOM = {
    "so3": lambda batch, control: dc.compute_pyxtal(*batch, kind=0, n_max=4, l_max=4, cutoff=25.0,
                                                    control=control),
    "so4": lambda batch, control: dc.compute_pyxtal(*batch, kind=2, l_max=4, cutoff=40.0, control=control),
    "featomic expansion": featomic_call(cutoff=40.0, max_radial=6, max_angular=6),
}


@pytest.mark.parametrize("family", [*LONG_CALLS, *(f"crowded {name}" for name in ONE_CROWDED_ATOM)])
def test_cancel_stops_a_single_large_structure_early(family):
    if family.startswith("crowded "):
        call = ONE_CROWDED_ATOM[family.removeprefix("crowded ")]
        batch = korvex.batch_from_atoms([Atoms("Na", cell=np.eye(3), pbc=True)])
    else:
        call = LONG_CALLS[family]
        batch = korvex.batch_from_atoms([rattled_rock_salt((4, 4, 4))])
    control = dc.ComputeControl()
    outcome = {}

    def run():
        start = time.perf_counter()
        try:
            call(batch, control)
        except dc.CancelledError:
            outcome["cancelled"] = True
        outcome["seconds"] = time.perf_counter() - start

    with openmp_threads(1):
        start = time.perf_counter()
        call(batch, None)
        full = time.perf_counter() - start
        worker = threading.Thread(target=run)
        worker.start()
        while control.total() != 1 and worker.is_alive():
            time.sleep(0.001)
        time.sleep(0.02)
        control.cancel()
        worker.join(timeout=120)
    assert outcome.get("cancelled") and control.cancelled() and control.completed() == 0
    assert outcome["seconds"] < 0.5 * full, (outcome["seconds"], full)


# --- atoms with thousands of neighbours, handled in blocks ------------------------------------------------------

def c00ps(**fields):
    options = dc.C00PSMlffOptions()
    for name, value in dict(species=[11], n_radial=5, l_max=4, **fields).items():
        setattr(options, name, value)
    return dc.C00PSMlffCalculator(options)


CROWDED_ROWS = {
    "sbessel": lambda batch: c00ps(r_cut=11.0).compute(*batch),
    "sbessel super vector": lambda batch: c00ps(r_cut=11.0, super_vector=True, angular_weight=3.0).compute(*batch),
    "so3": lambda batch: dc.compute_pyxtal(*batch, kind=0, n_max=3, l_max=3, cutoff=11.0),
    "featomic power": lambda batch: dc.compute_featomic_spherical(*batch, species=[11], kind=3, cutoff=11.0,
                                                                  max_radial=4, max_angular=3),
    "soapturbo": lambda batch: dc.SoapTurboCalculator(soapturbo_options(
        [11], alpha_max=4, l_max=4, rcut_hard=11.0, rcut_soft=10.5)).compute(*batch),
}


@pytest.mark.parametrize("family", CROWDED_ROWS)
def test_an_atom_with_thousands_of_neighbours_is_the_same_in_a_supercell(family):
    # About 5,600 neighbours: more than one block of them. Both cells describe the same crystal, so every
    # atom has the same environment; only the order of the neighbours differs.
    lone = Atoms("Na", cell=np.eye(3), pbc=True)
    rows = CROWDED_ROWS[family](korvex.batch_from_atoms([lone]))
    doubled = CROWDED_ROWS[family](korvex.batch_from_atoms([lone.repeat((2, 1, 1))]))
    np.testing.assert_allclose(doubled, np.repeat(rows, 2, axis=0), rtol=1e-9, atol=1e-12 * np.abs(rows).max())


# --- fork ----------------------------------------------------------------------------------------------------

def ead_rows(batch):
    return dc.compute_ead(*batch, cutoff=5.0, eta=[0.5], rs=[0.0, 2.0])


def test_forked_children_compute_after_a_parallel_call_in_the_parent():
    batch = korvex.batch_from_atoms([rattled_rock_salt((2, 2, 2), seed=k) for k in range(4)])
    with openmp_threads(2):
        expected = ead_rows(batch)
    with multiprocessing.get_context("fork").Pool(2) as pool:
        pending = pool.map_async(ead_rows, [batch, batch])
        results = pending.get(timeout=60)
    for result in results:
        np.testing.assert_array_equal(result, expected)


# --- command line and notebook functions ------------------------------------------------------------------

PARTIAL_CIF = """data_disordered
_cell_length_a 4.0
_cell_length_b 4.0
_cell_length_c 4.0
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 90
_symmetry_space_group_name_H-M 'P 1'
loop_
_atom_site_label
_atom_site_type_symbol
_atom_site_fract_x
_atom_site_fract_y
_atom_site_fract_z
_atom_site_occupancy
Fe1 Fe 0.0 0.0 0.0 0.5
Co1 Co 0.0 0.0 0.0 0.5
O1 O 0.5 0.5 0.5 1.0
"""


@pytest.fixture
def files(tmp_path):
    from ase.io import write

    from ase.build import molecule

    crystal = tmp_path / "silicon.extxyz"
    write(crystal, [bulk("Si", "diamond", a=5.43), bulk("Si", "diamond", a=5.5)])
    water = tmp_path / "water.xyz"
    write(water, molecule("H2O"))
    odd = tmp_path / "odd@1"  # a real file whose name looks like a selection
    write(odd, bulk("Si", "diamond", a=5.43), format="extxyz")
    (tmp_path / "out.npy").mkdir()
    (tmp_path / "disordered.cif").write_text(PARTIAL_CIF)
    return dict(crystal=crystal, water=water, odd=odd, tmp=tmp_path, folder=tmp_path / "out.npy")


CLI_ERRORS = [
    (["mbtr", "{tmp}"], 1, "korvex mbtr: error: cannot read '{tmp}': it is a directory"),
    (["mbtr", "{crystal}@abc"], 1, "korvex mbtr: error: cannot read '{crystal}@abc': 'abc' is not a structure index "
                                 "(an integer or a slice such as :1000)"),
    (["mbtr", "{crystal}", "-o", "{folder}"], 2, "korvex mbtr: error: argument -o/--output: '{folder}' is a "
                                               "directory (see korvex mbtr --help)"),
    (["mbtr", "{crystal}", "--threads", "1099511627776"], 2,
     "korvex mbtr: error: argument --threads: must be at most 2147483647, got 1099511627776"),
    (["mbtr", "{crystal}", "--grid-n", str(2**31)], 1, "korvex mbtr: error: --grid-n must be at most 2147483647, "
                                                      "got 2147483648"),
    (["matrix", "{crystal}", "--n-atoms-max", str(2**63)], 1,
     "korvex matrix: error: --n-atoms-max must be at most 2147483647, got 9223372036854775808"),
    (["ead", "{crystal}", "--eta=-1000", "--rs", "0"], 1,
     "korvex ead: error: EAD produced non-finite values; check eta, rs, cutoff and max_degree"),
    (["ead", "{water}", "--eta", "1", "--rs", "0", "--vacuum", "1e300"], 1,
     "korvex ead: error: vacuum must be at most 1e+100, got 1e+300"),
    # Ranges the help promises are those the extension computes.
    (["featomic", "{crystal}", "--max-radial", "21"], 1,
     "korvex featomic: error: --max-radial must be between 0 and 20, got 21"),
    (["soapturbo", "{crystal}", "--alpha-max", "11", "--basis", "poly3gauss"], 1,
     "korvex soapturbo: error: --alpha-max must be between 1 and 10, got 11"),
]


@pytest.mark.parametrize("argv, status, message", CLI_ERRORS)
def test_command_line_errors_name_the_problem(files, capsys, argv, status, message):
    from korvex import cli

    argv = [item.format(**files) for item in argv]
    if "-o" not in argv:
        argv += ["-o", str(files["tmp"] / "result.npy")]
    assert cli.main(argv + ["--quiet"]) == status
    errors = capsys.readouterr().err
    assert errors.startswith(message.format(**files)) and errors.count("\n") == 1
    assert not (files["tmp"] / "result.npy").exists()


def test_command_line_reads_names_with_at_signs_and_warns_of_partial_occupancy(files, capsys):
    from korvex import cli

    out = files["tmp"] / "result.npy"
    assert cli.main(["ead", str(files["odd"]), "--eta", "1", "--rs", "0", "-o", str(out), "--quiet"]) == 0
    assert cli.main(["ead", f"{files['crystal']}@0", "--eta", "1", "--rs", "0", "-o", str(out), "--quiet"]) == 0
    assert cli.main(["ead", str(files["tmp"] / "disordered.cif"), "--eta", "1", "--rs", "0", "-o", str(out)]) == 0
    assert ("has partially occupied sites in 1 structure; each such site is taken as one fully occupied species"
            in capsys.readouterr().err)


@pytest.mark.parametrize("family, keywords", [("sbessel", dict(n_radial=True)), ("featomic", dict(max_angular=False)),
                                              ("soapturbo", dict(alpha_max=[True]))])
def test_notebook_functions_refuse_booleans_for_integer_parameters(family, keywords):
    from korvex import descriptors

    name, value = next(iter(keywords.items()))
    shown = value[0] if isinstance(value, list) else value
    with pytest.raises(ValueError, match=f"^{name} must be an integer, got {shown}$"):
        getattr(descriptors, family)(bulk("Si"), **keywords)


def test_notebook_function_refuses_a_thread_count_beyond_the_extension():
    from korvex import descriptors

    with pytest.raises(ValueError, match="^threads must be between 0 and 2147483647, got 1099511627776$"):
        descriptors.ead(bulk("Si"), eta=[1.0], rs=[0.0], threads=2**40)


def test_interrupt_before_the_computation_resets_its_control_still_cancels():
    # As a family that builds a basis before its call resets the control: the Ctrl-C arrives first.
    import os
    import signal

    from korvex.progress import Cancelled, run_with_progress

    control = dc.ComputeControl()

    def work():
        time.sleep(0.3)
        control.reset(1)
        deadline = time.perf_counter() + 20
        while not control.cancelled() and time.perf_counter() < deadline:
            time.sleep(0.01)
        return "ran to the end"

    timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.perf_counter()
    with pytest.raises(Cancelled):
        run_with_progress(work, control)
    assert time.perf_counter() - start < 10


def test_sigterm_cancels_like_ctrl_c_and_leaves_nothing_behind(tmp_path):
    import signal
    import subprocess
    import sys

    from ase.io import write

    many = tmp_path / "many.extxyz"
    write(many, [bulk("Si", "diamond", a=5.43, cubic=True)] * 200)
    output = tmp_path / "out.npy"
    np.save(output, np.arange(3.0))
    process = subprocess.Popen([sys.executable, "-m", "korvex", "mbtr", str(many), "--geometry", "angle",
                                "--weighting", "smooth_cutoff", "--r-cut", "12", "--grid-max", "180",
                                "--grid-sigma", "2", "-o", str(output), "--debug"],
                               stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while not any("computing" in line for line in lines):
            line = process.stderr.readline()
            assert line, f"command ended early: {lines}"
            lines.append(line)
        time.sleep(0.2)
        process.send_signal(signal.SIGTERM)
        _, remaining = process.communicate(timeout=60)
    finally:
        process.kill()
    assert process.returncode == 143
    assert remaining.splitlines()[-1].startswith("korvex: cancelled after")
    np.testing.assert_array_equal(np.load(output), np.arange(3.0))
    assert sorted(path.name for path in tmp_path.iterdir()) == ["many.extxyz", "out.npy"]
