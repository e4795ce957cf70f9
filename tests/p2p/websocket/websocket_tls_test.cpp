// wss: TLS under the WebSocket, checked against the trusted roots (here a
// self-signed certificate named by SSL_CERT_FILE) and the host name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "run_task.hpp"
#include "self_signed_cert.hpp"

namespace p2p::testing {
namespace {

namespace ssl = asio::ssl;

// Accepts one wss connection with `cert` and echoes until it ends.
Task<void> serveTlsEcho(LoopbackListener& listener, std::shared_ptr<ssl::context> context) {
  auto socket = co_await listener.acceptTcp();
  if (!socket) co_return;
  // Two layers sit on the TCP socket: next_layer() is the TLS stream, and the WebSocket runs
  // inside it. The TLS handshake has to finish before async_accept can read the HTTP upgrade.
  beast::websocket::stream<ssl::stream<tcp::socket>> server(std::move(*socket), *context);
  boost::system::error_code ec;
  co_await server.next_layer().async_handshake(ssl::stream_base::server,
                                               asio::redirect_error(asio::use_awaitable, ec));
  // A client that refuses the certificate ends the connection, so a failure here or in the accept
  // below just ends the coroutine. The test judges the outcome from the dialing side.
  if (ec) co_return;
  co_await server.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  server.binary(true);
  while (true) {
    // async_read appends to its buffer, so a fresh one per message keeps an earlier message from
    // being echoed again.
    beast::flat_buffer buffer;
    co_await server.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await server.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

class WebSocketTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Null means the variable was not set. savedCertFile_ then stays empty and TearDown unsets the
    // variable instead of leaving an empty value behind.
    const char* old = getenv("SSL_CERT_FILE");
    if (old != nullptr) savedCertFile_ = old;
    folder_ =
        std::filesystem::temp_directory_path() / ("mirl-wss-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    if (savedCertFile_) {
      setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Changes the environment of the whole process, so it must run before the dial that should see
  // it. A later call overwrites the same file, which drops the previous case's certificate.
  void trustOnly(const SelfSignedCert& cert) {
    const auto path = folder_ / "trusted.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // variable names it.
    std::ofstream(path) << cert.certificatePem;
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }

  static std::shared_ptr<ssl::context> serverContext(const SelfSignedCert& cert) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain(asio::buffer(cert.certificatePem));
    context->use_private_key(asio::buffer(cert.privateKeyPem), ssl::context::pem);
    return context;
  }

  std::filesystem::path folder_;
  std::optional<std::string> savedCertFile_;
};

TEST_F(WebSocketTlsTest, EchoesOverTlsWhenTrustedAndNamedRightOnly) {
  const SelfSignedCert serverCert = makeSelfSignedCert("DNS:localhost");
  // Carries the same name as serverCert, so the case that trusts this one can fail only on trust
  // and not on the host name.
  const SelfSignedCert otherCert = makeSelfSignedCert("DNS:localhost");
  struct Case {
    std::string name;
    const SelfSignedCert* trusted;
    std::string host;
    bool works;
  };
  const std::vector<Case> cases{
      {"trusted, matching name", &serverCert, "localhost", true},
      {"trusted, address not in the certificate", &serverCert, "127.0.0.1", false},
      {"certificate not trusted", &otherCert, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LoopbackListener listener(io);
    trustOnly(*c.trusted);
    // The server must already be running when the client dials, because both handshakes need the
    // two sides to take turns on the same io_context.
    spawnDetached(io, serveTlsEcho(listener, serverContext(serverCert)));
    auto dialed = runTask(io, dialWebSocket(io.get_executor(), c.host, listener.port(), "/", true));
    // The outer value says that the task finished in time; the inner one holds the dial's own
    // success or error.
    ASSERT_TRUE(dialed);
    if (!c.works) {
      ASSERT_FALSE(*dialed);
      EXPECT_NE(dialed->message().find("TLS handshake failed"), std::string::npos)
          << dialed->message();
      continue;
    }
    ASSERT_TRUE(*dialed) << dialed->message();
    StreamPtr stream = **dialed;
    const Bytes data = patternBytes(3 << 20);
    // Started without waiting so that the read below runs beside it. With 3 MiB (3 << 20) coming
    // back and nobody reading, full socket buffers could stall both directions.
    auto written = spawnTask(io, stream->write(data));
    auto echoed = runTask(io, readUpTo(*stream, data.size()));
    ASSERT_TRUE(echoed && *echoed) << (echoed ? echoed->message() : "");
    EXPECT_TRUE(**echoed == data);
    ASSERT_TRUE(written->has_value() && **written);
    stream->reset();
  }
}

}  // namespace
}  // namespace p2p::testing
