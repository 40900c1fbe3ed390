/*
 * Supplies a control for every computation, creating one when none is passed.
 */
#include "core/control.hpp"

namespace korvex {

ControlPtr resolve_control(ControlPtr control) {
    if (control) return control;
    return std::make_shared<ComputeControl>();
}

}  // namespace korvex
