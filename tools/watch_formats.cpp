#include "watch_formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "filesystem_types.h"

namespace watch {

using sharegauge::DriveDetail;

namespace {

// Escapes only what JSON demands and passes bytes from 0x80 up unchanged, so the text must already
// be valid UTF-8; paths get there by PathText.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// NaN, for a value not there, is null.
std::string JsonNumber(double value) { return std::isfinite(value) ? Number(value) : "null"; }

// A label value as the exposition format escapes it: \\, \" and \n.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// 5.00 MiB, 1.50 TiB: three figures and a binary unit.
std::string Size(std::uint64_t bytes) {
  const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit even if the value is still large; 64 bits reach 16 EiB at most, so EiB
  // is enough.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Bytes are whole, so they get no decimals; above them the decimals shrink as the value grows:
  // 1.50, 12.3, 123.
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f B", value);
  else
    std::snprintf(text, sizeof text,
                  value < 10    ? "%.2f %s"
                  : value < 100 ? "%.1f %s"
                                : "%.0f %s",
                  value, units[unit]);
  return text;
}

std::string Age(std::optional<double> seconds) { return seconds ? DurationText(*seconds) : "-"; }

// Columns that a UTF-8 text takes, a sequence counting one.
std::size_t Width(const std::string& text) {
  std::size_t columns = 0;
  // An invalid byte has length 0 and is taken as one column, without which the loop would never
  // move on.
  for (std::size_t i = 0; i < text.size(); ++columns) i += std::max<std::size_t>(1, Utf8Length(text, i));
  return columns;
}

// At most `columns` columns, counting a UTF-8 sequence as one; a line cut
// short ends in "...", as a cut path begins, so that a cut is never taken
// for the whole.
std::string Clipped(const std::string& line, int columns) {
  // A width of 0 means the screen's size is unknown, and the line stays whole.
  if (columns <= 0 || Width(line) <= static_cast<std::size_t>(columns)) return line;
  std::string out;
  // Three columns are kept for the dots: at 10 columns, seven sequences are copied and "..." fills
  // the rest.
  for (std::size_t i = 0, used = 0; i < line.size() && used + 3 < static_cast<std::size_t>(columns); ++used) {
    const std::size_t length = std::max<std::size_t>(1, Utf8Length(line, i));
    out.append(line, i, length);
    i += length;
  }
  return out + "...";
}

// The columns of a table row beside its path and its state: the full
// table's four figures and age, the narrow table's AVAIL, with their gaps;
// and the fewest columns that the full table cuts a path to.
constexpr std::size_t FullTableFigureColumns = 52, NarrowTableFigureColumns = 12, FullTablePathColumns = 20;

// The path in `width` columns: its end, which tells shares apart, after "...".
std::string Fitted(const std::string& path, std::size_t width) {
  if (Width(path) <= width) return path;
  std::size_t start = 0;
  // Drops whole sequences from the front until the rest and the dots fit: 14 columns into 10 lose
  // seven and keep the last seven. The cut never falls inside a character.
  while (start < path.size() && Width(path.substr(start)) + 3 > width)
    start += std::max<std::size_t>(1, Utf8Length(path, start));
  return "..." + path.substr(start);
}

}  // namespace

std::optional<int> UsePercent(const sharegauge::DriveDetail& detail) {
  // Free space is capped at the total, so that the unsigned subtraction cannot wrap round.
  const std::uint64_t used = detail.totalBytes - std::min(detail.freeBytes, detail.totalBytes);
  // Space that is free but not available to users is in neither term. With total 100, free 10 and
  // available 5, used is 90 and writable 95, so the result is 94.7 rounded up to 95.
  const std::uint64_t writable = used + detail.availBytes;
  if (writable == 0) return std::nullopt;
  // Rounded up, as df does: a volume is not 0% used while anything is.
  return static_cast<int>(std::ceil(100.0 * static_cast<double>(used) / static_cast<double>(writable)));
}

void AppendNumber(std::string& out, double value) {
  char text[32];
  // Integers without exponent; others in the shortest form that reads back
  // the same (to_chars: no locale, and a textfile of 10,000 paths has many).
  const auto end = value == std::floor(value) && std::fabs(value) < 0x1p53
                       ? std::to_chars(text, text + sizeof text, static_cast<std::int64_t>(value)).ptr
                       : std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

std::string Number(double value) {
  std::string text;
  AppendNumber(text, value);
  return text;
}

std::string Table(const std::vector<WatchedDrive>& drives, Clock::time_point now, const TableLayout& layout,
                  const std::string& time) {
  // What users may still write of the used and available space, in percent.
  const auto leftPercent = [](const WatchedDrive& drive) -> std::optional<int> {
    if (!drive.HasReading()) return std::nullopt;
    const auto use = UsePercent(drive.status.detail);
    return use ? std::optional<int>(100 - *use) : std::nullopt;
  };
  const auto full = [&](const WatchedDrive& drive) {
    const auto left = leftPercent(drive);
    return layout.terminal && drive.State(now) == ShareState::Ok && left && *left <= layout.lowPercent;
  };
  // Problems first, the worst first; a full share after the other problems.
  const auto rank = [&](const WatchedDrive& drive) {
    const int state = static_cast<int>(drive.State(now));
    return full(drive) ? 2 * static_cast<int>(ShareState::Starting) - 1 : 2 * state;
  };
  std::vector<const WatchedDrive*> order;
  for (const auto& drive : drives) order.push_back(&drive);
  if (layout.terminal)
    std::stable_sort(order.begin(), order.end(),
                     [&](const WatchedDrive* a, const WatchedDrive* b) { return rank(*a) < rank(*b); });
  std::size_t shown = order.size();
  std::string out;
  if (layout.terminal) {
    const auto problems = std::count_if(order.begin(), order.end(), [&](const WatchedDrive* drive) {
      return IsProblem(drive->State(now)) || full(*drive);
    });
    out += Clipped("sharegauge-watch  " + time + "  " + std::to_string(drives.size()) +
                       (drives.size() == 1 ? " path" : " paths") +
                       (problems > 0
                            ? ", " + std::to_string(problems) + (problems == 1 ? " problem" : " problems")
                            : std::string()),
                   layout.columns) +
           "\n";
    // The title, the header, the "more" line, and the line the cursor
    // stays on, which must not scroll the title away.
    if (layout.rows > 0 && order.size() > static_cast<std::size_t>(std::max(layout.rows - 4, 1)))
      shown = static_cast<std::size_t>(std::max(layout.rows - 4, 1));
  }
  const auto wall = std::chrono::system_clock::now();
  const auto stateText = [&](const WatchedDrive& drive) {
    return full(drive) ? drive.Description(now) + ", " + std::to_string(*leftPercent(drive)) + "% left"
                       : drive.Description(now);
  };
  std::size_t pathWidth = 4, stateWidth = 5;
  for (std::size_t i = 0; i < shown; ++i) {
    pathWidth = std::max(pathWidth, Width(PathText(order[i]->path)));
    stateWidth = std::max(stateWidth, Width(stateText(*order[i])));
  }
  pathWidth = std::min<std::size_t>(pathWidth, 200);
  // The full table where it fits whole, its paths cut to no fewer than
  // FullTablePathColumns; else the narrow one (the path, the space users
  // can write and the state), whose path is cut before its state.
  const std::size_t screen =
      layout.terminal && layout.columns > 0 ? static_cast<std::size_t>(layout.columns) : 0;
  const bool narrow =
      screen > 0 && std::min(pathWidth, FullTablePathColumns) + FullTableFigureColumns + stateWidth > screen;
  const std::size_t figures = narrow ? NarrowTableFigureColumns : FullTableFigureColumns;
  std::size_t width = pathWidth;
  if (screen > 0)
    width = std::min(pathWidth, std::max<std::size_t>(8, screen - std::min(screen, figures + stateWidth)));
  const auto row = [&](const std::string& path, const std::string& size, const std::string& free,
                       const std::string& avail, const std::string& use, const std::string& age,
                       const std::string& state, const char* colour) {
    std::string line = Fitted(path, width);
    line.append(width - std::min(width, Width(line)), ' ');
    char rest[128];
    if (narrow)
      std::snprintf(rest, sizeof rest, "  %8s  ", avail.c_str());
    else
      std::snprintf(rest, sizeof rest, "  %10s  %10s  %10s  %4s  %6s  ", size.c_str(), free.c_str(),
                    avail.c_str(), use.c_str(), age.c_str());
    line += rest;
    const std::string clipped = Clipped(line + state, layout.columns);
    if (colour == nullptr || clipped.size() <= line.size()) return clipped + "\n";
    return clipped.substr(0, line.size()) + colour + clipped.substr(line.size()) + "\x1b[0m\n";
  };
  out += row("PATH", "SIZE", "FREE", "AVAIL", "USE%", "AGE", "STATE", nullptr);
  for (std::size_t i = 0; i < shown; ++i) {
    const WatchedDrive& drive = *order[i];
    const auto& detail = drive.status.detail;
    std::string size = "-", free = "-", avail = "-", use = "-";
    if (drive.HasReading()) {
      size = Size(detail.totalBytes);
      free = Size(detail.freeBytes);
      avail = Size(detail.availBytes);
      if (const auto percent = UsePercent(detail)) use = std::to_string(*percent) + "%";
    }
    const ShareState state = drive.State(now);
    const bool nearlyFull = full(drive);
    out += row(PathText(drive.path), size, free, avail, use, Age(drive.AgeSeconds(wall)), stateText(drive),
               !layout.colour ? nullptr
               : nearlyFull   ? Yellow
                              : InfoOf(state).colour);
  }
  if (shown < order.size()) out += "... and " + std::to_string(order.size() - shown) + " more\n";
  return out;
}

std::string JsonRefresh(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                        std::chrono::system_clock::time_point wallNow, const std::string& timestamp) {
  std::string out = "{\"time\":" + JsonString(timestamp) + ",\"drives\":[";
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const WatchedDrive& drive = drives[i];
    const auto& detail = drive.status.detail;
    const bool has = drive.HasReading();
    const auto bytes = [&](std::uint64_t value) { return has ? static_cast<double>(value) : std::nan(""); };
    const double last = has ? static_cast<double>(detail.freeBytes) / BytesPerGiB : std::nan("");
    const double seenAt = has ? static_cast<double>(detail.lastValidUnixMs) / 1000 : std::nan("");
    const double age = drive.AgeSeconds(wallNow).value_or(std::nan(""));
    out += std::string(i ? "," : "") + "{\"path\":" + JsonString(PathText(drive.path)) +
           ",\"state\":" + JsonString(StateName(drive.State(now))) +
           ",\"description\":" + JsonString(drive.Description(now)) +
           ",\"up\":" + (drive.Up(now) ? "true" : "false") +
           ",\"free_gib\":" + JsonNumber(drive.Up(now) ? drive.status.reading : std::nan("")) +
           ",\"last_gib\":" + JsonNumber(last) + ",\"free_bytes\":" + JsonNumber(bytes(detail.freeBytes)) +
           ",\"avail_bytes\":" + JsonNumber(bytes(detail.availBytes)) +
           ",\"size_bytes\":" + JsonNumber(bytes(detail.totalBytes)) + ",\"files\":" +
           JsonNumber(has && detail.files > 0 ? static_cast<double>(detail.files) : std::nan("")) +
           ",\"files_free\":" +
           JsonNumber(has && detail.files > 0 ? static_cast<double>(detail.filesFree) : std::nan("")) +
           ",\"readonly\":" + (has ? (drive.ReadOnly() ? "true" : "false") : "null") + ",\"query_s\":" +
           JsonNumber(detail.lastQuerySeconds >= 0 ? detail.lastQuerySeconds : std::nan("")) +
           ",\"age_s\":" + JsonNumber(age) + ",\"reading_timestamp\":" + JsonNumber(seenAt) +
           ",\"error\":" + (detail.error != 0 ? JsonString(ErrorText(detail.error)) : std::string("null")) +
           ",\"fstype\":" + JsonString(drive.filesystem->type) +
           ",\"device\":" + JsonString(PathText(drive.filesystem->source)) + "}";
  }
  return out + "]}\n";
}

void PrometheusText(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                    std::uint64_t failedWrites, const std::function<void(std::string_view)>& write) {
  // Handed on in pieces: at 10,000 paths the text is megabytes, which the
  // file takes without a copy of it in memory.
  constexpr std::size_t PieceBytes = 64 * 1024;
  std::string out;
  out.reserve(PieceBytes + 4096);
  const auto ended = [&] {
    if (out.size() < PieceBytes) return;
    write(out);
    out.clear();
  };
  // Each path's state once: several series tell it.
  std::vector<ShareState> states;
  states.reserve(drives.size());
  for (const WatchedDrive& drive : drives) states.push_back(drive.State(now));
  // A path of printable ASCII without a backslash or a quote is its own label value, as most are.
  const auto plain = [](const std::string& path) {
    return std::all_of(path.begin(), path.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f && c != '\\' && c != '"'; });
  };
  std::vector<bool> plainPaths;
  plainPaths.reserve(drives.size());
  for (const WatchedDrive& drive : drives) plainPaths.push_back(plain(drive.path));
  const auto header = [&](Series which) {
    const SeriesInfo& info = InfoOf(which);
    (((out += "# HELP ") += info.name) += ' ') += info.help;
    if (which == Series::State) {
      for (const ShareStateInfo& each : ShareStates)
        (out += each.state == ShareStates[0].state ? " " : ", ") += each.name;
      out += '.';
    }
    (((out += "\n# TYPE ") += info.name) += ' ') += info.type;
    out += '\n';
  };
  // A series per path: `value` gives each drive's samples, if any, each
  // with the labels that `extra` appends after its path's.
  const auto series = [&](Series which, const auto& value) {
    header(which);
    const char* const name = InfoOf(which).name;
    for (std::size_t i = 0; i < drives.size(); ++i) {
      value(i, [&](const auto& extra, double sample) {
        (out += name) += "{path=\"";
        if (plainPaths[i])
          out += drives[i].path;
        else
          out += LabelValue(PathText(drives[i].path));
        out += '"';
        extra();
        out += "} ";
        AppendNumber(out, sample);
        out += '\n';
        ended();
      });
    }
  };
  const auto none = [] {};
  const auto bytes = [&](std::uint64_t DriveDetail::*field) {
    return [&drives, field, &none](std::size_t i, const auto& sample) {
      if (drives[i].HasReading()) sample(none, static_cast<double>(drives[i].status.detail.*field));
    };
  };
  series(Series::FreeBytes, bytes(&DriveDetail::freeBytes));
  series(Series::AvailBytes, bytes(&DriveDetail::availBytes));
  series(Series::SizeBytes, bytes(&DriveDetail::totalBytes));
  series(Series::Up,
         [&](std::size_t i, const auto& sample) { sample(none, states[i] == ShareState::Ok ? 1 : 0); });
  series(Series::Timestamp, [&](std::size_t i, const auto& sample) {
    if (drives[i].HasReading())
      sample(none, static_cast<double>(drives[i].status.detail.lastValidUnixMs) / 1000);
  });
  // One series a path for its state, and one for what holds it: what a
  // rule needs, without a series for every state and every fact.
  series(Series::State, [&](std::size_t i, const auto& sample) {
    sample([&] { ((out += ",state=\"") += InfoOf(states[i]).name) += '"'; }, 1);
  });
  // The labels of a filesystem, made once for the paths on it in a row.
  const Filesystem* labelled = nullptr;
  std::string filesystemLabels;
  series(Series::Filesystem, [&](std::size_t i, const auto& sample) {
    const Filesystem& filesystem = *drives[i].filesystem;
    if (&filesystem != labelled) {
      labelled = &filesystem;
      filesystemLabels.clear();
      if (!filesystem.type.empty())
        filesystemLabels += ",fstype=\"" + LabelValue(filesystem.type) + "\",device=\"" +
                            LabelValue(PathText(filesystem.source)) + "\",mountpoint=\"" +
                            LabelValue(PathText(filesystem.point)) + "\",network=\"" +
                            (sharegauge::IsNetworkOrFuseNamed(filesystem.type) ? "1" : "0") + "\"";
    }
    sample(
        [&] { (out += filesystemLabels) += drives[i].expectNetwork ? ",expected=\"1\"" : ",expected=\"0\""; },
        1);
  });
  const auto counted = [&](std::uint64_t DriveDetail::*field) {
    return [&drives, field, &none](std::size_t i, const auto& sample) {
      if (drives[i].HasReading() && drives[i].status.detail.files > 0)
        sample(none, static_cast<double>(drives[i].status.detail.*field));
    };
  };
  series(Series::Files, counted(&DriveDetail::files));
  series(Series::FilesFree, counted(&DriveDetail::filesFree));
  series(Series::ReadOnly, [&](std::size_t i, const auto& sample) {
    if (drives[i].HasReading() && drives[i].ReadOnly()) sample(none, 1);
  });
  series(Series::QueryDuration, [&](std::size_t i, const auto& sample) {
    if (drives[i].status.detail.lastQuerySeconds >= SlowQuerySeconds)
      sample(none, drives[i].status.detail.lastQuerySeconds);
  });
  // The counters appear once they count: most paths never change.
  series(Series::StateChanges, [&](std::size_t i, const auto& sample) {
    if (drives[i].stateChanges > 0) sample(none, static_cast<double>(drives[i].stateChanges));
  });
  series(Series::ProblemSeconds, [&](std::size_t i, const auto& sample) {
    if (drives[i].problemSeconds > 0) sample(none, drives[i].problemSeconds);
  });
  series(Series::FilesystemChanges, [&](std::size_t i, const auto& sample) {
    if (drives[i].filesystemChanges > 0) sample(none, static_cast<double>(drives[i].filesystemChanges));
  });
  const auto hung = std::count(states.begin(), states.end(), ShareState::Hung);
  // A series of the watcher's own, with no path: one sample.
  const auto own = [&](Series which, const std::string& labels, double value) {
    header(which);
    ((out += InfoOf(which).name) += labels) += ' ';
    AppendNumber(out, value);
    out += '\n';
  };
  own(Series::HungQueries, "", static_cast<double>(hung));
  own(Series::BuildInfo, "{version=\"" + VersionText() + "\"}", 1);
  own(Series::FailedWrites, "", static_cast<double>(failedWrites));
  write(out);
}

}  // namespace watch
