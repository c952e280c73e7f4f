#include "HostSocket.h"

#include <asio/steady_timer.hpp>
#include <stdexcept>
#include <system_error>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace {
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
}  // namespace

struct HostSocket::Server {
  using Endpoint = websocketpp::server<websocketpp::config::asio>;

  // The connection of a handle, or none once it is gone.
  Endpoint::connection_ptr Connection(const HostHandle& hdl) {
    websocketpp::lib::error_code ec;
    const Endpoint::connection_ptr connection = endpoint.get_con_from_hdl(hdl, ec);
    return ec ? nullptr : connection;
  }

  // A plain HTTP request has no WebSocket protocol version to read its origin by: its Origin
  // header stands.
  static Request RequestOf(const Endpoint::connection_ptr& connection, bool webSocket) {
    return {connection->get_request().get_method(), connection->get_resource(),
            connection->get_request_header("Host"),
            webSocket ? connection->get_origin() : connection->get_request_header("Origin")};
  }

  Endpoint endpoint;
  std::unique_ptr<asio::steady_timer> acceptRetry;
};

HostSocket::HostSocket(asio::io_context* io)
    : mOwnIo(io == nullptr ? std::make_unique<asio::io_context>() : nullptr),
      mIo(io == nullptr ? mOwnIo.get() : io),
      mServer(std::make_unique<Server>()),
      mOwnThread(io == nullptr) {
  Server::Endpoint& server = mServer->endpoint;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio(mIo);
  server.set_reuse_addr(true);
  // The TCP pre-init hook is the first to see the accepted socket open, before a byte of the
  // handshake. The socket-init hook is too early: it runs when the connection object is made for
  // the next accept, and options set there fail with a bad descriptor.
  server.set_tcp_pre_init_handler([this](HostHandle hdl) {
    const auto connection = mServer->Connection(hdl);
    if (!connection) return;
    asio::error_code ignored;
    connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_message_handler([this](HostHandle hdl, Server::Endpoint::message_ptr message) {
    const auto at = Clock::now();
    if (!message || message->get_opcode() != websocketpp::frame::opcode::text || !mOnText) return;
    mOnText(std::move(hdl), message->get_raw_payload(), at);
  });
  mServer->acceptRetry = std::make_unique<asio::steady_timer>(*mIo);
}

HostSocket::~HostSocket() { Stop(); }

void HostSocket::OnText(TextHandler handler) { mOnText = std::move(handler); }

void HostSocket::OnOpen(ConnectionHandler handler) { mServer->endpoint.set_open_handler(std::move(handler)); }

void HostSocket::OnClose(ConnectionHandler handler) { mServer->endpoint.set_close_handler(std::move(handler)); }

void HostSocket::OnFail(ConnectionHandler handler) { mServer->endpoint.set_fail_handler(std::move(handler)); }

void HostSocket::OnHandshake(HandshakeHandler handler) {
  mServer->endpoint.set_validate_handler([this, handler = std::move(handler)](HostHandle hdl) {
    const auto connection = mServer->Connection(hdl);
    if (!connection) return false;
    if (handler(hdl, Server::RequestOf(connection, true))) return true;
    connection->set_status(websocketpp::http::status_code::forbidden);
    return false;
  });
}

void HostSocket::OnHttp(HttpHandler handler) {
  mServer->endpoint.set_http_handler([this, handler = std::move(handler)](HostHandle hdl) {
    const auto connection = mServer->Connection(hdl);
    if (!connection) return;
    Response response;
    handler(Server::RequestOf(connection, false), response);
    connection->set_status(static_cast<websocketpp::http::status_code::value>(response.status));
    for (const auto& [name, value] : response.headers) connection->append_header(name, value);
    if (response.body) connection->set_body(*response.body);
  });
}

void HostSocket::MaxHttpBody(std::size_t bytes) { mServer->endpoint.set_max_http_body_size(bytes); }

void HostSocket::Start(int port) {
  Server::Endpoint& server = mServer->endpoint;
  websocketpp::lib::error_code ec;
  server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) throw std::system_error(ec, "cannot listen on 127.0.0.1");
  asio::error_code endpointError;
  const auto local = server.get_local_endpoint(endpointError);
  if (endpointError) throw std::runtime_error("no local endpoint: " + endpointError.message());
  mPort = local.port();
  AcceptNext();
  if (mOwnThread) mThread = std::thread([&server] { server.run(); });
}

// Accepts one connection at a time, pausing after a failed accept.
void HostSocket::AcceptNext() {
  if (mStopping) return;
  Server::Endpoint& server = mServer->endpoint;
  const Server::Endpoint::connection_ptr con = server.get_connection();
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
        mServer->acceptRetry->expires_after(kAcceptRetry);
        mServer->acceptRetry->async_wait([this](const asio::error_code& waited) {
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
  mServer->endpoint.send(hdl, bytes, opcode, ec);
  return !ec;
}

void HostSocket::Close(const HostHandle& hdl, websocketpp::close::status::value code, const std::string& reason) {
  websocketpp::lib::error_code ignored;
  mServer->endpoint.close(hdl, code, reason, ignored);
}

void HostSocket::Drop(const HostHandle& hdl) {
  const auto con = mServer->Connection(hdl);
  if (!con) return;
  asio::error_code ignored;
  con->get_raw_socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

void HostSocket::Terminate(const HostHandle& hdl) {
  const auto con = mServer->Connection(hdl);
  if (con) con->terminate(websocketpp::error::make_error_code(websocketpp::error::general));
}

bool HostSocket::IsOpen(const HostHandle& hdl) {
  const auto con = mServer->Connection(hdl);
  return con && con->get_state() == websocketpp::session::state::open;
}

HostSocket::Request HostSocket::RequestOf(const HostHandle& hdl) {
  const auto con = mServer->Connection(hdl);
  return con ? Server::RequestOf(con, true) : Request();
}

std::size_t HostSocket::BufferedAmount(const HostHandle& hdl) {
  const auto con = mServer->Connection(hdl);
  return con ? con->get_buffered_amount() : 0;
}

void HostSocket::PauseReading(const HostHandle& hdl) {
  if (const auto con = mServer->Connection(hdl)) con->pause_reading();
}

void HostSocket::ResumeReading(const HostHandle& hdl) {
  if (const auto con = mServer->Connection(hdl)) con->resume_reading();
}

int HostSocket::Descriptor(const HostHandle& hdl) {
  const auto con = mServer->Connection(hdl);
  return con ? con->get_raw_socket().native_handle() : -1;
}

void HostSocket::StopListening() {
  const auto stop = [this] {
    mStopping = true;
    mServer->acceptRetry->cancel();
    websocketpp::lib::error_code ignored;
    mServer->endpoint.stop_listening(ignored);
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
  mServer->endpoint.stop();
  mThread.join();
}
