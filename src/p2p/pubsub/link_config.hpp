// Limits of pubsub's links to its peers: what may wait for one peer, for how
// long, and when a peer that takes nothing is given up on. Tests shrink them;
// the defaults are what a node runs with.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace p2p::pubsub {

struct LinkConfig {
  // Bytes waiting for one peer. Sixteen messages of the largest size: an
  // honest peer takes a burst of that within moments. Beyond it further
  // frames for that peer are dropped (one warning a burst): a slow peer gets
  // gaps rather than making us hold more.
  std::size_t maxQueuedBytes = 16 * 1024 * 1024;
  // A peer that takes nothing of what waits for it, and sends us nothing,
  // for this long is gone or does not read: our stream to it is reset (one
  // warning) and its queue dropped. A frame of the largest size needs only
  // 100 KiB/s to pass within it. A peer that still sends is not cut however
  // slowly it reads (a starved process reads late, not never);
  // maxQueuedBytes bounds what it holds.
  std::chrono::milliseconds stallLimit{std::chrono::seconds(10)};
  // A peer whose stream from us was cut for not reading, or could not be
  // opened, gets a fresh one this much later while it stays connected and
  // lists pubsub: time to catch up, and without it the peer would hear
  // nothing from us for as long as its connection lasts.
  std::chrono::milliseconds streamRetry{std::chrono::seconds(10)};
  // Messages that waited this long for one peer are dropped for it (one
  // warning a burst); its other mesh peers carry them too. A copy reaching a
  // peer after RouterConfig::seenTtl would be new to it again, so several
  // hops of this wait must stay well within that time.
  std::chrono::milliseconds maxMessageWait{std::chrono::seconds(20)};
  // Frames waiting for one peer leave in writes of up to this much: one
  // muxer frame, one sealed frame and one system call for the lot.
  std::size_t writeBatchBytes = 256 * 1024;
  // What the router has for peers after reading an RPC leaves at most once
  // an interval; the first flush after a quiet interval leaves at once, so a
  // lone forward waits for nothing. In a join storm a node reads hundreds of
  // RPCs a second and forwards each to several peers: one write for all that
  // an interval gathered for a peer costs one seal, one system call and one
  // wake-up of that peer instead of one per RPC, and copies that crossed
  // ours meanwhile are not sent at all. A forward waits at most this long,
  // and only under load; our own messages and the heartbeat's leave at once.
  // 0 flushes at the end of each turn of the I/O thread.
  std::chrono::milliseconds flushInterval{50};
};

// A limit as the logs state it: whole seconds as "10", others as "0.25".
inline std::string secondsText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (fraction.back() == '0') fraction.pop_back();
  return std::to_string(ms / 1000) + "." + fraction;
}

}  // namespace p2p::pubsub
