"""The rows of the migration tables: a peer library's call beside the Korvex call that gives the same numbers.

The documentation shows the code of both sides as it is here; ``tests/test_migration.py`` runs both sides of
every row (``structures`` bound to a few rattled rock-salt cells, ``np`` to NumPy, ``descriptors`` to
``korvex.descriptors``) and compares ``theirs``
with ``ours`` to the row's tolerance. A row whose peer side is not plain Python (a LAMMPS input line) has
``peer_check``, the Python that runs that input for the test.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Case:
    peer: str
    peer_code: str
    korvex_code: str
    agreement: str
    rtol: float = 0.0
    atol: float = 0.0  # relative to the largest value of theirs
    requires: str = ""  # module the peer side imports
    peer_check: str = ""  # Python that computes `theirs` when peer_code is not Python


DSCRIBE = "dscribe.descriptors"
FEATOMIC_CUTOFF = '{"radius": 4.5, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}'

CASES = (
    Case("DScribe", """
from dscribe.descriptors import SOAP
soap = SOAP(species=["Na", "Cl"], r_cut=5.0, n_max=6, l_max=4,
            sigma=0.5, periodic=True)
theirs = np.concatenate([soap.create(a) for a in structures])
""", """
ours = descriptors.soap(structures, r_cut=5.0, n_max=6, l_max=4,
                        sigma=0.5, average="off")
""", "1e-10 of the largest value", atol=1e-10, requires=DSCRIBE),
    Case("DScribe", """
soap = SOAP(species=["Na", "Cl"], r_cut=5.0, n_max=4, l_max=4,
            sigma=0.5, rbf="polynomial", average="inner",
            compression={"mode": "mu1nu1"}, periodic=True)
theirs = np.array([soap.create(a) for a in structures])
""", """
ours = descriptors.soap(structures, r_cut=5.0, n_max=4, l_max=4,
                        sigma=0.5, basis="polynomial",
                        average="inner", compression=2)
""", "1e-10 of the largest value", atol=1e-10, requires=DSCRIBE),
    Case("DScribe", """
soap = SOAP(species=["Na", "Cl"], r_cut=5.0, n_max=4, l_max=3,
            sigma=0.5, weighting={"function": "pow", "r0": 2.0,
                                  "c": 1.0, "d": 1.0, "m": 2.0},
            periodic=True)
theirs = np.concatenate([soap.create(a) for a in structures])
""", """
ours = descriptors.soap(structures, r_cut=5.0, n_max=4, l_max=3,
                        sigma=0.5, weighting="power",
                        weighting_r0=2.0, weighting_c=1.0,
                        weighting_d=1.0, weighting_m=2.0,
                        average="off")
""", "1e-10 of the largest value", atol=1e-10, requires=DSCRIBE),
    Case("DScribe", """
from dscribe.descriptors import ACSF
acsf = ACSF(species=["Na", "Cl"], r_cut=6.0, g2_params=[[0.5, 1.0]],
            g3_params=[1.0], g4_params=[[0.01, 1.0, -1.0]],
            g5_params=[[0.01, 2.0, 1.0]], periodic=True)
theirs = np.concatenate([acsf.create(a) for a in structures])
""", """
ours = descriptors.acsf(structures, r_cut=6.0, g2=[(0.5, 1.0)],
                        g3=[1.0], g4=[(0.01, 1.0, -1.0)],
                        g5=[(0.01, 2.0, 1.0)])
""", "1e-10 relative", rtol=1e-10, requires=DSCRIBE),
    Case("DScribe", """
from dscribe.descriptors import MBTR
mbtr = MBTR(species=["Na", "Cl"], geometry={"function": "distance"},
            grid={"min": 0, "max": 6, "n": 60, "sigma": 0.1},
            weighting={"function": "exp", "scale": 0.5,
                       "threshold": 1e-3},
            normalization="l2", periodic=True)
theirs = np.array([mbtr.create(a) for a in structures])
""", """
ours = descriptors.mbtr(structures, geometry="distance", grid_min=0,
                        grid_max=6, grid_n=60, grid_sigma=0.1,
                        weighting="exp", scale=0.5, threshold=1e-3,
                        r_cut=0, normalization="l2")
""", "1e-8 relative", rtol=1e-8, atol=1e-9, requires=DSCRIBE),
    Case("DScribe", """
from dscribe.descriptors import CoulombMatrix, EwaldSumMatrix, SineMatrix
cm = CoulombMatrix(n_atoms_max=8, permutation="sorted_l2")
theirs = np.array([cm.create(a) for a in structures])
""", """
ours = descriptors.coulomb(structures, n_atoms_max=8,
                           permutation="sorted_l2")
""", "1e-14 of the largest value", atol=1e-14, requires=DSCRIBE),
    Case("DScribe", """
sm = SineMatrix(n_atoms_max=8, permutation="eigenspectrum")
theirs = np.array([sm.create(a) for a in structures])
""", """
ours = descriptors.matrix(structures, kind="sine", n_atoms_max=8,
                          permutation="eigenspectrum")
""", "1e-12 of the largest value", atol=1e-12, requires=DSCRIBE),
    Case("DScribe", """
em = EwaldSumMatrix(n_atoms_max=8, permutation="none")
theirs = np.array([em.create(a, accuracy=1e-6) for a in structures])
""", """
ours = descriptors.matrix(structures, kind="ewald", n_atoms_max=8,
                          permutation="none", accuracy=1e-6)
""", "1e-12 of the largest value", atol=1e-12, requires=DSCRIBE),

    Case("featomic", f"""
import featomic
hypers = {{
    "cutoff": {FEATOMIC_CUTOFF},
    "density": {{"type": "Gaussian", "width": 0.3}},
    "basis": {{"type": "TensorProduct", "max_angular": 4,
              "radial": {{"type": "Gto", "max_radial": 5}},
              "spline_accuracy": None}},
}}
theirs = featomic.SphericalExpansion(**hypers).compute(structures)
""", """
from korvex import metatensor
ours = metatensor.featomic(structures, kind="expansion", cutoff=4.5,
                           density_width=0.3, max_radial=5,
                           max_angular=4)
""", "same labels, 1e-10 of the largest value", atol=1e-10, requires="featomic"),
    Case("featomic", """
theirs = featomic.SoapPowerSpectrum(**hypers).compute(structures)
""", """
ours = metatensor.featomic(structures, kind="power", cutoff=4.5,
                           density_width=0.3, max_radial=5,
                           max_angular=4)
""", "same labels, 1e-10 of the largest value", atol=1e-10, requires="featomic"),
    Case("featomic", f"""
radial = featomic.SoapRadialSpectrum(
    cutoff={FEATOMIC_CUTOFF},
    density={{"type": "Gaussian", "width": 0.3}},
    basis={{"radial": {{"type": "Gto", "max_radial": 5}},
           "spline_accuracy": None}})
theirs = radial.compute(structures)
""", """
ours = metatensor.featomic(structures, kind="radial", cutoff=4.5,
                           density_width=0.3, max_radial=5)
""", "same labels, 1e-10 of the largest value", atol=1e-10, requires="featomic"),
    Case("featomic", """
lode = featomic.LodeSphericalExpansion(
    k_cutoff=1.5,
    density={"type": "SmearedPowerLaw", "smearing": 0.5, "exponent": 1},
    basis={"type": "TensorProduct", "max_angular": 3,
           "radial": {"type": "Gto", "max_radial": 4, "radius": 4.0},
           "spline_accuracy": None})
theirs = lode.compute(structures)
""", """
ours = metatensor.featomic(structures, kind="lode", k_cutoff=1.5,
                           density_width=0.5, exponent=1,
                           max_radial=4, max_angular=3,
                           radial_radius=4.0)
""", "same labels, 1e-10 of the largest value", atol=1e-10, requires="featomic"),

    Case("quippy", """
from quippy.descriptors import Descriptor
turbo = Descriptor(
    "soap_turbo l_max=6 alpha_max={5 5} rcut_hard=4.5 rcut_soft=3.8 "
    "nf=4.0 basis=poly3 scaling_mode=polynomial "
    "amplitude_scaling={1.0 1.0} n_species=2 species_Z={11 17} "
    "central_index=1 radial_enhancement=0 central_weight={1.0 1.0} "
    "atom_sigma_r={0.5 0.5} atom_sigma_t={0.5 0.5} "
    "atom_sigma_r_scaling={0.0 0.0} atom_sigma_t_scaling={0.0 0.0} "
    "add_species=F")
# rows of the central species (species_Z[central_index - 1]) only
theirs = np.concatenate([turbo.calc(a)["data"] for a in structures])
""", """
rows = descriptors.soapturbo(
    structures, species=[11, 17], alpha_max=[5, 5], l_max=6,
    rcut_hard=4.5, rcut_soft=3.8, nf=4.0, basis="poly3",
    amplitude_scaling=[1.0], central_weight=[1.0],
    atom_sigma_r=[0.5], atom_sigma_t=[0.5], central_species=[11])
# other species get zero rows
numbers = np.concatenate([a.numbers for a in structures])
ours = rows[numbers == 11]
""", "1e-10 absolute", atol=1e-10, requires="quippy"),

    Case("PyXtal_FF", """
from pyxtal_ff.descriptors.SO3 import SO3
so3 = SO3(nmax=4, lmax=4, rcut=4.0, alpha=2.0, derivative=False)
theirs = np.vstack([so3.calculate(a)["x"] for a in structures])
""", """
ours = descriptors.so3(structures, n_max=4, l_max=4, cutoff=4.0,
                       alpha=2.0)
""", "1e-10 of the largest value", atol=1e-10, requires="pyxtal_ff", peer_check="""
from benchmarks.pyxtal_peers import pyxtal_ff_modules
so3_module, _, _ = pyxtal_ff_modules()
so3 = so3_module.SO3(4, 4, 4.0, 2.0, derivative=False)
theirs = np.vstack([so3.calculate(a)["x"] for a in structures])
"""),
    Case("PyXtal_FF", """
from pyxtal_ff.descriptors.SO4 import SO4_Bispectrum
so4 = SO4_Bispectrum(lmax=3, rcut=4.0, derivative=False)
theirs = np.vstack([so4.calculate(a)["x"] for a in structures])
""", """
ours = descriptors.so4(structures, kind="element", l_max=3,
                       cutoff=4.0)
""", "1e-10 of the largest value", atol=1e-10, requires="pyxtal_ff", peer_check="""
from benchmarks.pyxtal_peers import pyxtal_ff_modules
_, so4_module, _ = pyxtal_ff_modules()
so4 = so4_module.SO4_Bispectrum(3, 4.0, derivative=False)
theirs = np.vstack([so4.calculate(a)["x"] for a in structures])
"""),

    Case("LAMMPS", """
# compute ID group sna/atom rcutfac rfac0 twojmax R_1 R_2 w_1 w_2 keywords
# (types 1, 2 = Na, Cl)
compute sna all sna/atom 1.2 0.99363 6 2.0 2.4 1.0 0.8 &
        rmin0 0.0 switchflag 1 bzeroflag 0 quadraticflag 0
""", """
ours = descriptors.so4(structures, kind="explicit", twojmax=6,
                       rcutfac=1.2, rfac0=0.99363, rmin0=0.0,
                       radii=[(11, 2.0), (17, 2.4)],
                       weights=[(11, 1.0), (17, 0.8)], diagonal=3)
""", "1e-12 relative", rtol=1e-12, atol=1e-14, requires="lammps", peer_check="""
from benchmarks.pyxtal_peers import lammps_bispectrum
theirs, _ = lammps_bispectrum(structures, 6, 1.2, 0.99363, 0.0, {11: 2.0, 17: 2.4}, {11: 1.0, 17: 0.8})
"""),

    Case("motep", """
from motep.calculator import make_mtp_engine
from motep.io.mlip.mtp import read_mtp
data = read_mtp("pot.mtp")
data.species = [11, 17]
rows = []
for a in structures:
    engine = make_mtp_engine("cext")(data, mode="run")
    engine.calculate(a)
    rows.append(engine.mbd.vatoms.T)
theirs = np.concatenate(rows)
""", """
ours = descriptors.mtp(structures, potential="pot.mtp",
                       species=[11, 17])
# a row starts with the constant basis function 1
ours = ours[:, 1:]
""", "1e-10 relative", rtol=1e-10, requires="motep"),

    Case("calorine", """
from calorine.nep import get_descriptors
theirs = np.concatenate([get_descriptors(a, "nep.txt")
                         for a in structures])
""", """
ours = descriptors.nep(structures, model="nep.txt")
""", "1e-11 relative", rtol=1e-11, atol=1e-13, requires="calorine"),
)


# Each peer's names beside Korvex's (keyword arguments of korvex.descriptors and the command line's options).
PARAMETER_NAMES = {
    "DScribe": (
        ("SOAP(...).create(atoms, n_jobs=N)", "descriptors.soap(structures, ..., threads=N)"),
        ("species=[...] (sorted by DScribe)", "species=[...] (blocks in the order given; default: sorted)"),
        ("r_cut, n_max, l_max, sigma", "r_cut, n_max, l_max, sigma"),
        ('rbf="gto" | "polynomial"', 'basis="gto" | "polynomial"'),
        ('average="off" | "inner" | "outer"', 'average="off" | "inner" | "outer"'),
        ('compression={"mode": "off" | "mu2" | "mu1nu1" | "crossover"}', "compression=0 | 1 | 2 | 3"),
        ('weighting={"function": "poly" | "pow" | "exp", "r0", "c", "d", "m"}',
         'weighting="polynomial" | "power" | "exponential", weighting_r0, weighting_c, weighting_d, weighting_m'),
        ('weighting={..., "w0": w}', "centre_weight=w"),
        ("periodic=True | False", "always periodic; open directions are padded with vacuum"),
        ("ACSF(g2_params=[[eta, R_s]], g3_params=[kappa], g4_params=[[eta, zeta, lambda]], g5_params=...)",
         "descriptors.acsf(g2=[(eta, r_s)], g3=[kappa], g4=[(eta, zeta, lambda)], g5=...)"),
        ('MBTR(geometry={"function": f}, grid={"min", "max", "n", "sigma"})',
         "descriptors.mbtr(geometry=f, grid_min, grid_max, grid_n, grid_sigma)"),
        ('MBTR(weighting={"function": "exp", "scale", "threshold"})', 'weighting="exp", scale, threshold'),
        ('MBTR(weighting={"function": "inverse_square" | "smooth_cutoff", "r_cut", "sharpness"})',
         'weighting="inverse_square" | "smooth_cutoff", r_cut, sharpness'),
        ("MBTR(normalization=..., normalize_gaussians=...)", "normalization=..., normalize_gaussians=..."),
        ("LMBTR(...)", "descriptors.mbtr(..., local=True)"),
        ("CoulombMatrix(n_atoms_max, permutation)", "descriptors.coulomb(n_atoms_max, permutation)"),
        ("SineMatrix(n_atoms_max, permutation)", 'descriptors.matrix(kind="sine", n_atoms_max, permutation)'),
        ("EwaldSumMatrix(...).create(atoms, accuracy, w, r_cut, g_cut, a)",
         'descriptors.matrix(kind="ewald", accuracy, w, r_cut, g_cut, a)'),
    ),
    "featomic": (
        ("SphericalExpansion, SoapRadialSpectrum, SoapPowerSpectrum, LodeSphericalExpansion",
         'kind="expansion" | "radial" | "power" | "lode"'),
        ('cutoff={"radius": r, "smoothing": {"type": "ShiftedCosine", "width": 0.5}}',
         "cutoff=r (smoothed over its last min(r, 0.5))"),
        ('density={"type": "Gaussian", "width": w}', "density_width=w"),
        ('density={"type": "SmearedPowerLaw", "smearing": w, "exponent": p}', "density_width=w, exponent=p"),
        ('basis={"max_angular": L, "radial": {"type": "Gto", "max_radial": N}}', "max_angular=L, max_radial=N"),
        ('basis={"radial": {..., "radius": R}} (LODE)', "radial_radius=R"),
        ("k_cutoff (LODE)", "k_cutoff"),
        ("calculator.compute(systems) -> TensorMap", "korvex.metatensor.featomic(structures, kind=...) -> TensorMap"),
        ("AtomicComposition(per_system)", "descriptors.featomic_composition(per_system)"),
        ("SortedDistances(cutoff, max_neighbors, separate_neighbor_types)",
         "descriptors.featomic_distances(cutoff, max_neighbors, separate_neighbor_types)"),
        ("NeighborList(cutoff, full_neighbor_list, self_pairs)", "descriptors.featomic_pairs(cutoff, full, self_pairs)"),
        ("SphericalExpansionByPair(...)", "descriptors.featomic_pair_expansion(cutoff, density_width, max_radial, "
                                          "max_angular)"),
    ),
    "quippy": (
        ('Descriptor("soap_turbo ...").calc(atoms)["data"]', "descriptors.soapturbo(structures, ...)"),
        ("species_Z={Z1 Z2}, n_species", "species=[Z1, Z2]"),
        ("central_index=k (one descriptor per central species)", "central_species=[Z, ...] (others get zero rows)"),
        ("l_max, rcut_hard, rcut_soft, nf, radial_enhancement", "the same names"),
        ("alpha_max, atom_sigma_r, atom_sigma_t, atom_sigma_r_scaling, atom_sigma_t_scaling, amplitude_scaling, "
         "central_weight ({...} per species)", "the same names (one value, or a list with one per species)"),
        ("basis=poly3 | poly3gauss", 'basis="poly3" | "poly3gauss"'),
        ("compress_mode=trivial | 0_0 ... 2_2", 'compression="trivial" | "0_0" ... "2_2"'),
        ("scaling_mode=polynomial", "the only scaling mode"),
    ),
    "PyXtal_FF": (
        ("SO3(nmax, lmax, rcut, alpha, weight_on)", "descriptors.so3(n_max, l_max, cutoff, alpha, weight_on)"),
        ("SO4.SO4_Bispectrum(lmax, rcut, normalize_U)",
         'descriptors.so4(kind="element", l_max, cutoff, normalize_u)'),
        ("SNAP.SO4_Bispectrum(weights, lmax, rcut, rfac0)",
         'descriptors.so4(kind="weighted", weights=[(Z, w)], l_max, cutoff, rfac0)'),
        ('calculate(atoms)["x"]', "one row per atom, in atom order"),
    ),
    "LAMMPS": (
        ("compute ID group sna/atom rcutfac rfac0 twojmax", 'descriptors.so4(kind="explicit", rcutfac, rfac0, twojmax'),
        ("R_1 ... R_N (per type)", "radii=[(Z, R), ...] (per element)"),
        ("w_1 ... w_N (per type)", "weights=[(Z, w), ...]"),
        ("rmin0", "rmin0"),
        ("switchflag 1, bzeroflag 0, quadraticflag 0", "what Korvex computes"),
        ("bispectrum components with j >= j1", "diagonal=3 (the default)"),
    ),
    "motep": (
        ("read_mtp(path); data.species = [...]", 'descriptors.mtp(structures, potential=path, species=[...])'),
        ('make_mtp_engine("cext")(data).calculate(atoms); engine.mbd.vatoms.T',
         "the rows without their first column (the constant 1)"),
    ),
    "calorine": (
        ("calorine.nep.get_descriptors(atoms, model_filename)", "descriptors.nep(structures, model=model_filename)"),
        ("one structure a call", "any number of structures a call"),
    ),
}
