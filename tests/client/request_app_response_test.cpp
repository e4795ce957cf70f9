/*
 * Tests the identifier hash, the process-wide table of best responses, the handler that feeds it
 * from received messages, and the reading of identifier files. An identifier has to be registered
 * with addMonitorForAppID before updates for it count. The handler turns the result text into a
 * number and updates the same table, which getRequestAppResponse reads back. The tests call these
 * functions directly, without a network, and check the effect as soon as the call returns.
 */
#include "client/request_app_response.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "client/app_test_support.hpp"

namespace mirl {
namespace {

using testing::MainLogCapture;
using testing::StderrCapture;

// Each test registers its own identifier, so the process-wide table never
// carries one test's records into another.
std::string freshAppId(std::string_view tag) {
  // The counter keeps identifiers apart even when a tag repeats, as in "cert-order-0" and
  // "cert-order-1".
  static std::atomic<int> counter{0};
  return "cert-" + std::string(tag) + "-" + std::to_string(counter++);
}

ResponseAppNode response(const std::string& appId, const std::string& ip,
                         const std::string& result) {
  return ResponseAppNode{.appId = appId, .iP = ip, .sessionTimestamp = result};
}

TEST(AppIdKey, IsTheLowercaseHexSha256) {
  EXPECT_EQ(getSha256FromBytes(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(getSha256FromBytes(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the NUL byte in the input. A digest is 32 bytes, hence 64
  // hexadecimal digits.
  EXPECT_EQ(getSha256FromBytes(std::string_view("\0\xff", 2)).size(), 64u);
}

TEST(AppResponseTable, KeepsTheGreatestNumberAndTheLaterOfEqualOnes) {
  MainLogCapture log;
  const std::string appId = freshAppId("order");
  EXPECT_EQ(getRequestAppResponse(appId), AppResponse{});  // unknown: empty, not registered
  addMonitorForAppID(appId);
  EXPECT_EQ(getRequestAppResponse(appId), AppResponse{});

  struct Step {
    std::string ip;
    std::uint64_t timestamp;
    AppResponse expected;
  };
  const Step steps[] = {
      {"10.0.0.1", 0, {"10.0.0.1", 0}},      // anything beats the empty record
      {"10.0.0.2", 0, {"10.0.0.2", 0}},      // an equal one handled later wins
      {"10.0.0.3", 200, {"10.0.0.3", 200}},  // greater wins
      {"10.0.0.4", 100, {"10.0.0.3", 200}},  // smaller loses
      {"10.0.0.5", 200, {"10.0.0.5", 200}},  // tie: later wins
      {"10.0.0.6", 18446744073709551615u, {"10.0.0.6", 18446744073709551615u}},
  };
  for (const auto& step : steps) {
    updateRequestAppResponse(appId, step.ip, step.timestamp);
    EXPECT_EQ(getRequestAppResponse(appId), step.expected) << step.ip;
  }
  EXPECT_FALSE(log.contains("not registered"));

  addMonitorForAppID(appId);  // registering again keeps the record
  EXPECT_EQ(getRequestAppResponse(appId).IP, "10.0.0.6");
  EXPECT_TRUE(
      log.contains("[DEBUG] AppId " + getSha256FromBytes(appId) + " is already registered.\n"));
}

TEST(AppResponseTable, IgnoresResponsesForUnregisteredIdentifiers) {
  MainLogCapture log;
  const std::string other = freshAppId("other");
  updateRequestAppResponse(other, "10.0.0.9", 5);
  EXPECT_EQ(getRequestAppResponse(other), AppResponse{});
  // The whole log is compared, so the lookup above must not log anything for an unknown
  // identifier.
  EXPECT_EQ(log.text(),
            "[DEBUG] AppId " + getSha256FromBytes(other) + " is not registered. Skipping\n");
}

TEST(ResponseHandler, ReadsResultsAndDropsMalformedOnesWithOneStderrLine) {
  MainLogCapture log;
  const std::string appId = freshAppId("handler");
  addMonitorForAppID(appId);

  struct Case {
    std::string result;
    std::string ip;
    std::string stderrLine;  // "" when the response is taken
    AppResponse after;
  };
  // The rows share one record. "+200", "200\n", "200\r" and "2e5" would beat the held 100 if a
  // laxer parser read them as 200 or 200000, so taking one by mistake would change the record.
  // 18446744073709551616 is 2^64 and would wrap to 0, which loses anyway; there the stderr line is
  // what shows the rejection.
  const Case cases[] = {
      {"", "10.1.0.1", "", {"10.1.0.1", 0}},  // empty counts as 0
      {"", "10.1.0.2", "", {"10.1.0.2", 0}},  // and a later empty one replaces it
      {"100", "10.1.0.3", "", {"10.1.0.3", 100}},
      {"", "10.1.0.4", "", {"10.1.0.3", 100}},  // 0 loses to 100
      {"18446744073709551616",
       "10.1.0.5",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range\n",
       {"10.1.0.3", 100}},
      {"+200",
       "10.1.0.6",
       "strconv.ParseUint: parsing \"+200\": invalid syntax\n",
       {"10.1.0.3", 100}},
      {"200\n",
       "10.1.0.7",
       "strconv.ParseUint: parsing \"200\\n\": invalid syntax\n",
       {"10.1.0.3", 100}},
      {"200\r",
       "10.1.0.8",
       "strconv.ParseUint: parsing \"200\\r\": invalid syntax\n",
       {"10.1.0.3", 100}},
      {"2e5",
       "10.1.0.9",
       "strconv.ParseUint: parsing \"2e5\": invalid syntax\n",
       {"10.1.0.3", 100}},
      {"18446744073709551615", "10.1.0.10", "", {"10.1.0.10", 18446744073709551615u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    std::string errors;
    {
      StderrCapture stderrCapture;
      pubsubResponseIDHandle({}, response(appId, c.ip, c.result));
      // The text is copied out before the capture ends with this scope, so only the handler's own
      // output is compared.
      errors = stderrCapture.text();
    }
    EXPECT_EQ(errors, c.stderrLine);
    EXPECT_EQ(getRequestAppResponse(appId), c.after);
  }
  const std::string key = getSha256FromBytes(appId);
  // A result is logged as received even when it is rejected: "200\n" brings one newline and the
  // log line adds its own.
  EXPECT_TRUE(log.contains("[DEBUG] Got response app Id " + key + " : 10.1.0.7 -> 200\n\n"));
  EXPECT_FALSE(log.contains("not registered"));
}

TEST(AppIdFile, ReadsWholeFilesAndRefusesMissingOrHugeOnes) {
  testing::TempFolder folder;
  // Seven bytes: a NUL, four letters, 0xff and a newline. The length is given so that the NUL does
  // not end the string, and the trailing newline must survive as part of the identifier.
  const std::string content("\0cert\xff\n", 7);
  EXPECT_EQ(*readAppIdFile(folder.write("cert.pem", content)), content);
  EXPECT_EQ(*readAppIdFile(folder.write("empty.pem", "")), "");
  EXPECT_FALSE(readAppIdFile(folder / "missing.pem").ok());
  EXPECT_FALSE(readAppIdFile(folder.path()).ok());  // a folder
  EXPECT_FALSE(readAppIdFile("").ok());
  EXPECT_FALSE(readAppIdFile("/dev/zero").ok());  // endless: refused, not swallowed
  // The limit is inclusive: a file of exactly kMaxAppIdFileBytes is read whole, and one byte more
  // is refused.
  EXPECT_EQ(readAppIdFile(folder.write("max", std::string(kMaxAppIdFileBytes, 'x')))->size(),
            kMaxAppIdFileBytes);
  EXPECT_FALSE(readAppIdFile(folder.write("over", std::string(kMaxAppIdFileBytes + 1, 'x'))));
}

}  // namespace
}  // namespace mirl
