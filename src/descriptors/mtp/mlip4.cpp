#include "descriptors/mtp/mlip4.hpp"

#include <stdexcept>

namespace korvex {

std::shared_ptr<const OfficialMtpModel> load_mlip4_potential(const std::string& path) {
    throw std::invalid_argument("MLIP-4 JSON potential '" + path + "' is not supported by this build of korvex");
}

}  // namespace korvex
