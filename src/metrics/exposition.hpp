// The Prometheus text exposition format (version 0.0.4): each family once,
// its HELP and TYPE lines first, then its samples. Label values and help
// texts are escaped as the format asks; names are the caller's constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirl::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string>>;

class Exposition {
 public:
  // `type` is "gauge" or "counter"; a counter's name ends in _total.
  void family(std::string_view name, std::string_view type, std::string_view help);
  void sample(std::string_view name, std::uint64_t value, const Labels& labels = {});
  void sample(std::string_view name, double value, const Labels& labels = {});
  // A family with one sample and no labels.
  void gauge(std::string_view name, std::string_view help, std::uint64_t value);
  void counter(std::string_view name, std::string_view help, std::uint64_t value);

  const std::string& text() const { return text_; }

 private:
  void sampleStart(std::string_view name, const Labels& labels);
  std::string text_;
};

}  // namespace mirl::metrics
