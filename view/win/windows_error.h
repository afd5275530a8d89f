// How sharegauge-watch names a Windows error code in what it says.
#pragma once

#include <string>

namespace watch {

inline std::string WithWindowsError(const std::string& said, unsigned long code) {
  return said + " (Windows error " + std::to_string(code) + ")";
}

}  // namespace watch
