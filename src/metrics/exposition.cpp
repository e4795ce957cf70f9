/*
 * Builds the metrics text by appending to one string in the order of the calls. A caller opens a
 * family, which writes its HELP and TYPE lines, and then adds the samples under the same name;
 * keeping that order is up to the caller. gauge and counter do both steps for a single value
 * without labels.
 */
#include "metrics/exposition.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace mirl::metrics {

namespace {

// Help text: backslash and line feed escaped.
void appendHelp(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label value: backslash, double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      // A raw line feed would end the sample's line in the middle of the label value.
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

void Exposition::family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  appendHelp(text_, help);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::sampleStart(std::string_view name, const Labels& labels) {
  text_ += name;
  // Without labels the braces are left out too, giving just the name, a space and the value.
  if (!labels.empty()) {
    text_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) text_ += ',';
      text_ += labels[i].first;
      text_ += "=\"";
      appendLabelValue(text_, labels[i].second);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void Exposition::sample(std::string_view name, std::uint64_t value, const Labels& labels) {
  sampleStart(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void Exposition::sample(std::string_view name, double value, const Labels& labels) {
  sampleStart(name, labels);
  // to_chars would spell these values nan and inf, but the format wants NaN, +Inf and -Inf.
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    std::array<char, 64> buffer{};
    // Gives the shortest text that reads back as the same double, whatever the locale. 64 bytes
    // are more than the longest such text needs, so only the end pointer is used.
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    text_.append(buffer.data(), end);
  }
  text_ += '\n';
}

void Exposition::gauge(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "gauge", help);
  sample(name, value);
}

void Exposition::counter(std::string_view name, std::string_view help, std::uint64_t value) {
  family(name, "counter", help);
  sample(name, value);
}

}  // namespace mirl::metrics
