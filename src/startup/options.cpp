/*
 * Turns the argument vector into either filled NodeOptions or an OptionsExit with output and
 * status. parseOptions() runs a Parser, whose run() calls parseOne() until a step reports an exit
 * or no more options; consumed arguments are cut from the front of rest_. kOptionTable drives both
 * parsing and usage text, so an option added there appears in both. -help only sets a flag here;
 * acting on it is left to the caller.
 */
#include "startup/options.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "startup/quoted_text.hpp"

namespace mirl {

namespace {

enum class OptionKind { kText, kBoolean };

// Exactly one of text and flag is set, matching kind: parseOne() and usageText() pick the member
// pointer by kind and use it without a null check.
struct OptionSpec {
  std::string_view name;
  OptionKind kind;
  std::string_view usage;
  std::string NodeOptions::*text = nullptr;
  bool NodeOptions::*flag = nullptr;
};

// In registration order; the usage text sorts them by name.
const std::array<OptionSpec, 5> kOptionTable{{
    {"d", OptionKind::kText, "Destination multiaddr string", &NodeOptions::destination, nullptr},
    {"help", OptionKind::kBoolean, "Display help", nullptr, &NodeOptions::help},
    {"client", OptionKind::kBoolean, "Client Mode", nullptr, &NodeOptions::client},
    {"appIdPath", OptionKind::kText, "Test app id path", &NodeOptions::appIdPath, nullptr},
    {"config", OptionKind::kText, "Config file location", &NodeOptions::config, nullptr},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& spec : kOptionTable) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Only these exact spellings count; "tRUE" or an empty text gives nullopt, which parseOne()
// reports as an error.
std::optional<bool> parseBoolean(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(kTrue.begin(), kTrue.end(), text) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), text) != kFalse.end()) return false;
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(std::span<const std::string> args)
      : programName_(args.empty() ? std::string_view("mirl-p2p-node") : std::string_view(args[0])),
        rest_(args.empty() ? args : args.subspan(1)) {}

  OptionsOutcome run() {
    NodeOptions options;
    while (true) {
      auto step = parseOne(options);
      if (step.exit) return std::move(*step.exit);
      if (!step.more) return options;
    }
  }

 private:
  // Three outcomes: more set means an option was stored, exit set means parsing ends the process,
  // and neither means the options ended normally.
  struct Step {
    bool more = false;
    std::optional<OptionsExit> exit;
  };

  Step fail(std::string line) const {
    line.push_back('\n');
    return {false, OptionsExit{"", line + usageText(programName_), 2}};
  }

  Step parseOne(NodeOptions& options) {
    if (rest_.empty()) return {};
    const std::string_view arg = rest_.front();
    if (arg.size() < 2 || arg[0] != '-') return {};
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        rest_ = rest_.subspan(1);
        return {};
      }
    }
    std::string_view name = arg.substr(dashes);
    // Rejects "---x", "-=x" and "--=x", so name has at least one character in front of any '='
    // searched for below.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    rest_ = rest_.subspan(1);

    std::optional<std::string_view> value;
    // Splits at the first '=' only: "-config=a=b" gives the value "a=b". "-config=" gives an empty
    // value, which still counts as one, so the next argument is not taken.
    if (const auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // "h" is not in the table, so it arrives here and gets the usage text without an error line.
      if (name == "h") return {false, OptionsExit{"", usageText(programName_), 2}};
      return fail("flag provided but not defined: -" + std::string(name));
    }

    if (spec->kind == OptionKind::kBoolean) {
      if (!value) {
        options.*(spec->flag) = true;
        return {true, std::nullopt};
      }
      const auto parsed = parseBoolean(*value);
      if (!parsed) {
        return fail("invalid boolean value " + quoteText(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      options.*(spec->flag) = *parsed;
      return {true, std::nullopt};
    }

    // The next argument is taken even when it starts with a dash: "-d -client" stores "-client" as
    // the destination and leaves client mode off.
    if (!value && !rest_.empty()) {
      value = rest_.front();
      rest_ = rest_.subspan(1);
    }
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    options.*(spec->text) = std::string(*value);
    return {true, std::nullopt};
  }

  std::string_view programName_;
  std::span<const std::string> rest_;
};

}  // namespace

OptionsOutcome parseOptions(std::span<const std::string> args) {
  return Parser(args).run();
}

std::string usageText(std::string_view programName) {
  std::vector<const OptionSpec*> sorted;
  for (const auto& spec : kOptionTable) sorted.push_back(&spec);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

  // A fresh NodeOptions supplies the defaults, so the usage text follows the initialisers in the
  // struct; of the five options only config has a default to show.
  const NodeOptions defaults;
  std::string text = "Usage of " + std::string(programName) + ":\n";
  for (const OptionSpec* spec : sorted) {
    text += "  -" + std::string(spec->name);
    if (spec->kind == OptionKind::kText) text += " string";
    text += "\n    \t" + std::string(spec->usage);
    // Only defaults that differ from the empty text or false are shown.
    if (spec->kind == OptionKind::kText && !(defaults.*(spec->text)).empty()) {
      text += " (default " + quoteText(defaults.*(spec->text)) + ")";
    } else if (spec->kind == OptionKind::kBoolean && defaults.*(spec->flag)) {
      text += " (default true)";
    }
    text += "\n";
  }
  return text;
}

std::string helpText() {
  return "This is mirl p2p node\n\n"
         "Now run './mirl-p2p-node -d <MULTIADDR>' where <MULTIADDR> is multiaddress of previous "
         "listener host.\n"
         "Now run './mirl-p2p-node -d <MULTIADDR> -client -appIdPath <APPIDPATH> where appIdPath "
         "is the cert of app identifier'\n";
}

}  // namespace mirl
