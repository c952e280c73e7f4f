/*
 * Plays the server side of a WebSocket connection by hand on a loopback socket, so that a test
 * controls each byte sent, including illegal ones. A connection is accepted first, then upgraded
 * by the HTTP handshake, and then carries frames both ways. Reads may take in more than was asked
 * for; the surplus waits in mBuffered, which the handshake fills first and frame reading continues
 * from. Waits for input run against a deadline fixed at the start of the call. Only the
 * constructor throws; later failures come back as false or an empty optional.
 */
#include "RawHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <websocketpp/base64/base64.hpp>
#include <websocketpp/sha1/sha1.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". A deadline that has
// passed gives 0, which makes poll look once and return.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// True means that read will not block, not that data is there: a hang-up or socket error counts as
// well, and the caller's read then reports it. A signal restarts the wait with only the time that
// is left.
bool WaitReadable(int fd, Clock::time_point deadline) {
  pollfd p = {fd, POLLIN, 0};
  while (true) {
    const int r = poll(&p, 1, MillisecondsLeft(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace

RawHost::RawHost() {
  // Close-on-exec keeps the listener out of launched programs, which could otherwise hold the port
  // open after this object is gone.
  mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (mListener < 0) throw std::runtime_error("raw host: no socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(mListener, 4) != 0 ||
      getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(mListener);
    throw std::runtime_error("raw host: cannot listen");
  }
  mPort = ntohs(address.sin_port);
}

RawHost::~RawHost() {
  CloseConnection();
  if (mListener >= 0) close(mListener);
}

bool RawHost::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(mListener, Clock::now() + timeout)) return false;
  mConnection = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
  if (mConnection < 0) return false;
  // Frames go out at once, not behind an unacknowledged one (Nagle).
  const int on = 1;
  setsockopt(mConnection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

bool RawHost::Handshake(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string request;
  std::size_t end = std::string::npos;
  while ((end = request.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(mConnection, deadline)) return false;
    char buffer[4096];
    const ssize_t n = read(mConnection, buffer, sizeof buffer);
    if (n <= 0) return false;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // Bytes after the blank line already belong to the frames, so they are kept for ReadExactly.
  mBuffered = request.substr(end + 4);
  // Keeps the line end of the last header, so the search for lineEnd succeeds even when the key
  // comes last.
  request.resize(end + 2);

  // Header names are case-insensitive.
  std::string lower = request;
  // The lower-case copy only locates the header. The key is cut from the original at the same
  // position, since base64 is case-sensitive.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string name = "sec-websocket-key:";
  const auto at = lower.find(name);
  if (at == std::string::npos) return false;
  const auto lineEnd = request.find("\r\n", at);
  std::string key = request.substr(at + name.size(), lineEnd - at - name.size());
  key.erase(0, key.find_first_not_of(' '));
  key.erase(key.find_last_not_of(' ') + 1);

  // The WebSocket standard fixes this text. The client compares the base64 form of the SHA-1 hash
  // with its own result and refuses the connection if they differ.
  const std::string accept = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char hash[20];
  websocketpp::sha1::calc(accept.data(), accept.size(), hash);
  return SendBytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " +
                   websocketpp::base64_encode(hash, sizeof hash) + "\r\n\r\n");
}

bool RawHost::SendBytes(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = send(mConnection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The first byte goes out as given, so the caller picks the final bit and opcode. Lengths are
// big-endian in the shortest form: 200 bytes give 126, 0x00, 0xC8, and 70000 bytes give 127 and
// eight bytes ending in 01 11 70.
bool RawHost::SendFrame(std::uint8_t first, const std::string& payload) {
  std::string frame(1, static_cast<char>(first));
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  return SendBytes(frame + payload);
}

// On failure `into` is untouched and the bytes received so far stay buffered. A count of 0, as for
// an empty payload, succeeds without touching the socket.
bool RawHost::ReadExactly(std::string& into, std::size_t count, Clock::time_point deadline) {
  while (mBuffered.size() < count) {
    if (!WaitReadable(mConnection, deadline)) return false;
    // Acknowledges at once, so the plugin's socket sends its next small frame without waiting
    // (it holds one back while an earlier one is unacknowledged). Linux clears this after a while.
    const int on = 1;
    setsockopt(mConnection, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    char buffer[4096];
    const ssize_t n = read(mConnection, buffer, sizeof buffer);
    if (n <= 0) return false;
    mBuffered.append(buffer, static_cast<std::size_t>(n));
  }
  into = mBuffered.substr(0, count);
  mBuffered.erase(0, count);
  return true;
}

// Returns single frames: the final bit is not looked at, so fragments are not joined.
std::optional<RawHost::Frame> RawHost::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string header;
  if (mConnection < 0 || !ReadExactly(header, 2, deadline)) return std::nullopt;
  Frame frame;
  frame.opcode = static_cast<std::uint8_t>(header[0]) & 0x0F;
  const bool masked = (static_cast<std::uint8_t>(header[1]) & 0x80) != 0;
  std::uint64_t size = static_cast<std::uint8_t>(header[1]) & 0x7F;
  std::string extended;
  if (size == 126 || size == 127) {
    if (!ReadExactly(extended, size == 126 ? 2 : 8, deadline)) return std::nullopt;
    size = 0;
    // The cast stops a byte such as 0xC8 from being sign-extended and spoiling the higher bits.
    for (const char c : extended) size = (size << 8) | static_cast<std::uint8_t>(c);
  }
  std::string mask;
  if (masked && !ReadExactly(mask, 4, deadline)) return std::nullopt;
  if (!ReadExactly(frame.payload, static_cast<std::size_t>(size), deadline)) return std::nullopt;
  if (masked) {
    // Clients mask what they send; XOR with the repeating four-byte key restores the payload.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  }
  return frame;
}

std::optional<int> RawHost::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Passing on only the remaining time keeps a steady flow of other frames from extending the
  // wait.
  while (const auto frame = ReadFrame(std::chrono::milliseconds(MillisecondsLeft(deadline)))) {
    if (frame->opcode != 0x8) continue;
    // 0 stands for a close frame without a code, while an empty optional means that no close frame
    // came.
    if (frame->payload.size() < 2) return 0;
    return (static_cast<std::uint8_t>(frame->payload[0]) << 8) | static_cast<std::uint8_t>(frame->payload[1]);
  }
  return std::nullopt;
}

void RawHost::CloseConnection() {
  if (mConnection >= 0) {
    shutdown(mConnection, SHUT_RDWR);
    close(mConnection);
  }
  // Marks the connection as gone, so the destructor can call this again after a test did, and
  // ReadFrame returns at once.
  mConnection = -1;
}
