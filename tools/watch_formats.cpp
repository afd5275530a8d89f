#include "watch_formats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace watch {
namespace {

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

// Shortest text that reads back as the same double.
std::string Number(double value) {
  char text[32];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

std::string JsonNumber(std::optional<double> value) {
  return value && !std::isnan(*value) ? Number(*value) : "null";
}

int PathWidth(const std::vector<WatchedDrive>& drives) {
  std::size_t width = 4;
  for (const auto& drive : drives) width = std::max(width, drive.path.size());
  return static_cast<int>(std::min<std::size_t>(width, 1000));
}

std::string Row(int width, const std::string& path, const std::string& value, const std::string& state) {
  std::string row = path;
  row.resize(std::max<std::size_t>(row.size(), static_cast<std::size_t>(width)), ' ');
  char rest[64];
  std::snprintf(rest, sizeof rest, "  %12s  ", value.c_str());
  return row + rest + state + "\n";
}

}  // namespace

std::string TableHeader(const std::vector<WatchedDrive>& drives) {
  return Row(PathWidth(drives), "PATH", "FREE GiB", "STATE");
}

std::string TableRows(const std::vector<WatchedDrive>& drives, Clock::time_point now) {
  const int width = PathWidth(drives);
  std::string out;
  for (const auto& drive : drives) {
    char value[64] = "-";
    if (!std::isnan(drive.reading)) std::snprintf(value, sizeof value, "%.2f", drive.reading);
    out += Row(width, drive.path, value, drive.State(now));
  }
  return out;
}

std::string JsonRefresh(const std::vector<WatchedDrive>& drives, Clock::time_point now,
                        const std::string& timestamp) {
  std::string out = "{\"time\":" + JsonString(timestamp) + ",\"drives\":[";
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const WatchedDrive& drive = drives[i];
    out += (i ? ",{\"path\":" : "{\"path\":") + JsonString(drive.path) +
           ",\"free_gib\":" + JsonNumber(drive.reading) + ",\"state\":" + JsonString(drive.State(now)) +
           ",\"up\":" + (drive.up ? "true" : "false") + ",\"age_s\":" + JsonNumber(drive.AgeSeconds(now)) +
           ",\"last_gib\":" + JsonNumber(drive.lastGiB) + "}";
  }
  return out + "]}\n";
}

namespace {

// A label value as the exposition format escapes it: \\, \" and \n.
std::string PrometheusLabelValue(const std::string& text) {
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

}  // namespace

std::string PrometheusText(const std::vector<WatchedDrive>& drives, Clock::time_point now) {
  using Samples = std::vector<std::pair<const std::string*, double>>;
  Samples freeBytes, up, age;
  for (const auto& drive : drives) {
    if (drive.lastGiB) freeBytes.emplace_back(&drive.path, *drive.lastGiB * BytesPerGiB);
    up.emplace_back(&drive.path, drive.up ? 1 : 0);
    if (const auto seconds = drive.AgeSeconds(now)) age.emplace_back(&drive.path, *seconds);
  }
  std::string out;
  const auto gauge = [&](const std::string& name, const std::string& help, const Samples& samples) {
    out += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    for (const auto& [path, value] : samples)
      out += name + "{path=\"" + PrometheusLabelValue(*path) + "\"} " + Number(value) + "\n";
  };
  gauge(FreeBytesSeries, "Free bytes of the volume at its last valid reading.", freeBytes);
  gauge(UpSeries, "1 if the latest probe of the path brought a valid reading, else 0.", up);
  gauge(AgeSeries, "Seconds since a valid reading of the path was last seen.", age);
  return out;
}

}  // namespace watch
