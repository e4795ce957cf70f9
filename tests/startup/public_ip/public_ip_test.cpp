/*
 * Checks the public address lookup from both ends: loopback servers play the remote service and
 * record what was asked, while the assertions look at the returned body or error text. Most tests
 * hand a connection handler to a LocalHttpServer, pass its URL to fetchPublicIP and compare the
 * result. The environment is shared state: proxy, lookup URL and certificate variables are set
 * through ScopedEnv objects, which must be alive while the lookup runs. Certificate checks need a
 * real TLS peer, so the last test starts an openssl child process and waits until it accepts
 * connections before fetching from it.
 */
#include "startup/public_ip.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "support/eventually.hpp"
#include "support/local_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace mirl {
namespace {

namespace fs = std::filesystem;
using testing::closedLoopbackPort;
using ::testing::HasSubstr;
using testing::httpResponse;
using testing::LocalHttpServer;
using testing::ScopedEnv;
using testing::sendAll;
using ::testing::StartsWith;

// Equals the 65536 in the expected error texts. A body of exactly this size must pass and one byte
// more must fail, so the two tests using it pin the edge from both sides.
constexpr std::size_t kBodyLimit = 64 * 1024;

class PublicIPTest : public ::testing::Test {
 protected:
  // Loopback never goes through a proxy the machine may have configured.
  ScopedEnv noProxy_{"no_proxy", "*"};
  // Both spellings are set because HTTP clients differ in which one they read.
  ScopedEnv noProxyUpper_{"NO_PROXY", "*"};
};

// Ignores the request, so a server using it gives the same answer for any path or query.
void serveStatusAndBody(int status, std::string body, const std::string&, int connection) {
  sendAll(connection, httpResponse(status, body));
}

TEST_F(PublicIPTest, BodyIsTakenByteForByteWhateverTheStatus) {
  struct Case {
    const char* name;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bare address", 200, "203.0.113.7"},
      {"trailing line feed kept", 200, "203.0.113.7\n"},
      {"empty body", 200, ""},
      {"bytes of any kind", 200, std::string("\0\xff\r\n 1.2.3.4 \t", 13)},
      {"error status still taken", 500, "oops\n"},
      {"not found still taken", 404, "<html>nope</html>"},
      {"body at the size limit", 200, std::string(kBodyLimit, '7')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the case by reference works because the table outlives the server, which is
    // destroyed at the end of each round.
    LocalHttpServer server([&c](const std::string& request, int connection) {
      serveStatusAndBody(c.status, c.body, request, connection);
    });
    const auto address = fetchPublicIP(server.url("?format=text"));
    ASSERT_TRUE(address.ok()) << address.message();
    EXPECT_EQ(*address, c.body);
  }
}

TEST_F(PublicIPTest, SendsOnePlainGetWithTheQuery) {
  LocalHttpServer server([](const std::string&, int connection) {
    sendAll(connection, httpResponse(200, "198.51.100.1"));
  });
  ASSERT_TRUE(fetchPublicIP(server.url("?format=text")).ok());
  const auto requests = server.requests();
  // One recorded request means the lookup neither probed first nor retried.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("GET /?format=text HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], ::testing::Not(HasSubstr("Content-Length")));
  EXPECT_THAT(requests[0], ::testing::Not(HasSubstr("User-Agent")));
}

TEST_F(PublicIPTest, RedirectsAreFollowedUpToTen) {
  LocalHttpServer server([](const std::string& request, int connection) {
    // Searching from position 0 makes this a prefix test, and the space after the path ends the
    // match there, so a path such as /ipx falls through to the last branch.
    if (request.rfind("GET /ip ", 0) == 0) {
      sendAll(connection, httpResponse(200, "192.0.2.55\n"));
    } else if (request.rfind("GET /loop ", 0) == 0) {
      sendAll(connection, httpResponse(302, "", "Location: /loop\r\n"));
    } else {
      // The first lookup asks for /?format=text and lands here, then gets its answer from /ip, so
      // the redirect's own body "moved" must not be returned.
      sendAll(connection, httpResponse(301, "moved", "Location: /ip\r\n"));
    }
  });
  const auto followed = fetchPublicIP(server.url("?format=text"));
  ASSERT_TRUE(followed.ok()) << followed.message();
  EXPECT_EQ(*followed, "192.0.2.55\n");

  const auto endless = fetchPublicIP(server.url("/loop"));
  ASSERT_FALSE(endless.ok());
  // Running out of redirects has to be an error, not a success carrying the last 302 response.
  EXPECT_THAT(endless.message(), HasSubstr("redirects"));
  // The first request, one follow-up, then the first loop request and ten follow-ups.
  EXPECT_EQ(server.requests().size(), 2u + 1u + 10u);
}

TEST_F(PublicIPTest, EveryFailureIsAnErrorNamingTheLookup) {
  struct Case {
    const char* name;
    LocalHttpServer::Handler handler;
    PublicIPLimits limits;
    const char* expected;
  };
  // The stalling handlers need the server they run in, but the table is built before any server
  // exists. They capture this pointer by reference and read it when a connection arrives, so it
  // must be set before each fetch.
  LocalHttpServer* current = nullptr;
  const auto fast = [] {
    PublicIPLimits limits;
    limits.totalTimeout = std::chrono::seconds(1);
    return limits;
  }();
  // The whole-lookup limit far away: the stall limit alone ends it.
  const auto stallOnly = [] {
    PublicIPLimits limits;
    limits.totalTimeout = std::chrono::seconds(60);
    limits.stallTimeout = std::chrono::seconds(1);
    return limits;
  }();
  const Case cases[] = {
      {"body over the limit with its length announced",
       [](const std::string&, int connection) {
         sendAll(connection, httpResponse(200, std::string(kBodyLimit + 1, 'x')));
       },
       {},
       "response body exceeds 65536 bytes"},
      {"endless body without a length",
       [](const std::string&, int connection) {
         // Without a Content-Length the body lasts until the connection closes, so the client can
         // notice the excess only by counting what it receives.
         if (!sendAll(connection, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
         const std::string chunk(8192, 'x');
         // Offers up to 256 chunks of 8192 bytes, 2 MiB in all. Eight chunks reach exactly 65536
         // and the ninth crosses the limit; the loop also ends once sending fails.
         for (int i = 0; i < 256 && sendAll(connection, chunk); ++i) {
         }
       },
       {},
       "response body exceeds 65536 bytes"},
      {"server that accepts and stalls",
       [&current](const std::string&, int) { current->holdUntilStopped(); }, fast, "timed out"},
      {"body that stalls half-way",
       [&current](const std::string&, int connection) {
         // Announces 20 bytes but sends 5, leaving the client waiting for 15 more until the total
         // limit ends the lookup.
         sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n1.2.3");
         current->holdUntilStopped();
       },
       fast, "timed out"},
      {"server that sends nothing past the stall limit",
       [&current](const std::string&, int) { current->holdUntilStopped(); }, stallOnly, "too slow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server(c.handler);
    current = &server;
    const std::string url = server.url("?format=text");
    const auto address = fetchPublicIP(url, c.limits);
    ASSERT_FALSE(address.ok()) << *address;
    // The URL in the message is the one passed in, so a failed start-up shows which address was
    // asked.
    EXPECT_THAT(address.message(), StartsWith("public address lookup of " + url + " failed: "));
    EXPECT_THAT(address.message(), HasSubstr(c.expected));
  }

  // Nothing should be listening here, so the connection is refused. The reason after the prefix is
  // left unchecked.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/";
  const auto address = fetchPublicIP(refused);
  ASSERT_FALSE(address.ok());
  EXPECT_THAT(address.message(), StartsWith("public address lookup of " + refused + " failed: "));
}

TEST_F(PublicIPTest, ConnectLimitCoversTheTlsHandshake) {
  // Accepts TCP, then never answers the client's hello.
  LocalHttpServer silent([](const std::string&, int) {});
  PublicIPLimits limits;
  limits.connectTimeout = std::chrono::seconds(1);
  const auto started = testing::Clock::now();
  const auto address = fetchPublicIP(silent.url("/", "https"), limits);
  ASSERT_FALSE(address.ok());
  EXPECT_THAT(address.message(), HasSubstr("timeout"));
  EXPECT_LT(testing::Clock::now() - started, std::chrono::seconds(20));
}

TEST_F(PublicIPTest, TlsHandshakeHasItsOwnLimitWithinTheConnectLimit) {
  LocalHttpServer silent([](const std::string&, int) {});
  PublicIPLimits limits;
  limits.connectTimeout = std::chrono::seconds(30);
  limits.tlsHandshakeTimeout = std::chrono::seconds(1);
  const auto started = testing::Clock::now();
  const auto address = fetchPublicIP(silent.url("/", "https"), limits);
  ASSERT_FALSE(address.ok());
  EXPECT_THAT(address.message(), HasSubstr("TLS handshake timeout"));
  // Ten seconds leaves room for a slow machine yet stays below the 30-second connect limit, so
  // passing shows that the one-second handshake limit ended the wait.
  EXPECT_LT(testing::Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(PublicIPTest, LookupUrlIsTheServiceUnlessTheEnvironmentNamesAnother) {
  {
    ScopedEnv unset(kPublicIPURLVariable, std::nullopt);
    EXPECT_EQ(publicIPLookupURL(), "https://api.ipify.org?format=text");
  }
  {
    // An empty variable counts as unset and must not produce an empty URL.
    ScopedEnv empty(kPublicIPURLVariable, "");
    EXPECT_EQ(publicIPLookupURL(), publicIPServiceURL);
  }
  // The value replaces the whole URL: its path is kept and no format query is added.
  ScopedEnv custom(kPublicIPURLVariable, "http://127.0.0.1:9/ip");
  EXPECT_EQ(publicIPLookupURL(), "http://127.0.0.1:9/ip");
}

TEST_F(PublicIPTest, GetPublicIPReturnsTheBodyOrAbortsStartUp) {
  {
    LocalHttpServer server([](const std::string&, int connection) {
      sendAll(connection, httpResponse(200, "203.0.113.7\n"));
    });
    ScopedEnv url(kPublicIPURLVariable, server.url("?format=text").c_str());
    EXPECT_EQ(getPublicIP(), "203.0.113.7\n");
  }
  // The threadsafe style runs the test binary again for the child instead of continuing in a bare
  // fork of a process that may have threads. The child repeats the test up to the death check and
  // picks its own closed port, which is why the pattern accepts any port number.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/";
  ScopedEnv url(kPublicIPURLVariable, refused.c_str());
  EXPECT_EXIT(getPublicIP(), ::testing::ExitedWithCode(2),
              "^public address lookup of http://127.0.0.1:[0-9]+/ failed: .*\n$");
}

// A real TLS server: `openssl s_server -WWW` serving a file from a scratch
// folder with a freshly made self-signed certificate for 127.0.0.1.
class TlsFileServer {
 public:
  TlsFileServer() {
    folder_ = temp_.path();
    const std::string makeCertificate =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        folder_ + "/key.pem' -out '" + folder_ + "/cert.pem' >/dev/null 2>&1";
    // Leaving early keeps pid_ at -1 and ready_ false, so the test fails on ready() and the
    // destructor has no process to stop.
    if (std::system(makeCertificate.c_str()) != 0) return;
    // Chosen before the fork so that parent and child agree on it.
    port_ = closedLoopbackPort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
      // With -WWW the server resolves requested files against its working directory, and the
      // certificate and key are passed as relative names too. The child leaves through _exit so
      // that it skips the exit handlers and buffered output inherited from the test process.
      if (::chdir(folder_.c_str()) != 0) ::_exit(127);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "cert.pem",
               "-key", "key.pem", "-WWW", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ready_ = waitUntilListening();
  }
  ~TlsFileServer() {
    // The guard matters beyond tidiness: kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs, so any other result ends the
      // wait. After five seconds SIGKILL follows, with a blocking wait that reaps the child.
      const bool ended = testing::eventually(
          [&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5));
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
  }
  // A copy would signal and reap the same process a second time.
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;

  bool ready() const { return ready_; }
  std::string certificate() const { return folder_ + "/cert.pem"; }
  std::string url(const std::string& file) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }
  void serve(const std::string& file, const std::string& content) const {
    std::ofstream(folder_ + "/" + file, std::ios::binary) << content;
  }

 private:
  bool waitUntilListening() const {
    return testing::eventually(
        [this] {
          // Each probe needs a new socket, since one whose connect failed cannot portably be
          // reused. The probe closes without sending any TLS data; an accepted TCP connection is
          // enough to count as listening.
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(port_);
          address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool connected =
              ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
          ::close(fd);
          return connected;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
  }

  mirl::testing::TempFolder temp_{"mirl-tls"};
  std::string folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(PublicIPTest, HttpsIsVerifiedAgainstTheTrustStore) {
  TlsFileServer server;
  ASSERT_TRUE(server.ready()) << "openssl s_server did not come up";
  server.serve("ip.txt", "198.51.100.4\n");
  // Removed for the whole test so that a certificate directory set on the machine cannot influence
  // either lookup.
  ScopedEnv noCertDir("SSL_CERT_DIR", std::nullopt);
  {
    // The self-signed certificate is in no system root.
    ScopedEnv systemRoots("SSL_CERT_FILE", std::nullopt);
    const auto address = fetchPublicIP(server.url("ip.txt"));
    ASSERT_FALSE(address.ok()) << *address;
    EXPECT_THAT(address.message(), HasSubstr("certificate"));
  }
  ScopedEnv trusted("SSL_CERT_FILE", server.certificate().c_str());
  const auto address = fetchPublicIP(server.url("ip.txt"));
  ASSERT_TRUE(address.ok()) << address.message();
  EXPECT_EQ(*address, "198.51.100.4\n");
}

}  // namespace
}  // namespace mirl
