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
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "filesystem_types.h"
#include "share_states.h"
#include "watch_formats.h"

namespace watch {
namespace {

// The values index StatusNames, so the two must keep the same order.
enum Status { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };
const char* const StatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// How bad a status is, for the worst of several: UNKNOWN ranks below
// CRITICAL, so that a share known to be down is never hidden by a missing one.
int Severity(int status) { return status == Unknown ? 2 : status == Critical ? 3 : status; }

// What the file says of a watched path, which stands for a mount: its
// figures, and its device and filesystem type.
struct PathFigures {
  std::optional<double> freeBytes, availBytes, sizeBytes, up, ageSeconds, timestampSeconds, files, filesFree,
      readOnly, querySeconds;
  std::string state, fstype, device;
  bool network = false;  // a network or FUSE filesystem, as the file's network label says
};

struct Entry {
  std::string path;
  PathFigures figures;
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
      // A backslash makes the next character literal, except that n gives a line break. An escaped
      // quote therefore doesn't end the value, and two backslashes in the file become one in the
      // path.
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        text += line[i] == 'n' ? '\n' : line[i];
      } else {
        text += line[i];
      }
    }
    labels[label] = text;
    // Here i is on the closing quote; step over it and over a comma, so that the loop sees the
    // next label or the closing brace.
    if (++i < line.size() && line[i] == ',') ++i;
  }
  // i is on the closing brace, or at or past the end if the line broke off. At least one character
  // must follow the brace, or the conversion below would start outside the text.
  if (i + 2 > line.size()) return false;
  char* end = nullptr;
  value = std::strtod(line.c_str() + i + 1, &end);
  return end != line.c_str() + i + 1;
}

// The paths in the order the file first names them.
std::vector<Entry> ParseTextfile(const std::string& text) {
  std::vector<Entry> entries;
  std::map<std::string, std::size_t> at;
  std::istringstream lines(text);
  std::string line, name;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> labels;
    double value = 0;
    if (!ParseSample(line, name, labels, value) || !labels.contains("path")) continue;
    const auto [found, added] = at.try_emplace(labels["path"], entries.size());
    if (added) entries.push_back({labels["path"], {}});
    PathFigures& entry = entries[found->second].figures;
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
    else if (name == QueryDurationSeries)
      entry.querySeconds = value;
    else if (name == StateSeries && value == 1)
      entry.state = labels["state"];
    else if (name == FilesystemSeries) {
      entry.fstype = labels["fstype"];
      entry.device = labels["device"];
      entry.network = labels["network"] == "1";
    }
  }
  return entries;
}

std::string Trimmed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  std::string out = text;
  // Zeros go only while a point is left, so 3.50 becomes 3.5 and 100.00 becomes 100, not 1.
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
  // Distinct paths can come out equal: a|b and a=b both give a_b. The result is for display and
  // labels, never for looking up figures.
  std::string out = text;
  for (char& c : out)
    if (c == '|' || c == '\'' || c == '=' || c == '\n' || c == '\r') c = '_';
  return out;
}

// check_disk's units: the binary ones, and the decimal-looking names that it
// reads as binary too (KB it refuses).
constexpr Unit Units[] = {{"bytes", 1, "B"},      {"KiB", 1024.0, "kiB"}, {"kB", 1024.0, "kiB"},
                          {"MiB", 0x1p20, "MiB"}, {"MB", 0x1p20, "MiB"},  {"GiB", 0x1p30, "GiB"},
                          {"GB", 0x1p30, "GiB"},  {"TiB", 0x1p40, "TiB"}, {"TB", 0x1p40, "TiB"},
                          {"PiB", 0x1p50, "PiB"}, {"PB", 0x1p50, "PiB"}};

// check_range: whether `value` alerts.
bool Alerts(const Range& range, double value) {
  const bool within =
      (range.startIsInfinite || range.start <= value) && (range.endIsInfinite || value <= range.end);
  return range.inside ? within : !within;
}

int StatusOf(double value, const std::optional<Range>& warning, const std::optional<Range>& critical) {
  if (critical && Alerts(*critical, value)) return Critical;
  if (warning && Alerts(*warning, value)) return Warning;
  return Ok;
}

// How much of `total` is `value`, in percent rounded up, as df and
// check_disk count it; -1 for a total of 0.
double PercentUp(std::uint64_t value, std::uint64_t total) {
  if (total == 0) return -1;
  if (value <= UINT64_MAX / 100) {
    const std::uint64_t hundred = value * 100;
    return static_cast<double>(hundred / total + (hundred % total != 0));
  }
  return std::ceil(static_cast<double>(value) * 100 / static_cast<double>(total));
}

// check_disk's performance data threshold: the used space at which a limit
// on the free space is reached, the lower of the units' and the percent's.
// (check_disk counts it in whole units and wraps below 0; this is exact in
// bytes and stops at 0.)
std::string UsedTide(const std::optional<Range>& units, const std::optional<Range>& percent, double unit,
                     double total) {
  std::optional<double> tide;
  if (units) tide = total - units->end * unit;
  if (percent) {
    const double byPercent = (1.0 - percent->end / 100) * total;
    tide = tide ? std::min(*tide, byPercent) : byPercent;
  }
  return tide ? Number(std::floor(std::max(0.0, *tide))) : "";
}

// The free bytes at which a limit alerts, as a range of the guidelines: a
// limit from 0 ("20", "@0:20") as "LOW:", which alerts below LOW, so that
// any plugin library reads it; others inside "@A:B". `unit` is the bytes of
// one unit (of one percent for a percentage); `whole` says the judged value
// is counted in whole units.
std::string FreeRange(const Range& range, double unit, bool whole) {
  const double low = whole ? std::ceil(range.start) * unit : range.start * unit;
  const double high = whole ? (std::floor(range.end) + 1) * unit - 1 : std::floor(range.end * unit);
  if (!range.startIsInfinite && range.start <= 0 && !range.endIsInfinite) return Number(high + 1) + ":";
  return "@" + (range.startIsInfinite ? std::string("~") : Number(low)) + ":" +
         (range.endIsInfinite ? std::string() : Number(high));
}

// The state of one watched path: whether it has a value to judge, whether
// that value is current, and what is wrong with it.
struct PathState {
  bool hasValue = false, current = false, down = false;
  std::string problem;  // a reason for CRITICAL, or empty
  std::string note;     // what is said after the figures: slow, read-only, a local filesystem
};

PathState StateOf(const CheckOptions& options, const PathFigures& each, double fileAgeSeconds,
                  const std::string& unitShown, double unit) {
  PathState said;
  const std::optional<double> judged = options.totalFree ? each.freeBytes : each.availBytes;
  // The reading's age: from its time (a file of an earlier version gives
  // the age when it was written, which has grown by the file's age since).
  const bool aged = each.timestampSeconds || each.ageSeconds;
  const double wallNow =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double age = each.timestampSeconds ? std::max(0.0, wallNow - *each.timestampSeconds)
                     : aged                ? *each.ageSeconds + fileAgeSeconds
                                           : 0;
  const ShareStateInfo* const named = InfoNamed(each.state);
  said.down = named != nullptr ? named->down : each.state.empty() && !(each.up && *each.up == 1);
  said.hasValue = judged && aged && each.sizeBytes && each.freeBytes;
  if (!said.hasValue) {
    said.problem = "has no reading" + (each.state.empty() ? "" : " (" + each.state + ")");
  } else if (said.down || (named != nullptr && named->state == ShareState::Hung) ||
             age > options.maxAgeSeconds) {
    said.problem = (each.state.empty() || (named != nullptr && named->state == ShareState::Ok) ? "no answer"
                                                                                               : each.state) +
                   " for " + Trimmed(std::round(age)) + " s (last " + Number(std::floor(*judged / unit)) +
                   unitShown + ")";
    said.current = !said.down;  // a share that answers late still has a last value; a failing one none
  } else {
    said.current = true;
    // Slow, not hung (the watcher's --hung-after judged): how long a query takes.
    if (each.querySeconds && *each.querySeconds > SlowAfterSeconds)
      said.note += " slow: " + Trimmed(std::round(*each.querySeconds * 10) / 10) + " s a query";
  }
  if (each.readOnly && *each.readOnly == 1) said.note += " read-only";
  if (options.expectNetwork && !each.fstype.empty() && !sharegauge::IsNetworkOrFuseNamed(each.fstype)) {
    said.problem += std::string(said.problem.empty() ? "" : ", ") + "on a local " + Safe(each.fstype) +
                    " filesystem, not a share";
  }
  return said;
}

// What the textfile says of a path, for -v.
std::string Detail(const std::vector<Entry>& entries, const std::string& path) {
  const auto found =
      std::find_if(entries.begin(), entries.end(), [&](const Entry& each) { return each.path == path; });
  if (found == entries.end()) return "not in the file";
  const PathFigures& each = found->figures;
  const auto figure = [](const char* name, const std::optional<double>& value) {
    return value ? std::string(" ") + name + " " + Number(*value) : std::string();
  };
  return "state " + (each.state.empty() ? std::string("unknown") : each.state) +
         figure("free_bytes", each.freeBytes) + figure("avail_bytes", each.availBytes) +
         figure("size_bytes", each.sizeBytes) + figure("files", each.files) +
         figure("files_free", each.filesFree) + figure("age_s", each.ageSeconds) +
         figure("timestamp_s", each.timestampSeconds) +
         (each.fstype.empty() ? "" : " fstype " + Safe(each.fstype)) +
         (each.device.empty() ? "" : " device " + Safe(each.device));
}

// A selected name: a -p's path, or a watched path, with its limits, its
// group, and the watched path that holds it.
struct Selected {
  std::string name;
  const Entry* volume = nullptr;
  Limits limits;
  std::string group;
};

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The watched path that holds `name`: one whose device it names, else the
// longest that is `name` or a folder above it (with -E, `name` alone).
const Entry* HolderOf(const std::vector<Entry>& entries, const std::string& name, bool exact) {
  const Entry* holder = nullptr;
  for (const Entry& each : entries)
    if (!each.figures.device.empty() && each.figures.device == name) holder = &each;
  if (holder != nullptr) return holder;
  std::size_t longest = 0;
  for (const Entry& each : entries) {
    const std::string& path = each.path;
    const bool below =
        !exact && !path.empty() && name.size() > path.size() && name.starts_with(path) &&
        (path.back() == '/' || path.back() == '\\' || name[path.size()] == '/' || name[path.size()] == '\\');
    if ((path == name || below) && path.size() >= longest) {
      holder = &each;
      longest = path.size();
    }
  }
  return holder;
}

std::regex RegexOf(const Selection& selection) {
  return std::regex(selection.text, std::regex::extended | std::regex::nosubs |
                                        (selection.ignoreCase ? std::regex::icase : std::regex::flag_type{}));
}

bool Matches(const std::regex& regex, const Entry& entry) {
  return std::regex_search(entry.path, regex) ||
         (!entry.figures.device.empty() && std::regex_search(entry.figures.device, regex));
}

// check_disk's path list, built from the command line in its order; an
// error's message, or empty.
std::string SelectedPaths(const CheckOptions& options, const std::vector<Entry>& entries,
                          std::vector<Selected>& list) {
  const auto select = [&list](const std::string& name) -> Selected& {
    for (Selected& each : list)
      if (each.name == name) return each;
    return list.emplace_back(Selected{name, nullptr, {}, {}});
  };
  // A step that selects nothing of its own (limits, or none at all) judges every watched path.
  const auto selectAll = [&](const Limits& limits, const std::string& group) {
    for (const Entry& entry : entries) {
      Selected& each = select(entry.path);
      each.volume = &entry;
      each.limits = limits;
      each.group = group;
    }
  };
  bool selected = false;
  for (const Selection& step : options.selections) {
    if (step.kind == Selection::Path) {
      Selected& each = select(PathText(step.text));
      each.volume = HolderOf(entries, each.name, options.exactMatch);
      each.limits = step.limits;
      each.group = step.group;
      selected = true;
    } else if (step.kind == Selection::Matching) {
      const std::regex regex = RegexOf(step);
      bool found = false;
      for (const Entry& entry : entries) {
        if (!Matches(regex, entry)) continue;
        Selected& each = select(entry.path);
        each.volume = &entry;
        each.limits = step.limits;
        each.group = step.group;
        found = true;
      }
      if (!found) return "Regular expression did not match any path or disk - " + Safe(step.text);
      selected = true;
    } else if (step.kind == Selection::Ignoring) {
      const std::regex regex = RegexOf(step);
      std::erase_if(list, [&](const Selected& each) { return each.volume && Matches(regex, *each.volume); });
    } else {
      if (!selected) selectAll(step.limits, step.group);
      selected = false;
    }
  }
  for (const std::string& path : options.paths) {
    Selected& each = select(PathText(path));
    each.volume = HolderOf(entries, each.name, options.exactMatch);
    each.limits = options.limits;
    selected = true;
  }
  if (!selected) selectAll(options.limits, options.group);
  return "";
}

// A volume's verdict, its text in the status line (" NAME 3MiB (4% inode=99%);")
// and its performance data.
struct Verdict {
  int status = Ok;
  std::string said, perfdata;
};

// A label as check_disk writes it: quoted where it holds a space.
std::string Label(const std::string& label) {
  return label.find_first_of("'= ") == std::string::npos ? label : "'" + label + "'";
}

// check_disk's judgement of the volumes `members` (one, or a group's)
// under `name`.
Verdict JudgeVolume(const CheckOptions& options, const Selected& selected,
                    const std::vector<const Entry*>& members, const std::string& name,
                    const std::string& label, double fileAgeSeconds) {
  Verdict verdict;
  const double unit = options.unitBytes;
  std::uint64_t used = 0, judged = 0, size = 0, files = 0, filesFree = 0;
  bool current = true, counted = true;
  std::string problems, notes;
  for (const Entry* member : members) {
    const PathFigures& each = member->figures;
    const PathState state = StateOf(options, each, fileAgeSeconds, options.unitShown, unit);
    const std::string who = members.size() > 1 ? " " + Safe(member->path) : "";
    if (!state.problem.empty()) problems += (problems.empty() ? "" : ",") + who + " " + state.problem;
    notes += state.note.empty() ? "" : who + state.note;
    if (!state.hasValue) {
      current = false;
      continue;
    }
    current = current && state.current;
    const auto whole = [](double value) { return static_cast<std::uint64_t>(std::max(0.0, value)); };
    const std::uint64_t free = whole(*each.freeBytes), total = whole(*each.sizeBytes);
    used += total - std::min(free, total);
    judged += whole(options.totalFree ? *each.freeBytes : *each.availBytes);
    size += total;
    if (each.files && each.filesFree && *each.files > 0) {
      files += whole(*each.files);
      filesFree += whole(*each.filesFree);
    } else {
      counted = false;
    }
  }
  const double total = static_cast<double>(options.ignoreReserved ? used + judged : size);
  const double freeUnits = std::floor(static_cast<double>(judged) / unit);
  const double freePercent = 100 - PercentUp(used, used + judged);
  const double usedInodes = counted ? PercentUp(files - filesFree, files) : -1;
  const Limits& limits = selected.limits;
  if (!problems.empty()) {
    verdict.status = Critical;
    verdict.said = " " + name + problems + notes;
  } else {
    verdict.status = StatusOf(freeUnits, limits.warnUnits, limits.critUnits);
    const auto worse = [&verdict](int status) {
      if (Severity(status) > Severity(verdict.status)) verdict.status = status;
    };
    worse(StatusOf(freePercent, limits.warnPercent, limits.critPercent));
    worse(StatusOf(100 - usedInodes, limits.warnInodes, limits.critInodes));
    char figures[96];
    std::snprintf(figures, sizeof figures, " %.0f%s (%.0f%% inode=", freeUnits, options.unitShown.c_str(),
                  freePercent);
    const bool marked = options.verbose && verdict.status != Ok;
    verdict.said = std::string(marked ? std::string(" ") + StatusNames[verdict.status] + " [" : "") + " " +
                   name + figures + (usedInodes < 0 ? "-" : Number(100 - usedInodes) + "%") + ")" + notes +
                   (marked ? "]" : "");
  }
  if (members.size() == 1 && !members[0]->figures.sizeBytes) return verdict;
  if (size == 0 && used == 0 && judged == 0 && !current) return verdict;
  // A path that is down has no value now: U, as the guidelines write it.
  if (options.availPerfdata) {
    const double whole = static_cast<double>(used + judged) / 100;
    const auto range = [&](const std::optional<Range>& units, const std::optional<Range>& percent) {
      return units ? FreeRange(*units, unit, true) : percent ? FreeRange(*percent, whole, false) : "";
    };
    verdict.perfdata = Label(label) + "=" + (current ? Number(static_cast<double>(judged)) + "B" : "U") +
                       ";" + range(limits.warnUnits, limits.warnPercent) + ";" +
                       range(limits.critUnits, limits.critPercent) + ";0;" + Number(total);
  } else {
    verdict.perfdata = Label(label) + "=" + (current ? Number(static_cast<double>(used)) + "B" : "U") + ";" +
                       UsedTide(limits.warnUnits, limits.warnPercent, unit, total) + ";" +
                       UsedTide(limits.critUnits, limits.critPercent, unit, total) + ";0;" + Number(total);
  }
  if (options.inodePerfdata && counted) {
    const auto tide = [&](const std::optional<Range>& percent) {
      return percent
                 ? Number(std::floor(std::max(0.0, (1.0 - percent->end / 100) * static_cast<double>(files))))
                 : "";
    };
    verdict.perfdata += " " + Label(label + " (inodes)") + "=" +
                        Number(static_cast<double>(files - filesFree)) + ";" + tide(limits.warnInodes) + ";" +
                        tide(limits.critInodes) + ";0;" + Number(static_cast<double>(files));
  }
  return verdict;
}

}  // namespace

bool ParseLimit(const std::string& text, Range& range) {
  Range parsed;
  parsed.inside = true;  // check_disk puts "@" in front of every limit on what is free
  std::string rest = text;
  if (!rest.empty() && rest[0] == '@') rest.erase(0, 1);
  // A number, and what check_disk's strtod leaves: a unit or a percent sign.
  const auto number = [](const std::string& part, double& value) {
    char* end = nullptr;
    value = std::strtod(part.c_str(), &end);
    if (part.empty() || end == part.c_str() || !std::isfinite(value)) return false;
    const std::string_view suffix(end);
    return suffix.empty() || suffix == "%" || UnitNamed(suffix).has_value();
  };
  const auto colon = rest.find(':');
  if (colon == std::string::npos) {
    if (!number(rest, parsed.end)) return false;
    parsed.endIsInfinite = false;
  } else {
    const std::string low = rest.substr(0, colon), high = rest.substr(colon + 1);
    if (low == "~")
      parsed.startIsInfinite = true;
    else if (!low.empty() && !number(low, parsed.start))
      return false;
    if (!high.empty()) {
      if (!number(high, parsed.end)) return false;
      parsed.endIsInfinite = false;
      if (!parsed.startIsInfinite && parsed.end < parsed.start) return false;
    }
  }
  range = parsed;
  return true;
}

std::optional<Unit> UnitNamed(std::string_view name) {
  for (const Unit& unit : Units)
    if (unit.name == name) return unit;
  // check_disk takes "bytes" in any case.
  if (name.size() == 5 && std::equal(name.begin(), name.end(), "bytes", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return Units[0];
  return std::nullopt;
}

CheckResult Judge(const CheckOptions& options, const std::optional<std::string>& textfile,
                  double fileAgeSeconds) {
  if (!textfile) return {Unknown, "DISK UNKNOWN - cannot read " + Safe(options.textfile)};
  const std::vector<Entry> entries = ParseTextfile(*textfile);
  if (entries.empty()) return {Unknown, "DISK UNKNOWN - no path in " + Safe(options.textfile)};
  std::vector<Selected> list;
  if (const std::string error = SelectedPaths(options, entries, list); !error.empty())
    return {Unknown, "DISK UNKNOWN: " + error};

  int worst = -1;  // none judged: UNKNOWN, as check_disk says then
  std::string output, perfdata;
  std::set<const Entry*> seen;
  std::map<std::string, int> labelsUsed;  // two paths that differ only where Safe replaced characters
  const std::string judgedName = !options.availPerfdata ? "" : options.totalFree ? " free" : " avail";
  const auto add = [&worst](int status) {
    if (worst < 0 || Severity(status) > Severity(worst)) worst = status;
  };
  for (const Selected& each : list) {
    if (each.volume == nullptr) {
      add(Unknown);
      output += " " + Safe(each.name) + " not in " + Safe(options.textfile) + ";";
      continue;
    }
    if (!seen.insert(each.volume).second) continue;
    const PathFigures& figures = each.volume->figures;
    if (each.group.empty()) {
      if (figures.network && options.local) {
        if (options.statRemote && StateOf(options, figures, fileAgeSeconds, "", 1).down) {
          add(Critical);
          output += " " + Safe(each.volume->path) + " is not accessible: " + figures.state + ";";
        }
        continue;
      }
      if (Contains(options.excludedTypes, figures.fstype) ||
          Contains(options.excludedNames, figures.device) ||
          Contains(options.excludedNames, each.volume->path) ||
          (!options.includedTypes.empty() && !Contains(options.includedTypes, figures.fstype)))
        continue;
    }
    std::vector<const Entry*> members{each.volume};
    if (!each.group.empty())
      for (const Selected& other : list)
        if (other.group == each.group && other.volume != nullptr && seen.insert(other.volume).second)
          members.push_back(other.volume);
    const std::string name = Safe(!each.group.empty()                             ? each.group
                                  : options.showDevice && !figures.device.empty() ? figures.device
                                                                                  : each.volume->path);
    const int repeat = ++labelsUsed[name];
    const std::string label =
        name + (repeat > 1 ? " #" + std::to_string(repeat) : std::string()) + judgedName;
    const Verdict verdict = JudgeVolume(options, each, members, name, label, fileAgeSeconds);
    add(verdict.status);
    if (!verdict.perfdata.empty()) perfdata += " " + verdict.perfdata;
    if (verdict.status != Ok || !options.errorsOnly || options.verbose) output += verdict.said + ";";
  }
  if (worst < 0) worst = Unknown;
  std::string line = std::string("DISK ") + StatusNames[worst] +
                     (options.errorsOnly && worst == Ok ? "" : " - free space:") + output + "|" + perfdata;
  if (options.verbose)
    for (const Selected& each : list)
      line += "\n" + Safe(each.name) + ": " + Detail(entries, each.volume ? each.volume->path : each.name);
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
  // If the time can't be read, only the ages in the file count. A file time in the future is taken
  // as 0, or it would make old readings look younger.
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
      CheckResult result{Unknown, "DISK UNKNOWN - out of memory judging " + Safe(options.textfile)};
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
            "DISK UNKNOWN - the check took longer than " + Number(options.timeoutSeconds) + " s reading " +
                Safe(options.textfile),
            true};
  return *pending->result;
}

}  // namespace watch
