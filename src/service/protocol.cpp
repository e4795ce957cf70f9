#include "service/protocol.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "client/request_app_response.hpp"
#include "network/peer_text.hpp"
#include "service/console_command.hpp"
#include "service/console_reader.hpp"
#include "service/discover_service.hpp"
#include "startup/console_write.hpp"
#include "startup/globals.hpp"

namespace mirl {

namespace {

constexpr int kMessageIdBytes = 10;

// The nickname table: base58 peer ID -> nickname. Nothing is printed,
// encoded or published while its lock is held.
struct Handles {
  std::mutex mutex;
  std::map<std::string, std::string> byPeer;
};

// The static is built on first use, and the language makes that thread-safe; the table's contents
// still need its mutex.
Handles& handles() {
  static Handles table;
  return table;
}

// Entry in the table (even an empty one), else the short peer ID.
std::string displayNameLocked(const std::map<std::string, std::string>& table, const p2p::Bytes& id,
                              const std::string& base58) {
  // The caller already holds the table's mutex, which is not recursive and so must not be locked
  // again here.
  const auto found = table.find(base58);
  return found != table.end() ? found->second : shortPeerId(id);
}

// Stores `handle` for the peer and gives the name it had before.
std::string replaceName(const p2p::Bytes& id, const std::string& handle) {
  const std::string base58 = peerIdBase58(id);
  auto& table = handles();
  std::lock_guard lock(table.mutex);
  // The old name is read before the store and under the same lock, so no other rename can slip in
  // between.
  std::string old = displayNameLocked(table.byPeer, id, base58);
  table.byPeer[base58] = handle;
  return old;
}

std::string displayName(const p2p::Bytes& id) {
  const std::string base58 = peerIdBase58(id);
  auto& table = handles();
  std::lock_guard lock(table.mutex);
  return displayNameLocked(table.byPeer, id, base58);
}

p2p::Result<std::string> randomMessageId() {
  std::string id(kMessageIdBytes, '\0');
  // RAND_bytes gives 1 only on success. The ID is raw bytes rather than text and may contain
  // zeros, so its length must come from the string.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), kMessageIdBytes) != 1) {
    return p2p::makeError("random source failed: " + std::to_string(ERR_get_error()));
  }
  return id;
}

}  // namespace

void sendMessage(PubsubFacade& ps, const std::string& msg) {
  auto id = randomMessageId();
  if (!id) {
    writeStderr(id.message() + "\n");
    return;
  }
  Request request{
      .type = SEND_MESSAGE,
      .sendMessage = SendMessage{.data = msg,
                                 .created = static_cast<std::int64_t>(std::time(nullptr)),
                                 .id = std::move(*id)}};
  (void)publishReportingErrors(ps, request, WhenStopping::kReport);
}

void updatePeer(PubsubFacade& ps, const p2p::PeerId& id, const std::string& handle) {
  // The local name changes first and stays even if the announcement fails.
  const std::string old = replaceName(id.bytes(), handle);
  Request request{.type = UPDATE_PEER, .updatePeer = UpdatePeer{.userHandle = handle}};
  if (publishReportingErrors(ps, request, WhenStopping::kReport) != Publication::kPublished) return;
  writeStdout(old + " -> " + handle + "\n");
}

void pubsubMessageHandler(const p2p::Bytes& id, const SendMessage& msg) {
  writeStdout(displayName(id) + ": " + msg.data.value_or("") + "\n");
}

void pubsubUpdateHandler(const p2p::Bytes& id, const UpdatePeer& msg) {
  // A missing handle is stored as an empty nickname, which displayName then returns in place of
  // the short peer ID.
  const std::string handle = msg.userHandle.value_or("");
  const std::string old = replaceName(id, handle);
  writeStdout(old + " -> " + handle + "\n");
}

void chatInputLoop(std::stop_token, HostFacade& host, PubsubFacade& ps, DoneSignal& donec) {
  ConsoleReader reader(STDIN_FILENO);
  while (auto line = reader.next()) {
    const ConsoleCommand command = parseConsoleLine(*line);
    switch (command.kind) {
      case ConsoleCommand::Kind::name:
        updatePeer(ps, host.peerId(), command.argument);
        break;
      case ConsoleCommand::Kind::appId:
        sendAppIDRequest(ps, host.peerId(), command.argument);
        break;
      case ConsoleCommand::Kind::discover:
        sendDiscoverNodeRequest(ps, host.peerId(), publicIP, portStr());
        break;
      case ConsoleCommand::Kind::chat:
        // Chat sends the whole line as read, not the parsed argument.
        sendMessage(ps, *line);
        break;
    }
  }
  // Reached once the reader gives no more lines; serviceMode waits for this signal before it
  // closes the network and returns.
  donec.fill();
}

}  // namespace mirl
