#include "service/test_app_node.hpp"

#include <chrono>
#include <filesystem>

#include "client/request_app_response.hpp"
#include "service/program_runner.hpp"
#include "service/service_counters.hpp"
#include "service/temp_cert_file.hpp"
#include "startup/logger.hpp"
#include "startup/paths.hpp"

namespace mirl {

namespace {

// A relative folder names a place under our own working directory, not under
// the program's (which is that same folder).
std::string anchorRelativePath(const std::string& program) {
  if (program.find('/') == std::string::npos || program.front() == '/') return program;
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  return error ? program : here.string() + "/" + program;
}

}  // namespace

void pubsubRequestAppIDHandle(const p2p::Bytes& id, const RequestAppNode& msg, PubsubFacade& ps,
                              const std::string& ownIP, const std::string& serverFolder) {
  const std::string appId = msg.appId.value_or("");
  logger.debug("Received request node for app id " + getSha256FromBytes(appId) + "\n");
  auto certFile = TempCertFile::create(appId);
  if (!certFile) {
    logger.error("Fail to write to tmp cert file\n");
    return;
  }
  sendAppIDResponse(ps, id, appId, ownIP, serverFolder, (*certFile)->path());
  // certFile goes here, and the file with it.
}

void sendAppIDResponse(PubsubFacade& ps, const p2p::Bytes&, const std::string& appID,
                       const std::string& ownIP, const std::string& serverFolder,
                       const std::string& certPath) {
  const std::string result = testAppNode(serverFolder, certPath);
  const Request response{
      .type = RESPONSE_APP_NODE,
      .responseAppNode = ResponseAppNode{.appId = appID, .iP = ownIP, .sessionTimestamp = result}};
  if (publishReportingErrors(ps, response, WhenStopping::kAbandon) == Publication::kNotEncoded) {
    return;
  }
  logger.debug("Sending out app id response for " + getSha256FromBytes(appID) + "\n");
}

std::string testAppNode(const std::string& serverFolder, const std::string& certPath) {
  logger.info("Start to test node for " + certPath + "\n");
  // A joined path without a slash (empty folder or ".") is a bare name for PATH.
  const std::string program = joinPath(serverFolder, mirlServerBinaryName);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = runProgram(ProgramCommand{.file = anchorRelativePath(program),
                                           .args = {program, "testKey", certPath},
                                           .workDir = serverFolder,
                                           .maxOutputBytes = kMirlServerMaxOutputBytes,
                                           .timeLimit = kMirlServerTimeLimit});
  bump(serviceCounters().serverRuns);
  bump(serviceCounters().serverMicroseconds,
       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
  // The dispatcher waits for the program: a limit hit is the one failure
  // worth a line, since messages queued meanwhile may have been lost.
  if (outcome && outcome->timedOut) {
    logger.error(program + " ran longer than " +
                 std::to_string(kMirlServerTimeLimit.count() / 1000) + " s and was stopped\n");
  } else if (outcome && outcome->outputOverflowed) {
    logger.error(program + " wrote more than " + std::to_string(kMirlServerMaxOutputBytes) +
                 " bytes and was stopped\n");
  }
  if (!outcome || !outcome->exited || outcome->exitStatus != 0 || outcome->outputOverflowed ||
      outcome->timedOut) {
    bump(serviceCounters().serverFailures);
    return {};
  }
  std::string result = std::move(outcome->output);
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

}  // namespace mirl
