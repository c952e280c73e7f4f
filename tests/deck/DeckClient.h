// The real velloran-deck as a child process, and plain clients for it on 127.0.0.1: raw HTTP and a
// small WebSocket client that does only what a test needs (including what no browser would do).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace DeckTest {

using namespace std::chrono_literals;

struct DeckLaunch {
  std::string stateDir;
  std::string webDir;     // empty: demo/web of the source tree
  std::string bundleDir;  // empty: the bundle's folder of the source tree
  int port = 0;
  long openFiles = 0;  // RLIMIT_NOFILE for the deck (and its plugin); 0: unchanged
};

class DeckProcess {
 public:
  // Starts the deck with velloran-sim on the demo devices and waits until it prints its address
  // and has started the plugin; a deck that ends first leaves Running() false.
  explicit DeckProcess(const DeckLaunch& launch);
  ~DeckProcess();  // SIGTERM, then SIGKILL; waits
  DeckProcess(const DeckProcess&) = delete;
  DeckProcess& operator=(const DeckProcess&) = delete;

  bool Running();
  // Waits for the deck to end by itself; its exit status, or -1 on timeout.
  int WaitForExit(std::chrono::milliseconds timeout = 10s);
  // Waits until the deck has printed `text` on standard output.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
  std::string Output();  // standard output so far
  std::string Errors();  // standard error so far

  pid_t Pid() const { return mPid; }
  int Port() const { return mPort; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(mPort); }

 private:
  pid_t mPid = -1;
  std::string mOutputFile;
  std::string mErrorFile;
  int mPort = 0;
  int mStatus = -1;
};

// CPU time (user + system) in seconds and peak resident memory in KiB of a process.
double CpuSeconds(pid_t pid);
long PeakKiB(pid_t pid);

// --- Raw TCP --------------------------------------------------------------------------------
int Connect(int port, int receiveBuffer = 0);  // -1 on failure
bool SendAll(int fd, const std::string& data);
// Reads until `done` holds for what came, the peer closes, or the timeout passes.
std::string ReadUntil(int fd, std::chrono::milliseconds timeout, bool (*done)(const std::string&));
// Reads until the peer closes; false on timeout. `received` counts the bytes.
bool ReadToEnd(int fd, std::chrono::milliseconds timeout, std::size_t* received = nullptr);

// One HTTP request on its own connection; the status of the answer, or 0 when none came.
int HttpStatus(int port, const std::string& request, std::chrono::milliseconds timeout = 5s);
std::string Get(const std::string& resource, const std::string& host);

// --- WebSocket ------------------------------------------------------------------------------
class WebSocket {
 public:
  // Opens `resource` with these extra header lines ("Name: value"); Status() is the answer's.
  WebSocket(int port, const std::string& resource, const std::vector<std::string>& headers,
            int receiveBuffer = 0);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  int Status() const { return mStatus; }
  bool Open() const { return mStatus == 101; }
  int Fd() const { return mFd; }
  bool Send(const std::string& text);
  // The next text message; nothing when the connection closed or the timeout passed.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 5s);
  // Messages until one contains `text`; nothing when none did in time.
  std::optional<std::string> ReceiveContaining(const std::string& text, std::chrono::milliseconds timeout = 5s);
  bool Closed() const { return mClosed; }

 private:
  int mFd = -1;
  int mStatus = 0;
  bool mClosed = false;
  std::string mPending;  // bytes read past the last message
};

// Header lines a browser sends from the deck's own page.
std::vector<std::string> OwnPage(const DeckProcess& deck);

}  // namespace DeckTest
