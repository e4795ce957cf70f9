// Lexical path handling with slash separators; the file system is not asked.
#pragma once

#include <string>
#include <string_view>

namespace mirl {

// The shortest equivalent path: repeated slashes become one, "." elements go,
// ".." removes the element before it (and is dropped right after the root),
// and no trailing slash remains except for "/" itself. "" gives ".".
std::string cleanPath(std::string_view path);

// The two parts joined with one slash and cleaned; empty parts are left out,
// and two empty parts give "".
std::string joinPath(std::string_view first, std::string_view second);

}  // namespace mirl
