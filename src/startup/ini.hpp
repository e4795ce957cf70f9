// The INI dialect of the node's configuration file.
//
//  - Lines end at "\n"; a leading UTF-8 (or two-byte UTF-16) byte-order mark
//    is skipped. Leading white space is ignored, empty lines are skipped and a
//    line starting with "#" or ";" is a comment.
//  - "[name]" opens a section; the name is everything up to the last "]",
//    spaces included, case-sensitive. Keys before the first header belong to
//    "DEFAULT". A repeated section is merged, a repeated key replaced.
//  - "key = value" or "key: value"; the key may be quoted with ", ` or """.
//  - Values: `...` and """...""" are taken verbatim and may span lines; a
//    trailing backslash continues the value on the next lines; otherwise an
//    inline comment from "#" or ";" is cut, then one pair of surrounding ' or "
//    is removed.
//  - References %(name)s are resolved when a value is read (resolvedValue).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "p2p/common/result.hpp"

namespace mirl {

inline constexpr std::string_view kIniDefaultSection = "DEFAULT";
// Configuration files are small; anything bigger is refused rather than read.
inline constexpr std::size_t kIniMaxFileSize = 1 << 20;
// A value resolved from references may not grow beyond this.
inline constexpr std::size_t kIniMaxResolvedSize = 1 << 20;

using IniSection = std::map<std::string, std::string, std::less<>>;

struct IniFile {
  // Every section by name; "DEFAULT" is always present.
  std::map<std::string, IniSection, std::less<>> sections;
};

p2p::Result<IniFile> parseIni(std::string_view bytes);

// Opens, reads (at most kIniMaxFileSize bytes) and parses the file at `path`.
p2p::Result<IniFile> loadIniFile(const std::string& path);

// The stored value, or "" when the section or the key is missing.
std::string rawValue(const IniFile& file, std::string_view section, std::string_view key);

// The stored value with its %(name)s references replaced: one reference per
// pass, every occurrence of it, by the value of that key in the same section
// or else in "DEFAULT" (also when the key names itself); at most 99 passes;
// the first reference whose key exists in neither leaves the rest as it is.
// Fails only when the result would exceed kIniMaxResolvedSize.
p2p::Result<std::string> resolvedValue(const IniFile& file, std::string_view section,
                                       std::string_view key);

}  // namespace mirl
