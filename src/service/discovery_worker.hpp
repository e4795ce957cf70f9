// Where discovery messages are acted on: their connects run on threads of
// their own, so that neither chat nor other connects wait behind a connect to
// an address that never answers, and the dispatcher keeps up with the bursts
// (every node answers each announcement, to the whole topic).
#pragma once

#include <cstddef>
#include <string>

#include "network/pubsub.hpp"
#include "service/background_worker.hpp"

namespace mirl {

// Messages waiting for a thread; each is a few hundred bytes. Repeats of one
// already waiting are not queued, so this counts distinct nodes: an
// announcement and an answer of each of about 2,000 nodes.
inline constexpr std::size_t kDiscoveryBacklog = 4096;
// Connects that run at once. One to an address that never answers holds its
// thread for the host's dial limit (60 s); an idle thread is only a stack.
inline constexpr std::size_t kDiscoveryThreads = 8;

enum class DiscoveryKind : char { kAnnouncement = 'A', kAnswer = 'R' };

// Two messages of the same kind naming the same node at the same address are
// the same work (one connect, and for an announcement one answer): their key
// is equal. An absent field counts as empty.
std::string discoveryJobKey(DiscoveryKind kind, const NodeInfo& info);

class DiscoveryWorker {
 public:
  // Threads named "discovery-1", "discovery-2", ...; they are never joined,
  // so a worker is never destroyed (it lives as long as the process).
  explicit DiscoveryWorker(std::size_t backlog = kDiscoveryBacklog,
                           std::size_t threads = kDiscoveryThreads);

  // Queue the handler of an announcement (connect, then answer) or of an
  // answer (connect). A message dropped because the backlog is full is
  // logged at Error.
  void announcementArrived(const DispatchContext& context, const NodeInfo& info);
  void answerArrived(const DispatchContext& context, const NodeInfo& info);

 private:
  BackgroundWorker worker_;
};

}  // namespace mirl
