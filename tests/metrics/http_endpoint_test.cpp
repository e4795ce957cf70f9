// The metrics endpoint's HTTP server over real loopback sockets: routing,
// malformed and slow clients, and a crowd of idle connections.
#include "metrics/http_endpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "metrics/exposition.hpp"
#include "raw_http.hpp"
#include "support/eventually.hpp"

namespace mirl::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RawConnection;
using ::testing::StartsWith;

// Port 0 lets the kernel pick a free port, so tests must ask endpoint->port() for the real one.
// The two fixed bodies and content types let a test tell which route answered. On failure the
// result is null, with the reason already recorded, so callers assert on it before use.
std::unique_ptr<HttpEndpoint> startEndpoint(EndpointLimits limits = {}) {
  auto made = HttpEndpoint::start(
      ListenEndpoint{"127.0.0.1", 0},
      [](Route route) {
        return route == Route::kMetrics
                   ? HttpAnswer{200, std::string(kExpositionContentType), "metrics body\n"}
                   : HttpAnswer{200, "application/json", "{}\n"};
      },
      limits);
  // EXPECT and not ASSERT: a fatal assertion expands to a bare return, which doesn't compile in a
  // function that returns a value.
  EXPECT_TRUE(made) << made.message();
  return made ? std::move(*made) : nullptr;
}

TEST(HttpEndpoint, RoutesGetsOfTheTwoPathsAndRefusesTheRest) {
  auto endpoint = startEndpoint();
  ASSERT_TRUE(endpoint);
  struct Case {
    std::string requestLine;
    std::string status;
    std::string contains;
  };
  // The cases pin the order of the checks: the path is judged before the method, so DELETE on an
  // unknown path gives 404, while POST or HEAD on a known one gives 405 with an Allow field. A
  // query string doesn't affect the match, but a trailing slash does.
  const Case cases[] = {
      {"GET /metrics HTTP/1.1", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"GET /metrics?name[]=x HTTP/1.1", "HTTP/1.1 200 OK", "metrics body"},
      {"GET /status HTTP/1.0", "HTTP/1.1 200 OK", "Content-Type: application/json"},
      {"GET / HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
      {"GET /metrics/ HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
      {"DELETE /nothing HTTP/1.1", "HTTP/1.1 404 Not Found", "not found"},
      {"POST /metrics HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"HEAD /status HTTP/1.1", "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
  };
  for (const auto& c : cases) {
    RawConnection connection(endpoint->port());
    ASSERT_TRUE(connection.send(c.requestLine + "\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const auto response = connection.read(5s);
    ASSERT_TRUE(response) << c.requestLine;
    EXPECT_THAT(*response, StartsWith(c.status)) << c.requestLine;
    EXPECT_THAT(*response, HasSubstr(c.contains)) << c.requestLine;
  }
}

TEST(HttpEndpoint, KeepsAConnectionForTheNextRequest) {
  auto endpoint = startEndpoint();
  ASSERT_TRUE(endpoint);
  RawConnection connection(endpoint->port());
  // HTTP/1.1 connections persist unless a side says otherwise, and this request has no Connection
  // field, so the same socket must still be open after each of the three answers.
  for (int i = 0; i < 3; ++i) {
    connection.reset();
    ASSERT_TRUE(connection.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto response = connection.read(5s);
    ASSERT_TRUE(response);
    EXPECT_THAT(*response, StartsWith("HTTP/1.1 200 OK"));
    EXPECT_FALSE(connection.closedByPeer());
  }
}

// The first bytes of a TLS ClientHello: a client that speaks HTTPS to us.
constexpr char kTlsHelloStart[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n";

TEST(HttpEndpoint, MalformedRequestsGetAnErrorOrAClosedConnection) {
  auto endpoint = startEndpoint();
  ASSERT_TRUE(endpoint);
  std::string manyFields = "GET /metrics HTTP/1.1\r\n";
  // Short fields keep this request under 2 KiB in total (1915 bytes), so it is the number of
  // fields that must get it refused, not the size of the head as in the 64 KiB cases.
  for (int i = 0; i < 200; ++i) manyFields += "X-" + std::to_string(i) + ": y\r\n";
  manyFields += "\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The TLS bytes are given with an explicit length because they contain zeros: built from the
  // bare pointer, the string would stop after four bytes. The -1 drops the literal's own
  // terminator.
  const Case cases[] = {
      {"garbage", std::string(kTlsHelloStart, sizeof kTlsHelloStart - 1)},
      {"no line ends", std::string(64 * 1024, 'A')},
      {"oversized header",
       "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"},
      {"too many fields", manyFields},
      {"oversized target", "GET /" + std::string(64 * 1024, 'm') + " HTTP/1.1\r\n\r\n"},
      {"bad version", "GET /metrics HTTP/9.Z\r\n\r\n"},
      {"body over the limit",
       "POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b')},
      {"bad chunk", "POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const auto& c : cases) {
    RawConnection connection(endpoint->port());
    connection.send(c.bytes);  // the server may close before taking it all
    const auto response = connection.read(5s, false);
    ASSERT_TRUE(response) << c.name << ": neither answered nor closed";
    EXPECT_TRUE(connection.closedByPeer()) << c.name;
    // An empty response means the connection was closed without an answer, which is accepted; if
    // anything was sent back, it must be a 4xx.
    if (!response->empty()) {
      EXPECT_THAT(*response, StartsWith("HTTP/1.1 4")) << c.name;
    }
  }
  // And the endpoint still serves.
  EXPECT_THAT(testing::httpGet(endpoint->port(), "/metrics"), StartsWith("HTTP/1.1 200 OK"));
}

// A client that sends without end is cut once the request passes the
// endpoint's limits: what it got to send is the head limit plus what the two
// kernels buffer, not what it would send.
TEST(HttpEndpoint, CutsARequestWithoutEndInBoundedBytesAndTime) {
  auto endpoint = startEndpoint();
  ASSERT_TRUE(endpoint);
  // Far above kBound, so an endpoint that never cuts still lets the test end, and fails it on the
  // byte count instead of streaming forever.
  constexpr std::size_t kGiveUpAfter = 64 * 1024 * 1024;
  constexpr std::size_t kBound = 1024 * 1024;
  for (const auto& request : testing::endlessRequests()) {
    const auto start = std::chrono::steady_clock::now();
    const auto outcome =
        testing::streamUntilCut(endpoint->port(), request.chunk, kGiveUpAfter, 10s);
    EXPECT_TRUE(outcome.closedByPeer) << request.name << ": sent " << outcome.bytesSent;
    EXPECT_LT(outcome.bytesSent, kBound) << request.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << request.name;
    if (!outcome.response.empty()) {
      EXPECT_THAT(outcome.response, StartsWith("HTTP/1.1 4")) << request.name;
    }
  }
  // Polled, since the server may drop its count a little after the client sees the close.
  EXPECT_TRUE(testing::eventually([&] { return endpoint->openConnections() == 0; }, 5s));
  EXPECT_THAT(testing::httpGet(endpoint->port(), "/metrics"), StartsWith("HTTP/1.1 200 OK"));
}

TEST(HttpEndpoint, CutsASlowClientAndAnIdleOneAtTheirLimits) {
  EndpointLimits limits;
  limits.requestTime = 1s;
  limits.idleTime = 1s;
  auto endpoint = startEndpoint(limits);
  ASSERT_TRUE(endpoint);

  RawConnection idle(endpoint->port());
  RawConnection slow(endpoint->port());
  const std::string request =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool slowClosed = false;
  // One byte goes out per turn, with a read of up to 100ms as the pacing. At that pace the 251
  // bytes would need about 25s, while the gaps stay far below the 1s idle limit, so it takes the
  // limit on the whole request to cut this client in time.
  for (std::size_t i = 0; i < request.size() && !slowClosed; ++i) {
    if (!slow.send(request.substr(i, 1))) break;
    slow.read(100ms, false);
    slowClosed = slow.closedByPeer();
  }
  // Reached without a seen close when a send failed or the request ran out; this gives the close
  // time to arrive.
  if (!slowClosed) slow.read(3s, false);
  EXPECT_TRUE(slow.closedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_TRUE(idle.read(3s, false));
  EXPECT_TRUE(idle.closedByPeer());
}

TEST(HttpEndpoint, ThreeHundredIdleConnectionsDoNotHoldUpANewClient) {
  auto endpoint = startEndpoint();
  ASSERT_TRUE(endpoint);
  // Holds the connections open until the test ends, so the new client is served while the crowd is
  // still there.
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(endpoint->port()));
    ASSERT_TRUE(crowd.back()->ok());
  }
  // Some of them have begun a request and stopped.
  for (int i = 0; i < 300; i += 3) crowd[i]->send("GET /met");
  // Waits until the server has really taken on part of the crowd, since a client's connect can
  // succeed before the server accepts it. Asking for all 300 would be wrong: the last check allows
  // no more than maxConnections.
  EXPECT_TRUE(testing::eventually([&] { return endpoint->openConnections() >= 60; }, 10s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(testing::httpGet(endpoint->port(), "/metrics", 5s), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LE(endpoint->openConnections(), EndpointLimits{}.maxConnections);
}

// Label values escape the quote, backslash and line feed, help texts here the latter two; a raw
// line feed would split a line of this line-based format. The seven characters of the label value,
// a"b\c, a line feed and d, come out as ten: a\"b\\c\nd. A sample without labels gets no braces.
TEST(Exposition, EscapesLabelValuesAndHelpTexts) {
  Exposition out;
  out.family("mirl_x_total", "counter", "Line one\nback\\slash");
  out.sample("mirl_x_total", std::uint64_t{7}, {{"reason", "a\"b\\c\nd"}});
  out.family("mirl_y", "gauge", "A ratio.");
  out.sample("mirl_y", 0.5);
  EXPECT_EQ(out.text(),
            "# HELP mirl_x_total Line one\\nback\\\\slash\n"
            "# TYPE mirl_x_total counter\n"
            "mirl_x_total{reason=\"a\\\"b\\\\c\\nd\"} 7\n"
            "# HELP mirl_y A ratio.\n"
            "# TYPE mirl_y gauge\n"
            "mirl_y 0.5\n");
}

}  // namespace
}  // namespace mirl::metrics
