/*
 * Makes any bytes of a path printable as UTF-8: PathText walks the path, copies each character
 * that Utf8Length finds well formed and writes any other byte as \x with two hex digits.
 */
#include "path_text.h"

#include <cstdio>

namespace watch {

std::size_t Utf8Length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms and F5 upwards lies beyond Unicode, so they get 0,
  // as does a stray continuation byte.
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(at + 1);
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

std::string PathText(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = Utf8Length(path, i);
    if (length == 0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(path[i]));
      out += escaped;
      // Only one byte is passed over, so a good character right after a broken one survives: the
      // bytes E2 41 give "\xe2A".
      ++i;
    } else {
      out.append(path, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace watch
