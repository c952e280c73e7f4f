// Tells when a file is written or replaced, on the deck's event loop: through inotify on Linux,
// elsewhere by looking at the file's time and size a few times a second.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class FileWatch {
 public:
  // Watches `path`, whose folder must exist; `onChange` runs on `io`'s thread after each change.
  // Throws std::runtime_error when the watch cannot be set up.
  FileWatch(asio::io_context& io, const std::string& path, std::function<void()> onChange);

 private:
  std::string mName;
  std::function<void()> mOnChange;
#ifdef __linux__
  std::unique_ptr<asio::posix::stream_descriptor> mEvents;
  alignas(8) std::array<char, 4096> mBuffer{};
  void Read();
#else
  std::string mPath;
  asio::steady_timer mTimer;
  std::filesystem::file_time_type mTime{};
  std::uintmax_t mSize = 0;
  void Poll();
#endif
};
