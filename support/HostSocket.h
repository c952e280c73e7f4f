// The Stream Deck host's side of the plugin's WebSocket, for the tests, the benchmarks and the
// virtual deck: a websocketpp server on 127.0.0.1, on a thread of its own or on the owner's
// io_context, whose connections send each frame at once. It hands on text frames only.
#pragma once

// Before asio: asio picks its handler allocation from the standard library's feature macros, and a
// file that had read none would allocate with new what another frees with free.
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

using HostServer = websocketpp::server<websocketpp::config::asio>;
using HostHandle = websocketpp::connection_hdl;

// Whether two handles name the same connection.
inline bool SameConnection(const HostHandle& a, const HostHandle& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

class HostSocket {
 public:
  using Clock = std::chrono::steady_clock;
  // A text frame's payload, and when it arrived (taken before anything else is done with it).
  using TextHandler = std::function<void(HostHandle, std::string& text, Clock::time_point at)>;

  // On `io` when given (the owner runs it), else on a thread of its own that Start starts.
  explicit HostSocket(asio::io_context* io = nullptr);
  ~HostSocket() { Stop(); }
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // Text frames go here; set it, and any other handler of `server`, before Start.
  void OnText(TextHandler handler);
  // Accepting failed (out of descriptors, most often): the next try waits a moment instead of
  // failing again at once in a busy loop. Told here, for a log.
  void OnAcceptError(std::function<void(const std::string&)> handler) { mOnAcceptError = std::move(handler); }

  // Listens on 127.0.0.1 at `port` (0: a free one the system picks) and accepts. Throws
  // std::system_error (the port in use: asio::error::address_in_use) or std::runtime_error.
  void Start(int port = 0);
  int Port() const { return mPort; }
  // Runs `work` on the server's thread, where every call on a connection is safe.
  template <typename Work>
  void Post(Work work) {
    asio::post(server.get_io_service(), std::move(work));
  }

  // On the server's thread. False when the connection is not open; nothing is queued for later.
  bool Send(const HostHandle& hdl, const std::string& bytes,
            websocketpp::frame::opcode::value opcode = websocketpp::frame::opcode::text);
  // Ends a connection with a close frame.
  void Close(const HostHandle& hdl, websocketpp::close::status::value code = websocketpp::close::status::normal,
             const std::string& reason = "");
  // Ends a connection without a close frame: its TCP socket is shut down.
  void Drop(const HostHandle& hdl);

  void StopListening();
  // Stops the server and, when it has its own, joins its thread. The owner calls it before
  // anything its handlers use goes away.
  void Stop();

  HostServer server;

 private:
  TextHandler mOnText;
  std::function<void(const std::string&)> mOnAcceptError;
  std::unique_ptr<asio::steady_timer> mAcceptRetry;
  std::thread mThread;
  bool mOwnThread = false;
  bool mStopping = false;
  int mPort = 0;

  void AcceptNext();
};
