/*
 * Turns a message or an IHAVE into a length-delimited RPC on first use and keeps the bytes for
 * later peers.
 */
#include "p2p/pubsub/outgoing.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/pubsub/message_signing.hpp"

namespace p2p::pubsub {

namespace {

// An RPC whose one field (publish, 2) is the message.
Bytes rpcOf(const Message& message) {
  const Bytes body = encodeMessage(message);
  Bytes rpc;
  rpc.reserve(body.size() + 1 + kMaxVarintBytes);
  // Field 2 with wire type 2 (length-delimited): 2 * 8 + 2 = 0x12.
  rpc.push_back(0x12);
  appendVarint(rpc, body.size());
  rpc.insert(rpc.end(), body.begin(), body.end());
  return rpc;
}
Bytes rpcOf(const ControlIHave& ihave) { return encodeRpc(Rpc{{}, {}, {{ihave}, {}, {}, {}}}); }

}  // namespace

template <typename Record>
const Bytes& Outgoing<Record>::frame(std::size_t maxRpcSize) const {
  // The first call settles the frame, empty or not; later calls return it whatever maxRpcSize they
  // pass.
  if (!frame_) {
    const Bytes rpc = rpcOf(record_);
    frame_ = rpc.size() > maxRpcSize ? Bytes{} : frameDelimited(rpc);
  }
  return *frame_;
}

// frame() is defined in this source file, so each record type needs a line here and an rpcOf()
// overload.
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
