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
