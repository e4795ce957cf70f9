#include "p2p/pubsub/outgoing.hpp"

#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

namespace {

Rpc rpcOf(const Message& message) { return Rpc{{}, {message}, {}}; }
Rpc rpcOf(const ControlIHave& ihave) { return Rpc{{}, {}, {{ihave}, {}, {}, {}}}; }

}  // namespace

template <typename Record>
const Bytes& Outgoing<Record>::frame(std::size_t maxRpcSize) const {
  if (!frame_) {
    const Bytes rpc = encodeRpc(rpcOf(record_));
    frame_ = rpc.size() > maxRpcSize ? Bytes{} : frameDelimited(rpc);
  }
  return *frame_;
}

template class Outgoing<Message>;
template class Outgoing<ControlIHave>;

OutgoingMessage::OutgoingMessage(Message message)
    : Outgoing<Message>(std::move(message)), id_(messageId(record())) {}

Rpc OutgoingRpc::flatten() const {
  Rpc all = rpc;
  for (const auto& message : messages) all.messages.push_back(message->message());
  for (const auto& ihave : gossip) all.control.ihave.push_back(ihave->record());
  return all;
}

}  // namespace p2p::pubsub
