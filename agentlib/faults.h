#pragma once
// Fault codes shared by every front-end, and unit detection.
#include <map>
#include <string>

#include "core/json_text.h"

namespace ombrix {

struct FaultText {
  std::string label;
  std::string fix;
};

// The fixed table of fault codes (22 rows), built once.
const std::map<std::string, FaultText>& OX_CODES();

// {"code", "label", "fix", "detail"} in that order; unknown codes give
// "Unknown fault" / "Contact support".
Json ox(const std::string& code, const std::string& detail = "");

// "knot", "map" or "" from the routerboard's board name and model.
std::string detect_unit(const std::string& board_name, const std::string& model = "");

}  // namespace ombrix
