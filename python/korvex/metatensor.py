"""The Featomic-compatible family as metatensor ``TensorMap`` objects laid out exactly as featomic's.

    from ase.build import bulk
    from korvex import metatensor
    structures = [bulk("NaCl", "rocksalt", a=5.64, cubic=True)]
    tensor = metatensor.featomic(structures, kind="power", cutoff=4.5, max_radial=6, max_angular=4)

``featomic(structures, kind=..., **parameters)`` takes the parameters of ``korvex.descriptors.featomic``
and returns what the matching featomic calculator returns (``SphericalExpansion``, ``SoapRadialSpectrum``,
``SoapPowerSpectrum`` or ``LodeSphericalExpansion``): the same keys, samples, components and properties in
the same order, with Korvex's values. Code written against featomic's output therefore runs unchanged.

featomic's blocks hold only the atoms that have a neighbour of the block's type (for the power spectrum,
of both types) strictly inside the cutoff, every atom counting as its own neighbour; LODE, whose potential
reaches every atom of the structure, has a block for every pair of types present in a structure.

With ``gradients=["positions", "strain"]`` (or one of them; not for LODE) every block carries featomic's
gradient blocks too: "positions" with samples (sample, system, atom) and an ``xyz`` component, "strain" with
samples (sample) and components ``xyz_2``, ``xyz_1`` (featomic's row-vector convention: the transpose of
``korvex.gradients``'). They come from the blocked layout of ``korvex.descriptors.featomic``, whose blocks are
featomic's keys.

Needs the ``metatensor`` extra (metatensor-core).
"""

from __future__ import annotations

import numpy as np


def featomic(structures, *, kind: str = "expansion", species=None, threads: int = 0, vacuum=None, control=None,
             gradients=None, **parameters):
    """The Featomic-compatible family's ``kind`` as featomic's ``TensorMap``.

    Parameters as for ``korvex.descriptors.featomic`` (``cutoff`` and ``density_width`` in Å, ``k_cutoff``
    in 1/Å, ``max_radial`` and ``max_angular`` inclusive); ``species`` fixes which types are computed
    (default: those of the structures) but, as in featomic, only types that occur give blocks. ``gradients``:
    "positions", "strain" or both, as featomic's gradient blocks (not for LODE).
    """
    import _descriptor_cpp

    from korvex.families import FAMILIES, prepare

    family = next(family for family in FAMILIES if family.name == "featomic")
    job = prepare(family, _descriptor_cpp, structures, dict(parameters, kind=kind), species=species, vacuum=vacuum)
    jacobian = None
    if gradients is None:
        rows = job.compute(threads=threads, control=control)
    elif job.parameters["kind"] == "lode":
        raise ValueError("LODE's gradients are not offered as a TensorMap: use korvex.descriptors.featomic(..., "
                         "kind='lode', gradients=...)")
    else:
        jacobian = job.jacobian(gradients, threads=threads, control=control, layout="blocks")
        rows = jacobian.values
    layout = _Layout(job.batch, job.species, job.parameters, jacobian)
    if job.parameters["kind"] == "lode":
        seen = layout.types_in_structure()
    else:
        seen = layout.neighbour_types(_descriptor_cpp, job.parameters["cutoff"])
    if job.parameters["kind"] == "power":
        return layout.power_spectrum(rows, seen)
    if job.parameters["kind"] == "radial":
        return layout.radial_spectrum(rows, seen)
    return layout.expansion(rows, seen)


class _Layout:
    """Rows of one computation, cut into featomic's blocks."""

    def __init__(self, batch, species, parameters, jacobian=None):
        numbers, offsets = batch[0], batch[4]
        self.batch = batch
        self.jacobian = jacobian  # blocked-layout gradients, or None
        self.numbers = numbers
        self.species = list(species)
        self.radial = parameters["max_radial"] + 1
        self.angular = parameters["max_angular"] + 1
        self.system = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets))
        self.atom = np.arange(len(numbers)) - offsets[self.system]
        self.centres = sorted(set(int(number) for number in numbers))
        position = np.zeros(max(self.species) + 1, dtype=np.int64)
        position[self.species] = np.arange(len(self.species))
        self.column = position[numbers]  # each atom's position in the species list

    def neighbour_types(self, module, cutoff: float) -> np.ndarray:
        """Atoms × species: whether an atom has a neighbour of that species strictly inside ``cutoff``, itself
        included."""
        pairs, _ = module.compute_featomic_neighbor_list(*self.batch, cutoff=cutoff, full_neighbor_list=True,
                                                         self_pairs=False)
        seen = np.zeros((len(self.numbers), len(self.species)), dtype=bool)
        seen[np.arange(len(self.numbers)), self.column] = True
        inside = pairs[:, 8] < cutoff
        seen[pairs[inside, 0].astype(np.int64), self.column[pairs[inside, 1].astype(np.int64)]] = True
        return seen

    def types_in_structure(self) -> np.ndarray:
        """Atoms × species: whether the atom's structure holds that species."""
        present = np.zeros((self.system.max(initial=-1) + 1, len(self.species)), dtype=bool)
        present[self.system, self.column] = True
        return present[self.system]

    def _samples(self, atoms: np.ndarray):
        from metatensor import Labels

        return Labels(["system", "atom"], np.column_stack([self.system[atoms], self.atom[atoms]]).astype(np.int32))

    def _block(self, values, atoms, components, properties, number, shaped):
        """A featomic block of the rows ``atoms``, with the gradients of our block ``number`` when there are
        any; ``shaped`` turns our (..., width) values of that block into the block's (..., components,
        properties)."""
        from metatensor import Labels, TensorBlock

        block = TensorBlock(np.ascontiguousarray(values), self._samples(atoms), components, properties)
        g = self.jacobian
        if g is None:
            return block
        axes = [Labels([name], np.arange(3, dtype=np.int32).reshape(-1, 1)) for name in ("xyz", "xyz_2", "xyz_1")]
        # A neighbour exactly at the cutoff is in our lists but not in featomic's (its derivatives vanish there):
        # only the rows of the block are kept.
        if g.positions is not None:
            mine = (g.samples[:, 2] == number) & np.isin(g.samples[:, 0], atoms)
            rows, moved = g.samples[mine, 0], g.samples[mine, 1]
            samples = np.column_stack([np.searchsorted(atoms, rows), self.system[moved], self.atom[moved]])
            block.add_gradient("positions", TensorBlock(
                np.ascontiguousarray(shaped(g.positions[mine])),
                Labels(["sample", "system", "atom"], samples.astype(np.int32)), [axes[0]] + components, properties))
        if g.strain is not None:
            # featomic keeps a sample for every row of the block, zero where no neighbour reaches it.
            mine = (g.strain_samples[:, 1] == number) & np.isin(g.strain_samples[:, 0], atoms)
            strain = np.zeros((len(atoms), 3, 3) + g.strain.shape[3:])
            strain[np.searchsorted(atoms, g.strain_samples[mine, 0])] = g.strain[mine].transpose(0, 2, 1, 3)
            block.add_gradient("strain", TensorBlock(
                np.ascontiguousarray(shaped(strain)),
                Labels(["sample"], np.arange(len(atoms), dtype=np.int32).reshape(-1, 1)), axes[1:] + components,
                properties))
        return block

    def _blocks_of(self, seen: np.ndarray):
        """(centre type, the types its atoms see, ascending) in featomic's order."""
        for centre in self.centres:
            columns = np.flatnonzero(seen[self.numbers == centre].any(axis=0))
            yield centre, sorted(self.species[column] for column in columns)

    def _atoms(self, centre: int, seen: np.ndarray, *types: int) -> np.ndarray:
        """The atoms of type ``centre`` that see every one of ``types``."""
        sees_all = seen[:, [self.species.index(kind) for kind in types]].all(axis=1)
        return np.flatnonzero((self.numbers == centre) & sees_all)

    def expansion(self, rows: np.ndarray, seen):
        from metatensor import Labels, TensorMap

        S, N, L1 = len(self.species), self.radial, self.angular
        keys, blocks = [], []
        properties = Labels(["n"], np.arange(N, dtype=np.int32).reshape(-1, 1))
        per_centre = rows.reshape(len(rows), S, S, L1 * L1, N)
        for centre, neighbours in self._blocks_of(seen):
            for neighbour in neighbours:
                atoms = self._atoms(centre, seen, neighbour)
                c, s = self.species.index(centre), self.species.index(neighbour)
                for l in range(L1):
                    values = per_centre[atoms, c, s, l * l:(l + 1) * (l + 1), :]
                    components = [Labels(["o3_mu"], np.arange(-l, l + 1, dtype=np.int32).reshape(-1, 1))]

                    def shaped(gradient, l=l):
                        return gradient[..., l * l * N:(l + 1) * (l + 1) * N].reshape(gradient.shape[:-1] + (-1, N))

                    blocks.append(self._block(values, atoms, components, properties, c * S + s, shaped))
                    keys.append((l, 1, centre, neighbour))
        return TensorMap(Labels(["o3_lambda", "o3_sigma", "center_type", "neighbor_type"],
                                np.array(keys, dtype=np.int32).reshape(-1, 4)), blocks)

    def radial_spectrum(self, rows: np.ndarray, seen):
        from metatensor import Labels, TensorMap

        S, N = len(self.species), self.radial
        keys, blocks = [], []
        properties = Labels(["n"], np.arange(N, dtype=np.int32).reshape(-1, 1))
        per_centre = rows.reshape(len(rows), S, S, N)
        for centre, neighbours in self._blocks_of(seen):
            for neighbour in neighbours:
                atoms = self._atoms(centre, seen, neighbour)
                c, s = self.species.index(centre), self.species.index(neighbour)
                blocks.append(self._block(per_centre[atoms, c, s, :], atoms, [], properties, c * S + s,
                                          lambda gradient: gradient))
                keys.append((centre, neighbour))
        return TensorMap(Labels(["center_type", "neighbor_type"], np.array(keys, dtype=np.int32).reshape(-1, 2)),
                         blocks)

    def power_spectrum(self, rows: np.ndarray, seen):
        from metatensor import Labels, TensorMap

        S, N, L1 = len(self.species), self.radial, self.angular
        pairs = [(a, b) for a in range(S) for b in range(a, S)]
        keys, blocks = [], []
        l, n1, n2 = np.meshgrid(np.arange(L1), np.arange(N), np.arange(N), indexing="ij")
        properties = Labels(["l", "n_1", "n_2"], np.column_stack([l.ravel(), n1.ravel(), n2.ravel()]).astype(np.int32))
        per_centre = rows.reshape(len(rows), S, len(pairs), L1, N, N)
        for centre, neighbours in self._blocks_of(seen):
            for index, first in enumerate(neighbours):
                for second in neighbours[index:]:
                    atoms = self._atoms(centre, seen, first, second)
                    if len(atoms) == 0:
                        continue
                    a, b = self.species.index(first), self.species.index(second)
                    pair = pairs.index((min(a, b), max(a, b)))

                    # Our pair is stored in the order of the species list, featomic's by type.
                    def shaped(values, swap=a > b):
                        values = values.reshape(values.shape[:-1] + (L1, N, N))
                        return (values.swapaxes(-1, -2) if swap else values).reshape(values.shape[:-3] + (-1,))

                    c = self.species.index(centre)
                    blocks.append(self._block(shaped(per_centre[atoms, c, pair].reshape(len(atoms), -1)), atoms, [],
                                              properties, c * len(pairs) + pair, shaped))
                    keys.append((centre, first, second))
        return TensorMap(Labels(["center_type", "neighbor_1_type", "neighbor_2_type"],
                                np.array(keys, dtype=np.int32).reshape(-1, 3)), blocks)
