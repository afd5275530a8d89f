// What the OS files of sharegauge-watch give the shared part, watch_os.cpp.
#pragma once

#include <ctime>
#include <string>

namespace watch {

std::tm UtcNow();
std::tm LocalNow();
int OwnPid();  // for names of temporary files no other process takes
// Renames `from` over `to`; empty on success, else the reason.
std::string RenameOver(const std::string& from, const std::string& to);

}  // namespace watch
