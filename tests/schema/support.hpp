// Helpers of the schema tests.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "p2p/common/bytes.hpp"

namespace mirl::test {

// Bytes written as hexadecimal text, spaces allowed: "08 02 22 05".
inline p2p::Bytes hex(std::string_view text) {
  p2p::Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw std::invalid_argument("odd hex: " + std::string(text));
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Test names of a table: the case's `name` and its row, so names may repeat.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& row) {
  return std::string(row.param.name) + "_" + std::to_string(row.index);
}

}  // namespace mirl::test
