// The size of our published messages, worked out before signing, against
// the real encoding of the signed message, and where the 1 MiB bound falls.
#include "p2p/pubsub/publish_shape.hpp"

#include <gtest/gtest.h>

#include "p2p/pubsub/message_signing.hpp"
#include "pubsub_test_support.hpp"

namespace p2p::pubsub::testing {
namespace {

TEST(PublishShape, PredictsTheEncodedSizeOfTheSignedMessage) {
  const TestPeer author = makePeer();
  auto shape = PublishShape::of(author.key, author.id, RouterConfig{});
  ASSERT_TRUE(shape.ok()) << shape.message();
  // Sizes around every varint length step of the fields they change.
  const std::size_t sizes[] = {0, 1, 127, 128, 16383, 16384, 200000, kMaxRpcSize - 200};
  const std::string topics[] = {"t", std::string(200, 'x')};
  for (const auto& topic : topics) {
    for (std::size_t size : sizes) {
      auto message = signMessage(author.key, author.id, Bytes(size, 7), 42, {topic});
      ASSERT_TRUE(message.ok());
      EXPECT_EQ(shape->rpcSize(topic.size(), size), encodeRpc(Rpc{{}, {*message}, {}}).size())
          << "topic " << topic.size() << ", data " << size;
    }
  }
}

TEST(PublishShape, RefusesWhatTheRouterWouldRefuse) {
  const TestPeer author = makePeer();
  RouterConfig config;
  config.maxTopicLength = 64;
  auto shape = PublishShape::of(author.key, author.id, config);
  ASSERT_TRUE(shape.ok());
  // The largest data that still fits, found from the shape, is what the
  // router accepts; one byte more is refused by both.
  std::size_t fits = kMaxRpcSize;
  while (shape->rpcSize(1, fits) > kMaxRpcSize) --fits;
  EXPECT_TRUE(shape->check("t", fits).ok());
  EXPECT_EQ(shape->check("t", fits + 1).message(), "message larger than 1 MiB");
  Router router(config, author.key, 1, 1);
  EXPECT_TRUE(router.publish("t", Bytes(fits, 1), at(0ms)).ok());
  EXPECT_FALSE(router.publish("t", Bytes(fits + 1, 1), at(0ms)).ok());

  EXPECT_EQ(shape->check("", 1).message(), "empty topic");
  EXPECT_EQ(shape->check(std::string(65, 't'), 1).message(), "topic name too long");
  EXPECT_TRUE(shape->check(std::string(64, 't'), 1).ok());
}

}  // namespace
}  // namespace p2p::pubsub::testing
