#pragma once
// The MLIP-4 JSON potential loader, reached through load_official_mtp_model when a file starts with
// '{' or '['. Until MLIP-4 support lands it refuses every such file with a ValueError.
#include <memory>
#include <string>

#include "descriptors/mtp/mlip2_reader.hpp"

namespace korvex {

// Loads `path` as an MLIP-4 potential into a model with `is_mlip4` set; throws std::invalid_argument.
std::shared_ptr<const OfficialMtpModel> load_mlip4_potential(const std::string& path);

}  // namespace korvex
