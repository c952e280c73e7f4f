// The real velloran-deck under hostile input from clients on 127.0.0.1: each case shows the deck
// refuses the input, keeps running and loses nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "DeckClient.h"
#include "ProcessStats.h"

using namespace DeckTest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Under a sanitizer the deck's resident size says little: the figures are still reported, the
// bounds are checked only in a plain build.
constexpr bool kPlainBuild = !kSanitizedBuild;

const std::string kKeys =
    R"({"keys":[{"context":"KEY1","action":"com.halvane.velloran.set","column":0,"row":0,"settings":{"direction":"output"},"state":0}]})"
    "\n";

std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void Report(const std::string& what, const std::string& figure) {
  std::cout << "[ figure   ] " << what << ": " << figure << std::endl;
}

class DeckFaults : public testing::Test {
 protected:
  void SetUp() override {
    mRoot = fs::temp_directory_path() /
            ("velloran-deck-faults-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mRoot);
    fs::create_directories(State());
    WriteText(KeysFile(), kKeys);
  }
  void TearDown() override {
    mDeck.reset();
    fs::remove_all(mRoot);
  }

  fs::path State() const { return mRoot / "state"; }
  fs::path KeysFile() const { return State() / "keys.json"; }

  DeckProcess& Start(DeckLaunch launch = {}) {
    if (launch.stateDir.empty()) launch.stateDir = State().string();
    mDeck = std::make_unique<DeckProcess>(launch);
    EXPECT_TRUE(mDeck->Running()) << mDeck->Errors();
    EXPECT_TRUE(mDeck->WaitForOutput("the plugin registered")) << mDeck->Output();
    return *mDeck;
  }

  // A settings page of KEY1, registered as the host's page would register it.
  std::unique_ptr<WebSocket> Inspector() {
    auto socket = std::make_unique<WebSocket>(mDeck->Port(), "/", OwnPage(*mDeck));
    EXPECT_TRUE(socket->Open());
    socket->Send(R"({"event":"registerPropertyInspector","uuid":"KEY1"})");
    return socket;
  }

  // The key's settings as the deck answers a settings page, which also shows that everything sent
  // before has been handled.
  json SettingsSeen(WebSocket& inspector) {
    inspector.Send(R"({"event":"getSettings","context":"KEY1"})");
    const auto answer = inspector.ReceiveContaining("didReceiveSettings", 20s);
    if (!answer) return json();
    return json::parse(*answer)["payload"]["settings"];
  }

  json Hello() {
    WebSocket page(mDeck->Port(), "/deck", OwnPage(*mDeck));
    const auto hello = page.ReceiveContaining("\"hello\"");
    return hello ? json::parse(*hello) : json();
  }

  fs::path mRoot;
  std::unique_ptr<DeckProcess> mDeck;
};

}  // namespace

// Deep nesting once grew keys.json to 5 GB and overflowed the stack; settings no key needs are
// refused with a line in the log, and the file is not touched.
TEST_F(DeckFaults, SettingsNoKeyNeedsAreRefusedAndTheFileIsUntouched) {
  DeckProcess& deck = Start();
  auto inspector = Inspector();
  const json normal = {{"direction", "input"}, {"role", "default"}};
  inspector->Send(json{{"event", "setSettings"}, {"context", "KEY1"}, {"payload", normal}}.dump());
  ASSERT_EQ(SettingsSeen(*inspector), normal);
  const std::string stored = ReadText(KeysFile());
  EXPECT_EQ(stored.find("\n "), std::string::npos) << "written compactly";

  const std::pair<const char*, std::string> rows[] = {
      {"50,000 levels", "{\"a\":" + Nested(50000) + "}"},
      {"1,000,000 levels", "{\"a\":" + Nested(1000000) + "}"},
      {"over 64 KiB", json{{"direction", "output"}, {"note", std::string(70 * 1024, 'x')}}.dump()},
      {"not an object", "[\"output\"]"},
  };
  for (const auto& [name, payload] : rows) {
    SCOPED_TRACE(name);
    const std::size_t logged = deck.Output().size();
    inspector->Send("{\"event\":\"setSettings\",\"context\":\"KEY1\",\"payload\":" + payload + "}");
    EXPECT_EQ(SettingsSeen(*inspector), normal);
    ASSERT_TRUE(deck.Running());
    EXPECT_EQ(ReadText(KeysFile()), stored);
    const std::string log = deck.Output().substr(logged);
    EXPECT_TRUE(log.find("refused settings") != std::string::npos || log.find("ignored a message") != std::string::npos)
        << log;
  }
  Report("keys.json after the hostile settings", std::to_string(ReadText(KeysFile()).size()) + " bytes");
  Report("deck peak memory", std::to_string(PeakKiB(deck.Pid()) / 1024) + " MiB");
  // The plugin's own writes go through the same check, and good settings still go through.
  const json next = {{"direction", "output"}, {"matchStrategy", "Fuzzy"}};
  inspector->Send(json{{"event", "setSettings"}, {"context", "KEY1"}, {"payload", next}}.dump());
  EXPECT_EQ(SettingsSeen(*inspector), next);
  EXPECT_EQ(json::parse(ReadText(KeysFile()))["keys"][0]["settings"], next);
}

// DNS rebinding reaches the deck under another host name; a page elsewhere has another origin.
TEST_F(DeckFaults, OnlyTheDecksOwnHostsAndPagesAreAnswered) {
  DeckProcess& deck = Start();
  const std::string port = std::to_string(deck.Port());
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n";
  const std::pair<std::string, int> rows[] = {
      {Get("/", "127.0.0.1:" + port), 200},
      {Get("/deck.js", "localhost:" + port), 200},
      {Get("/", "rebound.example:" + port), 403},
      {Get("/plugin/manifest.json", "rebound.example:" + port), 403},
      {Get("/", "127.0.0.1"), 403},
      {Get("/", "127.0.0.1:" + port + ".rebound.example"), 403},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"GET /deck HTTP/1.1\r\nHost: rebound.example:" + port + "\r\nOrigin: http://rebound.example:" + port + "\r\n" +
           upgrade + "\r\n",
       403},
      {"GET /deck HTTP/1.1\r\nHost: rebound.example:" + port + "\r\nOrigin: " + deck.Origin() + "\r\n" + upgrade +
           "\r\n",
       403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://elsewhere.example\r\n" + upgrade + "\r\n",
       403},
      {"GET /deck HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + upgrade + "\r\n", 403},
  };
  for (const auto& [request, status] : rows) {
    SCOPED_TRACE(request);
    EXPECT_EQ(HttpStatus(deck.Port(), request), status);
  }
  // Without an Origin only the plugin may use "/": a settings page is closed when it registers.
  WebSocket bare(deck.Port(), "/", {});
  ASSERT_TRUE(bare.Open());
  bare.Send(R"({"event":"registerPropertyInspector","uuid":"KEY1"})");
  bare.Send(R"({"event":"getSettings","context":"KEY1"})");
  EXPECT_FALSE(bare.ReceiveContaining("didReceiveSettings", 3s));
  EXPECT_TRUE(bare.Closed());
  // The deck's own page and settings page still work.
  auto inspector = Inspector();
  EXPECT_EQ(SettingsSeen(*inspector), json({{"direction", "output"}}));
  EXPECT_EQ(Hello()["keys"].size(), 1u);
}

// One bad key once dropped them all, and a second damaged start overwrote the first backup.
TEST_F(DeckFaults, ADamagedKeyFileLosesOnlyItsDamagedKeysAndEveryCopyIsKept) {
  const std::string damaged =
      R"({"keys":[{"context":"KEY1","action":"com.halvane.velloran.set","column":0,"row":0,"settings":{"direction":"output"}},)"
      R"({"context":"KEY2","action":"com.halvane.velloran.set","column":"two","row":0},)"
      R"({"context":"KEY3","action":"com.halvane.velloran.toggle","column":2,"row":1,"settings":{"direction":"input"},"state":1},)"
      R"({"context":"KEY4","action":"com.halvane.velloran.set","column":2,"row":1}]})";
  WriteText(KeysFile(), damaged);
  Start();
  const json keys = Hello()["keys"];
  ASSERT_EQ(keys.size(), 2u) << keys;
  EXPECT_EQ(keys[0]["context"], "KEY1");
  EXPECT_EQ(keys[1]["context"], "KEY3");
  EXPECT_EQ(keys[1]["settings"], json({{"direction", "input"}}));
  EXPECT_NE(mDeck->Errors().find("2 of 4 keys"), std::string::npos) << mDeck->Errors();
  EXPECT_EQ(json::parse(ReadText(KeysFile()))["keys"].size(), 2u);
  mDeck.reset();

  const auto copies = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(State()))
      if (entry.path().filename().string().rfind("keys.json.broken-", 0) == 0) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  };
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(ReadText(copies()[0]), damaged);

  // A second damaged start, within the same second: a copy of its own beside the first.
  WriteText(KeysFile(), "{\"keys\": [");
  Start();
  EXPECT_EQ(Hello()["keys"].size(), 0u);
  const auto both = copies();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(ReadText(both[0]) + ReadText(both[1]), damaged + "{\"keys\": [") << both[0] << both[1];
}

// Each deck keeps its own keys and dials; an entry with no place on its deck is dropped alone, and
// a file from before the choice of deck is the fifteen keys' deck.
TEST_F(DeckFaults, EachDeckKeepsItsKeysAndAnEntryWithNoPlaceIsDroppedAlone) {
  const auto key = [](const std::string& context, const json& members) {
    json entry = {{"context", context}, {"action", "com.halvane.velloran.set"}, {"column", 0}, {"row", 0}};
    entry.update(members);
    return entry;
  };
  const json file = {
      {"deck", "plus"},
      {"keys",
       {
           key("OLD", json::object()),
           key("KEY", {{"deck", "plus"}, {"column", 3}, {"row", 1}}),
           key("DIAL", {{"deck", "plus"}, {"controller", "Encoder"}, {"action", "com.halvane.velloran.cycle"},
                        {"column", 3}}),
           // The same place, but a key's: no clash with the dial.
           key("KEY30", {{"deck", "plus"}, {"column", 3}}),
           key("PAST", {{"deck", "plus"}, {"column", 4}}),
           key("DIAL4", {{"deck", "plus"}, {"controller", "Encoder"}, {"column", 4}}),
           key("DIALROW", {{"deck", "plus"}, {"controller", "Encoder"}, {"row", 1}}),
           key("NODIAL", {{"controller", "Encoder"}}),
           key("ELSE", {{"deck", "mini"}}),
           key("SLIDER", {{"deck", "plus"}, {"controller", "Slider"}}),
       }},
  };
  WriteText(KeysFile(), file.dump());
  Start();
  EXPECT_NE(mDeck->Errors().find("6 of 10 keys"), std::string::npos) << mDeck->Errors();
  const json hello = Hello();
  EXPECT_EQ(hello["deck"], "plus");
  EXPECT_EQ(hello["dials"], 4);
  std::vector<std::string> shown;
  for (const json& entry : hello["keys"]) shown.push_back(entry["context"].get<std::string>() + " " +
                                                            entry["controller"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"KEY Keypad", "DIAL Encoder", "KEY30 Keypad"}));
  // The fifteen keys' deck keeps its key, in the file as it is written back.
  const json kept = json::parse(ReadText(KeysFile()));
  EXPECT_EQ(kept["deck"], "plus");
  ASSERT_EQ(kept["keys"].size(), 4u);
  EXPECT_EQ(kept["keys"][0]["context"], "OLD");
  EXPECT_EQ(kept["keys"][0]["deck"], "standard");
  EXPECT_EQ(kept["keys"][0]["controller"], "Keypad");
}

// Bodies were buffered up to 32 MB per connection (60 connections: 1.45 GB) before any answer.
TEST_F(DeckFaults, RequestBodiesAreRefusedBeforeTheyAreRead) {
  DeckProcess& deck = Start();
  const long before = PeakKiB(deck.Pid());
  std::vector<int> connections;
  for (int i = 0; i < 60; ++i) {
    const int fd = Connect(deck.Port());
    ASSERT_GE(fd, 0);
    connections.push_back(fd);
    SendAll(fd, "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(deck.Port()) +
                    "\r\nContent-Length: 8388608\r\n\r\n" + std::string(4096, 'x'));
  }
  // Answered at once, without waiting for the rest of the body; what still comes is not kept.
  const std::string more(1024 * 1024, 'x');
  for (const int fd : connections) {
    const std::string answer =
        ReadUntil(fd, 5s, [](const std::string& text) { return text.find("\r\n") != std::string::npos; });
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
    SendAll(fd, more);
    close(fd);
  }
  const long after = PeakKiB(deck.Pid());
  Report("deck peak memory before and after 60 requests with bodies of 8 MiB",
         std::to_string(before / 1024) + " MiB, " + std::to_string(after / 1024) + " MiB");
  if (kPlainBuild) {
    EXPECT_LT(after - before, 16 * 1024);
  }
  ASSERT_TRUE(deck.Running());
  EXPECT_EQ(HttpStatus(deck.Port(), Get("/", "127.0.0.1:" + std::to_string(deck.Port()))), 200);
}

// A page client that never read grew the deck to 244 MB while settings writes kept coming.
TEST_F(DeckFaults, APageThatDoesNotReadIsDroppedAndNothingIsLost) {
  DeckProcess& deck = Start();
  WebSocket stuck(deck.Port(), "/deck", OwnPage(deck), 4096);
  ASSERT_TRUE(stuck.Open());
  auto inspector = Inspector();
  json last;
  for (int i = 0; i < 400; ++i) {
    last = {{"direction", "output"}, {"write", i}, {"note", std::string(60 * 1024, static_cast<char>('a' + i % 26))}};
    ASSERT_TRUE(inspector->Send(json{{"event", "setSettings"}, {"context", "KEY1"}, {"payload", last}}.dump()));
  }
  EXPECT_EQ(SettingsSeen(*inspector), last);
  EXPECT_EQ(json::parse(ReadText(KeysFile()))["keys"][0]["settings"], last);
  EXPECT_TRUE(deck.WaitForOutput("dropped a connection that does not read"));
  const long peak = PeakKiB(deck.Pid());
  Report("deck peak memory after 400 writes of 60 KiB past a page that does not read",
         std::to_string(peak / 1024) + " MiB");
  if (kPlainBuild) {
    EXPECT_LT(peak, 96 * 1024);
  }
  std::size_t received = 0;
  EXPECT_TRUE(ReadToEnd(stuck.Fd(), 15s, &received)) << "the deck keeps the connection";
  Report("what the dropped page still received", std::to_string(received / 1024) + " KiB");
  ASSERT_TRUE(deck.Running());
  EXPECT_EQ(Hello()["keys"][0]["settings"], last);
}

// At the descriptor limit the deck once spun (10.5 s of CPU in 13 s) and a normal request timed out.
TEST_F(DeckFaults, AtTheDescriptorLimitTheDeckWaitsInsteadOfSpinning) {
  // A failed accept makes websocketpp compare the system's error code with an error condition, and
  // UndefinedBehaviorSanitizer's vptr check cannot see the type of libstdc++'s system category: it
  // ends the deck there. Nothing of the deck's own is in that path.
  if (!kPlainBuild) GTEST_SKIP() << "a sanitizer's vptr check stops websocketpp's accept error path";
  DeckLaunch launch;
  launch.openFiles = 100;
  DeckProcess& deck = Start(launch);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(deck.Port());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 300u);
  std::this_thread::sleep_for(1s);
  const double start = CpuSeconds(deck.Pid());
  std::this_thread::sleep_for(3s);
  const double used = CpuSeconds(deck.Pid()) - start;
  Report("deck CPU in 3 s at the descriptor limit with 300 idle connections", std::to_string(used) + " s");
  EXPECT_LT(used, 0.5);
  for (const int fd : idle) close(fd);
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    status = HttpStatus(deck.Port(), Get("/", "127.0.0.1:" + std::to_string(deck.Port())), 2s);
    if (status != 200) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Hello()["plugin"], "plugin connected");
}

TEST_F(DeckFaults, LinksOutOfTheServedFoldersAreNotFollowed) {
  const fs::path source = VELLORAN_SOURCE_DIR;
  const fs::path web = mRoot / "web";
  const fs::path bundle = mRoot / "bundle";
  const fs::path outside = mRoot / "outside";
  fs::copy(source / "demo/web", web, fs::copy_options::recursive);
  fs::copy(source / "com.halvane.velloran.sdPlugin", bundle, fs::copy_options::recursive);
  fs::create_directories(outside);
  WriteText(outside / "secret.txt", "not for the page\n");
  fs::create_symlink(outside / "secret.txt", web / "leak.txt");
  fs::create_directory_symlink(outside, web / "linked");
  fs::create_symlink(outside / "secret.txt", bundle / "images" / "leak.png");
  DeckLaunch launch;
  launch.webDir = web.string();
  launch.bundleDir = bundle.string();
  DeckProcess& deck = Start(launch);
  const std::string host = "127.0.0.1:" + std::to_string(deck.Port());
  const std::pair<const char*, int> rows[] = {
      {"/leak.txt", 404}, {"/linked/secret.txt", 404}, {"/plugin/images/leak.png", 404},
      {"/deck.js", 200},  {"/plugin/manifest.json", 200},
  };
  for (const auto& [resource, status] : rows) {
    SCOPED_TRACE(resource);
    EXPECT_EQ(HttpStatus(deck.Port(), Get(resource, host)), status);
  }
}

TEST_F(DeckFaults, ASecondDeckOnTheSameStateOrPortIsRefused) {
  DeckProcess& first = Start();
  DeckLaunch same;
  same.stateDir = State().string();
  DeckProcess second(same);
  EXPECT_EQ(second.WaitForExit(), 1);
  EXPECT_NE(second.Errors().find("another virtual deck is running on"), std::string::npos) << second.Errors();

  DeckLaunch busy;
  busy.stateDir = (mRoot / "other").string();
  busy.port = first.Port();
  DeckProcess third(busy);
  EXPECT_EQ(third.WaitForExit(), 1);
  EXPECT_NE(third.Errors().find("--port 0"), std::string::npos) << third.Errors();

  ASSERT_TRUE(first.Running());
  const json keys = json::parse(ReadText(KeysFile()))["keys"];
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["settings"], json::parse(kKeys)["keys"][0]["settings"]);
  EXPECT_EQ(Hello()["keys"].size(), 1u);
}
