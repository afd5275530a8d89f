#include "nagios_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "filesystem_types.h"
#include "share_states.h"
#include "watch_formats.h"

namespace watch {
namespace {

enum Status { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
const char* const StatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// How bad a status is, for the worst of several: UNKNOWN ranks below
// CRITICAL, so that a share known to be down is never hidden by a missing one.
int Severity(int status) { return status == Unknown ? 2 : status == Critical ? 3 : status; }

struct PathFigures {
  std::optional<double> freeBytes, availBytes, sizeBytes, up, ageSeconds, timestampSeconds, files, filesFree,
      readOnly;
  std::string state, fstype;
};

// `name{label="value",...} number`: the labels, unescaped, and the number.
bool ParseSample(const std::string& line, std::string& name, std::map<std::string, std::string>& labels,
                 double& value) {
  const auto brace = line.find('{');
  if (line.empty() || line[0] == '#' || brace == std::string::npos) return false;
  name = line.substr(0, brace);
  std::size_t i = brace + 1;
  while (i < line.size() && line[i] != '}') {
    const auto equals = line.find("=\"", i);
    if (equals == std::string::npos) return false;
    const std::string label = line.substr(i, equals - i);
    std::string text;
    for (i = equals + 2; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        text += line[i] == 'n' ? '\n' : line[i];
      } else {
        text += line[i];
      }
    }
    labels[label] = text;
    if (++i < line.size() && line[i] == ',') ++i;
  }
  if (i + 2 > line.size()) return false;
  char* end = nullptr;
  value = std::strtod(line.c_str() + i + 1, &end);
  return end != line.c_str() + i + 1;
}

std::map<std::string, PathFigures> ParseTextfile(const std::string& text) {
  std::map<std::string, PathFigures> figures;
  std::istringstream lines(text);
  std::string line, name;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> labels;
    double value = 0;
    if (!ParseSample(line, name, labels, value) || !labels.contains("path")) continue;
    PathFigures& entry = figures[labels["path"]];
    if (name == FreeBytesSeries)
      entry.freeBytes = value;
    else if (name == FilesSeries)
      entry.files = value;
    else if (name == FilesFreeSeries)
      entry.filesFree = value;
    else if (name == ReadOnlySeries)
      entry.readOnly = value;
    else if (name == AvailBytesSeries)
      entry.availBytes = value;
    else if (name == SizeBytesSeries)
      entry.sizeBytes = value;
    else if (name == UpSeries)
      entry.up = value;
    else if (name == AgeSeries)
      entry.ageSeconds = value;
    else if (name == TimestampSeries)
      entry.timestampSeconds = value;
    else if (name == StateSeries && value == 1)
      entry.state = labels["state"];
    else if (name == FilesystemSeries)
      entry.fstype = labels["fstype"];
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

// What would cut a plugin line or its performance data: a pipe, a quote, an
// equals sign, a line break.
std::string Safe(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '|' || c == '\'' || c == '=' || c == '\n' || c == '\r') c = '_';
  return out;
}

// The threshold in bytes; a percentage is of `wholeBytes`.
Threshold InBytes(const Threshold& threshold, std::optional<double> wholeBytes) {
  Threshold bytes = threshold;
  const double unit = threshold.percent ? (wholeBytes ? *wholeBytes / 100 : std::nan("")) : BytesPerGiB;
  bytes.low *= unit;
  bytes.high *= unit;
  bytes.percent = false;
  return bytes;
}

bool Alerts(const Threshold& bytes, double value) {
  const bool within =
      (bytes.lowIsInfinite || value >= bytes.low) && (bytes.highIsInfinite || value <= bytes.high);
  return bytes.inside ? within : !within;
}

// The range in the guidelines' syntax, in bytes.
std::string RangeText(const Threshold& bytes) {
  if (std::isnan(bytes.low) || std::isnan(bytes.high)) return "";
  std::string out = bytes.inside ? "@" : "";
  out += bytes.lowIsInfinite ? "~" : Number(std::round(bytes.low));
  if (!bytes.highIsInfinite) return out + ":" + Number(std::round(bytes.high));
  return out + ":";
}

// A threshold on free bytes as check_disk writes it in its performance data,
// a range of the used bytes of a volume of `size`: free of at least L is
// used of at most size - L, a plain number as check_disk writes it.
std::string UsedRangeText(const Threshold& freeBytes, double size) {
  if (std::isnan(freeBytes.low) || std::isnan(freeBytes.high)) return "";
  const auto used = [size](double free) { return Number(std::max(0.0, std::floor(size - free))); };
  const std::string inside = freeBytes.inside ? "@" : "";
  if (freeBytes.highIsInfinite)
    return freeBytes.lowIsInfinite ? "" : inside + (freeBytes.inside ? "0:" : "") + used(freeBytes.low);
  return inside + used(freeBytes.high) + ":" + (freeBytes.lowIsInfinite ? "" : used(freeBytes.low));
}

// The units a threshold's number may name, and -u: the binary ones, and the
// decimal-looking names that check_disk reads as binary too.
struct Unit {
  std::string_view name;
  double gib;
};
constexpr Unit Units[] = {
    {"bytes", 1.0 / (1 << 30)}, {"KiB", 1.0 / (1 << 20)}, {"MiB", 1.0 / 1024}, {"GiB", 1}, {"TiB", 1024},
    {"kB", 1.0 / (1 << 20)},    {"KB", 1.0 / (1 << 20)},  {"MB", 1.0 / 1024},  {"GB", 1},  {"TB", 1024}};

}  // namespace

std::optional<double> UnitInGiB(std::string_view name) {
  for (const Unit& unit : Units)
    if (unit.name == name) return unit.gib;
  return std::nullopt;
}

bool ParseThreshold(const std::string& text, Threshold& threshold, double bareUnitGiB) {
  Threshold parsed;
  std::string rest = text;
  if (!rest.empty() && rest[0] == '@') {
    parsed.inside = true;
    rest.erase(0, 1);
  }
  if (!rest.empty() && rest.back() == '%') {
    parsed.percent = true;
    rest.pop_back();
  }
  // `bareUnitGiB`, or the unit that follows the number; none with a percentage.
  const auto number = [percent = parsed.percent, bareUnitGiB](const std::string& part, double& value) {
    char* end = nullptr;
    value = std::strtod(part.c_str(), &end);
    if (part.empty() || end == part.c_str() || !std::isfinite(value) || value < 0) return false;
    const std::string_view suffix(end);
    if (percent) return suffix.empty();
    const std::optional<double> unit = suffix.empty() ? bareUnitGiB : UnitInGiB(suffix);
    if (!unit || suffix == "bytes") return false;  // "bytes" names -u's unit only
    value *= *unit;
    return true;
  };
  const auto colon = rest.find(':');
  if (colon == std::string::npos) {
    // A plain number: below it alerts, as check_disk reads it.
    if (!number(rest, parsed.low) || parsed.inside) return false;
  } else {
    const std::string low = rest.substr(0, colon), high = rest.substr(colon + 1);
    if (low == "~")
      parsed.lowIsInfinite = true;
    else if (!number(low.empty() ? "0" : low, parsed.low))
      return false;
    if (!high.empty()) {
      if (!number(high, parsed.high)) return false;
      parsed.highIsInfinite = false;
      if (!parsed.lowIsInfinite && parsed.high < parsed.low) return false;
    }
  }
  if (parsed.percent && ((!parsed.highIsInfinite && parsed.high > 100) || parsed.low > 100)) return false;
  threshold = parsed;
  return true;
}

bool WarningBeyondCritical(const Threshold& warning, const Threshold& critical) {
  const auto below = [](const Threshold& threshold) {
    return !threshold.inside && threshold.highIsInfinite && !threshold.lowIsInfinite;
  };
  return below(warning) && below(critical) && warning.percent == critical.percent &&
         warning.low < critical.low;
}

namespace {

// What the textfile says of a path, for -v.
std::string Detail(const std::map<std::string, PathFigures>& figures, const std::string& path) {
  const auto found = figures.find(path);
  if (found == figures.end()) return "not in the file";
  const PathFigures& each = found->second;
  const auto figure = [](const char* name, const std::optional<double>& value) {
    return value ? std::string(" ") + name + " " + Number(*value) : std::string();
  };
  return "state " + (each.state.empty() ? std::string("unknown") : each.state) +
         figure("free_bytes", each.freeBytes) + figure("avail_bytes", each.availBytes) +
         figure("size_bytes", each.sizeBytes) + figure("age_s", each.ageSeconds) +
         figure("timestamp_s", each.timestampSeconds) +
         (each.fstype.empty() ? "" : " fstype " + Safe(each.fstype));
}

// A path's status, what the check says of it, and its performance data
// (empty, or LABEL'=VALUE;... without the opening quote).
struct PathVerdict {
  int status = Ok;
  std::string said, perfdata;
};

// The thresholds on a current value, bytes then inodes: their status, and
// what they add to `said`.
int JudgeThresholds(const CheckOptions& options, const PathFigures& each, double judged,
                    const std::optional<double>& whole, std::string& said) {
  int status = Ok;
  if (options.critical && Alerts(InBytes(*options.critical, whole), judged))
    status = Critical;
  else if (options.warning && Alerts(InBytes(*options.warning, whole), judged))
    status = Warning;
  if (each.files && each.filesFree && *each.files > 0) {
    // Out of inodes, a volume takes no new file whatever its free bytes.
    const auto inodes = [&](const std::optional<Threshold>& threshold) {
      return threshold && Alerts(InBytes(*threshold, each.files), *each.filesFree);
    };
    const int inodeStatus = inodes(options.inodeCritical)  ? Critical
                            : inodes(options.inodeWarning) ? Warning
                                                           : Ok;
    if (inodeStatus != Ok) said += " (inodes " + Trimmed(100 * *each.filesFree / *each.files) + "% free)";
    if (Severity(inodeStatus) > Severity(status)) status = inodeStatus;
  }
  if (each.readOnly && *each.readOnly == 1) said += " (read-only)";
  return status;
}

// The verdict on one path found in the textfile, shown as `shown`.
PathVerdict JudgePath(const CheckOptions& options, const PathFigures& each, const std::string& shown,
                      const std::string& label, double fileAgeSeconds) {
  PathVerdict verdict;
  const std::optional<double> judged = options.totalFree ? each.freeBytes : each.availBytes;
  // A percentage is of what is used and what is judged, as check_disk and
  // df count it: root's reserved blocks are neither, unless judged.
  std::optional<double> whole;
  if (each.sizeBytes && each.freeBytes && judged) whole = *each.sizeBytes - *each.freeBytes + *judged;
  // The reading's age: from its time (a file of an earlier version gives
  // the age when it was written, which has grown by the file's age since).
  const bool aged = each.timestampSeconds || each.ageSeconds;
  const double wallNow =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double age = each.timestampSeconds ? std::max(0.0, wallNow - *each.timestampSeconds)
                     : aged                ? *each.ageSeconds + fileAgeSeconds
                                           : 0;
  const ShareStateInfo* const named = InfoNamed(each.state);
  const bool down = named != nullptr ? named->down : each.state.empty() && !(each.up && *each.up == 1);
  const char* const freeWord = options.totalFree ? " GiB free in total" : " GiB free";
  bool current = false;  // a value to judge and to give as performance data
  if (!judged || !aged) {
    verdict.status = Critical;
    verdict.said = shown + " has no reading" + (each.state.empty() ? "" : " (" + each.state + ")");
  } else if (down || age > options.maxAgeSeconds) {
    verdict.status = Critical;
    verdict.said = shown + " " +
                   (each.state.empty() || (named != nullptr && named->state == ShareState::Ok) ? "no answer"
                                                                                               : each.state) +
                   " for " + Trimmed(std::round(age)) + " s (last " + Trimmed(*judged / BytesPerGiB) +
                   " GiB)";
    current = !down;  // a share that answers late still has a last value; a failing one none
  } else {
    current = true;
    verdict.said = shown + " " + Trimmed(*judged / BytesPerGiB) + freeWord;
    if (named != nullptr && named->state == ShareState::Hung)
      verdict.said += " (slow: last reading " + Trimmed(std::round(age)) + " s ago)";
    verdict.status = JudgeThresholds(options, each, *judged, whole, verdict.said);
  }
  if (options.expectNetwork && !each.fstype.empty() && !sharegauge::IsNetworkOrFuseNamed(each.fstype)) {
    verdict.status = Critical;
    verdict.said += " on a local " + Safe(each.fstype) + " filesystem, not a share";
  }
  if (!judged) return verdict;
  // A path that is down has no value now: U, as the guidelines write it.
  std::string value = "U";
  std::function<std::string(const Threshold&)> range;
  if (options.availPerfdata) {
    if (current) value = Number(*judged) + "B";
    range = [&](const Threshold& threshold) { return RangeText(InBytes(threshold, whole)); };
  } else {
    // check_disk's: the used bytes, each threshold as the used space it
    // allows, a percentage of the volume's size as check_disk takes it.
    if (current && each.sizeBytes && each.freeBytes) value = Number(*each.sizeBytes - *each.freeBytes) + "B";
    range = [&](const Threshold& threshold) {
      return each.sizeBytes ? UsedRangeText(InBytes(threshold, each.sizeBytes), *each.sizeBytes)
                            : std::string();
    };
  }
  const auto rangeOf = [&](const std::optional<Threshold>& threshold) {
    return threshold ? range(*threshold) : std::string();
  };
  verdict.perfdata = label + "'=" + value + ";" + rangeOf(options.warning) + ";" + rangeOf(options.critical) +
                     ";0;" + (each.sizeBytes ? Number(*each.sizeBytes) : "");
  return verdict;
}

}  // namespace

CheckResult Judge(const CheckOptions& options, const std::optional<std::string>& textfile,
                  double fileAgeSeconds) {
  if (!textfile) return {Unknown, "SHAREGAUGE UNKNOWN - cannot read " + Safe(options.textfile)};
  const auto figures = ParseTextfile(*textfile);
  std::vector<std::string> paths;
  for (const auto& path : options.paths) paths.push_back(PathText(path));
  if (paths.empty())
    for (const auto& [path, each] : figures) paths.push_back(path);
  if (paths.empty()) return {Unknown, "SHAREGAUGE UNKNOWN - no path in " + Safe(options.textfile)};

  int worst = Ok;
  std::string summary, perfdata;
  std::map<std::string, int> labelsUsed;  // two paths that differ only where Safe replaced characters
  // check_disk's label is the path; the other form names what it gives.
  const std::string judgedName = !options.availPerfdata ? "" : options.totalFree ? " free" : " avail";
  for (const auto& path : paths) {
    const std::string shown = Safe(path);
    const int repeat = ++labelsUsed[shown];
    const std::string label =
        shown + (repeat > 1 ? " #" + std::to_string(repeat) : std::string()) + judgedName;
    const auto found = figures.find(path);
    const PathVerdict verdict = found == figures.end()
                                    ? PathVerdict{Unknown, shown + " not in " + Safe(options.textfile), ""}
                                    : JudgePath(options, found->second, shown, label, fileAgeSeconds);
    if (!verdict.perfdata.empty()) perfdata += (perfdata.empty() ? "'" : " '") + verdict.perfdata;
    if (Severity(verdict.status) > Severity(worst)) worst = verdict.status;
    summary += (summary.empty() ? "" : ", ") + verdict.said;
  }
  std::string line = std::string("SHAREGAUGE ") + StatusNames[worst] + " - " + summary;
  if (!perfdata.empty()) line += " | " + perfdata;
  if (options.verbose)
    for (const auto& path : paths) line += "\n" + Safe(path) + ": " + Detail(figures, path);
  return {worst, line};
}

namespace {

CheckResult ReadAndJudge(const CheckOptions& options) {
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

}  // namespace

CheckResult RunCheck(const CheckOptions& options) {
  // Shared with the reading thread, which may outlive this call.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<CheckResult> result;
  };
  const auto pending = std::make_shared<Pending>();
  try {
    std::thread([options, pending] {
      CheckResult result{Unknown, "SHAREGAUGE UNKNOWN - out of memory judging " + Safe(options.textfile)};
      try {
        result = ReadAndJudge(options);
      } catch (...) {
      }
      std::lock_guard lock(pending->mutex);
      pending->result = std::move(result);
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return ReadAndJudge(options);  // no thread to spare: judged here, unbounded
  }
  std::unique_lock lock(pending->mutex);
  if (!pending->done.wait_for(lock, std::chrono::duration<double>(options.timeoutSeconds),
                              [&] { return pending->result.has_value(); }))
    return {Unknown,
            "SHAREGAUGE UNKNOWN - the check took longer than " + Number(options.timeoutSeconds) +
                " s reading " + Safe(options.textfile),
            true};
  return *pending->result;
}

}  // namespace watch
