// A small network of our node processes for chat tests: started, joined with
// -d, and probed until every node hears every other one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "network/peer_text.hpp"
#include "support/node_process.hpp"

namespace mirl::testing {

struct ChatNode {
  std::unique_ptr<NodeProcess> process;
  std::string address;
  std::string shortId;  // how the others show it before it names itself
};

// Node i dials node dialTo[i] (-1: nobody).
inline std::vector<ChatNode> startChatNetwork(const std::vector<int>& dialTo) {
  std::vector<ChatNode> nodes;
  for (std::size_t i = 0; i < dialTo.size(); ++i) {
    NodeProcess::Options options;
    if (dialTo[i] >= 0)
      options.extraArgs = {"-d", nodes[static_cast<std::size_t>(dialTo[i])].address};
    ChatNode node{std::make_unique<NodeProcess>(options), "", ""};
    node.address = node.process->address();
    EXPECT_FALSE(node.address.empty())
        << "node " << i << " printed no address: " << node.process->err();
    node.shortId = shortPeerIdFromBase58(node.address.substr(node.address.rfind('/') + 1));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Every node says "probe <i> <attempt>" until all others have printed one
// of its probes; later lines are then heard by everyone.
inline bool waitUntilAllHearAll(std::vector<ChatNode>& nodes,
                                std::chrono::milliseconds limit = std::chrono::seconds(40)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string probe = nodes[i].shortId + ": probe " + std::to_string(i) + " ";
    for (int attempt = 0;; ++attempt) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      nodes[i].process->write("probe " + std::to_string(i) + " " + std::to_string(attempt) + "\n");
      bool all = true;
      for (std::size_t j = 0; j < nodes.size() && all; ++j) {
        if (j != i)
          all = nodes[j].process->waitForOutput(probe, std::chrono::milliseconds(700)).has_value();
      }
      if (all) break;
    }
  }
  return true;
}

inline std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

}  // namespace mirl::testing
