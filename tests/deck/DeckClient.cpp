/*
 * Runs the deck as a child process and talks to it over loopback sockets. DeckProcess sends the
 * child's output to files, polls them for the startup text and takes the port from there; the free
 * functions and WebSocket then connect to that port. Waits turn their timeout into one deadline at
 * the start, so data that trickles in does not extend them. WebSocket keeps unread bytes in
 * mPending, which the constructor fills first and Receive consumes frame by frame.
 */
#include "DeckClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace DeckTest {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit at all.
int Remaining(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads to the end instead of asking for the size, which files under /proc give as 0. A file that
// cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

DeckProcess::DeckProcess(const DeckLaunch& launch) {
  const std::string source = VELLORAN_SOURCE_DIR;
  const std::string web = launch.webDir.empty() ? source + "/demo/web" : launch.webDir;
  const std::string bundle = launch.bundleDir.empty() ? source + "/com.halvane.velloran.sdPlugin" : launch.bundleDir;
  const std::string devices = source + "/demo/devices.json";
  const std::string port = std::to_string(launch.port);
  mErrorFile = launch.stateDir + ".stderr";
  mOutputFile = launch.stateDir + ".stdout";
  std::vector<std::string> args = {VELLORAN_DECK_PATH, "--plugin", VELLORAN_SIM_PATH, "--bundle", bundle, "--web", web,
                                   "--devices", devices, "--state", launch.stateDir, "--port", port};
  // Files, not pipes: a deck whose output nobody reads must not block on it.
  const int out = open(mOutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = open(mErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  mPid = fork();
  if (mPid == 0) {
    // The copies made by dup2 do not inherit close-on-exec, so the deck keeps these two while the
    // original descriptors close at execv.
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Set in the child, so the test keeps its own limit, and before execv, so the deck starts with
    // it and passes it on.
    if (launch.openFiles > 0) {
      const rlimit limit{static_cast<rlim_t>(launch.openFiles), static_cast<rlim_t>(launch.openFiles)};
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The pointers lead into the strings of args, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output that the fork
    // copied from the test.
    _exit(127);
  }
  close(out);
  close(err);
  // If the text never comes, mPort stays 0.
  if (!WaitForOutput("(process ")) return;
  std::smatch match;
  const std::string output = Output();
  // The port is taken from the printed address because launch.port may be 0.
  if (std::regex_search(output, match, std::regex("http://127\\.0\\.0\\.1:(\\d+)/"))) mPort = std::stoi(match[1]);
}

// The output files go last, once the child has been waited for or was already gone.
DeckProcess::~DeckProcess() {
  if (Running()) {
    kill(mPid, SIGTERM);
    if (WaitForExit(10s) < 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  std::remove(mErrorFile.c_str());
  std::remove(mOutputFile.c_str());
}

// Also collects the exit status. waitpid delivers it only once, so it is kept in mStatus and later
// calls return early. The check of mPid matters too: waitpid with -1 would collect any child of
// the test.
bool DeckProcess::Running() {
  if (mPid <= 0 || mStatus >= 0) return false;
  int status = 0;
  if (waitpid(mPid, &status, WNOHANG) == mPid) {
    // A signal is reported as a shell does it: SIGKILL, number 9, gives 137.
    mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int DeckProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Running() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  return Running() ? -1 : mStatus;
}

bool DeckProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // Asked before the output is read, so text printed just before the deck ended is still found.
    const bool running = Running();
    if (Output().find(text) != std::string::npos) return true;
    if (!running || Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string DeckProcess::Output() { return ReadFile(mOutputFile); }

std::string DeckProcess::Errors() { return ReadFile(mErrorFile); }

double CpuSeconds(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  if (values.size() <= 12) return -1;
  // values[0] is the third field of the line, so 11 and 12 are the user and system ticks, fields
  // 14 and 15. With 100 ticks a second, 150 and 50 give 2.0.
  return static_cast<double>(std::stol(values[11]) + std::stol(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long PeakKiB(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int Connect(int port, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Must come before connect, since the handshake settles the window scale from the buffer size. A
  // small buffer lets a test act as a slow reader.
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into false
// instead of a SIGPIPE that would end the test.
bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t count = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

// Returns what has arrived in every case, so the caller must check whether `done` was met. The
// text may run past that point, as a read takes up to 4096 bytes.
std::string ReadUntil(int fd, std::chrono::milliseconds timeout, bool (*done)(const std::string&)) {
  const auto end = Clock::now() + timeout;
  std::string text;
  while (!done(text)) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, Remaining(end)) <= 0) break;
    char buffer[4096];
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

// A receive error, such as a reset, counts as the end too. On timeout `received` is left
// untouched.
bool ReadToEnd(int fd, std::chrono::milliseconds timeout, std::size_t* received) {
  const auto end = Clock::now() + timeout;
  std::size_t total = 0;
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, Remaining(end)) <= 0) return false;
    char buffer[65536];
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    total += static_cast<std::size_t>(count);
  }
  if (received != nullptr) *received = total;
  return true;
}

int HttpStatus(int port, const std::string& request, std::chrono::milliseconds timeout) {
  const int fd = Connect(port);
  if (fd < 0) return 0;
  // The result is ignored because a server may answer and close before it has taken the whole
  // request.
  SendAll(fd, request);
  const std::string answer =
      ReadUntil(fd, timeout, [](const std::string& text) { return text.find("\r\n") != std::string::npos; });
  close(fd);
  // The prefix has 9 characters and the status 3, so 12 is the shortest usable answer.
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

std::string Get(const std::string& resource, const std::string& host) {
  // Asking for close makes the end of the answer visible as the end of the connection.
  return "GET " + resource + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

WebSocket::WebSocket(int port, const std::string& resource, const std::vector<std::string>& headers,
                     int receiveBuffer) {
  mFd = Connect(port, receiveBuffer);
  if (mFd < 0) return;
  std::string request = "GET " + resource + " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  bool host = false;
  for (const std::string& header : headers) {
    request += header + "\r\n";
    // A Host line from the caller replaces the default one, so a test can send a foreign host. The
    // match is case-sensitive.
    host = host || header.rfind("Host:", 0) == 0;
  }
  if (!host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  SendAll(mFd, request + "\r\n");
  std::string answer =
      ReadUntil(mFd, 5s, [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; });
  const auto end = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12) mStatus = std::atoi(answer.substr(9, 3).c_str());
  // The first frames can arrive in the same read as the answer; Receive would lose them if they
  // were dropped here.
  if (end != std::string::npos) mPending = answer.substr(end + 4);
}

WebSocket::~WebSocket() {
  if (mFd >= 0) close(mFd);
}

bool WebSocket::Send(const std::string& text) {
  static std::mt19937 random(std::random_device{}());
  // A final frame holding text: 0x80 marks the last fragment, 0x1 the text type.
  std::string frame(1, static_cast<char>(0x81));
  const std::size_t size = text.size();
  // The shortest length form that fits, with the high bit announcing a mask. 5 bytes give 0x85;
  // 300 bytes give 0xFE, 0x01, 0x2C; 70000 bytes need the eight-byte form.
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  char mask[4];
  // The protocol requires clients to mask their payload; the four bytes repeat over the text.
  for (char& byte : mask) byte = static_cast<char>(random() & 0xFF);
  frame.append(mask, 4);
  const std::size_t start = frame.size();
  frame += text;
  for (std::size_t i = 0; i < size; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
  return SendAll(mFd, frame);
}

// Takes a frame from mPending before touching the socket, so a buffered message is returned even
// when no time is left. A timeout leaves Closed() false and keeps a partial frame for the next
// call.
std::optional<std::string> WebSocket::Receive(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // A whole frame in mPending?
    if (mPending.size() >= 2) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(mPending[i]); };
      std::size_t length = byte(1) & 0x7F;
      std::size_t head = 2;
      if (length == 126 && mPending.size() >= 4) {
        length = (byte(2) << 8) | byte(3);
        head = 4;
      } else if (length == 127 && mPending.size() >= 10) {
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        head = 10;
      }
      // With an extended length whose bytes are not all here, head is still 2, and the loop must
      // read on before it can trust length.
      const bool headKnown = (byte(1) & 0x7F) < 126 || head > 2;
      if (headKnown && mPending.size() >= head + length) {
        const int opcode = byte(0) & 0x0F;
        std::string payload = mPending.substr(head, length);
        mPending.erase(0, head + length);
        if (opcode == 0x8) {
          mClosed = true;
          return std::nullopt;
        }
        if (opcode == 0x1) return payload;
        // Frames of other types are dropped without a reply, and the next one may already be
        // buffered.
        continue;
      }
    }
    pollfd entry{mFd, POLLIN, 0};
    if (mFd < 0 || poll(&entry, 1, Remaining(end)) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t count = recv(mFd, buffer, sizeof buffer, 0);
    if (count <= 0) {
      mClosed = true;
      return std::nullopt;
    }
    mPending.append(buffer, static_cast<std::size_t>(count));
  }
}

// Messages that do not match are discarded, so wait for texts in the order they are expected.
std::optional<std::string> WebSocket::ReceiveContaining(const std::string& text, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    const auto message = Receive(std::chrono::milliseconds(Remaining(end)));
    if (!message) return std::nullopt;
    if (message->find(text) != std::string::npos) return message;
  }
  return std::nullopt;
}

std::vector<std::string> OwnPage(const DeckProcess& deck) { return {"Origin: " + deck.Origin()}; }

}  // namespace DeckTest
