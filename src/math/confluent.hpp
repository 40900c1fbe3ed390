#pragma once
// Kummer's confluent hypergeometric function and the exponential integral, accurate to double
// precision over the arguments the radial integrals and Ewald-type sums need.
namespace korvex {

// M(a, b, z) = 1F1(a; b; z) for b > 0. Negative z goes through Kummer's transformation (with the
// terminating polynomial when b - a is a non-positive integer); the direct series throws
// std::invalid_argument("Featomic radial integral overflow") when it leaves the finite range.
double hypergeometric_1f1(double a, double b, double z);

// E1(x) = integral_x^inf exp(-t)/t dt; +inf for x <= 0.
double exponential_integral_e1(double x);

}  // namespace korvex
