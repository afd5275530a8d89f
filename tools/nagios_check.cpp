#include "nagios_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "watch_formats.h"

namespace watch {
namespace {

enum Status { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
const char* const StatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// How bad a status is, for the worst of several: UNKNOWN ranks below
// CRITICAL, so that a share known to be down is never hidden by a missing one.
int Severity(int status) { return status == Unknown ? 2 : status == Critical ? 3 : status; }

struct PathFigures {
  std::optional<double> freeBytes, up, ageSeconds;
};

// `name{path="value"} number` lines of the three series; everything else is skipped.
std::map<std::string, PathFigures> ParseTextfile(const std::string& text) {
  std::map<std::string, PathFigures> figures;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto brace = line.find("{path=\"");
    if (line.empty() || line[0] == '#' || brace == std::string::npos) continue;
    const std::string name = line.substr(0, brace);
    std::string path;
    std::size_t i = brace + 7;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        path += line[i] == 'n' ? '\n' : line[i];
      } else {
        path += line[i];
      }
    }
    if (i + 2 >= line.size() || line[i + 1] != '}') continue;
    char* end = nullptr;
    const double value = std::strtod(line.c_str() + i + 2, &end);
    if (end == line.c_str() + i + 2) continue;
    PathFigures& entry = figures[path];
    if (name == FreeBytesSeries)
      entry.freeBytes = value;
    else if (name == UpSeries)
      entry.up = value;
    else if (name == AgeSeries)
      entry.ageSeconds = value;
  }
  return figures;
}

std::string Trimmed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  while (out.find('.') != std::string::npos && (out.back() == '0' || out.back() == '.')) {
    const bool dot = out.back() == '.';
    out.pop_back();
    if (dot) break;
  }
  return out;
}

// A performance data label: quoted, a quote inside doubled.
std::string PerfLabel(const std::string& path) {
  std::string out = "'";
  for (const char c : path) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string ThresholdText(const std::optional<double>& value) { return value ? Trimmed(*value) : ""; }

}  // namespace

CheckResult Judge(const CheckOptions& options, const std::optional<std::string>& textfile,
                  double fileAgeSeconds) {
  if (!textfile) return {Unknown, "SHAREGAUGE UNKNOWN - cannot read " + options.textfile};
  const auto figures = ParseTextfile(*textfile);
  std::vector<std::string> paths = options.paths;
  if (paths.empty())
    for (const auto& [path, each] : figures) paths.push_back(path);
  if (paths.empty()) return {Unknown, "SHAREGAUGE UNKNOWN - no path in " + options.textfile};

  int worst = Ok;
  std::string summary, perfdata;
  for (const auto& path : paths) {
    int status = Ok;
    std::string said;
    const auto found = figures.find(path);
    if (found == figures.end()) {
      status = Unknown;
      said = path + " not in " + options.textfile;
    } else {
      const PathFigures& each = found->second;
      const bool up = each.up && *each.up == 1;
      const std::optional<double> age =
          each.ageSeconds ? std::optional<double>(*each.ageSeconds + fileAgeSeconds) : std::nullopt;
      const std::optional<double> gib =
          each.freeBytes ? std::optional<double>(*each.freeBytes / BytesPerGiB) : std::nullopt;
      if (!gib || !age) {
        status = Critical;
        said = path + " has no reading";
      } else if (!up || *age > options.maxAgeSeconds) {
        status = Critical;
        said = path + " no answer for " + Trimmed(std::round(*age)) + " s (last " + Trimmed(*gib) + " GiB)";
      } else {
        said = path + " " + Trimmed(*gib) + " GiB free";
        if (options.criticalGiB && *gib <= *options.criticalGiB)
          status = Critical;
        else if (options.warningGiB && *gib <= *options.warningGiB)
          status = Warning;
      }
      if (gib)
        perfdata += (perfdata.empty() ? "" : " ") + PerfLabel(path) + "=" + Trimmed(*gib) + "GiB;" +
                    ThresholdText(options.warningGiB) + ";" + ThresholdText(options.criticalGiB) + ";0;";
    }
    if (Severity(status) > Severity(worst)) worst = status;
    summary += (summary.empty() ? "" : ", ") + said;
  }
  std::string line = std::string("SHAREGAUGE ") + StatusNames[worst] + " - " + summary;
  if (!perfdata.empty()) line += " | " + perfdata;
  return {worst, line};
}

CheckResult RunCheck(const CheckOptions& options) {
  std::ifstream in(options.textfile, std::ios::binary);
  if (!in) return Judge(options, std::nullopt, 0);
  std::ostringstream content;
  content << in.rdbuf();
  std::error_code error;
  const auto written = std::filesystem::last_write_time(options.textfile, error);
  const double fileAge =
      error ? 0
            : std::max(0.0,
                       std::chrono::duration<double>(std::filesystem::file_time_type::clock::now() - written)
                           .count());
  return Judge(options, content.str(), fileAge);
}

}  // namespace watch
