#pragma once
// The gradient of f(r) Y(d / r) with respect to a displacement d, for a homogeneous polynomial Y evaluated
// at the unit vector: radial functions times harmonics of the direction, as several families expand.

namespace korvex {

// slope_part = f'(r) Y(u) and across = f(r) grad Y(u) at u = d / r; writes
// slope_part u + (across - (u . across) u) / r (the radial part of grad Y drops out on the sphere).
inline void direction_gradient(double slope_part, const double* across, const double* unit, double r, double* out) {
    const double radial = unit[0] * across[0] + unit[1] * across[1] + unit[2] * across[2];
    for (int a = 0; a < 3; ++a) out[a] = slope_part * unit[a] + (across[a] - radial * unit[a]) / r;
}

}  // namespace korvex
