#include "p2p/autonat/autonat_client.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "p2p/autonat/autonat_message.hpp"
#include "p2p/common/spawn.hpp"
#include "p2p/net/buffered_reader.hpp"
#include "p2p/net/deadline.hpp"
#include "p2p/net/length_delimited.hpp"

namespace p2p::autonat {

namespace asio = boost::asio;

std::shared_ptr<Client> Client::start(const std::shared_ptr<Host>& host, ClientConfig config) {
  auto client = std::make_shared<Client>(host, config);
  std::weak_ptr<Client> weak = client;
  client->subscription_ = host->subscribe([weak](const HostEvent& event) {
    if (auto self = weak.lock()) self->onEvent(event);
  });
  client->timer_ = std::make_shared<asio::steady_timer>(host->executor());
  spawnDetached(host->executor(), recheckLoop(weak, client->timer_, config.recheckInterval),
                host->config().log, "autonat schedule");
  return client;
}

Client::Client(std::weak_ptr<Host> host, ClientConfig config)
    : host_(std::move(host)), config_(config), tracker_(config.reachability) {}

Client::~Client() {
  stop();
}

void Client::stop() {
  if (stopped_) return;
  // Set before the cancel, because the woken recheckLoop looks at this flag and not at the wait's
  // error to know that it must end.
  stopped_ = true;
  if (timer_) timer_->cancel();
  if (auto host = host_.lock()) host->unsubscribe(subscription_);
}

void Client::onEvent(const HostEvent& event) {
  switch (event.kind) {
    case HostEventKind::kPeerIdentified:
    case HostEventKind::kPeerProtocolsChanged:
      if (std::find(event.protocols.begin(), event.protocols.end(), kProtocolId) !=
          event.protocols.end()) {
        maybeAsk(event.peer);
      }
      break;
    case HostEventKind::kPeerDisconnected:
      // Forgetting the time lets a server that reconnects be asked at once instead of waiting out
      // the interval.
      lastAsked_.erase(event.peer);
      break;
    case HostEventKind::kHostClosing:
      stop();
      break;
    default:
      break;
  }
}

// Asks unless a limit forbids it. A server passed over because too many questions are under way
// gets no time stamp, so the next event or round can still pick it.
void Client::maybeAsk(const PeerId& server) {
  if (stopped_ || inFlight_ >= config_.maxInFlight) return;
  auto host = host_.lock();
  if (!host || host->isClosed()) return;
  const auto now = std::chrono::steady_clock::now();
  auto it = lastAsked_.find(server);
  if (it != lastAsked_.end() && now - it->second < config_.recheckInterval) return;
  // Stamped before the question starts, so a second event for the same server is turned away
  // meanwhile, and a failed question also waits out the interval.
  lastAsked_[server] = now;
  spawnDetached(host->executor(), askInBackground(server), host->config().log, "autonat question");
}

Task<void> Client::askInBackground(PeerId server) {
  auto self = shared_from_this();
  ++inFlight_;
  auto result = co_await ask(server);
  --inFlight_;
  if (!result) {
    // A server that answers with junk is asked again only after the recheck
    // interval, so this is at most one line per server and interval.
    const bool broken = result.is(ErrorKind::kMalformed) || result.is(ErrorKind::kLimit);
    if (auto host = host_.lock()) {
      host->log(
          broken ? LogLevel::kWarning : LogLevel::kDebug,
          std::string(broken ? "autonat: ignoring the answer of " : "autonat: no answer from ") +
              server.toBase58() + ": " + result.message());
    }
  }
}

Task<Result<std::int32_t>> Client::ask(PeerId server) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host || stopped_) co_return makeError(ErrorKind::kClosed, "autonat: client stopped");
  auto status = co_await exchange(host, server);
  if (!status || stopped_) co_return status;
  if (tracker_.record(server, *status)) {
    host->log(LogLevel::kNotice, std::string("autonat: reachability is now ") +
                                   reachabilityName(tracker_.reachability()));
    host->setReachability(tracker_.reachability());
  }
  co_return status;
}

Task<Result<std::int32_t>> Client::exchange(std::shared_ptr<Host> host, PeerId server) {
  std::vector<std::string> protocols{std::string(kProtocolId)};
  auto opened = co_await host->newStream(server, std::move(protocols));
  if (!opened) co_return opened.error();
  StreamPtr stream = opened->stream;

  // Captures nothing and takes its arguments by value, so they live in the coroutine's own frame
  // for as long as it is suspended.
  auto steps = [](StreamPtr channel, Bytes request) -> Task<Result<std::int32_t>> {
    Status written = co_await writeDelimited(*channel, request, kMaxMessageBytes);
    if (!written) co_return written.error();
    BufferedReader reader(*channel, 4096);
    auto body = co_await readDelimited(reader, kMaxMessageBytes);
    if (!body) co_return body.error();
    if (!*body) co_return makeError(ErrorKind::kClosed, "autonat: stream ended without answer");
    auto response = decodeDialResponse(**body);
    // Decoding errors arrive as kOther; marking them kMalformed here is what makes askInBackground
    // log them as warnings.
    if (!response) co_return makeError(ErrorKind::kMalformed, response.message());
    co_return response->status;
  };
  Bytes request = encodeDial({host->peerId(), ourAddresses(*host)});
  auto task = steps(stream, std::move(request));
  auto onExpiry = resetOnExpiry(stream);
  const std::string_view what = "autonat question";
  auto result = co_await withTimeout(host->executor(), config_.requestTimeout, std::move(onExpiry),
                                     what, std::move(task));
  if (result) {
    // Done with the stream: our side ends; the server ends its own.
    Status closed = co_await stream->closeWrite();
    if (!closed) stream->reset();
  } else {
    stream->reset();
  }
  co_return result;
}

// Advertised addresses go first, then those built from observed ones, starting at the end of the
// observed list. Once maxAddresses are collected, 16 by default, later ones are dropped, so this
// order decides which survive.
std::vector<Multiaddr> Client::ourAddresses(const Host& host) const {
  std::vector<Multiaddr> addresses;
  auto add = [&](const Multiaddr& address) {
    // A relayed address says nothing about whether we can be dialled directly.
    if (address.hasProtocol(proto::kP2pCircuit)) return;
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) return;
    if (addresses.size() < config_.maxAddresses) addresses.push_back(address);
  };
  for (const auto& address : host.advertisedAddresses()) add(address);
  const auto listening = host.listenAddresses();
  const auto& observed = host.observedAddresses();
  for (auto it = observed.rbegin(); it != observed.rend(); ++it) {
    for (const auto& candidate : withListenPorts(*it, listening)) add(candidate);
  }
  return addresses;
}

// Only observed addresses that begin with an IP part followed by TCP yield candidates. Seen at
// port 51000 while listening on 4001, we get the observed IP with port 4001. The listen address's
// own IP value is not compared, so a wildcard listener matches too; two listeners on one port give
// equal candidates, which ourAddresses removes.
std::vector<Multiaddr> withListenPorts(const Multiaddr& observed,
                                       const std::vector<Multiaddr>& listening) {
  std::vector<Multiaddr> candidates;
  const auto seen = observed.components();
  if (seen.size() < 2 || seen[1].code != proto::kTcp) return candidates;
  if (seen[0].code != proto::kIp4 && seen[0].code != proto::kIp6) return candidates;
  auto sameTail = [&](const std::vector<MultiaddrComponent>& ours) {
    for (std::size_t i = 2; i < seen.size(); ++i) {
      if (ours[i].code != seen[i].code || ours[i].value != seen[i].value) return false;
    }
    return true;
  };
  for (const auto& address : listening) {
    auto ours = address.components();
    // The size test comes first because the index accesses after it, also those in sameTail, rely
    // on both lists having equal length.
    if (ours.size() != seen.size() || ours[0].code != seen[0].code || ours[1].code != proto::kTcp ||
        !sameTail(ours)) {
      continue;
    }
    auto candidate = seen;
    candidate[1] = ours[1];
    candidates.push_back(Multiaddr::fromComponents(candidate));
  }
  return candidates;
}

Task<void> Client::recheckLoop(std::weak_ptr<Client> weak,
                               std::shared_ptr<boost::asio::steady_timer> timer,
                               std::chrono::milliseconds interval) {
  // Holds only the timer between rounds, so that dropping the client ends it.
  while (true) {
    // Armed only after a round is done, so the stamps of that round are at least one interval old
    // at the next. With 15 minutes, a server asked through an event at minute 10 is skipped at
    // minute 15 and asked at minute 30.
    timer->expires_after(interval);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self || self->stopped_) break;
    auto host = self->host_.lock();
    if (!host || host->isClosed()) break;
    for (const auto& peer : host->connectedPeers()) {
      if (host->peerStore().supports(peer, std::string(kProtocolId))) self->maybeAsk(peer);
    }
  }
}

}  // namespace p2p::autonat
