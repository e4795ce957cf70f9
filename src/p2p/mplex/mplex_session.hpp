// An mplex session over one connection, either role. Stream IDs count up
// from 0 on each side; the flags tell whose stream a message is for, so the
// two sides' IDs never clash.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "p2p/mplex/mplex_config.hpp"
#include "p2p/mplex/mplex_frame.hpp"
#include "p2p/mplex/mplex_stream.hpp"
#include "p2p/muxer/frame_writer.hpp"
#include "p2p/muxer/muxed_connection.hpp"
#include "p2p/net/async_queue.hpp"
#include "p2p/net/async_signal.hpp"
#include "p2p/net/buffered_reader.hpp"

namespace p2p::mplex {

class MplexSession final : public MuxedConnection,
                           public std::enable_shared_from_this<MplexSession> {
 public:
  // Starts reading and writing `connection`, which the session now owns. mplex
  // itself does not care which role we have.
  static std::shared_ptr<MplexSession> start(const boost::asio::any_io_executor& executor,
                                             StreamPtr connection, Config config = {});

  Task<Result<StreamPtr>> openStream() override;
  Task<Result<StreamPtr>> acceptStream() override;
  void close() override;

  std::size_t streamCount() const { return local_.size() + remote_.size(); }
  std::size_t bufferedBytes() const { return buffered_; }

  MplexSession(const boost::asio::any_io_executor& executor, StreamPtr connection, Config config);

 private:
  friend class MplexStream;

  Task<void> readLoop();
  Task<Result<FrameHeader>> readHeader();
  Task<Status> handleFrame(const FrameHeader& header, Bytes payload);
  Task<void> deliver(std::shared_ptr<MplexStream> stream, Bytes payload);
  bool overflows(const MplexStream& stream, std::size_t incoming) const;

  bool sendControl(std::uint64_t streamId, Flag flag);
  void forgetStream(MplexStream& stream);
  void terminate(const std::string& reason, bool flush, ErrorKind kind = ErrorKind::kOther);

  boost::asio::any_io_executor executor_;
  StreamPtr connection_;
  Config config_;
  BufferedReader reader_;
  std::shared_ptr<FrameWriter> writer_;

  std::unordered_map<std::uint64_t, std::shared_ptr<MplexStream>> local_;   // we opened
  std::unordered_map<std::uint64_t, std::shared_ptr<MplexStream>> remote_;  // peer opened
  AsyncQueue<std::shared_ptr<MplexStream>> backlog_;
  std::uint64_t nextStreamId_ = 0;

  std::size_t buffered_ = 0;  // unread bytes of all streams
  AsyncSignal drained_;       // some stream's unread data shrank
};

// mplex as negotiation offers it: "/mplex/6.7.0".
Muxer muxer(Config config = {});

}  // namespace p2p::mplex
