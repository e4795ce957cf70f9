// The console's line reader and command prefixes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "service/console_command.hpp"
#include "service/console_reader.hpp"

namespace mirl {
namespace {

// All lines the reader gives for `input`, written by a second thread.
std::vector<std::string> readAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 7000));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  std::vector<std::string> lines;
  ConsoleReader reader(fds[0]);
  while (auto line = reader.next()) lines.push_back(*line);
  ::close(fds[0]);  // a writer still blocked on a full pipe gets EPIPE
  writer.join();
  return lines;
}

TEST(ConsoleReader, LinesAsTheConsoleShowsThem) {
  const std::string max(65535, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"crlf\r\nlast", {"crlf", "last"}},
      {"last with cr\r", {"last with cr"}},
      {"two cr\r\r\n", {"two cr\r"}},
      {"cr \r inside\n", {"cr \r inside"}},
      {std::string("nul\0byte\n\xff\n", 11), {std::string("nul\0byte", 8), "\xff"}},
      {max + "\nnext\n", {max, "next"}},
      {max, {max}},
      // Too long: the reader stops and never reads what follows.
      {"before\n" + max + "y\nafter\n", {"before"}},
      {"before\n" + max + "y", {"before"}},
      {max + "\r\n", {}},  // the carriage return counts against the limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.input), c.lines) << c.input.substr(0, 40);
  }
}

TEST(ConsoleCommand, PrefixesByteForByteFirstMatchWins) {
  using Kind = ConsoleCommand::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string argument;
  };
  const Case cases[] = {
      {"/name Alice", Kind::name, "Alice"},
      {"/name  \t Alice B \v\f", Kind::name, "Alice B"},
      {"/name ", Kind::name, ""},
      {"/name \xC2\xA0\xE3\x80\x80", Kind::name, ""},        // U+00A0, U+3000
      {"/name \xE2\x80\x83x\xE2\x80\xA8", Kind::name, "x"},  // U+2003, U+2028
      {"/name \xC2\x85"
       "Bob\xE1\x9A\x80",
       Kind::name, "Bob"},                                   // U+0085, U+1680
      {"/name \xE2\x80\x8BZ", Kind::name, "\xE2\x80\x8BZ"},  // U+200B is no white space
      {"/name \xff ", Kind::name, "\xff"},                   // invalid UTF-8 stops the trim
      {"/name /appId x", Kind::name, "/appId x"},
      {"/name", Kind::chat, "/name"},
      {"/Name Alice", Kind::chat, "/Name Alice"},
      {" /name Alice", Kind::chat, " /name Alice"},
      {"/name\tAlice", Kind::chat, "/name\tAlice"},
      {"/appId  /tmp/cert.pem ", Kind::appId, "/tmp/cert.pem"},
      {"/appId", Kind::chat, "/appId"},
      {"/appid x", Kind::chat, "/appid x"},
      {"/discover", Kind::discover, ""},
      {"/discovery now", Kind::discover, ""},
      {"/discove", Kind::chat, "/discove"},
      {"", Kind::chat, ""},
      {"  hello  ", Kind::chat, "  hello  "},
  };
  for (const auto& c : cases) {
    const auto command = parseConsoleLine(c.line);
    EXPECT_EQ(command.kind, c.kind) << c.line;
    EXPECT_EQ(command.argument, c.argument) << c.line;
  }
}

}  // namespace
}  // namespace mirl
