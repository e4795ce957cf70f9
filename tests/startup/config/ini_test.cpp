/*
 * Pins down the INI reader by tables of file text and expected result. A text goes through
 * parseIni, which returns the parsed file or the first error; resolvedValue then looks up a key
 * and replaces its %(name)s references, while rawValue gives the stored text. References are
 * worked out at lookup, so a file whose references grow without end still parses, and the failure
 * comes from resolvedValue. loadIniFile adds reading from disk, with its own errors for a missing
 * file, a folder and an oversized file.
 */
#include "startup/ini.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"

namespace mirl {
namespace {

// `file` is the text of a file, not its name.
struct ValueCase {
  std::string file;
  std::string section;
  std::string key;
  std::string expected;  // after references are resolved
};

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A failed ASSERT returns from this helper, so the cases after a text that doesn't parse go
// unchecked; a wrong value is noted and the loop goes on. A missing section or key is no error and
// reads as empty, which is how a case shows that a name did not match.
void expectValues(const std::vector<ValueCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto parsed = parseIni(c.file);
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    const auto value = resolvedValue(*parsed, c.section, c.key);
    ASSERT_TRUE(value.ok()) << value.message();
    EXPECT_EQ(*value, c.expected) << c.section << "/" << c.key;
  }
}

TEST(IniReader, LinesSectionsAndKeys) {
  // The byte order marks at the start are dropped without converting the text behind them, which
  // is plain bytes in these cases. In "a:b = c" the colon comes first, so the key is "a" and the
  // value "b = c"; quoting the key, as in "p=a:th", keeps delimiters inside it.
  expectValues({
      {"[server]\npath = /opt/x\n", "server", "path", "/opt/x"},
      {"[server]\npath=/opt/x", "server", "path", "/opt/x"},
      {"[server]\r\npath = a\r\n", "server", "path", "a"},
      {"\xEF\xBB\xBF[server]\npath=/a", "server", "path", "/a"},
      {"\xFF\xFE[server]\npath=/a", "server", "path", "/a"},
      {"\xFE\xFF[server]\npath=/a", "server", "path", "/a"},
      {"# c\n; c\n\n   \n  [server]\n\t# indented comment\n  path = a\n", "server", "path", "a"},
      // A section's name is the exact text up to the last "]".
      {"[ log ]\npath=a\n", "log", "path", ""},
      {"[ log ]\npath=a\n", " log ", "path", "a"},
      {"[a]b]\nk=v\n", "a]b", "k", "v"},
      {"[log] # comment\npath=a\n", "log", "path", "a"},
      {"[log] ignored text\npath=a\n", "log", "path", "a"},
      {"[Log]\npath=a\n", "log", "path", ""},
      {"[log]\nPath=a\n", "log", "path", ""},
      {"path=d\n[log]\n", "log", "path", ""},
      {"path=d\n[log]\n", "DEFAULT", "path", "d"},
      {"[DEFAULT]\nk=v\n", "DEFAULT", "k", "v"},
      // Repeated sections merge, repeated keys are replaced.
      {"[server]\npath=a\n[log]\npath=l\n[server]\nsourcePort=1\n", "server", "path", "a"},
      {"[server]\npath=a\n[log]\npath=l\n[server]\nsourcePort=1\n", "server", "sourcePort", "1"},
      {"[server]\npath=a\npath=b\n", "server", "path", "b"},
      // Delimiters: the first "=" or ":".
      {"[s]\npath: a\n", "s", "path", "a"},
      {"[s]\npath = a:b=c\n", "s", "path", "a:b=c"},
      {"[s]\na:b = c\n", "s", "a", "b = c"},
      {"[s]\n  spaced key  =  v\n", "s", "spaced key", "v"},
      // Quoted keys.
      {"[s]\n\"path\" = a\n", "s", "path", "a"},
      {"[s]\n`path` = a\n", "s", "path", "a"},
      {"[s]\n\"\"\"path\"\"\" = a\n", "s", "path", "a"},
      {"[s]\n\"p=a:th\" = a\n", "s", "p=a:th", "a"},
      {"[s]\n\" path \" = a\n", "s", "path", "a"},
      {"[s]\n\"path\" ignored = a\n", "s", "path", "a"},
      {"[s]\n\"\"\"a\"b\"\"\": v\n", "s", "a\"b", "v"},
  });
}

TEST(IniReader, Values) {
  // One literal is split after \xA0 because a hex escape takes in every hex digit that follows,
  // the letter "a" included. Comments are cut before quotes are removed, so a quoted a#b keeps its
  // opening quote. In a continued value "#", ";" and inner quotes stay. Blanks after the backslash
  // don't stop the continuation, so the line "[t]" joins the value instead of opening a section;
  // an empty line ends it, and `next` is a key again.
  expectValues({
      {"[s]\nk =   a b  \r\n", "s", "k", "a b"},
      {"[s]\nk =\n", "s", "k", ""},
      {"[s]\nk =", "s", "k", ""},
      {"[s]\nk =\xC2\xA0"
       "a\xE3\x80\x80\n",
       "s", "k", "a"},
      // Inline comments, even inside ' or " quotes.
      {"[s]\nk = /var/data#1\n", "s", "k", "/var/data"},
      {"[s]\nk = 8080 # port\n", "s", "k", "8080"},
      {"[s]\nk = a ; b\n", "s", "k", "a"},
      {"[s]\nk = \"a#b\"\n", "s", "k", "\"a"},
      {"[s]\nk = # all comment\n", "s", "k", ""},
      // One pair of surrounding quotes is removed when that quote is not used inside.
      {"[s]\nk = \"8080\"\n", "s", "k", "8080"},
      {"[s]\nk = 'x y'\n", "s", "k", "x y"},
      {"[s]\nk = \"\"\n", "s", "k", ""},
      {"[s]\nk = \"a\"b\"\n", "s", "k", "\"a\"b\""},
      {"[s]\nk = 'a\"\n", "s", "k", "'a\""},
      {"[s]\nk = \"'a'\"\n", "s", "k", "'a'"},
      {"[s]\nk = \"\n", "s", "k", "\""},
      {"[s]\nk = \"\"\"", "s", "k", "\"\"\""},
      // Backquotes and triple quotes keep everything up to the last closing quote.
      {"[s]\nk = `/var/data#1`\n", "s", "k", "/var/data#1"},
      {"[s]\nk = `a` tail ` b` # c\n", "s", "k", "a` tail ` b"},
      {"[s]\nk = \"\"\"a\"b;c\"\"\"\n", "s", "k", "a\"b;c"},
      {"[s]\nk = ` x `\n", "s", "k", " x "},
      // ... over several lines, line ends included.
      {"[s]\nk = `a\n  b\n[c]` # comment\nafter = 1\n", "s", "k", "a\n  b\n[c]"},
      {"[s]\nk = `a\n  b\n[c]` # comment\nafter = 1\n", "s", "after", "1"},
      {"[s]\nk = \"\"\"first\nsecond\"\"\" x\n", "s", "k", "first\nsecond"},
      {"[s]\nk = \"\"\"\nsecond\"\"\"", "s", "k", "\nsecond"},
      // A trailing backslash continues the value, trimmed, without separator.
      {"[s]\nk = a\\\n  b\\\n c\nd = e\n", "s", "k", "abc"},
      {"[s]\nk = a\\\n b\n c = d\n", "s", "c", "d"},
      {"[s]\nk = a\\\n\nnext = 1\n", "s", "k", "a"},
      {"[s]\nk = a\\\n\nnext = 1\n", "s", "next", "1"},
      {"[s]\nk = a#x ;y\\\n \"b\"  \n", "s", "k", "a#x ;y\"b\""},
      {"[s]\nk = a\\", "s", "k", "a"},
      {"[s]\nk = a \\  \n[t]\n", "s", "k", "a [t]"},
  });
}

TEST(IniReader, ValueReferences) {
  // The first pass turns `path` into the value of k0, and each further key takes one more. With k0
  // to k98 that is 99 passes, just within the limit; with k99 added, the last reference is left
  // standing.
  std::string chain99 = "[server]\npath=%(k0)s\n[DEFAULT]\n";
  std::string chain100 = chain99;
  for (int i = 0; i < 98; ++i) {
    chain99 += "k" + std::to_string(i) + "=%(k" + std::to_string(i + 1) + ")s\n";
  }
  chain99 += "k98=end\n";
  for (int i = 0; i < 99; ++i) {
    chain100 += "k" + std::to_string(i) + "=%(k" + std::to_string(i + 1) + ")s\n";
  }
  chain100 += "k99=end\n";

  // A pass replaces every occurrence of the first reference, and the next pass starts from the
  // result. With v=50%, "%(v)s(v)s" becomes "50%(v)s" and then "5050%". "%(b)s%(nope)s%(b)s" turns
  // into "1%(nope)s1" in one pass and stops at the unknown name, whereas an unknown name in front
  // leaves the known one behind it untouched.
  expectValues({
      {"[server]\nbase=/opt\npath=%(base)s/bin\n", "server", "path", "/opt/bin"},
      {"base=/opt\n[server]\npath=%(base)s/bin\n", "server", "path", "/opt/bin"},
      // The same section comes before DEFAULT.
      {"base=/d\n[server]\nbase=/s\npath=%(base)s\n", "server", "path", "/s"},
      // A key naming itself is looked up in DEFAULT.
      {"path=/d\n[server]\npath=%(path)s/x\n", "server", "path", "/d/x"},
      {"path=%(path)s\n", "DEFAULT", "path", "%(path)s"},
      {"[server]\npath=%(path)s\n", "server", "path", "%(path)s"},
      // Other sections are not searched.
      {"[other]\nbase=/o\n[server]\npath=%(base)s\n", "server", "path", "%(base)s"},
      // An unknown name stops the resolution, later references included.
      {"[server]\nb=1\npath=%(nope)s%(b)s\n", "server", "path", "%(nope)s%(b)s"},
      {"[server]\nb=1\npath=%(b)s%(nope)s%(b)s\n", "server", "path", "1%(nope)s1"},
      // Not references.
      {"[server]\na=1\npath=%()s %(a)x %a)s %(a\n", "server", "path", "%()s %(a)x %a)s %(a"},
      // Stored values go in as they are and are resolved by the next passes.
      {"a=%(b)s-%(b)s\nb=%(c)s\nc=z\n[server]\npath=[%(a)s]\n", "server", "path", "[z-z]"},
      {"[s]\nx=1\ny=2\nk=%(x)s%(y)s%(x)s\n", "s", "k", "121"},
      // A "%" put in by one pass forms a reference with the text after it.
      {"[s]\nv=50%\nk=%(v)s(v)s\n", "s", "k", "5050%"},
      // A reference that rebuilds itself is replaced on every pass, 99 times.
      {"v=a%(v)s\n[s]\nk=%(v)s\n", "s", "k", repeated("a", 99) + "%(v)s"},
      {"[s]\nname with space=1\nk=%(name with space)s\n", "s", "k", "1"},
      // At most 99 passes.
      {chain99, "server", "path", "end"},
      {chain100, "server", "path", "%(k99)s"},
      // A reference is resolved inside backquoted values too.
      {"base=/opt\n[s]\nk=`%(base)s#1`\n", "s", "k", "/opt#1"},
  });
}

TEST(IniReader, ReferencesThatKeepGrowingAreRefused) {
  // The value doubles on each pass: 5 bytes become 10, then 20, and the 18th pass would make 5 *
  // 2^18 = 1310720 bytes, past the limit of 1048576. The limit of 99 passes alone would not help,
  // as so many doublings exceed what memory can hold.
  const auto parsed = parseIni("x=%(x)s%(x)s\n[server]\npath=%(x)s\n");
  ASSERT_TRUE(parsed.ok());
  const auto value = resolvedValue(*parsed, "server", "path");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.message(),
            "value of \"path\" in section \"server\" grows beyond 1048576 bytes while resolving "
            "references");
}

TEST(IniReader, MissingSectionOrKeyReadsEmpty) {
  const auto parsed = parseIni("[server]\npath=a\n");
  ASSERT_TRUE(parsed.ok());
  // A caller can't tell a missing key from an empty one: both lookups give an empty string, and
  // resolvedValue reports success.
  EXPECT_EQ(rawValue(*parsed, "nodeKey", "path"), "");
  EXPECT_EQ(rawValue(*parsed, "server", "sourcePort"), "");
  EXPECT_EQ(resolvedValue(*parsed, "explorer", "server").value(), "");
}

TEST(IniReader, ParseErrors) {
  // Messages about a bad line quote it with its line end, if it had one. For an unclosed value
  // they name the opening line and the last line read, with line ends and quotes escaped; in these
  // raw strings \n is a backslash and an n. When the text stops after "next" that is the last
  // line, but a final line end makes the last line empty.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[server\npath=a\n", "unclosed section: [server\n"},
      {"  [server", "unclosed section: [server"},
      {"[]\n", "empty section name"},
      {"[] # comment\n", "empty section name"},
      {"[s]\npath\n", "key-value delimiter not found: path\n"},
      {"  path", "key-value delimiter not found: path"},
      {"[s]\n= v\n", "error creating new key: empty key name"},
      {"[s]\n  :v\n", "error creating new key: empty key name"},
      {"[s]\n\"\" = v\n", "error creating new key: empty key name"},
      {"[s]\n\"path = v\n", "missing closing key quote: \"path = v\n"},
      {"[s]\n`path = v", "missing closing key quote: `path = v"},
      {"[s]\n`path` v\n", "key-value delimiter not found: `path` v\n"},
      {"[s]\nk = `abc\nnext\n", R"(missing closing key quote from "`abc\n" to "")"},
      {"[s]\nk = `abc\nnext", R"(missing closing key quote from "`abc\n" to "next")"},
      {"[s]\nk = `abc", R"(missing closing key quote from "`abc" to "")"},
      {"[s]\nk = \"\"\"abc\n", R"(missing closing key quote from "\"\"\"abc\n" to "")"},
      // The value is read before the key name is judged.
      {"[s]\n= `abc\n", R"(missing closing key quote from "`abc\n" to "")"},
      // The first error in the file wins.
      {"[s]\nbad line\n[]\n", "key-value delimiter not found: bad line\n"},
  };
  for (const auto& [file, expected] : cases) {
    const auto parsed = parseIni(file);
    ASSERT_FALSE(parsed.ok()) << file;
    EXPECT_EQ(parsed.message(), expected) << file;
  }
}

TEST(IniReader, FileReadFailures) {
  namespace fs = std::filesystem;
  const mirl::testing::TempFolder temp("mirl-ini");
  ASSERT_TRUE(temp.ok());
  const fs::path dir = temp.dir();

  const auto missing = loadIniFile((dir / "none.ini").string());
  EXPECT_EQ(missing.message(),
            "open " + (dir / "none.ini").string() + ": No such file or directory");

  // A folder can be opened for reading on Linux and fails at the first read, hence "read" and not
  // "open" in the message.
  const auto folder = loadIniFile(dir.string());
  EXPECT_EQ(folder.message(), "read " + dir.string() + ": Is a directory");

  const auto big = dir / "big.ini";
  // The section line, key and line end add 7 bytes to kIniMaxFileSize, so the file is just over
  // the limit. The temporary stream is closed at the end of the statement, before the file is
  // loaded.
  std::ofstream(big) << "[s]\nk=" << std::string(kIniMaxFileSize, 'x') << "\n";
  EXPECT_EQ(loadIniFile(big.string()).message(),
            "read " + big.string() + ": file is larger than 1048576 bytes");

  const auto good = dir / "good.ini";
  std::ofstream(good) << "[s]\nk=v\n";
  const auto loaded = loadIniFile(good.string());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(rawValue(*loaded, "s", "k"), "v");
}

}  // namespace
}  // namespace mirl
