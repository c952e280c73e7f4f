// The Stream Deck host's side of the plugin's WebSocket, for the tests, the benchmarks and the
// virtual deck: a websocketpp server on 127.0.0.1, on a thread of its own or on the owner's
// io_context, whose connections send each frame at once. It hands on text frames only.
//
// The server itself is known to HostSocket.cpp alone, so that what includes this header compiles
// none of websocketpp's server; connections are named by their handles, and every call on one
// runs on the server's thread (in a handler, or through Post).
#pragma once

// Before asio: asio picks its handler allocation from the standard library's feature macros, and a
// file that had read none would allocate with new what another frees with free.
#include <cstddef>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <websocketpp/close.hpp>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/frame.hpp>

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
  using ConnectionHandler = std::function<void(HostHandle)>;

  // What a connection's opening request asked for: an opening handshake or a plain HTTP request.
  struct Request {
    std::string method;
    std::string resource;  // the path, with its query
    std::string host;      // the Host header
    std::string origin;    // the Origin header; empty without one
  };
  // The answer to a plain HTTP request; without a body, none is sent (and no Content-Length).
  struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // in this order
    std::optional<std::string> body;
  };
  // Decides on an opening handshake before it is answered; a refused one is answered 403.
  using HandshakeHandler = std::function<bool(HostHandle, const Request&)>;
  using HttpHandler = std::function<void(const Request&, Response&)>;

  // On `io` when given (the owner runs it), else on a thread of its own that Start starts.
  explicit HostSocket(asio::io_context* io = nullptr);
  ~HostSocket();
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // The handlers are set before Start. Text frames go here.
  void OnText(TextHandler handler);
  // A connection opened; one that opened ended; one ended before it opened.
  void OnOpen(ConnectionHandler handler);
  void OnClose(ConnectionHandler handler);
  void OnFail(ConnectionHandler handler);
  // Without a handler every opening handshake is accepted.
  void OnHandshake(HandshakeHandler handler);
  // Without a handler plain HTTP requests get websocketpp's own answer.
  void OnHttp(HttpHandler handler);
  // Request bodies beyond this are refused before they are read.
  void MaxHttpBody(std::size_t bytes);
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
    asio::post(*mIo, std::move(work));
  }

  // On the server's thread. False when the connection is not open; nothing is queued for later.
  bool Send(const HostHandle& hdl, const std::string& bytes,
            websocketpp::frame::opcode::value opcode = websocketpp::frame::opcode::text);
  // Ends a connection with a close frame.
  void Close(const HostHandle& hdl, websocketpp::close::status::value code = websocketpp::close::status::normal,
             const std::string& reason = "");
  // Ends a connection without a close frame: its TCP socket is shut down.
  void Drop(const HostHandle& hdl);
  // Ends a connection at once, without a close handshake, as websocketpp does after an error.
  void Terminate(const HostHandle& hdl);

  // On the server's thread, about one connection (nothing, or an empty request, once it is gone).
  bool IsOpen(const HostHandle& hdl);
  // The request it opened with.
  Request RequestOf(const HostHandle& hdl);
  // Bytes handed to it that wait to be written.
  std::size_t BufferedAmount(const HostHandle& hdl);
  // Stops reading from it, and starts again: what the peer sends waits in its socket meanwhile.
  void PauseReading(const HostHandle& hdl);
  void ResumeReading(const HostHandle& hdl);
  // Its TCP socket's descriptor; -1 when there is none.
  int Descriptor(const HostHandle& hdl);

  void StopListening();
  // Stops the server and, when it has its own, joins its thread. The owner calls it before
  // anything its handlers use goes away.
  void Stop();

 private:
  struct Server;
  // The loop of its own thread, when it has one; it outlives the server.
  std::unique_ptr<asio::io_context> mOwnIo;
  asio::io_context* mIo = nullptr;
  std::unique_ptr<Server> mServer;
  TextHandler mOnText;
  std::function<void(const std::string&)> mOnAcceptError;
  std::thread mThread;
  bool mOwnThread = false;
  bool mStopping = false;
  int mPort = 0;

  void AcceptNext();
};
