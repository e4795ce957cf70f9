/*
 * Normalises and joins slash-separated paths as pure text. cleanPath() splits the path into
 * elements, resolves "." and ".." on a stack and rebuilds the result; joinPath() passes its joined
 * text through it.
 */
#include "startup/paths.hpp"

#include <vector>

namespace mirl {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elements;
  std::size_t leadingParents = 0;  // ".." that a relative path cannot drop
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // Only real names may be popped. In "a/../../b" the first ".." removes "a", the second is kept
    // because nothing is left to remove, and the result is "../b"; "/../b" gives "/b".
    if (element == "..") {
      if (elements.size() > leadingParents) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++leadingParents;
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(elements[i]);
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return cleanPath(second);
  if (second.empty()) return cleanPath(first);
  std::string joined(first);
  // If first already ends in a slash, cleanPath() removes the doubled one.
  joined.push_back('/');
  joined.append(second);
  return cleanPath(joined);
}

}  // namespace mirl
