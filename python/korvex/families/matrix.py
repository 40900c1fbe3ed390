"""Whole-structure matrices: Coulomb, sine and Ewald sum."""

from __future__ import annotations

from korvex.families.base import (INVERSE_LENGTH, LENGTH, Family, Parameter, at_least, gradient_hooks,
                                  inside_unit_interval, keywords_after, largest_structure, non_negative, positive)


def _coulomb_parameters(p):
    return dict(n_atoms_max=p["n_atoms_max"], permutation=p["permutation"], exponent=p["exponent"])


def _coulomb(module, batch, species, p, threads, control):
    return module.compute_coulomb_matrix(*batch, **_coulomb_parameters(p), control=control)


def _matrix_parameters(p):
    return dict(n_atoms_max=p["n_atoms_max"], permutation=p["permutation"], exponent=p["exponent"], kind=p["kind"],
                accuracy=p["accuracy"], w=p["w"], r_cut=p["r_cut"], g_cut=p["g_cut"], a=p["a"])


def _matrix(module, batch, species, p, threads, control):
    return module.compute_matrix(*batch, **_matrix_parameters(p), control=control)


N_ATOMS_MAX = Parameter("n_atoms_max", "int", None, "matrix size in atoms; no structure may have more",
                        check=at_least(1), from_input=largest_structure,
                        input_default="the atom count of the largest structure")


PERMUTATION = Parameter(
    "permutation", "choice", "sorted_l2",
    "how rows are made independent of atom order: none (atom order of the file), sorted_l2 (rows and "
    "columns sorted by decreasing row norm) or eigenspectrum (the eigenvalues by decreasing magnitude, "
    "n_atoms_max values per structure)",
    choices={"none": None, "sorted_l2": None, "eigenspectrum": None})


def _row_and_column_blocks(p):
    # An atom moves only its row and column of the matrix; every eigenvalue moves with every atom.
    return p["permutation"] != "eigenspectrum"


def _exponent(check):
    return Parameter("exponent", "float", 2.4, "exponent of the atomic number on the diagonal, 0.5·Z^exponent",
                     check=check)


FAMILIES = (
    Family(
        name="coulomb",
        summary="Coulomb matrix of each structure, made independent of atom order",
        description="Coulomb matrix Z_i·Z_j/|r_i - r_j| with 0.5·Z^exponent on the diagonal, from the positions "
                    "as stored (no periodic images), padded to n_atoms_max; one row per structure.",
        requires=("compute_coulomb_matrix",),
        uses_species=False,
        parameters=(
            N_ATOMS_MAX,
            PERMUTATION,
            _exponent(None),
        ),
        compute=_coulomb,
        **gradient_hooks("coulomb_matrix", keywords_after(lambda batch, species, p: _coulomb_parameters(p))),
        gradient_blocks=_row_and_column_blocks,
        cutoff=lambda p: None,
        per_atom=lambda p: False,
    ),
    Family(
        name="matrix",
        summary="sine, Ewald sum or Coulomb matrix of each structure",
        description="Whole-structure matrix made independent of atom order and padded to n_atoms_max; one row "
                    "per structure. The sine and Ewald matrices depend on the lattice, so they need structures "
                    "periodic in all three directions.",
        requires=("compute_matrix",),
        uses_species=False,
        parameters=(
            Parameter("kind", "choice", "sine", "matrix: sine, ewald or coulomb",
                      choices={"sine": 0, "ewald": 1, "coulomb": 2}),
            N_ATOMS_MAX,
            PERMUTATION,
            _exponent(positive),
            Parameter("accuracy", "float", 1e-05, "ewald: accuracy that sets the default cutoffs",
                      check=inside_unit_interval),
            Parameter("w", "float", 1.0, "ewald: weight balancing real- and reciprocal-space work in the "
                      "default screening parameter"),
            Parameter("r_cut", "float", 0.0, "ewald: real-space cutoff, 0 for the default from accuracy "
                      "(give together with --g-cut)", unit=LENGTH, check=non_negative),
            Parameter("g_cut", "float", 0.0, "ewald: reciprocal-space cutoff, 0 for the default from accuracy "
                      "(give together with --r-cut)", unit=INVERSE_LENGTH, check=non_negative),
            Parameter("a", "float", 0.0, "ewald: screening parameter alpha, 0 for the default", unit=INVERSE_LENGTH,
                      check=non_negative),
        ),
        compute=_matrix,
        **gradient_hooks("matrix", keywords_after(lambda batch, species, p: _matrix_parameters(p))),
        gradient_blocks=_row_and_column_blocks,
        cutoff=lambda p: None,
        per_atom=lambda p: False,
        lattice_bound=lambda p: None if p["kind"] == "coulomb" else f"the {p['kind']} matrix",
    ),
)
