// Device names made to fit on a key.
#include <gtest/gtest.h>

#include "KeyTitle.h"

TEST(KeyTitle, BreaksBetweenWordsAndCutsWhatDoesNotFit) {
  EXPECT_EQ(KeyTitle(""), "");
  EXPECT_EQ(KeyTitle("Speakers"), "Speakers");
  EXPECT_EQ(KeyTitle("Bose QC35 II"), "Bose QC35\nII");
  EXPECT_EQ(KeyTitle("Internal Speakers"), "Internal\nSpeakers");
  EXPECT_EQ(KeyTitle("MacBook Pro Speakers"), "MacBook\nPro\nSpeakers");
  EXPECT_EQ(KeyTitle("USB Audio Device Analog Stereo"), "USB Audio\nDevice\nAnalog St\u2026");
  // Blanks, tabs and line breaks in a name only separate words.
  EXPECT_EQ(KeyTitle("  Line\n\tOut  "), "Line Out");
  // A word longer than a line is cut into pieces.
  EXPECT_EQ(KeyTitle("Supercalifragilistic"), "Supercalif\nragilistic");
  EXPECT_EQ(KeyTitle(std::string(40, 'a')), "aaaaaaaaaa\naaaaaaaaaa\naaaaaaaaa\u2026");
  // Characters, not bytes, fill a line.
  EXPECT_EQ(KeyTitle("Kopfhörer über USB"), "Kopfhörer\nüber USB");
  EXPECT_EQ(KeyTitle("イヤホンマイクロフォン"), "イヤホンマイクロフォ\nン");
}

TEST(KeyTitle, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(KeyTitle("Ac\xff me"), "Ac\uFFFD me");
  EXPECT_EQ(KeyTitle("H1\xed\xa0\x80"), "H1\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(KeyTitle("\xc0\xaf"), "\uFFFD\uFFFD");                // overlong
  EXPECT_EQ(KeyTitle("x\xe2\x82"), "x\uFFFD\uFFFD");              // cut short
  EXPECT_EQ(KeyTitle("\xf0\x9f\x8e\xa7 Set"), "\xf0\x9f\x8e\xa7 Set");
}
