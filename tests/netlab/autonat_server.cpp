// An AutoNAT v1 server for the network lab (scripts/netlab/): a host of our
// stack (secio, yamux/mplex) that answers "/libp2p/autonat/1.0.0" by dialling
// the asking peer back from a second, fresh host of its own, and runs the
// Kademlia DHT in server mode so that other peers' lookups come across it.
// What it sees is printed on standard output, one line each, so that the lab
// can read a node's AutoNAT verdict from outside:
//
//   listening <multiaddr>/p2p/<id>
//   connected <id>                        (after --dial)
//   autonat peer=<id> addrs=<a,b,...> outcome=<status> detail=<text>
//   protocols peer=<id> kad=yes|no        (each identify or identify push)
//
//   netlab_autonat_server --listen /ip4/192.0.2.5/tcp/4001 [--dial <multiaddr>/p2p/<id>]
//                         [--dial-back-seconds 15]
//
// Ends on SIGINT or SIGTERM. Test tooling only: not part of the node.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/autonat/autonat_message.hpp"
#include "p2p/host/default_host_config.hpp"
#include "p2p/host/host_facade.hpp"
#include "p2p/kad/dht.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/net/length_delimited.hpp"
#include "p2p/transport/tcp_address.hpp"
#include "p2p_autonat.pb.h"

namespace {

using namespace std::chrono_literals;
using p2p::autonat::ResponseStatus;

// Dial-backs under way at once; a request beyond them is refused.
constexpr int kMaxDialBacks = 8;
// Addresses of one request that are looked at; real clients send a handful.
constexpr int kMaxRequestAddresses = 32;
// The request must arrive this soon after the stream opens.
constexpr auto kRequestTimeout = 10s;

std::mutex outputMutex;

void say(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

const char* statusName(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::kOk:
      return "OK";
    case ResponseStatus::kDialError:
      return "E_DIAL_ERROR";
    case ResponseStatus::kDialRefused:
      return "E_DIAL_REFUSED";
    case ResponseStatus::kBadRequest:
      return "E_BAD_REQUEST";
    case ResponseStatus::kInternalError:
      return "E_INTERNAL_ERROR";
  }
  return "?";
}

struct Settings {
  p2p::Multiaddr listen;
  std::optional<p2p::Multiaddr> dial;
  std::chrono::seconds dialBack{15};
};

// The IP of an /ip4 or /ip6 address, as text; empty for any other.
std::string ipOf(const p2p::Multiaddr& address) {
  const auto parts = address.components();
  if (parts.empty() || (parts[0].code != p2p::proto::kIp4 && parts[0].code != p2p::proto::kIp6))
    return {};
  return parts[0].valueText();
}

// The addresses of a request that may be dialled: TCP ones on the IP the
// request came from, so that nobody can make us dial a third party.
std::vector<p2p::Multiaddr> dialable(const p2p::autonat_pb::Message& request,
                                     const std::string& observedIp) {
  std::vector<p2p::Multiaddr> kept;
  const int count = std::min(request.dial().peer().addrs_size(), kMaxRequestAddresses);
  for (int i = 0; i < count; ++i) {
    auto address = p2p::Multiaddr::fromBytes(p2p::asBytes(request.dial().peer().addrs(i)));
    if (!address || address->hasProtocol(p2p::proto::kP2pCircuit)) continue;
    const auto parts = address->components();
    if (parts.size() < 2 || parts[1].code != p2p::proto::kTcp) continue;
    if (ipOf(*address) != observedIp) continue;
    kept.push_back(p2p::splitPeerId(*address).first);
  }
  return kept;
}

std::string joined(const std::vector<p2p::Multiaddr>& addresses) {
  std::string text;
  for (const auto& address : addresses) text += (text.empty() ? "" : ",") + address.toString();
  return text.empty() ? "-" : text;
}

// One dial-back, from a fresh host on a thread of its own (so that no
// earlier connection to the peer answers for it and the server's I/O thread
// never waits); its outcome is handed back to the server's I/O thread.
struct DialBack {
  explicit DialBack(const boost::asio::any_io_executor& executor) : finished(executor) {}
  p2p::AsyncSignal finished;
  bool done = false;
  bool reached = false;
  std::string detail;
};

void startDialBack(std::shared_ptr<DialBack> state, p2p::PeerId peer,
                   std::vector<p2p::Multiaddr> addresses, std::chrono::seconds limit) {
  std::thread([state, peer, addresses, limit] {
    bool reached = false;
    std::string detail;
    p2p::HostConfig config = p2p::defaultHostConfig();
    auto key = p2p::PrivateKey::generateEd25519();
    if (key) {
      config.identity = *key;
      config.agentVersion = "netlab-autonat-dialer";
      config.timeouts.dial = limit;
      config.timeouts.upgrade = limit;
      config.timeouts.identify = 5s;
      auto dialer = p2p::HostFacade::start(std::move(config));
      if (dialer) {
        p2p::Status connected = (*dialer)->connect(peer, addresses);
        reached = connected.ok();
        detail = connected.ok() ? "reached" : connected.message();
        (void)(*dialer)->close();
      } else {
        detail = dialer.message();
      }
    } else {
      detail = key.message();
    }
    boost::asio::post(state->finished.executor(), [state, reached, detail] {
      state->done = true;
      state->reached = reached;
      state->detail = detail;
      state->finished.notifyAll();
    });
  }).detach();
}

p2p::Task<void> answer(p2p::Stream& stream, ResponseStatus status, const std::string& text,
                       std::optional<p2p::Multiaddr> reached) {
  const p2p::Bytes body = p2p::autonat::encodeDialResponse(
      {static_cast<std::int32_t>(status), text, std::move(reached)});
  p2p::Status written = co_await p2p::writeDelimited(stream, body, p2p::autonat::kMaxMessageBytes);
  if (written) {
    p2p::Status closed = co_await stream.closeWrite();
    (void)closed;
  } else {
    stream.reset();
  }
}

std::atomic<int> dialBacksUnderWay{0};

p2p::Task<void> serveAutonat(boost::asio::any_io_executor executor, p2p::ProtocolStream ps,
                             std::chrono::seconds dialBackLimit) {
  auto stream = ps.stream;
  const std::string from = ps.connection.remotePeer.toBase58();
  auto report = [&](ResponseStatus status, const std::vector<p2p::Multiaddr>& addresses,
                    const std::string& detail) {
    say("autonat peer=" + from + " addrs=" + joined(addresses) + " outcome=" +
        statusName(status) + " detail=" + (detail.empty() ? "-" : detail));
  };
  p2p::BufferedReader reader(*stream, 4096);
  auto read = p2p::readDelimited(reader, p2p::autonat::kMaxMessageBytes);
  auto abort = p2p::resetOnExpiry(stream);
  auto body = co_await p2p::withTimeout(executor, kRequestTimeout, abort, "autonat request",
                                        std::move(read));
  p2p::autonat_pb::Message request;
  if (!body || !*body ||
      !request.ParseFromArray((*body)->data(), static_cast<int>((*body)->size())) ||
      request.type() != p2p::autonat_pb::Message::DIAL || !request.has_dial()) {
    report(ResponseStatus::kBadRequest, {}, body ? "not a DIAL message" : body.message());
    stream->reset();
    co_return;
  }
  auto claimed = p2p::PeerId::fromBytes(p2p::asBytes(request.dial().peer().id()));
  if (!claimed || *claimed != ps.connection.remotePeer) {
    report(ResponseStatus::kBadRequest, {}, "peer ID is not the asking peer's");
    co_await answer(*stream, ResponseStatus::kBadRequest, "wrong peer ID", std::nullopt);
    co_return;
  }
  if (ps.connection.relayed) {
    report(ResponseStatus::kDialRefused, {}, "asked over a relayed connection");
    co_await answer(*stream, ResponseStatus::kDialRefused, "relayed", std::nullopt);
    co_return;
  }
  const auto addresses = dialable(request, ipOf(ps.connection.remoteAddr));
  if (addresses.empty()) {
    report(ResponseStatus::kDialRefused, {}, "no address on " + ps.connection.remoteAddr.toString());
    co_await answer(*stream, ResponseStatus::kDialRefused, "no dialable address", std::nullopt);
    co_return;
  }
  if (dialBacksUnderWay.fetch_add(1) >= kMaxDialBacks) {
    dialBacksUnderWay.fetch_sub(1);
    report(ResponseStatus::kDialRefused, addresses, "busy");
    co_await answer(*stream, ResponseStatus::kDialRefused, "busy", std::nullopt);
    co_return;
  }
  auto state = std::make_shared<DialBack>(executor);
  startDialBack(state, ps.connection.remotePeer, addresses, dialBackLimit);
  // The dialer ends by its own limits; this one only guards against a lost hand-back.
  const auto deadline = std::chrono::steady_clock::now() + dialBackLimit * 2 + 10s;
  while (!state->done && co_await state->finished.waitUntil(deadline)) {
  }
  dialBacksUnderWay.fetch_sub(1);
  const ResponseStatus status = state->reached ? ResponseStatus::kOk : ResponseStatus::kDialError;
  const std::string detail = state->done ? state->detail : "dial-back did not end in time";
  report(status, addresses, detail);
  // The dialer does not say which address worked: named only when there was one.
  std::optional<p2p::Multiaddr> reached;
  if (state->reached && addresses.size() == 1) reached = addresses.front();
  co_await answer(*stream, status, state->reached ? "dialled back" : "dial-back failed", reached);
}

std::string option(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::cerr << argv[i] << " needs a value\n";
    std::exit(2);
  }
  return argv[++i];
}

Settings parseArguments(int argc, char** argv) {
  Settings settings;
  bool listening = false;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--listen" || name == "--dial") {
      auto address = p2p::Multiaddr::parse(option(argc, argv, i));
      if (!address) {
        std::cerr << name << ": " << address.message() << "\n";
        std::exit(2);
      }
      if (name == "--listen") {
        settings.listen = *address;
        listening = true;
      } else {
        settings.dial = *address;
      }
    } else if (name == "--dial-back-seconds") {
      const std::string value = option(argc, argv, i);
      const long seconds = std::strtol(value.c_str(), nullptr, 10);
      if (seconds < 1 || seconds > 120) {
        std::cerr << "--dial-back-seconds: 1 to 120\n";
        std::exit(2);
      }
      settings.dialBack = std::chrono::seconds(seconds);
    } else {
      std::cerr << "usage: " << argv[0]
                << " --listen <multiaddr> [--dial <multiaddr>/p2p/<id>] [--dial-back-seconds N]\n";
      std::exit(2);
    }
  }
  if (!listening) {
    std::cerr << "--listen is required\n";
    std::exit(2);
  }
  return settings;
}

bool offersKad(const std::vector<std::string>& protocols) {
  for (const auto& protocol : protocols) {
    if (protocol == p2p::kad::kProtocolId) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = parseArguments(argc, argv);
  // Every thread started from here on leaves SIGINT and SIGTERM to sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  p2p::HostConfig config = p2p::defaultHostConfig();
  auto key = p2p::PrivateKey::generateEd25519();
  if (!key) {
    std::cerr << "key: " << key.message() << "\n";
    return 1;
  }
  config.identity = *key;
  config.listenAddrs = {settings.listen};
  config.agentVersion = "netlab-autonat-server";
  auto started = p2p::HostFacade::start(std::move(config));
  if (!started) {
    std::cerr << "host: " << started.message() << "\n";
    return 1;
  }
  p2p::HostFacade& host = **started;
  const auto dialBackLimit = settings.dialBack;
  auto dht = host.run<std::shared_ptr<p2p::kad::Dht>>(
      [dialBackLimit](std::shared_ptr<p2p::Host> onIo)
          -> p2p::Task<p2p::Result<std::shared_ptr<p2p::kad::Dht>>> {
        onIo->setStreamHandler(std::string(p2p::autonat::kProtocolId),
                               [executor = onIo->executor(), dialBackLimit](p2p::ProtocolStream ps) {
                                 return serveAutonat(executor, std::move(ps), dialBackLimit);
                               });
        onIo->subscribe([](const p2p::HostEvent& event) {
          if (event.kind == p2p::HostEventKind::kPeerIdentified ||
              event.kind == p2p::HostEventKind::kPeerProtocolsChanged) {
            say("protocols peer=" + event.peer.toBase58() +
                " kad=" + (offersKad(event.protocols) ? "yes" : "no"));
          }
        });
        p2p::kad::DhtOptions options;
        options.forceServer = true;
        auto made = p2p::kad::Dht::start(onIo, options);
        if (made) onIo->setPeerRouting((*made)->peerRouting());
        co_return made;
      },
      10s);
  if (!dht) {
    std::cerr << "dht: " << dht.message() << "\n";
    return 1;
  }
  auto listening = host.listenAddresses();
  if (!listening || listening->empty()) {
    std::cerr << "not listening\n";
    return 1;
  }
  say("listening " + listening->front().toString() + "/p2p/" + host.peerId().toBase58());
  if (settings.dial) {
    auto [address, peer] = p2p::splitPeerId(*settings.dial);
    p2p::Status connected = p2p::makeError("--dial needs a /p2p/<id> address");
    if (peer) connected = host.connect(*peer, {address});
    if (connected) {
      say("connected " + peer->toBase58());
      // The peer joins the routing table once identify shows it serves the DHT.
      boost::asio::post(host.executor(), [made = *dht] { (void)made->refresh(); });
    } else {
      say("dial failed: " + connected.message());
    }
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  say("stopping");
  (void)host.close();
  // Dial-back threads may still run: end without waiting for them.
  std::_Exit(0);
}
