#pragma once
// A value carried with its derivative along one variable (forward-mode differentiation), so that the
// radial functions of SOAPTurbo -- recurrences over erf and exp terms whose hand-written derivatives would
// double the code -- give exact slopes from the very code that gives their values. Every operation computes
// its value exactly as the plain double operation does, so values taken this way are bitwise the plain ones.
#include <cmath>

namespace korvex {

struct Sloped {
    double value = 0.0;
    double slope = 0.0;

    Sloped() = default;
    Sloped(double v) : value(v) {}  // NOLINT: constants mix freely with sloped values
    Sloped(double v, double s) : value(v), slope(s) {}
};

inline Sloped operator-(const Sloped& a) { return {-a.value, -a.slope}; }
inline Sloped operator+(const Sloped& a, const Sloped& b) { return {a.value + b.value, a.slope + b.slope}; }
inline Sloped operator-(const Sloped& a, const Sloped& b) { return {a.value - b.value, a.slope - b.slope}; }
inline Sloped operator*(const Sloped& a, const Sloped& b) {
    return {a.value * b.value, a.slope * b.value + a.value * b.slope};
}
inline Sloped operator/(const Sloped& a, const Sloped& b) {
    const double quotient = a.value / b.value;
    return {quotient, (a.slope - quotient * b.slope) / b.value};
}
inline Sloped& operator+=(Sloped& a, const Sloped& b) { return a = a + b; }
inline Sloped& operator*=(Sloped& a, const Sloped& b) { return a = a * b; }

inline bool operator<(const Sloped& a, const Sloped& b) { return a.value < b.value; }
inline bool operator<=(const Sloped& a, const Sloped& b) { return a.value <= b.value; }
inline bool operator>(const Sloped& a, const Sloped& b) { return a.value > b.value; }
inline bool operator>=(const Sloped& a, const Sloped& b) { return a.value >= b.value; }
inline bool operator==(const Sloped& a, const Sloped& b) { return a.value == b.value; }
inline bool operator!=(const Sloped& a, const Sloped& b) { return a.value != b.value; }

inline Sloped exp(const Sloped& a) {
    const double e = std::exp(a.value);
    return {e, e * a.slope};
}
inline Sloped erf(const Sloped& a) {
    constexpr double kTwoOverSqrtPi = 1.1283791670955126;
    return {std::erf(a.value), kTwoOverSqrtPi * std::exp(-a.value * a.value) * a.slope};
}
inline Sloped sqrt(const Sloped& a) {
    const double root = std::sqrt(a.value);
    return {root, a.slope / (2.0 * root)};
}
// A constant slope makes no contribution, even where the power's own derivative is infinite.
inline Sloped pow(const Sloped& a, double exponent) {
    const double power = std::pow(a.value, exponent);
    return {power, a.slope == 0.0 ? 0.0 : exponent * std::pow(a.value, exponent - 1.0) * a.slope};
}
inline Sloped fabs(const Sloped& a) { return a.value < 0.0 ? -a : a; }

inline double value_of(double a) { return a; }
inline double value_of(const Sloped& a) { return a.value; }

}  // namespace korvex
