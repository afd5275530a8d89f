// A path as the watcher's outputs and logs carry it, whatever its bytes.
#pragma once

#include <cstddef>
#include <string>

namespace watch {

// A path as the table, the textfile, the JSON and the log lines carry it:
// valid UTF-8 as it is, each byte that is not part of valid UTF-8 as the
// four characters \xNN, which neither promtool nor node_exporter rejects.
// The check compares its own paths in this form.
std::string PathText(const std::string& path);

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t Utf8Length(const std::string& text, std::size_t at);

}  // namespace watch
