// The support services: JSON accessors, the localizer, the path rules, sleeping and the
// executable's path.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "EPLJSONUtils.h"
#include "ESDLocalizer.h"
#include "ESDUtilities.h"
#include "FrameTest.h"

using json = nlohmann::json;

// ---- JSON accessors ----

TEST(EPLJSONUtils, GetIntByNameTakesIntegersOnly) {
  const json value = json::parse(R"({"five":5,"minus":-5,"float":5.0,"exp":1e3,"text":"5","flag":true,
    "wrap":4294967301,"big":18446744073709551615,"min":-2147483649,"nothing":null})");
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "five", 9), 5);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "minus", 9), -5);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "float", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "exp", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "text", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "flag", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "nothing", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "missing", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "Five", 9), 9);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "wrap", 9), 5);  // low 32 bits of 2^32 + 5
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "big", 9), -1);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "min", 9), INT_MAX);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "five"), 5);
  EXPECT_EQ(EPLJSONUtils::GetIntByName(value, "missing"), 0);
  for (const json& notObject : {json::array({5}), json(nullptr), json(5), json("five"), json(true)}) {
    EXPECT_EQ(EPLJSONUtils::GetIntByName(notObject, "five", 9), 9) << notObject;
  }
}

TEST(EPLJSONUtils, GetStringByNameTakesStringsOnly) {
  const json value = {{"text", "ü"}, {"empty", ""}, {"nothing", nullptr}, {"number", 1}, {"list", {"a"}}};
  EXPECT_EQ(EPLJSONUtils::GetStringByName(value, "text", "d"), "ü");
  EXPECT_EQ(EPLJSONUtils::GetStringByName(value, "empty", "d"), "");
  EXPECT_EQ(EPLJSONUtils::GetStringByName(value, "nothing", "d"), "d");
  EXPECT_EQ(EPLJSONUtils::GetStringByName(value, "number", "d"), "d");
  EXPECT_EQ(EPLJSONUtils::GetStringByName(value, "list", "d"), "d");
  EXPECT_EQ(EPLJSONUtils::GetStringByName(value, "missing"), "");
  EXPECT_EQ(EPLJSONUtils::GetStringByName(json::array({"text"}), "text", "d"), "d");
}

TEST(EPLJSONUtils, GetObjectByNameCopiesObjectsAndOtherwiseLeavesTheOutput) {
  const json value = {{"object", {{"a", 1}}}, {"empty", json::object()}, {"list", {1, 2}}, {"nothing", nullptr}};
  const json before = {{"kept", true}};
  for (const char* name : {"list", "nothing", "missing", "Object"}) {
    json out = before;
    EXPECT_FALSE(EPLJSONUtils::GetObjectByName(value, name, out)) << name;
    EXPECT_EQ(out, before) << name;
  }
  json out = before;
  EXPECT_TRUE(EPLJSONUtils::GetObjectByName(value, "object", out));
  EXPECT_EQ(out, json({{"a", 1}}));  // replaced, not merged
  EXPECT_TRUE(EPLJSONUtils::GetObjectByName(value, "empty", out));
  EXPECT_EQ(out, json::object());
  out = before;
  EXPECT_FALSE(EPLJSONUtils::GetObjectByName(json::array({value}), "object", out));
  EXPECT_EQ(out, before);
}

// ---- Localizer ----
// The localization files sit next to this test executable (see CMakeLists.txt).

struct LocalizerCase {
  const char* name;
  std::string language;
  std::string greeting;  // the lookup of "Greeting"
};

class LocalizerFile : public ::testing::TestWithParam<LocalizerCase> {};

TEST_P(LocalizerFile, LoadsOnlyAPlainLanguageFileNextToTheExecutable) {
  const auto& row = GetParam();
  EXPECT_EQ(ESDLocalizer(row.language).GetLocalizedStringIntern("Greeting"), row.greeting);
}

INSTANTIATE_TEST_SUITE_P(
    Languages, LocalizerFile,
    ::testing::Values(
        LocalizerCase{"de", "de", "Hallo"}, LocalizerCase{"en", "en", "Hello"},
        LocalizerCase{"ptBR", "pt-BR", "Olá"}, LocalizerCase{"zhCN", "zh_CN", "你好"},
        LocalizerCase{"longestName", std::string(64, 'a'), "loaded"},
        LocalizerCase{"missingFile", "xx", "Greeting"}, LocalizerCase{"empty", "", "Greeting"},
        LocalizerCase{"notJson", "bad", "Greeting"}, LocalizerCase{"localizationArray", "array", "Greeting"},
        LocalizerCase{"noLocalization", "nolocalization", "Greeting"},
        LocalizerCase{"trailingDocument", "trailing", "Greeting"},
        // Each of these would reach an existing, loadable file if it were taken as a path.
        LocalizerCase{"traversal", "../frame/de", "Greeting"}, LocalizerCase{"subfolder", "sub/de", "Greeting"},
        LocalizerCase{"backslash", "sub\\de", "Greeting"}, LocalizerCase{"dot", ".", "Greeting"},
        LocalizerCase{"dotDot", "..", "Greeting"}, LocalizerCase{"nul", std::string("de\0x", 4), "Greeting"},
        LocalizerCase{"tooLong", std::string(65, 'a'), "Greeting"}),
    RowName());

TEST(Localizer, LookupReturnsTheStringOrTheKey) {
  const ESDLocalizer german("de");
  EXPECT_EQ(german.GetLocalizedStringIntern("Greeting"), "Hallo");
  EXPECT_EQ(german.GetLocalizedStringIntern("greeting"), "greeting");
  EXPECT_EQ(german.GetLocalizedStringIntern("Number"), "Number");  // not a string
  EXPECT_EQ(german.GetLocalizedStringIntern("Nothing"), "Nothing");
  EXPECT_EQ(german.GetLocalizedStringIntern("Description"), "Description");  // outside "Localization"
  EXPECT_EQ(german.GetLocalizedStringIntern(""), "");
}

// The only test in this executable that creates the process-wide localizer.
TEST(Localizer, TheFirstInitializeWins) {
  EXPECT_EQ(ESDLocalizer::GetLocalizedString("Greeting"), "Greeting");
  ESDLocalizer::Initialize("de");
  EXPECT_EQ(ESDLocalizer::GetLocalizedString("Greeting"), "Hallo");
  ESDLocalizer::Initialize("en");
  EXPECT_EQ(ESDLocalizer::GetLocalizedString("Greeting"), "Hallo");
  EXPECT_EQ(ESDLocalizer::GetLocalizedString("Absent"), "Absent");
}

// ---- Paths ----

struct PathCase {
  std::string path, joined, parent, fileName;  // joined: AddPathComponent(path, "c.json")
};

TEST(ESDUtilities, PathRules) {
  const PathCase rows[] = {
      {"/a/b", "/a/b/c.json", "/a", "b"},  {"/a/b/", "/a/b/c.json", "/a", "b"},
      {"/a/b//", "/a/b//c.json", "/a", "b"}, {"/a//b", "/a//b/c.json", "/a/", "b"},
      {"/a", "/a/c.json", "/", "a"},       {"/", "/c.json", "/", "/"},
      {"///", "///c.json", "/", ""},       {"a/b", "a/b/c.json", "", "b"},
      {"a", "a/c.json", "", "a"},          {"", "c.json", "/", "/"},
      {"/a\\b", "/a\\b/c.json", "/", "a\\b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("path \"" + row.path + "\"");
    EXPECT_EQ(ESDUtilities::AddPathComponent(row.path, "c.json"), row.joined);
    EXPECT_EQ(ESDUtilities::GetParentDirectoryPath(row.path), row.parent);
    EXPECT_EQ(ESDUtilities::GetFileName(row.path), row.fileName);
  }
  EXPECT_EQ(ESDUtilities::AddPathComponent("/a/b", "/c.json"), "/a/b/c.json");
  EXPECT_EQ(ESDUtilities::AddPathComponent("/a/b/", "/c.json"), "/a/b/c.json");
  EXPECT_EQ(ESDUtilities::AddPathComponent("/a/b//", "/c"), "/a/b//c");
  EXPECT_EQ(ESDUtilities::AddPathComponent("/a/", "//c"), "/a//c");
  EXPECT_EQ(ESDUtilities::AddPathComponent("/a", ""), "/a/");
  EXPECT_EQ(ESDUtilities::AddPathComponent("/a/", ""), "/a/");
  EXPECT_EQ(ESDUtilities::AddPathComponent("", "/x"), "/x");
  EXPECT_EQ(ESDUtilities::AddPathComponent("", ""), "");
}

// ---- Sleep and executable path ----

TEST(ESDUtilities, DoSleepSleepsAtLeastTheTimeAskedForAndNothingForNegativeValues) {
  ESDUtilities::DoSleep(-1);  // a wrapped microsecond count would sleep for over an hour
  ESDUtilities::DoSleep(INT_MIN);
  ESDUtilities::DoSleep(0);
  const auto start = std::chrono::steady_clock::now();
  ESDUtilities::DoSleep(20);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(ESDUtilities, GetPluginExecutablePathIsThisExecutable) {
  const filesystem::path path = ESDUtilities::GetPluginExecutablePath();
  EXPECT_TRUE(path.is_absolute()) << path;
  EXPECT_EQ(path.filename(), "frame_tests");
#ifdef __linux__
  EXPECT_TRUE(filesystem::equivalent(path, "/proc/self/exe"));
#endif
  EXPECT_EQ(ESDUtilities::GetPluginExecutablePath(), path);
}
