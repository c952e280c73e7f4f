#include "HostSocket.h"

#include <stdexcept>

void PrepareHostServer(HostServer& server, asio::io_context* io) {
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  if (io != nullptr) {
    server.init_asio(io);
  } else {
    server.init_asio();
  }
  server.set_reuse_addr(true);
  // The TCP pre-init hook is the first to see the accepted socket open, before a byte of the
  // handshake. The socket-init hook is too early: it runs when the connection object is made for
  // the next accept, and options set there fail with a bad descriptor.
  server.set_tcp_pre_init_handler([&server](websocketpp::connection_hdl hdl) {
    websocketpp::lib::error_code ec;
    const auto connection = server.get_con_from_hdl(hdl, ec);
    if (ec || !connection) return;
    asio::error_code ignored;
    connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  });
}

int ListenOnLoopback(HostServer& server, int port) {
  websocketpp::lib::error_code ec;
  server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::runtime_error("cannot listen on 127.0.0.1: " + ec.message());
  asio::error_code endpointError;
  const auto local = server.get_local_endpoint(endpointError);
  if (endpointError) throw std::runtime_error("no local endpoint: " + endpointError.message());
  server.start_accept(ec);
  if (ec) throw std::runtime_error("cannot accept: " + ec.message());
  return local.port();
}

void HostSocket::Start(int port) {
  mPort = ListenOnLoopback(server, port);
  mThread = std::thread([this] { server.run(); });
}

void HostSocket::StopListening() {
  Post([this] {
    websocketpp::lib::error_code ignored;
    server.stop_listening(ignored);
  });
}

void HostSocket::Stop() {
  if (!mThread.joinable()) return;
  StopListening();
  server.stop();
  mThread.join();
}
