// The command line of the node: five options, parsed with the rules users
// know from the usual single-dash option parsers (see parseOptions).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace mirl {

inline constexpr std::string_view kDefaultConfigFile = "mirl-p2p-node.ini";

struct NodeOptions {
  std::string destination;  // -d: node address of a first peer; empty means none
  bool help = false;        // -help
  bool client = false;      // -client
  std::string appIdPath;    // -appIdPath: the app identifier file of client mode
  std::string config = std::string(kDefaultConfigFile);  // -config
};

// What the process writes and its exit status when parsing ends it.
struct OptionsExit {
  std::string stdoutText;
  std::string stderrText;
  int exitStatus = 2;
};

using OptionsOutcome = std::variant<NodeOptions, OptionsExit>;

// Parses `args`, the whole argument vector: args[0] is the program name as
// invoked (used in the usage text only), the options follow it.
//  - "-name" or "--name"; text options take "=value" or the next argument;
//    booleans are set by the name alone or by "=value" (1 t T TRUE true True,
//    0 f F FALSE false False), never by the next argument.
//  - Parsing stops at the first argument that does not start with a dash, at
//    "-", or after "--" (consumed); the rest is ignored.
//  - A repeated option keeps its last value.
//  - Errors, "-h" and "--h" end the process with status 2 and the usage text.
OptionsOutcome parseOptions(std::span<const std::string> args);

// "Usage of <programName>:" and two lines per option in name order.
std::string usageText(std::string_view programName);

// The answer to -help, for standard output.
std::string helpText();

}  // namespace mirl
