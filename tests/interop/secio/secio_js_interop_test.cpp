// Our secio against libp2p-secio 0.13.1 (JavaScript) over loopback TCP, in
// both dial directions and with each key type the JS peer can hold.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "interop/node_peer.hpp"
#include "p2p/secio/handshake.hpp"
#include "p2p/secio/secio_test_support.hpp"

namespace p2p::secio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using interop::NodePeer;
using testing::runAll;

// These tests connect a node child process and our own code over loopback TCP, run the secio
// handshake on that socket, and compare what both ends report. The two dial directions differ only
// in how the socket is made; after that they share the handshake, the identity checks and the
// echo. Our side runs as coroutines that `runAll` drives on the test's io_context, and they hand
// results back through references to the test's locals. The script reports progress as lines, read
// in the order ID, LISTENING (when it listens), REMOTE, DONE.
constexpr auto kLineTimeout = 30s;

// True when node and the pinned packages are there (npm ci once if needed).
bool nodePeersAvailable() {
  // The two empty checks mean opposite things: an empty path is a missing node, while an empty
  // text from `ensureNodeModules` means there was no error.
  return !interop::findNode().empty() && interop::ensureNodeModules().empty();
}

// The value after "<word> ", or "" with what the peer said in `error`.
std::string expectLine(NodePeer& peer, const std::string& word, std::string* error) {
  auto value = peer.expect(word, kLineTimeout);
  if (!value && error != nullptr) {
    *error = "no \"" + word + "\" line from the node peer; it said:\n" + peer.transcript();
  }
  // `error` is written only when no value came, so on success it keeps its earlier content.
  return value.value_or("");
}

std::unique_ptr<NodePeer> startPeer(const std::vector<std::string>& args) {
  std::string error;
  auto peer = NodePeer::start("secio_peer.js", args, error);
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and callers must still check for null.
  if (!peer) ADD_FAILURE() << error;
  return peer;
}

// `out` must outlive the coroutine; the other arguments are taken by value and so live in its
// frame.
Task<void> shake(Result<SecureConnection>& out, StreamPtr stream, PrivateKey key,
                 std::optional<PeerId> expected) {
  out = co_await secioHandshake(std::move(stream), std::move(key), std::move(expected));
}

Task<void> acceptOne(asio::ip::tcp::acceptor& acceptor, std::shared_ptr<TcpStream>& out) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  // On a failed accept `out` stays null, which the caller checks.
  if (!ec) out = std::make_shared<TcpStream>(std::move(socket));
}

// Sends data, ends our side, and collects what comes back until the peer ends.
Task<void> echoRoundTrip(Stream& stream, ByteView data, Bytes& back, Status& status) {
  status = co_await stream.write(data);
  if (!status) co_return;
  // Nothing is read until the write and this close are done, so the peer must take all of `data`
  // while its echo waits. The close tells the peer that no more is coming.
  status = co_await stream.closeWrite();
  if (!status) co_return;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (true) {
    auto n = co_await stream.readSome(buffer);
    if (!n) {
      status = n.error();
      co_return;
    }
    // Zero bytes is the clean end, and `status` still holds the success from `closeWrite`.
    if (*n == 0) co_return;
    back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

struct Direction {
  bool weDial;
  // Passed to the script and also used in the test name, so it may hold only letters and digits.
  const char* jsKeyType;
};

class SecioJsInterop : public ::testing::TestWithParam<Direction> {
 protected:
  void SetUp() override {
    if (!nodePeersAvailable()) GTEST_SKIP() << "node or the pinned JS packages are missing";
  }

  // As a fixture member it outlives the sockets and streams that a test body creates on it.
  asio::io_context io;
};

TEST_P(SecioJsInterop, HandshakeAndEcho) {
  const Direction direction = GetParam();
  auto key = PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok());
  const PeerId ourId = PeerId::fromPublicKey(key->publicKey());

  std::shared_ptr<TcpStream> tcp;
  std::unique_ptr<NodePeer> peer;
  std::string jsId;
  if (direction.weDial) {
    peer = startPeer({"listen", direction.jsKeyType});
    ASSERT_TRUE(peer);
    std::string error;
    jsId = expectLine(*peer, "ID", &error);
    ASSERT_FALSE(jsId.empty()) << error;
    std::string port = expectLine(*peer, "LISTENING", &error);
    ASSERT_FALSE(port.empty()) << error;
    asio::ip::tcp::socket socket(io);
    // This is a blocking connect that throws on failure; it can run at once because the script has
    // already reported its port.
    socket.connect(
        {asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))});
    tcp = std::make_shared<TcpStream>(std::move(socket));
  } else {
    // The acceptor is bound and listening before the script starts, so a dial that arrives before
    // `acceptOne` runs waits in the backlog.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    peer = startPeer({"dial", port, direction.jsKeyType, ourId.toBase58()});
    ASSERT_TRUE(peer);
    std::string error;
    jsId = expectLine(*peer, "ID", &error);
    ASSERT_FALSE(jsId.empty()) << error;
    std::vector<Task<void>> accepting;
    accepting.push_back(acceptOne(acceptor, tcp));
    ASSERT_TRUE(runAll(io, std::move(accepting)));
    ASSERT_TRUE(tcp);
  }
  auto expectedJs = PeerId::fromBase58(jsId);
  ASSERT_TRUE(expectedJs.ok()) << jsId;

  // Starts as an error, so a handshake that never stores a result cannot pass for a success.
  Result<SecureConnection> secured = makeError("not run");
  std::vector<Task<void>> handshake;
  // When the JS peer dials, we do not know it beforehand.
  handshake.push_back(
      shake(secured, tcp, *key, direction.weDial ? std::optional(*expectedJs) : std::nullopt));
  ASSERT_TRUE(runAll(io, std::move(handshake)));
  std::string error;
  // Read before `secured` is checked, so that a failed handshake can be reported together with
  // what the peer said.
  const std::string remoteSeenByJs = expectLine(*peer, "REMOTE", &error);
  ASSERT_TRUE(secured.ok()) << secured.message() << "; the JS peer said: " << error;
  // When the JS peer dials, the handshake was given no expected id, so this is where its identity
  // is checked.
  EXPECT_EQ(secured->remotePeer, *expectedJs);
  EXPECT_EQ(remoteSeenByJs, ourId.toBase58()) << error;

  // Several frames each way, with sizes that do not line up with them.
  Bytes data(3 * 1024 * 1024 + 17);
  RAND_bytes(data.data(), static_cast<int>(data.size()));
  Bytes back;
  Status status;
  std::vector<Task<void>> echo;
  echo.push_back(echoRoundTrip(*secured->stream, data, back, status));
  ASSERT_TRUE(runAll(io, std::move(echo), 120s));
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(back.size(), data.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check above
  // gives the useful numbers.
  EXPECT_TRUE(back == data);
  // The script's count must match too: 3 * 1024 * 1024 + 17 = 3145745 bytes.
  EXPECT_EQ(expectLine(*peer, "DONE", &error), std::to_string(data.size())) << error;
}

// Four chosen pairs, not the full cross product: secp256k1 runs only when we dial and RSA only
// when the JS peer does. The names join direction and key type, as in JsDialsRSA.
INSTANTIATE_TEST_SUITE_P(BothDirectionsAndKeyTypes, SecioJsInterop,
                         ::testing::Values(Direction{true, "Ed25519"}, Direction{false, "Ed25519"},
                                           Direction{true, "secp256k1"}, Direction{false, "RSA"}),
                         [](const ::testing::TestParamInfo<Direction>& test) {
                           return std::string(test.param.weDial ? "WeDial" : "JsDials") +
                                  test.param.jsKeyType;
                         });

TEST(SecioJsInteropErrors, WrongExpectedPeerIsRefused) {
  if (!nodePeersAvailable()) GTEST_SKIP() << "node or the pinned JS packages are missing";
  asio::io_context io;
  auto key = PrivateKey::generateEd25519();
  // This key only supplies a valid id that the listening peer does not hold.
  auto stranger = PrivateKey::generateEd25519();
  ASSERT_TRUE(key.ok() && stranger.ok());
  auto peer = startPeer({"listen"});
  ASSERT_TRUE(peer);
  std::string error;
  ASSERT_FALSE(expectLine(*peer, "ID", &error).empty()) << error;
  std::string port = expectLine(*peer, "LISTENING", &error);
  ASSERT_FALSE(port.empty()) << error;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(port))});

  Result<SecureConnection> secured = makeError("not run");
  std::vector<Task<void>> handshake;
  handshake.push_back(shake(secured, std::make_shared<TcpStream>(std::move(socket)), *key,
                            PeerId::fromPublicKey(stranger->publicKey())));
  ASSERT_TRUE(runAll(io, std::move(handshake)));
  ASSERT_FALSE(secured.ok());
  // The text is checked so that an unrelated handshake failure does not count as the refusal.
  EXPECT_NE(secured.message().find("wrong peer"), std::string::npos) << secured.message();
  // The JS side sees the connection go away instead of a secured channel.
  EXPECT_TRUE(expectLine(*peer, "REMOTE", &error).empty());
}

}  // namespace
}  // namespace p2p::secio
