#include "startup/globals.hpp"

namespace mirl {

std::string configFileLocation;
std::string mirlServerPath;
std::string explorerServer;
std::int64_t sourcePort = 0;
std::string logFolderPath;
std::string nodeKeyFolderPath;
std::string publicIP = "0.0.0.0";
std::optional<ListenEndpoint> metricsListen;

namespace {
// Never freed: a reader may hold the old text while the writer swaps.
std::atomic<const std::string*> currentPort{new std::string("0")};
}  // namespace

std::string portStr() { return *currentPort.load(std::memory_order_acquire); }

void setPortStr(std::string port) {
  currentPort.store(new std::string(std::move(port)), std::memory_order_release);
}

}  // namespace mirl
