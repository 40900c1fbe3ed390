#pragma once
// The road's add of one axis of an entry's block into its outputs, shared by the dense and the blocked layout
// so that both give every value the same terms in the same order.
#include <cstdint>

namespace korvex {

// Features [begin, end) of `along` (d values / d d_entry[alpha]), in one sweep: to the atom's sample `target`
// and minus to the centre's (`positions`), and times d[0 .. strain_rows) to as many consecutive strain rows from
// `strain`, f values apart. The outputs never alias the block nor one another.
void add_entry_axis(bool positions, int strain_rows, const double* along, double* target, double* centre,
                    double* strain, int64_t f, const double* d, int64_t begin, int64_t end);

}  // namespace korvex
