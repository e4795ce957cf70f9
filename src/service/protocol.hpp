// The service-mode console: commands, chat lines, nicknames, and the
// handlers that print what other nodes say.
#pragma once

#include <stop_token>
#include <string>

#include "network/pubsub.hpp"
#include "service/done_signal.hpp"

namespace mirl {

void chatInputLoop(std::stop_token ctx, HostFacade& host, PubsubFacade& ps, DoneSignal& donec);
void sendMessage(PubsubFacade& ps, const std::string& msg);
void updatePeer(PubsubFacade& ps, const p2p::PeerId& id, const std::string& handle);
void pubsubMessageHandler(const p2p::Bytes& id, const SendMessage& msg);
void pubsubUpdateHandler(const p2p::Bytes& id, const UpdatePeer& msg);

}  // namespace mirl
