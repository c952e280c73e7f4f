#include "DeckFiles.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

void WriteFileReplacing(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> ServedFile(const std::string& root, const std::string& requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return std::nullopt;
  std::string relative = requestPath.substr(1);
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string part = relative.substr(start, end - start);
    if (part.empty() || part.front() == '.') return std::nullopt;
    for (const char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '.' || c == '-' || c == '_' || c == '@';
      if (!plain) return std::nullopt;
    }
    start = end + 1;
  }
  // Only regular files, and no symbolic link on the way: a link could lead out of `root`.
  fs::path file = root;
  std::error_code error;
  if (!fs::is_directory(file, error)) return std::nullopt;
  for (const fs::path& part : fs::path(relative)) {
    file /= part;
    const fs::file_status status = fs::symlink_status(file, error);
    if (error || fs::is_symlink(status)) return std::nullopt;
  }
  if (!fs::is_regular_file(fs::symlink_status(file, error))) return std::nullopt;
  return file.string();
}

std::string ContentType(const std::string& path) {
  const std::string extension = fs::path(path).extension().string();
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".js") return "text/javascript; charset=utf-8";
  if (extension == ".json") return "application/json";
  if (extension == ".png") return "image/png";
  if (extension == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::string RandomHex(std::size_t count) {
  static std::random_device device;
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned value = device() & 0xFFu;
    text += digits[value >> 4];
    text += digits[value & 0xFu];
  }
  return text;
}
