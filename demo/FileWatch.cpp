#include "FileWatch.h"

#include <cstring>
#include <stdexcept>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

FileWatch::FileWatch(asio::io_context& io, const std::string& path, std::function<void()> onChange)
    : mName(std::filesystem::path(path).filename().string()), mOnChange(std::move(onChange)) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot watch files: ") + std::strerror(errno));
  mEvents = std::make_unique<asio::posix::stream_descriptor>(io, fd);
  // The file is replaced by a rename, so its folder is watched, not the file.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (inotify_add_watch(fd, folder.empty() ? "." : folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
    throw std::runtime_error("cannot watch " + folder + ": " + std::strerror(errno));
  Read();
}

void FileWatch::Read() {
  mEvents->async_read_some(asio::buffer(mBuffer), [this](const asio::error_code& error, std::size_t size) {
    if (error) return;
    bool changed = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      inotify_event event;
      std::memcpy(&event, mBuffer.data() + at, sizeof event);
      const char* name = mBuffer.data() + at + sizeof(inotify_event);
      if (event.len > 0 && mName == std::string(name, strnlen(name, event.len))) changed = true;
      at += sizeof(inotify_event) + event.len;
    }
    if (changed) mOnChange();
    Read();
  });
}

#else

FileWatch::FileWatch(asio::io_context& io, const std::string& path, std::function<void()> onChange)
    : mName(std::filesystem::path(path).filename().string()), mOnChange(std::move(onChange)), mPath(path), mTimer(io) {
  Poll();
}

void FileWatch::Poll() {
  std::error_code error;
  const auto time = std::filesystem::last_write_time(mPath, error);
  const auto size = error ? 0 : std::filesystem::file_size(mPath, error);
  if (!error && (time != mTime || size != mSize)) {
    mTime = time;
    mSize = size;
    mOnChange();
  }
  mTimer.expires_after(std::chrono::milliseconds(250));
  mTimer.async_wait([this](const asio::error_code& waitError) {
    if (!waitError) Poll();
  });
}

#endif
