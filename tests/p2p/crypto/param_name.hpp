// Names parameterised test cases after the `name` member of their parameter.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace p2p::test_vectors {

struct ParamName {
  template <typename Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

}  // namespace p2p::test_vectors
