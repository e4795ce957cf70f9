#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/app_test_support.hpp"
#include "service/explorer_client.hpp"
#include "service/explorer_service.hpp"
#include "startup/globals.hpp"
#include "support/eventually.hpp"
#include "support/local_http_server.hpp"

namespace mirl {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::MainLogCapture;
using testing::readRequestBody;

// Cuts before the blank line, so the last header loses its line break. Searches must therefore
// look for the break in front of a header, not behind it. Text without a blank line comes back
// whole.
std::string headerLines(const std::string& head) {
  return head.substr(0, head.find("\r\n\r\n"));
}

// The length is given because the data contains zero bytes; without it the string would end after
// three bytes.
const std::string kGzippedAnswer(
    "\x1f\x8b\x08\x00\xd1\x09\x21\x6b\x02\xff\x2b\x4a\x4d\xcf\x2c\x2e\x49\x2d\x4a\x4d\x51\x30\x34"
    "\x72\x31\x56\xc8\xcf\x06\x00\xc8\x89\xd0\xe1\x12\x00\x00\x00",
    38);  // "registered 12D3 ok"

class ExplorerTest : public ::testing::Test {
 protected:
  ExplorerTest() : savedServer_(explorerServer), savedIP_(publicIP) {}
  // The globals are restored in the destructor, so this also happens when a failed assertion
  // leaves the test early.
  ~ExplorerTest() override {
    explorerServer = savedServer_;
    publicIP = savedIP_;
  }

  MainLogCapture log_;
  const std::string savedServer_;
  const std::string savedIP_;
};

TEST_F(ExplorerTest, PostsTheExactReportAndLogsTheAnswer) {
  // Declared before the server and so destroyed after it, because the handler writes to it by
  // reference. The handler fills it before it answers, so it is complete once the client has its
  // answer.
  std::string body;
  LocalHttpServer server([&](const std::string& head, int connection) {
    body = readRequestBody(head, connection);
    testing::sendAll(connection, testing::httpResponse(200, "{\"status\":\"ok\"}"));
  });
  // The client appends "node_info/" to this base, which gives the path /api/node_info/ expected
  // below.
  explorerServer = server.url("/api/");
  // The line feed at the end of the address is deliberate: it must arrive escaped in the body,
  // neither trimmed nor raw.
  sendExplorerRequest("12D3KooWNode", "198.51.100.4\n");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string head = headerLines(requests[0]);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /api/node_info/ HTTP/1.1");
  const std::string expectedBody = R"({"ip":"198.51.100.4\n","server_cert":"12D3KooWNode"})";
  EXPECT_EQ(body, expectedBody);
  // The length is that of the escaped body. For the user agent only its presence is checked, not
  // its value.
  for (const std::string& header :
       {std::string("Content-Type: application/json"), std::string("Accept-Encoding: gzip"),
        "Content-Length: " + std::to_string(expectedBody.size()),
        "Host: 127.0.0.1:" + std::to_string(server.port()), std::string("User-Agent: ")}) {
    EXPECT_NE(head.find("\r\n" + header), std::string::npos) << header;
  }
  // Neither header may be sent. The colon matters in the first search, since without it
  // Accept-Encoding would match too.
  EXPECT_EQ(head.find("\r\nAccept:"), std::string::npos);
  EXPECT_EQ(head.find("\r\nExpect:"), std::string::npos);
  EXPECT_EQ(log_.text(),
            "[INFO] " + expectedBody + "\n" + "[INFO] Explorer response is {\"status\":\"ok\"}.\n");
}

TEST_F(ExplorerTest, AnyStatusCountsAndAnswersAreDecompressedAndRedirectsFollowed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& head, int connection)> answer;
    std::string loggedAnswer;
    std::vector<std::string> requestLines;  // first line of each request seen
  };
  // Builds a handler for both hops. The first path gets the redirect, and the path it leads to
  // answers with the body it received. So "got []" proves that the second request carried no body,
  // and "got [...]" with the report proves that it was sent again.
  const auto redirect = [](int status) {
    return [status](const std::string& head, int connection) {
      if (head.find(" /base/node_info/ ") != std::string::npos) {
        testing::sendAll(connection, testing::httpResponse(status, "", "Location: /moved\r\n"));
        return;
      }
      const std::string body = readRequestBody(head, connection);
      testing::sendAll(connection, testing::httpResponse(200, "got [" + body + "]"));
    };
  };
  const std::string report = R"({"ip":"1.2.3.4","server_cert":"id"})";
  // Error statuses are logged just like a success. The empty 500 answer therefore gives the line
  // "Explorer response is ." with nothing before the full stop.
  const Case cases[] = {
      {"404",
       [](const std::string&, int c) { testing::sendAll(c, testing::httpResponse(404, "nope")); },
       "nope",
       {"POST /base/node_info/ HTTP/1.1"}},
      {"500 empty",
       [](const std::string&, int c) { testing::sendAll(c, testing::httpResponse(500, "")); },
       "",
       {"POST /base/node_info/ HTTP/1.1"}},
      {"gzip",
       [&](const std::string&, int c) {
         testing::sendAll(c,
                          testing::httpResponse(200, kGzippedAnswer, "Content-Encoding: gzip\r\n"));
       },
       "registered 12D3 ok",
       {"POST /base/node_info/ HTTP/1.1"}},
      {"302 becomes GET",
       redirect(302),
       "got []",
       {"POST /base/node_info/ HTTP/1.1", "GET /moved HTTP/1.1"}},
      {"303 becomes GET",
       redirect(303),
       "got []",
       {"POST /base/node_info/ HTTP/1.1", "GET /moved HTTP/1.1"}},
      {"307 repeats the POST",
       redirect(307),
       "got [" + report + "]",
       {"POST /base/node_info/ HTTP/1.1", "POST /moved HTTP/1.1"}},
      {"308 repeats the POST",
       redirect(308),
       "got [" + report + "]",
       {"POST /base/node_info/ HTTP/1.1", "POST /moved HTTP/1.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainLogCapture log;
    // A new server for each row, so its request list holds only this row's hops.
    LocalHttpServer server(c.answer);
    explorerServer = server.url("/base/");
    sendExplorerRequest("id", "1.2.3.4");
    EXPECT_EQ(log.text(),
              "[INFO] " + report + "\n[INFO] Explorer response is " + c.loggedAnswer + ".\n");
    std::vector<std::string> firstLines;
    for (const auto& request : server.requests()) {
      firstLines.push_back(request.substr(0, request.find("\r\n")));
    }
    // The comparison covers the methods, the paths and the number of hops, so an extra or repeated
    // request would show.
    EXPECT_EQ(firstLines, c.requestLines);
  }
}

// The three error lines mark how far the exchange got: no usable URL, no usable answer head, or a
// head whose body could not be read.
TEST_F(ExplorerTest, EachFailureGivesItsErrorLine) {
  const std::string send = "[ERROR] Fail to send request for explorer.\n";
  const std::string parse = "[ERROR] Fail to parse response for explorer.\n";
  const std::string generate = "[ERROR] Fail to generate request for explorer.\n";
  const auto closedPort = std::to_string(testing::closedLoopbackPort());
  struct Case {
    std::string name;
    std::function<void(const std::string& head, int connection)> answer;  // none: no server
    std::function<std::string(const LocalHttpServer*)> base;
    std::string errorLine;
  };
  const auto serverBase = [](const LocalHttpServer* s) { return s->url("/"); };
  // The base is joined to "node_info/" as it stands. Without the final slash, port 4000 would
  // become "4000node_info", which is no port, so the URL is already rejected. An empty base leaves
  // "node_info/", which fails only when it is sent.
  const Case cases[] = {
      {"nothing listens", nullptr,
       [&](const LocalHttpServer*) { return "http://127.0.0.1:" + closedPort + "/"; }, send},
      {"no final slash after the port", nullptr,
       [&](const LocalHttpServer*) { return "http://127.0.0.1:" + closedPort; }, generate},
      {"control character", nullptr, [](const LocalHttpServer*) { return "http://a\x01/"; },
       generate},
      {"empty base", nullptr, [](const LocalHttpServer*) { return ""; }, send},
      {"other scheme", nullptr, [](const LocalHttpServer*) { return "ftp://127.0.0.1/"; }, send},
      {"not HTTP", [](const std::string&, int c) { testing::sendAll(c, "hello there\r\n\r\n"); },
       serverBase, send},
      {"endless redirects",
       [](const std::string&, int c) {
         // The redirect leads back to the path that was just asked for, so only the client's own
         // limit can end the chain.
         testing::sendAll(c, testing::httpResponse(302, "", "Location: /node_info/\r\n"));
       },
       serverBase, send},
      {"answer too large",
       [](const std::string&, int c) {
         // One byte over the limit is enough to be refused.
         testing::sendAll(
             c, testing::httpResponse(200, std::string(kMaxExplorerAnswerBytes + 1, 'a')));
       },
       serverBase, parse},
      {"broken gzip",
       [](const std::string&, int c) {
         testing::sendAll(
             c, testing::httpResponse(200, "not gzip at all", "Content-Encoding: gzip\r\n"));
       },
       serverBase, parse},
      {"body cut short",
       [](const std::string&, int c) {
         // The head promises 100 bytes but only three follow before the connection closes.
         testing::sendAll(c,
                          "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nabc");
       },
       serverBase, parse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainLogCapture log;
    std::unique_ptr<LocalHttpServer> server;
    if (c.answer) server = std::make_unique<LocalHttpServer>(c.answer);
    // For rows without a server this passes a null pointer, which is fine only because their base
    // functions ignore it.
    explorerServer = c.base(server.get());
    sendExplorerRequest("id", "1.2.3.4");
    // The report is logged before the URL is examined, so it comes first even when no request
    // could be made.
    EXPECT_EQ(log.text(), "[INFO] {\"ip\":\"1.2.3.4\",\"server_cert\":\"id\"}\n" + c.errorLine);
  }
}

TEST_F(ExplorerTest, TheFiveSecondLimitCoversTheAnswerAndItsBody) {
  struct Case {
    std::string name;
    bool headSent;
    std::string errorLine;
  };
  const Case cases[] = {
      {"no answer", false, "[ERROR] Fail to send request for explorer.\n"},
      {"body never ends", true, "[ERROR] Fail to parse response for explorer.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainLogCapture log;
    // The handler needs the server, which does not exist yet while the handler is being built. The
    // pointer is filled in right after construction, before the first request can arrive.
    LocalHttpServer* self = nullptr;
    LocalHttpServer server([&](const std::string&, int connection) {
      // The second row sends a head and two of the ten promised bytes, so the time runs out while
      // the body is being read, not while waiting for the head.
      if (c.headSent)
        testing::sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
      self->holdUntilStopped();
    });
    self = &server;
    explorerServer = server.url("/");
    const auto started = std::chrono::steady_clock::now();
    sendExplorerRequest("id", "1.2.3.4");
    const auto took = std::chrono::steady_clock::now() - started;
    // The lower bound allows for a timer that fires slightly early. The upper one is wide, so that
    // a slow machine does not fail the test.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 15s);
    // The captured lines come without their line feed, so it is taken off the expected text as
    // well.
    EXPECT_EQ(testing::linesWith(log.text(), "[ERROR]"),
              std::vector<std::string>{c.errorLine.substr(0, c.errorLine.size() - 1)});
  }
}

TEST_F(ExplorerTest, ProxiesComeFromTheEnvironment) {
  LocalHttpServer proxy([](const std::string& head, int connection) {
    readRequestBody(head, connection);
    testing::sendAll(connection, testing::httpResponse(200, "via proxy"));
  });
  LocalHttpServer direct([](const std::string& head, int connection) {
    readRequestBody(head, connection);
    testing::sendAll(connection, testing::httpResponse(200, "direct"));
  });
  // A proxy address where nothing listens. In the last row an answer can then come only if the
  // proxy was passed over.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
  struct Case {
    std::string name;
    std::optional<std::string> upper, lower, noProxy;
    std::string base;
    std::string answer;
  };
  // Names under .invalid are reserved and never resolve, so the first two rows can be answered
  // only through the proxy.
  const Case cases[] = {
      {"HTTP_PROXY", proxy.url(""), std::nullopt, std::nullopt, "http://explorer.invalid/",
       "via proxy"},
      {"http_proxy", std::nullopt, proxy.url(""), std::nullopt, "http://explorer.invalid/",
       "via proxy"},
      {"NO_PROXY", closed, std::nullopt, "127.0.0.1", direct.url("/"), "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainLogCapture log;
    // All four variables are set anew for each row, so that proxy settings of the machine running
    // the tests do not interfere.
    testing::ScopedEnv upper("HTTP_PROXY", c.upper);
    testing::ScopedEnv lower("http_proxy", c.lower);
    testing::ScopedEnv noProxy("NO_PROXY", c.noProxy);
    testing::ScopedEnv noProxyLower("no_proxy", std::nullopt);
    explorerServer = c.base;
    sendExplorerRequest("id", "1.2.3.4");
    EXPECT_TRUE(log.contains("[INFO] Explorer response is " + c.answer + ".\n")) << log.text();
  }
  const auto viaProxy = proxy.requests();
  // Two requests, not three, because the last row goes straight to the other server.
  ASSERT_EQ(viaProxy.size(), 2u);
  for (const auto& request : viaProxy) {
    // A proxy is asked with the full URL in the request line, where a direct request names only
    // the path.
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "POST http://explorer.invalid/node_info/ HTTP/1.1");
  }
}

TEST_F(ExplorerTest, LoopReportsAtOnceAndOnEveryTickUntilCancelled) {
  LocalHttpServer server([](const std::string& head, int connection) {
    readRequestBody(head, connection);
    testing::sendAll(connection, testing::httpResponse(200, "ok"));
  });
  explorerServer = server.url("/");
  publicIP = "192.0.2.1";
  std::jthread loop([](std::stop_token ctx) { exploreServiceLoopFor(ctx, "12D3Loop", 300ms); });
  (void)testing::eventually([&] { return server.requests().size() >= 3; }, 10s);
  loop.request_stop();
  loop.join();
  ASSERT_GE(server.requests().size(), 3u);

  const std::string report = R"([INFO] {"ip":"192.0.2.1","server_cert":"12D3Loop"})";
  const std::string cycle = "[DEBUG] Start sending explorer request\n" + report +
                            "\n[INFO] Explorer response is ok.\n"
                            "[DEBUG] Complete sending explorer request\n";
  const std::string text = log_.text();
  std::string expected = "[DEBUG] Start explorer service loop\n";
  for (std::size_t i = 0; i < server.requests().size(); ++i) expected += cycle;
  expected += "[DEBUG] Explorer service halting\n";
  EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace mirl
