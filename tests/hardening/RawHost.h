// A bare WebSocket server on 127.0.0.1 that writes frames byte for byte, for what the test host's
// library refuses to send: text frames that are not UTF-8, bad headers, reserved opcodes. One
// connection; every call blocks on the calling thread, bounded by its timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class RawHost {
 public:
  static constexpr std::chrono::milliseconds kWait{5000};

  RawHost();  // listening when it returns
  ~RawHost();
  RawHost(const RawHost&) = delete;
  RawHost& operator=(const RawHost&) = delete;

  int Port() const { return mPort; }

  // Takes the plugin's TCP connection; false when none came.
  bool Accept(std::chrono::milliseconds timeout = kWait);
  // Reads the opening handshake and accepts it.
  bool Handshake(std::chrono::milliseconds timeout = kWait);

  // Writes one frame: the first header byte as given (FIN, RSV bits, opcode), no mask, the payload.
  bool SendFrame(std::uint8_t first, const std::string& payload);
  // Writes raw bytes.
  bool SendBytes(const std::string& bytes);

  struct Frame {
    std::uint8_t opcode = 0;
    std::string payload;  // unmasked
  };
  // Reads one frame from the plugin; none on timeout or when the connection has ended.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = kWait);
  // Reads frames until a close frame; returns its status code, or none when the connection ended
  // without one.
  std::optional<int> ReadUntilClose(std::chrono::milliseconds timeout = kWait);

  void CloseConnection();

 private:
  bool ReadExactly(std::string& into, std::size_t count, std::chrono::steady_clock::time_point deadline);

  int mListener = -1;
  int mConnection = -1;
  int mPort = 0;
  std::string mBuffered;  // read past the handshake
};
