"""What each public entry of ``_descriptor_cpp`` and each field of its options records means (Markdown).

The extension carries its signatures (names, types, defaults) itself; the reference page joins them
with these texts, and the build warns about any entry or field missing here, or described here but gone.
"""

BATCH = ("`numbers`, `positions`, `cells`, `pbc`, `offsets`: the batch of structures "
         "(see [the batch arrays](batch-arrays))")

ENTRIES = {
    "build_neighbor_graph": "`(offsets, neighbors, shifts, vectors, squared_distances)` of one structure, treated "
                            "as periodic in all directions; every atom lists itself once. `cutoff` in Å.",
    "compute_coulomb_matrix": "One row per structure: the Coulomb matrix (plain Cartesian distances) padded to "
                              "`n_atoms_max` atoms, flattened, or its eigenvalues with "
                              "`permutation=\"eigenspectrum\"`. See [Matrices](families/matrix.md).",
    "compute_matrix": "The same rows for the sine (`kind` 0), Ewald sum (1, parallel over structures) or Coulomb (2) "
                      "matrix. `accuracy`, `w`, `r_cut` (Å), `g_cut` (1/Å) and `a` (1/Å) are the Ewald "
                      "parameters. See [Matrices](families/matrix.md).",
    "compute_mbtr": "Many-body tensor representation: Gaussian-broadened histograms of atomic numbers, distances, "
                    "inverse distances, angles or cosines per species combination; one row per structure, or per "
                    "atom with `local=True` (`korvex.mbtr` names the codes and blocks). See [MBTR](families/mbtr.md).",
    "compute_ead": "Embedded-atom density per atom: Cartesian moments of Gaussian shells, columns (degree, eta, rs); "
                   "`eta` (1/Å²) and `rs` (Å) are required, give them by keyword. See [EAD](families/ead.md).",
    "compute_pyxtal": "PyXtal-compatible per-atom SO3 power spectrum (`kind` 0) or SO4 bispectrum (1 element-weighted, "
                      "3 explicit, anything else weighted). See [PyXtal SO3 and SO4](families/pyxtal.md).",
    "compute_featomic_spherical": "Featomic-compatible spherical expansion (`kind` 0), radial spectrum (2), power "
                                  "spectrum (3) or LODE (4), one row per atom. See "
                                  "[Featomic-compatible family](families/featomic.md).",
    "compute_featomic_spherical_by_pair": "`(coefficients, pair_offsets, pairs)`: the expansion's contribution of "
                                          "every neighbour pair.",
    "compute_featomic_atomic_composition": "Species counts per structure, or one-hot rows per atom.",
    "compute_featomic_sorted_distances": "The nearest neighbour distances of every atom, per neighbour species.",
    "compute_featomic_neighbor_list": "`(pairs, pair_offsets)`: every pair within the cutoff as "
                                      "(i, j, shift, vector, distance).",
    "ComputeControl": "`cancel()`, `cancelled()`, `completed()`, `total()`, `reset(n)`: progress and cancellation of "
                      "a running call. Pass it as `control=` to any compute call; `cancel()` from another thread makes "
                      "the call raise `CancelledError`.",
    "CancelledError": "Raised by a cancelled computation (\"descriptor computation cancelled\").",
    "SoapCalculator": "SOAP power spectrum per atom or per structure (inner/outer average), four `compression` "
                      "layouts, Gaussian-type or polynomial radial basis. `korvex.soap_options` builds ready options. "
                      "See [SOAP](families/soap.md).",
    "SoapOptions": "SOAP settings record.\n\n```{korvex-options} SoapOptions\n```",
    "SoapTurboCalculator": "SOAPTurbo (soap_turbo) power spectrum per atom, unit length, zero rows outside "
                           "`central_species`. `korvex.soapturbo.soapturbo_options` builds ready options. See "
                           "[SOAPTurbo](families/soapturbo.md).",
    "SoapTurboOptions": "SOAPTurbo settings record; the per-species lists hold one value per entry of "
                        "`species`.\n\n```{korvex-options} SoapTurboOptions\n```",
    "AcsfCalculator": "Atom-centred symmetry functions G1–G5, one row per atom. `korvex.acsf_options` builds ready "
                      "options. See [ACSF](families/acsf.md).",
    "AcsfOptions": "ACSF settings record.\n\n```{korvex-options} AcsfOptions\n```",
    "C00PSMlffCalculator": "Spherical-Bessel radial block and Legendre angular block (C00PS-MLFF), one row per atom; "
                           "`radial_counts` gives the radial functions kept per degree. See "
                           "[C00PS-MLFF](families/sbessel.md).",
    "C00PSMlffOptions": "C00PS-MLFF settings record.\n\n```{korvex-options} C00PSMlffOptions\n```",
    "MtpCalculator": "Moment tensor descriptors of an MLIP-2 or MLIP-4 potential's basis, or of the built-in basis, "
                     "one row per atom. See [MTP](families/mtp.md).",
    "MtpOptions": "MTP settings record.\n\n```{korvex-options} MtpOptions\n```",
    "NepCalculator": "The descriptor vector of a NEP model file, one row per atom; `species` are the model's types, "
                     "`radial_cutoff` and `angular_cutoff` (Å), `n_max_radial`, `n_max_angular` and `l_max` come from "
                     "the file. See [NEP](families/nep.md).",
    "NepOptions": "NEP settings record.\n\n```{korvex-options} NepOptions\n```",
}

THREADS = ("", "worker threads; values below 1 mean all of OpenMP's threads")

OPTION_FIELDS = {
    "SoapOptions": {
        "species": ("", "atomic numbers; a species' channel is its position in this list (no sorting)"),
        "r_cut": ("Å", "cutoff radius"),
        "n_max": ("", "number N of radial basis functions"),
        "l_max": ("", "highest harmonic degree (0–20)"),
        "sigma": ("Å", "width of the atomic Gaussians"),
        "radial_basis": ("", "0 Gaussian-type basis, 1 polynomial basis"),
        "alphas": ("1/Å²", "Gaussian-type exponents, N·(l_max + 1) values (korvex.soap_options fills them)"),
        "betas": ("", "Gaussian-type orthonormalisation coefficients, N·N·(l_max + 1) values"),
        "radial_grid": ("Å", "polynomial basis: quadrature points within [0, r_cut]"),
        "radial_weights": ("Å", "polynomial basis: quadrature weights"),
        "radial_values": ("", "polynomial basis: N·G basis values, function n at point g at n·G + g"),
        "weighting_function": ("", "1 polynomial cutoff, 2 power law, 3 exponential"),
        "weighting_has_w0": ("", "replace the weight of the centre's own image by weighting_w0"),
        "weighting_has_function": ("", "apply the radial weighting function"),
        "weighting_r0": ("Å", "r0 of the weighting function"),
        "weighting_c": ("", "c of the weighting function"),
        "weighting_d": ("", "d of the weighting function"),
        "weighting_m": ("", "m of the weighting function"),
        "weighting_threshold": ("", "kept for DScribe users; the computation does not read it"),
        "weighting_w0": ("", "weight of the centre's own image"),
        "species_weights": ("", "one density multiplier per species, in the order of species"),
        "compression": ("", "feature layout: 0 all species pairs, 1 DScribe's mu2, 2 mu1nu1, 3 crossover"),
        "inner_average": ("", "average the expansion coefficients over each structure"),
        "outer_average": ("", "average the per-atom power spectra over each structure"),
        "num_threads": THREADS,
    },
    "SoapTurboOptions": {
        "species": ("", "atomic numbers; their order fixes the order of the radial blocks"),
        "alpha_max": ("", "number of radial functions, per species"),
        "central_species": ("", "atomic numbers whose atoms get rows; empty: all"),
        "atom_sigma_r": ("Å", "radial Gaussian width, per species"),
        "atom_sigma_r_scaling": ("", "growth of the radial width with distance, per species"),
        "atom_sigma_t": ("Å", "angular Gaussian width, per species"),
        "atom_sigma_t_scaling": ("", "growth of the angular width with distance, per species"),
        "amplitude_scaling": ("", "exponent of the amplitude damping 1 + 2x³ − 3x², per species (0: none)"),
        "central_weight": ("", "weight of the central atom's own Gaussian, per species"),
        "l_max": ("", "highest angular momentum"),
        "rcut_hard": ("Å", "outer cutoff"),
        "rcut_soft": ("Å", "start of the soft region"),
        "nf": ("", "sharpness of the soft-region filter"),
        "radial_enhancement": ("", "0, 1 or 2: neighbours weighted by distance"),
        "basis": ("", "0 polynomials only (poly3), 1 polynomials and one Gaussian (poly3gauss)"),
        "compression": ("", "\"\" (none), \"trivial\" or \"0_0\" … \"2_2\""),
        "num_threads": THREADS,
    },
    "AcsfOptions": {
        "species": ("", "atomic numbers, in the order of the blocks"),
        "r_cut": ("Å", "cutoff radius"),
        "g2_params": ("1/Å², Å", "2·n_g2 values: pairs (η, R_s)"),
        "g3_params": ("1/Å", "n_g3 values: κ"),
        "g4_params": ("1/Å², –, –", "3·n_g4 values: triples (η, ζ, λ)"),
        "g5_params": ("1/Å², –, –", "3·n_g5 values: triples (η, ζ, λ)"),
        "n_g2": ("", "number of G2 terms"),
        "n_g3": ("", "number of G3 terms"),
        "n_g4": ("", "number of G4 terms"),
        "n_g5": ("", "number of G5 terms"),
        "num_threads": THREADS,
    },
    "C00PSMlffOptions": {
        "species": ("", "atomic numbers, in the order of the channels"),
        "r_cut": ("Å", "cutoff radius"),
        "n_radial": ("", "radial functions of degree 0 (at most 100)"),
        "l_max": ("", "highest Legendre degree (at most 50)"),
        "cutoff_function": ("", "0 cosine, 1 cubic, 2 polynomial, 3 polynomial over 1 + (r/2)⁷"),
        "include_radial": ("", "compute the radial block"),
        "include_angular": ("", "compute the angular block"),
        "normalize_radial": ("", "scale the radial block to unit length"),
        "normalize_angular": ("", "scale the angular block to unit length"),
        "super_vector": ("", "weight the blocks and scale the whole row to unit length"),
        "radial_weight": ("", "weight of the radial block in the super vector"),
        "angular_weight": ("", "weight of the angular block in the super vector"),
        "exclude_self_interaction": ("", "leave out the k = k' terms of the angular sums"),
        "num_threads": THREADS,
    },
    "MtpOptions": {
        "species": ("", "atomic numbers in the order of the potential's species 0, 1, …"),
        "potential_path": ("", "MLIP-2 (1.1.0) or MLIP-4 JSON file; empty: the built-in basis"),
        "min_dist": ("Å", "built-in basis: lower end of the radial interval"),
        "max_dist": ("Å", "built-in basis: cutoff"),
        "radial_basis_size": ("", "built-in basis: Chebyshev polynomials per radial function"),
        "radial_funcs_count": ("", "built-in basis: radial functions per species"),
        "max_rank": ("", "built-in basis: highest tensor rank (0–5)"),
        "num_threads": THREADS,
    },
    "NepOptions": {
        "model_path": ("", "NEP model file (nep.txt) of version 3, 4 or 5"),
        "num_threads": THREADS,
    },
}
