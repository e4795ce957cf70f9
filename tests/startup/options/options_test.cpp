/*
 * Checks how a command line becomes either a NodeOptions or an OptionsExit that carries the texts
 * and the status to end with. Two tables, one of accepted and one of refused lines, go through
 * parse, which puts a fixed program name in front. Refusals are compared with the handwritten
 * usage text, so a change in an option's name, default or description has to be repeated there.
 * The remaining tests cover the program name, an empty argument list and the help text.
 */
#include "startup/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace mirl {
namespace {

// Written out by hand: any change of the usage text must show up here.
const std::string kUsage =
    "Usage of prog:\n"
    "  -appIdPath string\n"
    "    \tTest app id path\n"
    "  -client\n"
    "    \tClient Mode\n"
    "  -config string\n"
    "    \tConfig file location (default \"mirl-p2p-node.ini\")\n"
    "  -d string\n"
    "    \tDestination multiaddr string\n"
    "  -help\n"
    "    \tDisplay help\n";

// Element 0 is the program name and not an option. It has to be "prog" because kUsage begins with
// "Usage of prog:".
OptionsOutcome parse(std::vector<std::string> options) {
  options.insert(options.begin(), "prog");
  return parseOptions(options);
}

// The arguments of one accepted line and the full result expected from it. A row also states the
// options it does not set, so a value leaking into the wrong option is noticed.
struct Parsed {
  std::vector<std::string> args;
  std::string destination;
  bool help;
  bool client;
  std::string appIdPath;
  std::string config;
};

TEST(ParseOptions, AcceptedCommandLines) {
  const std::string ini = "mirl-p2p-node.ini";
  // One dash and two mean the same, and the value starts after the first '=': "-d=a=b" gives
  // "a=b". An option given as empty differs from one left out: "-config=" yields "", while no
  // -config yields the default file name.
  const std::vector<Parsed> cases{
      {{}, "", false, false, "", ini},
      {{"-d", "/ip4/1.2.3.4/tcp/4001/p2p/QmX"},
       "/ip4/1.2.3.4/tcp/4001/p2p/QmX",
       false,
       false,
       "",
       ini},
      {{"--d=x", "--config", "c.ini"}, "x", false, false, "", "c.ini"},
      {{"-d=a=b"}, "a=b", false, false, "", ini},
      {{"-d="}, "", false, false, "", ini},
      {{"-config="}, "", false, false, "", ""},
      {{"-d", "", "-client"}, "", false, true, "", ini},
      // A text option takes the next argument even when it looks like an option.
      {{"-d", "-client"}, "-client", false, false, "", ini},
      {{"-client"}, "", false, true, "", ini},
      {{"--client", "-appIdPath", "cert.pem"}, "", false, true, "cert.pem", ini},
      {{"-client=false"}, "", false, false, "", ini},
      {{"-client=T"}, "", false, true, "", ini},
      {{"-client=0"}, "", false, false, "", ini},
      {{"-client=True", "-help=FALSE"}, "", false, true, "", ini},
      {{"-help"}, "", true, false, "", ini},
      {{"-help=1", "-d", "x"}, "x", true, false, "", ini},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-client", "false", "-help"}, "", false, true, "", ini},
      {{"extra", "-client"}, "", false, false, "", ini},
      {{"", "-client"}, "", false, false, "", ini},
      {{"-", "-client"}, "", false, false, "", ini},
      {{"--", "-client"}, "", false, false, "", ini},
      {{"-client", "--", "--", "-help"}, "", false, true, "", ini},
      // Things after the end of the options are never looked at, errors included.
      {{"x", "-undefined", "-h"}, "", false, false, "", ini},
      // The last value wins.
      {{"-config", "a.ini", "-config=b.ini"}, "", false, false, "", "b.ini"},
      {{"-client", "-client=f"}, "", false, false, "", ini},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The brackets make empty arguments and boundaries visible in a failure: {"-d", "", "-client"}
    // is shown as [-d][][-client].
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    const auto outcome = parse(c.args);
    // The streamed text is evaluated only when the check fails. The outcome then holds the
    // OptionsExit, so std::get does not throw and the failure shows the parser's message.
    ASSERT_TRUE(std::holds_alternative<NodeOptions>(outcome))
        << std::get<OptionsExit>(outcome).stderrText;
    const auto& options = std::get<NodeOptions>(outcome);
    EXPECT_EQ(options.destination, c.destination);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.client, c.client);
    EXPECT_EQ(options.appIdPath, c.appIdPath);
    EXPECT_EQ(options.config, c.config);
  }
}

struct Refused {
  std::vector<std::string> args;
  std::string firstLine;  // before the usage text; empty for -h
};

TEST(ParseOptions, RefusedCommandLinesEndWithUsageAndStatus2) {
  // Arguments are taken from left to right and the first problem decides: "-x" before "-h" reports
  // the undefined option, while "-h" before "-x" shows only the usage. An undefined option is
  // named with one dash and without its value, so "--x=1" becomes "-x", but a syntax error quotes
  // the argument whole. Names are case-sensitive, and "-h=0" still asks for the usage.
  const std::vector<Refused> cases{
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"--x=1"}, "flag provided but not defined: -x\n"},
      {{"-HELP"}, "flag provided but not defined: -HELP\n"},
      {{"-client", "-d", "a", "-x"}, "flag provided but not defined: -x\n"},
      {{"-help", "-x"}, "flag provided but not defined: -x\n"},
      {{"-x", "-h"}, "flag provided but not defined: -x\n"},
      {{"---d"}, "bad flag syntax: ---d\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"--="}, "bad flag syntax: --=\n"},
      {{"-d"}, "flag needs an argument: -d\n"},
      {{"-d", "x", "-config"}, "flag needs an argument: -config\n"},
      {{"-client=yes"}, "invalid boolean value \"yes\" for -client: parse error\n"},
      {{"-client="}, "invalid boolean value \"\" for -client: parse error\n"},
      {{"--help=\t\"x\""}, "invalid boolean value \"\\t\\\"x\\\"\" for -help: parse error\n"},
      {{"-h"}, ""},
      {{"--h"}, ""},
      {{"-h=0"}, ""},
      {{"-help", "-h"}, ""},
      {{"-client", "-h", "-x"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const auto outcome = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<OptionsExit>(outcome));
    const auto& exit = std::get<OptionsExit>(outcome);
    EXPECT_EQ(exit.stdoutText, "");
    // With an empty firstLine, as for -h, standard error must hold the usage text and nothing
    // before it.
    EXPECT_EQ(exit.stderrText, c.firstLine + kUsage);
    EXPECT_EQ(exit.exitStatus, 2);
  }
}

TEST(ParseOptions, UsageNamesTheProgramAsInvoked) {
  const std::vector<std::string> args{"./build/mirl-p2p-node", "-h"};
  // If the outcome were a NodeOptions, std::get would throw, and GoogleTest would report that as a
  // failure of this test.
  const auto exit = std::get<OptionsExit>(parseOptions(args));
  EXPECT_TRUE(
      exit.stderrText.starts_with("Usage of ./build/mirl-p2p-node:\n  -appIdPath string\n"));
  // Ties the function other tests use for their expectations to the handwritten text.
  EXPECT_EQ(usageText("prog"), kUsage);
}

TEST(ParseOptions, EmptyArgumentVectorStillParses) {
  // With no element 0 there is no program name to skip. The parser must not touch the missing
  // element and has to return the defaults.
  const auto outcome = parseOptions(std::vector<std::string>{});
  ASSERT_TRUE(std::holds_alternative<NodeOptions>(outcome));
  EXPECT_EQ(std::get<NodeOptions>(outcome).config, "mirl-p2p-node.ini");
}

TEST(HelpText, TwoSentencesAfterTheTitle) {
  EXPECT_EQ(helpText(),
            "This is mirl p2p node\n\n"
            "Now run './mirl-p2p-node -d <MULTIADDR>' where <MULTIADDR> is multiaddress of "
            "previous listener host.\n"
            "Now run './mirl-p2p-node -d <MULTIADDR> -client -appIdPath <APPIDPATH> where "
            "appIdPath is the cert of app identifier'\n");
}

}  // namespace
}  // namespace mirl
