// The Stream Deck host's side of the plugin's WebSocket, for the tests, the benchmarks and the
// virtual deck: a websocketpp server on 127.0.0.1 whose connections send each frame at once.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <thread>
#include <utility>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

using HostServer = websocketpp::server<websocketpp::config::asio>;

// Quiet, on `io` (its own io_context when null), and with Nagle off on every connection it accepts,
// so a small frame is not held back behind an unacknowledged one. Set its handlers next.
void PrepareHostServer(HostServer& server, asio::io_context* io = nullptr);
// Listens on 127.0.0.1 at `port` (0: a free one the system picks) and accepts; returns the port.
// Throws std::runtime_error.
int ListenOnLoopback(HostServer& server, int port = 0);

// A host server that runs on a thread of its own.
class HostSocket {
 public:
  HostSocket() { PrepareHostServer(server); }
  ~HostSocket() { Stop(); }
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  // Listens (see ListenOnLoopback) and starts the server's thread, once the handlers are set.
  void Start(int port = 0);
  int Port() const { return mPort; }
  // Runs `work` on the server's thread, where every call on a connection is safe.
  template <typename Work>
  void Post(Work work) {
    asio::post(server.get_io_service(), std::move(work));
  }
  void StopListening();
  // Stops the server and joins its thread. The owner calls it before anything its handlers use
  // goes away.
  void Stop();

  HostServer server;

 private:
  std::thread mThread;
  int mPort = 0;
};
