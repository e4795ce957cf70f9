#include "p2p/muxer/muxed_stream.hpp"

namespace p2p::muxer {

Task<Result<std::size_t>> MuxedStream::readSome(std::span<std::uint8_t> buffer) {
  auto self = shared_from_this();
  auto copied = co_await core_.read(buffer);
  // End of stream and errors free no buffer room, so the muxer hears nothing.
  if (copied && *copied > 0) onRead(*copied);
  co_return copied;
}

std::size_t MuxedStream::readAvailable(std::span<std::uint8_t> buffer) {
  const std::size_t copied = core_.readAvailable(buffer);
  if (copied > 0) onRead(copied);
  return copied;
}

Task<Status> MuxedStream::closeWrite() {
  auto self = shared_from_this();
  if (auto failed = core_.failure()) co_return *failed;
  // A repeated close succeeds without a second FIN.
  if (!core_.closeWrite()) co_return Status{};
  if (!sendFin()) co_return makeError(ErrorKind::kClosed, "connection closed");
  if (core_.finished()) forget();
  co_return Status{};
}

void MuxedStream::onRemoteClose() {
  core_.onRemoteClose();
  if (core_.finished()) forget();
}

}  // namespace p2p::muxer
