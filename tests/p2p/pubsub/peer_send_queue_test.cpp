/*
 * Exercises the queue of frames waiting to go to one peer: what it accepts, skips, expires and
 * drops, and when it calls the peer stalled. Frames are filled with a one-letter tag, so draining
 * a queue yields a string that shows which ones survived and in what order. Sending runs in a
 * cycle of push, takeBatch and written, and a taken batch stays in flight until written is called.
 * The tests pass in each point in time themselves, so limits of many seconds are checked without
 * sleeping. The table-driven tests build a fresh queue for each case, with limits small enough to
 * trace by hand.
 */
#include "p2p/pubsub/peer_send_queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {
namespace {

using namespace std::chrono_literals;
using Pushed = PeerSendQueue::Pushed;

// Far from the clock's epoch, which a peer never heard from counts from.
const Time kStart = Time{} + 1h;

// Messages differ only in their sequence number, which is therefore what keeps their ids apart.
// Calling this again with the same n gives the same id, so a test can name a queued message later.
Message message(int n) {
  Message m;
  m.from = toBytes("author");
  m.seqno = encodeSeqno(static_cast<std::uint64_t>(n));
  return m;
}
std::string idOf(int n) { return toString(messageId(message(n))); }

// Message n travels as the byte 'a' + n; state (n == 0) as 'S'.
char tagOf(int n) { return n == 0 ? 'S' : static_cast<char>('a' + n); }
// Queues `size` copies of the tag. State goes in with an empty id, which sets it apart from
// messages: it can be neither matched by what the peer has nor expired.
Pushed push(PeerSendQueue& queue, int n, Time at, std::size_t size = 1) {
  return queue.push(Bytes(size, static_cast<std::uint8_t>(tagOf(n))), n == 0 ? "" : idOf(n), at);
}
// Drains the queue without calling written(), so a caller that needs the last batch off the wire
// must report that itself.
std::string taken(PeerSendQueue& queue) {
  std::string sent;
  while (!queue.empty()) sent += toString(queue.takeBatch().bytes);
  return sent;
}

// Each RPC taken from a batch, decoded.
std::vector<Rpc> decodeBatch(const Bytes& batch) {
  std::vector<Rpc> rpcs;
  auto frames = splitDelimited(batch);
  EXPECT_TRUE(frames.has_value());
  // A batch that does not split fails the expectation above and then counts as no frames, so the
  // test goes on without touching a missing value.
  for (auto frame : frames.value_or(std::vector<ByteView>{})) {
    auto rpc = decodeRpc(frame);
    EXPECT_TRUE(rpc.ok()) << rpc.message();
    if (rpc) rpcs.push_back(std::move(*rpc));
  }
  return rpcs;
}

TEST(PeerSendQueueTest, AnRpcGoesAsItsStateThenOneFramePerMessage) {
  PeerSendQueue queue(LinkConfig{});
  Rpc rpc{{{true, "topic"}}, {message(1), message(2)}, {}};
  rpc.control.graft.push_back({"topic"});
  const auto pushed = queue.pushRpc(rpc, kMaxRpcSize, kStart);
  EXPECT_EQ(pushed.dropped, 0u);
  // Message 1 can be withdrawn only because it has a frame of its own; the state queued with it
  // still goes.
  EXPECT_EQ(queue.notePeerHas(Rpc{{}, {message(1)}, {}}), 1u);
  const auto rpcs = decodeBatch(queue.takeBatch().bytes);
  ASSERT_EQ(rpcs.size(), 2u);
  EXPECT_EQ(rpcs[0].subscriptions, rpc.subscriptions);
  EXPECT_EQ(rpcs[0].control.graft.size(), 1u);
  EXPECT_TRUE(rpcs[0].messages.empty());
  EXPECT_EQ(rpcs[1].messages, std::vector<Message>{message(2)});
  EXPECT_TRUE(rpcs[1].subscriptions.empty());
}

TEST(PeerSendQueueTest, AnRpcOverTheBoundLosesFramesAndTellsWhatWaitedAtTheFirstDrop) {
  PeerSendQueue queue(LinkConfig{.maxQueuedBytes = 100});
  ASSERT_EQ(push(queue, 1, kStart, 60), Pushed::kQueued);
  // Of the 100 bytes 40 are left, so 50 bytes of data cannot fit whatever the framing adds.
  Message big = message(2);
  big.data = Bytes(50, 1);
  const auto pushed = queue.pushRpc(Rpc{{}, {big, message(3)}, {}}, kMaxRpcSize, kStart);
  EXPECT_EQ(pushed.dropped, 1u);  // the big one; the small one fits
  EXPECT_TRUE(pushed.firstDrop);
  // Only the 60 bytes already waiting count; message 3 is queued after the drop.
  EXPECT_EQ(pushed.bytesAtFirstDrop, 60u);
  // The queue has not run dry since the first drop, so this one belongs to the same burst.
  EXPECT_FALSE(queue.pushRpc(Rpc{{}, {big}, {}}, kMaxRpcSize, kStart).firstDrop);
}

TEST(PeerSendQueueTest, TheByteBoundDropsWhatComesOverItAndReportsOnceABurst) {
  struct Step {
    std::size_t push;  // bytes of a message frame; 0 takes everything waiting
    std::optional<Pushed> expected;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // With a bound of 10, a 6 leaves room for 4: each 5 would make 11 and is dropped, while the
  // later 4 lands exactly on the bound. A dropped frame takes up no room.
  const std::vector<Case> cases{
      {"up to the bound fits", {{4, Pushed::kQueued}, {6, Pushed::kQueued}}},
      {"over it, each drop counted, the first reported",
       {{6, Pushed::kQueued},
        {5, Pushed::kDroppedFirstTime},
        {5, Pushed::kDropped},
        {4, Pushed::kQueued}}},
      {"a queue that ran dry starts a new burst",
       {{10, Pushed::kQueued},
        {1, Pushed::kDroppedFirstTime},
        {0, std::nullopt},
        {10, Pushed::kQueued},
        {1, Pushed::kDroppedFirstTime}}},
      {"a frame over the bound on its own", {{11, Pushed::kDroppedFirstTime}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSendQueue queue(LinkConfig{.maxQueuedBytes = 10});
    int n = 1;
    for (const auto& step : c.steps) {
      // A draining step has no expected result, so it must skip the check below, which
      // dereferences `expected`.
      if (step.push == 0) {
        (void)taken(queue);
        queue.written(kStart);
        continue;
      }
      EXPECT_EQ(push(queue, n++, kStart, step.push), *step.expected);
      EXPECT_LE(queue.bytes(), 10u);
    }
  }
}

TEST(PeerSendQueueTest, WhatThePeerShowsItHasIsNotSent) {
  struct Case {
    std::string name;
    std::vector<int> queued;  // message numbers, 0 for state
    Rpc fromPeer;
    std::size_t marked;
    std::string sent;
  };
  // Builds a control message with a single IHAVE entry that lists the ids of the given messages.
  auto ihave = [](std::vector<int> numbers) {
    ControlMessage control;
    control.ihave.push_back({});
    for (int n : numbers) control.ihave.back().messageIds.push_back(messageId(message(n)));
    return control;
  };
  // `marked` counts the frames newly marked as unneeded. One id marks one frame: with message 1
  // queued twice, one copy is skipped and the other still goes as "b".
  const std::vector<Case> cases{
      {"a message the peer sends us", {1, 2, 3}, Rpc{{}, {message(2)}, {}}, 1, "bd"},
      {"messages the peer lists in an IHAVE", {1, 2, 3}, Rpc{{}, {}, ihave({1, 3})}, 2, "c"},
      {"state always goes", {0, 1}, Rpc{{}, {message(1)}, {}}, 1, "S"},
      {"a message shown twice counts once", {1}, Rpc{{}, {message(1)}, ihave({1})}, 1, ""},
      {"messages that do not wait change nothing", {1}, Rpc{{}, {message(5)}, ihave({6})}, 0,
       "b"},
      {"a message queued twice is skipped once", {1, 1}, Rpc{{}, {message(1)}, {}}, 1, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSendQueue queue(LinkConfig{});
    for (int n : c.queued) ASSERT_EQ(push(queue, n, kStart), Pushed::kQueued);
    EXPECT_EQ(queue.notePeerHas(c.fromPeer), c.marked);
    EXPECT_EQ(taken(queue), c.sent);
    // Skipped frames must give back their bytes too, or the bound would slowly fill up with
    // nothing waiting.
    EXPECT_EQ(queue.bytes(), 0u);
  }
}

TEST(PeerSendQueueTest, MessagesThatWaitedTooLongAreDroppedStateStays) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::chrono::milliseconds>> queued;  // message, queued at
    std::chrono::milliseconds now;
    std::size_t dropped;
    std::string left;
  };
  // The limit is inclusive: a message queued at 0 stays at 19999ms and goes at 20s. In the state
  // case message 2 is queued at 30s, later than the 25s of the check, so it stays.
  const std::vector<Case> cases{
      {"within the wait", {{1, 0ms}, {2, 1s}}, 19999ms, 0, "bc"},
      {"at the wait", {{1, 0ms}, {2, 1s}}, 20s, 1, "c"},
      {"state is never dropped", {{0, 0ms}, {1, 0ms}, {2, 30s}}, 25s, 1, "Sc"},
      {"all of them", {{1, 0ms}, {2, 1s}, {3, 2s}}, 60s, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSendQueue queue(LinkConfig{.maxMessageWait = 20s});
    for (auto [n, at] : c.queued) ASSERT_EQ(push(queue, n, kStart + at), Pushed::kQueued);
    const auto expired = queue.dropExpired(kStart + c.now);
    EXPECT_EQ(expired.dropped, c.dropped);
    EXPECT_EQ(expired.firstTime, c.dropped > 0);
    // Each frame here is one byte, so the byte count equals the number of tags left.
    EXPECT_EQ(queue.bytes(), c.left.size());
    EXPECT_EQ(taken(queue), c.left);
  }
}

TEST(PeerSendQueueTest, ExpiryIsReportedOnceABurst) {
  PeerSendQueue queue(LinkConfig{.maxMessageWait = 20s});
  for (int n = 1; n <= 3; ++n) push(queue, n, kStart + n * 1s);
  // Only message 1, queued at 1s, has waited the full 20s.
  EXPECT_TRUE(queue.dropExpired(kStart + 21s).firstTime);
  const auto more = queue.dropExpired(kStart + 23s);
  // Messages 2 and 3 have now waited 21s and 20s.
  EXPECT_EQ(more.dropped, 2u);
  EXPECT_FALSE(more.firstTime);
  push(queue, 4, kStart + 30s);
  (void)taken(queue);  // ran dry: the next expiry is a new burst
  push(queue, 5, kStart + 40s);
  EXPECT_TRUE(queue.dropExpired(kStart + 60s).firstTime);
}

TEST(PeerSendQueueTest, APeerIsStalledWhenItTakesNothingAndSaysNothingForTheLimit) {
  struct Case {
    std::string name;
    std::function<void(PeerSendQueue&)> history;  // from kStart
    std::chrono::milliseconds now;
    bool stalled;
  };
  // Unlike expiry, the stall limit is exclusive: 10s of silence is allowed and 10001ms is not. The
  // clock runs from the latest sign of life, or from the push that ended an idle spell.
  const std::vector<Case> cases{
      {"nothing waits", [](PeerSendQueue&) {}, 100s, false},
      {"frames wait, just within the limit", [](PeerSendQueue& q) { push(q, 1, kStart); }, 10s,
       false},
      {"frames wait past the limit", [](PeerSendQueue& q) { push(q, 1, kStart); }, 10001ms, true},
      {"a batch in flight waits too",
       [](PeerSendQueue& q) {
         push(q, 1, kStart);
         (void)q.takeBatch();
       },
       10001ms, true},
      {"a peer that talks is alive",
       [](PeerSendQueue& q) {
         push(q, 1, kStart);
         // Hearing from the peer at 5s moves the end of the limit from 10s to 15s.
         q.heard(kStart + 5s);
       },
       15s, false},
      {"until it falls silent too",
       [](PeerSendQueue& q) {
         push(q, 1, kStart);
         q.heard(kStart + 5s);
       },
       15001ms, true},
      {"a batch taken restarts the clock",
       [](PeerSendQueue& q) {
         // Each frame fills a whole 10-byte batch, so the second still waits when the first is
         // written at 8s; the peer then has until 18s.
         push(q, 1, kStart, 10);
         push(q, 2, kStart, 10);
         (void)q.takeBatch();
         q.written(kStart + 8s);
       },
       18s, false},
      {"frames that find the peer idle start its clock",
       [](PeerSendQueue& q) {
         push(q, 1, kStart);
         (void)q.takeBatch();
         q.written(kStart + 1s);
         // Nothing waited between 1s and 50s, so that gap does not count against the peer.
         push(q, 2, kStart + 50s);
       },
       60s, false},
      {"cleared, nothing waits",
       [](PeerSendQueue& q) {
         push(q, 1, kStart);
         (void)q.takeBatch();
         push(q, 2, kStart);
         // Must forget the batch in flight as well as the waiting frame, since either alone would
         // make the peer stalled at 100s.
         q.clear();
       },
       100s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSendQueue queue(LinkConfig{.stallLimit = 10s, .writeBatchBytes = 10});
    c.history(queue);
    EXPECT_EQ(queue.stalled(kStart + c.now), c.stalled);
  }
}

TEST(PeerSendQueueTest, FramesLeaveInBatchesUpToTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::size_t> frames;
    std::vector<std::size_t> batches;
  };
  // Frames are never split or reordered. With a limit of 250, two of 100 go together and a third
  // would make 300, so it waits. A frame of 300 still leaves, in a batch of its own, rather than
  // blocking the queue.
  const std::vector<Case> cases{
      {"as many as fit", {100, 100, 100}, {200, 100}},
      {"exactly the limit", {50, 50, 50, 50, 50}, {250}},
      {"a frame over the limit goes alone", {10, 300, 10}, {10, 300, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSendQueue queue(LinkConfig{.writeBatchBytes = 250});
    int n = 1;
    for (auto size : c.frames) push(queue, n++, kStart, size);
    std::vector<std::size_t> batches;
    while (!queue.empty()) {
      auto batch = queue.takeBatch();
      EXPECT_TRUE(queue.busy());  // in flight until written
      // Ends the flight before the next batch is taken, keeping to one batch at a time.
      queue.written(kStart);
      batches.push_back(batch.bytes.size());
    }
    EXPECT_EQ(batches, c.batches);
    EXPECT_FALSE(queue.busy());
  }
}

}  // namespace
}  // namespace p2p::pubsub
