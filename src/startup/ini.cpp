/*
 * Parses INI text into sections of string values and expands %(name)s references between them on
 * request. loadIniFile reads the file under a size limit and hands the bytes to parseIni, which
 * takes lines from one LineReader; a value that spans lines pulls more from the same reader, so
 * parsing resumes after it. The first syntax error ends the parse. Stored values keep their
 * references as text, and resolvedValue expands them anew at each query. The parsing helpers pass
 * views into the input bytes, which are copied into strings before they are stored.
 */
#include "startup/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "startup/quoted_text.hpp"

namespace mirl {

namespace {

// White space as UTF-8: the ASCII spaces and the Unicode space separators,
// so that a no-break space typed by an editor is trimmed like a space.
constexpr std::array<std::string_view, 16> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9"};
constexpr std::array<std::string_view, 3> kMoreWideSpaces{"\xE2\x80\xAF", "\xE2\x81\x9F",
                                                          "\xE3\x80\x80"};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives the byte length of one leading white space character, 0 if there is none. Multi-byte
// spaces are measured whole, so trimming never leaves part of one behind.
std::size_t leadingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (const auto space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  for (const auto space : kMoreWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

// Table entries begin with a UTF-8 lead byte, so in valid UTF-8 a match at the end cannot be the
// tail of a longer character.
std::size_t trailingSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (const auto space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  for (const auto space : kMoreWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimLeft(std::string_view text) {
  while (const std::size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
  return text;
}

std::string_view trimRight(std::string_view text) {
  while (const std::size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim(std::string_view text) {
  return trimRight(trimLeft(text));
}

// Hands out the file line by line, each with its "\n" if it has one.
class LineReader {
 public:
  // Keeps only a view: the bytes must outlive the reader and the lines it returns.
  explicit LineReader(std::string_view bytes) : rest_(bytes) {}

  bool atEnd() const { return atEnd_; }

  std::string_view next() {
    const std::size_t newline = rest_.find('\n');
    if (newline == std::string_view::npos) {
      // Set together with the last piece, which the caller still has to process. "a\nb" gives
      // "a\n", then "b" with atEnd; "a\n" gives "a\n", then an empty line with atEnd. Further
      // calls return empty text.
      atEnd_ = true;
      return std::exchange(rest_, std::string_view());
    }
    const std::string_view line = rest_.substr(0, newline + 1);
    rest_.remove_prefix(newline + 1);
    return line;
  }

 private:
  std::string_view rest_;
  bool atEnd_ = false;
};

// A mark left in place would hide a "[" or "#" at the start of the first line.
std::string_view skipByteOrderMark(std::string_view bytes) {
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) return bytes.substr(2);
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  return bytes;
}

struct KeyName {
  std::string name;
  std::size_t valueOffset = 0;  // just past the delimiter
};

// The line must not be empty, since line[0] is read at once; parseIni skips empty lines first.
p2p::Result<KeyName> readKeyName(std::string_view line) {
  constexpr std::string_view kDelimiters = "=:";
  std::string_view quote;
  if (line[0] == '"') {
    // Six characters or fewer cannot hold two triple quotes around a name, so such a line is read
    // with a single quote mark.
    quote = line.size() > 6 && line.starts_with(R"(""")") ? R"(""")" : R"(")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    // Delimiters inside the quotes belong to the name: "a=b" = c, quotes included, gives the key
    // a=b.
    const std::size_t start = quote.size();
    const std::size_t close = line.find(quote, start);
    if (close == std::string_view::npos) {
      return p2p::makeError("missing closing key quote: " + std::string(line));
    }
    // Anything between the closing quote and the delimiter is ignored.
    const std::size_t delimiter = line.find_first_of(kDelimiters, close + quote.size());
    if (delimiter == std::string_view::npos) {
      return p2p::makeError("key-value delimiter not found: " + std::string(line));
    }
    return KeyName{std::string(trim(line.substr(start, close - start))), delimiter + 1};
  }
  // Whichever delimiter comes first splits the line: "url: a=b" has the key "url", and "a=1:2" has
  // the key "a".
  const std::size_t delimiter = line.find_first_of(kDelimiters);
  if (delimiter == std::string_view::npos) {
    return p2p::makeError("key-value delimiter not found: " + std::string(line));
  }
  return KeyName{std::string(trim(line.substr(0, delimiter))), delimiter + 1};
}

// The next quote after the opening one must be the last character: 'a' and '' pass, 'a'b' does not
// and keeps its quotes.
bool hasSurroundingQuote(std::string_view text, char quote) {
  return text.size() >= 2 && text.front() == quote && text.back() == quote &&
         text.substr(1).find(quote) == text.size() - 2;
}

// A quoted value that did not close on its own line: it runs up to the last
// quote of the first later line that has one, line ends included.
p2p::Result<std::string> readQuotedLines(LineReader& reader, std::string_view opening,
                                         std::string_view quote) {
  // The opening line still has its "\n", so """a followed by a line b""" gives "a\nb".
  std::string value(opening.substr(quote.size()));
  while (true) {
    const std::string_view next = reader.next();
    const std::size_t close = next.rfind(quote);
    if (close != std::string_view::npos) {
      value += next.substr(0, close);  // the rest of that line is a comment or ignored
      return value;
    }
    value += next;
    // Tested after the search, because the last line may itself hold the closing quote.
    if (reader.atEnd()) {
      return p2p::makeError("missing closing key quote from " + quoteText(opening) + " to " +
                            quoteText(next));
    }
  }
}

// Lines appended after a trailing backslash, trimmed and without separator.
std::string readContinuedLines(LineReader& reader, std::string_view head) {
  // With "a \", "b \" and "c" the value grows from "a " to "a b " to "a b c": the blank before a
  // backslash stays and only the backslash goes. Comments and quotes in these lines are kept as
  // text.
  std::string value(head);
  while (true) {
    const std::string_view next = trim(reader.next());
    // A blank line ends the value, and so does the end of the input, where the reader returns
    // empty text.
    if (next.empty()) return value;
    value += next;
    if (value.back() != '\\') return value;
    value.pop_back();
  }
}

p2p::Result<std::string> readValue(LineReader& reader, std::string_view afterDelimiter) {
  const std::string_view text = trimLeft(afterDelimiter);
  if (text.empty()) return std::string();

  std::string_view quote;
  if (text.size() > 3 && text.starts_with(R"(""")")) {
    quote = R"(""")";
  } else if (text[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    const std::string_view body = text.substr(quote.size());
    // The last quote on the line closes the value, so quotes of the same kind may appear inside
    // it.
    const std::size_t close = body.rfind(quote);
    if (close == std::string_view::npos) return readQuotedLines(reader, text, quote);
    return std::string(body.substr(0, close));
  }

  std::string_view value = trimRight(text);
  // Comes before the comment cut, so a continued value keeps its "#" and ";".
  if (!value.empty() && value.back() == '\\') {
    value.remove_suffix(1);
    return readContinuedLines(reader, value);
  }
  // Comments are cut before plain quotes are removed: 80 ; main gives 80. A "#" or ";" that
  // belongs to the value needs backquotes or triple quotes, which returned above.
  if (const std::size_t comment = value.find_first_of("#;"); comment != std::string_view::npos) {
    value = trimRight(value.substr(0, comment));
  }
  if (hasSurroundingQuote(value, '\'') || hasSurroundingQuote(value, '"')) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

struct Reference {
  std::size_t start = 0;
  std::size_t length = 0;
  // Points into the searched text, so it is valid only until that text changes.
  std::string_view name;
};

// The leftmost %(name)s with a non-empty name without ")". Linear: the
// closing parenthesis found for one "%(" serves every later one before it.
std::optional<Reference> findReference(std::string_view text) {
  std::size_t close = 0;
  bool closeKnown = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%' || text[i + 1] != '(') continue;
    if (!closeKnown || close < i + 2) {
      close = text.find(')', i + 2);
      closeKnown = true;
      // With no ")" after this "%(", no later one can be closed either.
      if (close == std::string_view::npos) return std::nullopt;
    }
    if (close > i + 2 && close + 1 < text.size() && text[close + 1] == 's') {
      // In "x%(ab)s" i is 1 and close is 5, which gives length 6 and the name "ab".
      return Reference{i, close + 2 - i, text.substr(i + 2, close - i - 2)};
    }
  }
  return std::nullopt;
}

// Null means the key is absent, which differs from a key with an empty value; resolvedValue relies
// on this to fall back to the default section.
const std::string* findKey(const IniFile& file, std::string_view section, std::string_view key) {
  const auto sectionIt = file.sections.find(section);
  if (sectionIt == file.sections.end()) return nullptr;
  const auto keyIt = sectionIt->second.find(key);
  return keyIt == sectionIt->second.end() ? nullptr : &keyIt->second;
}

}  // namespace

p2p::Result<IniFile> parseIni(std::string_view bytes) {
  IniFile file;
  // Keys ahead of any section header go to the default section.
  IniSection* section = &file.sections[std::string(kIniDefaultSection)];
  LineReader reader(skipByteOrderMark(bytes));
  while (!reader.atEnd()) {
    const std::string_view line = trimLeft(reader.next());
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      // The last "]" on the line closes the header, so "[a[0]]" names the section "a[0]".
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return p2p::makeError("unclosed section: " + std::string(line));
      }
      // Text after "]" is a comment or ignored.
      const std::string_view name = line.substr(1, close - 1);
      if (name.empty()) return p2p::makeError("empty section name");
      // A repeated header reopens the same section: its earlier keys stay, and a key given again
      // takes the later value.
      section = &file.sections[std::string(name)];
      continue;
    }

    auto key = readKeyName(line);
    if (!key) return key.error();
    auto value = readValue(reader, line.substr(key->valueOffset));
    if (!value) return value.error();
    // Reached by a line such as "= 5"; an error in the value is returned first.
    if (key->name.empty()) return p2p::makeError("error creating new key: empty key name");
    (*section)[std::move(key->name)] = std::move(*value);
  }
  return file;
}

p2p::Result<IniFile> loadIniFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return p2p::makeError("open " + path + ": " + std::generic_category().message(errno));
  }
  std::string bytes;
  std::array<char, 8192> buffer{};
  // Failures are kept here instead of returned from the loop, so that the descriptor is closed on
  // every path.
  std::optional<p2p::Error> failure;
  while (!failure) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      failure = p2p::makeError("read " + path + ": " + std::generic_category().message(errno));
    } else if (got == 0) {
      break;
    } else if (bytes.size() + static_cast<std::size_t>(got) > kIniMaxFileSize) {
      failure = p2p::makeError("read " + path + ": file is larger than " +
                               std::to_string(kIniMaxFileSize) + " bytes");
    } else {
      // Only reached while the total stays within kIniMaxFileSize; a file of exactly that size is
      // accepted.
      bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (failure) return *failure;
  return parseIni(bytes);
}

// An absent key and an empty value look the same to the caller.
std::string rawValue(const IniFile& file, std::string_view section, std::string_view key) {
  const std::string* value = findKey(file, section, key);
  return value ? *value : std::string();
}

p2p::Result<std::string> resolvedValue(const IniFile& file, std::string_view section,
                                       std::string_view key) {
  // Bounds cycles: b = %(c)s and c = %(b)s would swap forever. After the last pass the text is
  // returned with its reference still in it, not as an error.
  constexpr int kMaxPasses = 99;
  std::string value = rawValue(file, section, key);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const auto reference = findReference(value);
    if (!reference) break;
    const std::string* replacement = nullptr;
    // A key that names itself skips its own section. With path = /var in the default section, path
    // = %(path)s/x elsewhere resolves to /var/x.
    if (reference->name != key) replacement = findKey(file, section, reference->name);
    if (replacement == nullptr) replacement = findKey(file, kIniDefaultSection, reference->name);
    if (replacement == nullptr) break;  // unknown name: the text stays as it is

    const std::string pattern(value, reference->start, reference->length);
    // At least 1 after the loop, since the reference was just found in value, so dividing by it is
    // defined. The check below divides the room left rather than multiplying the growth, which
    // could overflow, and compares sizes first so that the subtraction cannot wrap.
    std::size_t count = 0;
    for (std::size_t at = value.find(pattern); at != std::string::npos;
         at = value.find(pattern, at + pattern.size())) {
      ++count;
    }
    // Self-feeding references can double the text on every pass.
    if (replacement->size() > pattern.size() &&
        (value.size() > kIniMaxResolvedSize ||
         (replacement->size() - pattern.size()) > (kIniMaxResolvedSize - value.size()) / count)) {
      return p2p::makeError("value of " + quoteText(key) + " in section " + quoteText(section) +
                            " grows beyond " + std::to_string(kIniMaxResolvedSize) +
                            " bytes while resolving references");
    }
    std::string next;
    // The exact final size: three 5-byte references in 20 bytes, each replaced by 9 bytes, give 20
    // - 15 + 27 = 32.
    next.reserve(value.size() - count * pattern.size() + count * replacement->size());
    std::size_t from = 0;
    // The scan stays in the old value, so inserted text is not searched in this pass; references
    // inside it wait for the next one.
    for (std::size_t at = value.find(pattern); at != std::string::npos;
         at = value.find(pattern, from)) {
      next.append(value, from, at - from);
      next += *replacement;
      from = at + pattern.size();
    }
    next.append(value, from);
    value = std::move(next);
  }
  return value;
}

}  // namespace mirl
