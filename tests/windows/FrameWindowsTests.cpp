// The frame's Windows parts under Wine: the executable's path from the loader, in UTF-16, and the
// language file found beside it. The executable sits in a folder whose name no ANSI code page has.
#include <gtest/gtest.h>

#include "ESDLocalizer.h"
#include "ESDUtilities.h"

TEST(WindowsFrame, TheExecutablePathIsTheLoadersInUTF16) {
  const filesystem::path path = ESDUtilities::GetPluginExecutablePath();
  EXPECT_TRUE(path.is_absolute()) << path.u8string();
  EXPECT_EQ(path.filename().wstring(), L"windows_frame_tests.exe");
  EXPECT_EQ(path.parent_path().filename().wstring(), L"frame-\u65e5\u672c");
}

TEST(WindowsFrame, TheLanguageFileIsFoundBesideTheExecutable) {
  EXPECT_EQ(ESDLocalizer("de").GetLocalizedStringIntern("Greeting"), "Hallo");
  EXPECT_EQ(ESDLocalizer("zh_CN").GetLocalizedStringIntern("Greeting"), "\u4f60\u597d");
  EXPECT_EQ(ESDLocalizer("xx").GetLocalizedStringIntern("Greeting"), "Greeting");
}

#include "ESDLaunchArgumentsWindows.h"

// The system's UTF-16 arguments as the frame reads them: names in any script, characters outside
// the basic plane, and an unpaired surrogate as U+FFFD; quotes and backslashes are the splitter's
// business, done before, and stay as they are.
TEST(WindowsFrame, LaunchArgumentsReachTheFrameInUTF8) {
  EXPECT_EQ(ESDArgumentToUTF8(L"Ger\u00e4t"), "Ger\xc3\xa4t");
  EXPECT_EQ(ESDArgumentToUTF8(L"\u65e5\u672c"), "\xe6\x97\xa5\xe6\x9c\xac");
  EXPECT_EQ(ESDArgumentToUTF8(L"\uff02quoted\uff02"), "\xef\xbc\x82quoted\xef\xbc\x82");
  EXPECT_EQ(ESDArgumentToUTF8(L"\xd83c\xdfa7"), "\xf0\x9f\x8e\xa7");
  EXPECT_EQ(ESDArgumentToUTF8(L"a\xd83c" L"b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(ESDArgumentToUTF8(L"a\xdfa7"), "a\xef\xbf\xbd");
  EXPECT_EQ(ESDArgumentToUTF8(L"\xd83c"), "\xef\xbf\xbd");
  EXPECT_EQ(ESDArgumentToUTF8(L"{\"a\":\"b\\\\\\\"c\"}"), "{\"a\":\"b\\\\\\\"c\"}");
  EXPECT_EQ(ESDArgumentToUTF8(L"\\\\server\\share\\"), "\\\\server\\share\\");
  EXPECT_EQ(ESDArgumentToUTF8(L""), "");
  EXPECT_EQ(ESDArgumentToUTF8(nullptr), "");
}
