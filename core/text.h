#pragma once
// Small text helpers shared by the parsers and classifiers of the agent.
#include <string>
#include <string_view>

namespace ombrix {

// Without the blanks and line ends around it.
std::string trim(std::string_view s);
// ASCII lower case (router, tool and URL texts are compared case-blind).
std::string lower(std::string s);

}  // namespace ombrix
