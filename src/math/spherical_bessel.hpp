#pragma once
// Spherical Bessel functions for every degree and argument, without the noise of the textbook
// upward recurrence: series near the origin, Miller's downward recurrence where upward loses digits.
namespace korvex {

// j_0(x) ... j_l_max(x) into out[0 .. l_max], x >= 0.
void spherical_bessel_j(int l_max, double x, double* out);

// exp(-x) i_0(x) ... exp(-x) i_l_max(x) into out[0 .. l_max], x >= 0: the modified spherical Bessel
// functions of the first kind, scaled so that they stay finite for large x.
void scaled_modified_spherical_bessel_i(int l_max, double x, double* out);

}  // namespace korvex
