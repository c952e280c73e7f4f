#include "HostSocket.h"

#include <stdexcept>
#include <system_error>

namespace {
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
}  // namespace

HostSocket::HostSocket(asio::io_context* io) : mOwnThread(io == nullptr) {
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
  server.set_tcp_pre_init_handler([this](HostHandle hdl) {
    websocketpp::lib::error_code ec;
    const auto connection = server.get_con_from_hdl(hdl, ec);
    if (ec || !connection) return;
    asio::error_code ignored;
    connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_message_handler([this](HostHandle hdl, HostServer::message_ptr message) {
    const auto at = Clock::now();
    if (!message || message->get_opcode() != websocketpp::frame::opcode::text || !mOnText) return;
    mOnText(std::move(hdl), message->get_raw_payload(), at);
  });
  mAcceptRetry = std::make_unique<asio::steady_timer>(server.get_io_service());
}

void HostSocket::OnText(TextHandler handler) { mOnText = std::move(handler); }

void HostSocket::Start(int port) {
  websocketpp::lib::error_code ec;
  server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::system_error(ec, "cannot listen on 127.0.0.1");
  asio::error_code endpointError;
  const auto local = server.get_local_endpoint(endpointError);
  if (endpointError) throw std::runtime_error("no local endpoint: " + endpointError.message());
  mPort = local.port();
  AcceptNext();
  if (mOwnThread) mThread = std::thread([this] { server.run(); });
}

// Accepts one connection at a time, pausing after a failed accept.
void HostSocket::AcceptNext() {
  if (mStopping) return;
  const HostServer::connection_ptr con = server.get_connection();
  websocketpp::lib::error_code error;
  server.async_accept(
      con,
      [this, con](const websocketpp::lib::error_code& accepted) {
        if (!accepted) {
          con->start();
          AcceptNext();
          return;
        }
        con->terminate(accepted);
        if (accepted == websocketpp::error::operation_canceled || mStopping) return;
        mAcceptRetry->expires_after(kAcceptRetry);
        mAcceptRetry->async_wait([this](const asio::error_code& waited) {
          if (!waited) AcceptNext();
        });
      },
      error);
  if (error) {
    con->terminate(error);
    if (mOnAcceptError) mOnAcceptError("cannot accept connections: " + error.message());
  }
}

bool HostSocket::Send(const HostHandle& hdl, const std::string& bytes, websocketpp::frame::opcode::value opcode) {
  websocketpp::lib::error_code ec;
  server.send(hdl, bytes, opcode, ec);
  return !ec;
}

void HostSocket::Close(const HostHandle& hdl, websocketpp::close::status::value code, const std::string& reason) {
  websocketpp::lib::error_code ignored;
  server.close(hdl, code, reason, ignored);
}

void HostSocket::Drop(const HostHandle& hdl) {
  websocketpp::lib::error_code ec;
  const auto con = server.get_con_from_hdl(hdl, ec);
  if (ec || !con) return;
  asio::error_code ignored;
  con->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void HostSocket::StopListening() {
  const auto stop = [this] {
    mStopping = true;
    mAcceptRetry->cancel();
    websocketpp::lib::error_code ignored;
    server.stop_listening(ignored);
  };
  if (mOwnThread) {
    Post(stop);
  } else {
    stop();
  }
}

void HostSocket::Stop() {
  if (!mOwnThread) {
    StopListening();
    return;
  }
  if (!mThread.joinable()) return;
  StopListening();
  server.stop();
  mThread.join();
}
