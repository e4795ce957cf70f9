// The limits of runProgram: a program that runs too long or writes too much
// is stopped together with everything it started.
#include "service/program_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "support/eventually.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;

// The state letter stands two characters after the parenthesis that closes the program name; the
// search runs from the back because the name may hold a ")" itself. A zombie, state Z, counts as
// ended, since it stays listed until its parent reaps it. A pid with no entry leaves the text
// empty and gives false.
bool runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProgramRunner, LimitsStopTheProgramAndWhatItStarted) {
  struct Case {
    std::string name;
    std::string script;
    bool timedOut;
    bool overflowed;
  };
  // The scripts write a pid to the file "child", by which the test later looks for a leftover
  // process. The second case closes both outputs while the shell goes on waiting, so the end of
  // output must not be taken for the end of the program.
  const Case cases[] = {
      {"sleeps with a child", "sleep 1000 & echo $! > child; wait", true, false},
      {"closes its outputs and runs on",
       "sleep 1000 >&- 2>&- & echo $! > child; exec >&- 2>&-; wait", true, false},
      {"writes without end", "sh -c 'echo $$ > child; exec yes' & wait", false, true},
      {"ends in time", "echo $$ > child; echo done", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder folder;
    const std::string program = folder.write("program", "#!/bin/sh\n" + c.script + "\n", true);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = runProgram(ProgramCommand{.file = program,
                                             .args = {program},
                                             .workDir = folder.path(),
                                             .maxOutputBytes = 64 * 1024,
                                             .timeLimit = 500ms});
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(outcome->timedOut, c.timedOut);
    EXPECT_EQ(outcome->outputOverflowed, c.overflowed);
    EXPECT_EQ(outcome->exited, !c.timedOut && !c.overflowed);
    std::ifstream childFile(folder / "child");
    pid_t child = 0;
    ASSERT_TRUE(childFile >> child);
    // A killed process may take a moment to disappear, so its end is polled for instead of checked
    // once.
    EXPECT_TRUE(testing::eventually([&] { return !runs(child); }, 5s)) << child;
  }
}

}  // namespace
}  // namespace mirl
