// Device names made to fit on a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Fewer lines (a volume key's name above its volume), and a dial's strip: one line of sixteen.
TEST(KeyTitle, OtherShapesByTheSameRules) {
  EXPECT_EQ(KeyTitle("MacBook Pro Speakers", 2), "MacBook\nPro Speak\u2026");
  EXPECT_EQ(KeyTitle("Internal Speakers", 2), "Internal\nSpeakers");
  EXPECT_EQ(StripTitle("USB Headphones"), "USB Headphones");
  EXPECT_EQ(StripTitle("Internal Speakers"), "Internal Speake\u2026");
  EXPECT_EQ(StripTitle("MacBook Pro Speakers"), "MacBook Pro Spe\u2026");
  EXPECT_EQ(StripTitle(std::string(20, 'a')), std::string(15, 'a') + "\u2026");
  EXPECT_EQ(StripTitle("Ac\xff me"), "Ac\uFFFD me");
  EXPECT_EQ(StripTitle(""), "");
}

TEST(KeyTitle, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(KeyTitle("Ac\xff me"), "Ac\uFFFD me");
  EXPECT_EQ(KeyTitle("H1\xed\xa0\x80"), "H1\uFFFD\uFFFD\uFFFD");  // a surrogate
  EXPECT_EQ(KeyTitle("\xc0\xaf"), "\uFFFD\uFFFD");                // overlong
  EXPECT_EQ(KeyTitle("x\xe2\x82"), "x\uFFFD\uFFFD");              // cut short
  EXPECT_EQ(KeyTitle("\xf0\x9f\x8e\xa7 Set"), "\xf0\x9f\x8e\xa7 Set");
}

// A line holds ten characters as a reader counts them: an emoji sequence, a flag, a letter with its
// marks or a syllable of Hangul jamo is one, and a line never starts or ends inside one.
TEST(KeyTitle, CountsAndCutsWhatAReaderSeesAsOneCharacter) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  EXPECT_EQ(KeyTitle("abcdefghi" + family + "x"), "abcdefghi" + family + "\nx");
  EXPECT_EQ(KeyTitle(family + family + family), family + family + family);
  // Flags are pairs of regional indicators: a cut between pairs keeps each flag whole.
  const std::string germany = "\U0001F1E9\U0001F1EA", france = "\U0001F1EB\U0001F1F7";
  EXPECT_EQ(KeyTitle("abcdefghi" + germany + france), "abcdefghi" + germany + "\n" + france);
  // A skin tone and a variation selector stay with their emoji.
  EXPECT_EQ(KeyTitle("abcdefghi\U0001F44D\U0001F3FD\u2764\uFE0Fz"), "abcdefghi\U0001F44D\U0001F3FD\n\u2764\uFE0Fz");
  // Combining marks stay with their letters.
  EXPECT_EQ(KeyTitle("abcdefghie\u0301x"), "abcdefghie\u0301\nx");
  EXPECT_EQ(KeyTitle("Cafe\u0301 Lautsprecher"), "Cafe\u0301\nLautsprech\ner");
  // Conjoining Hangul jamo: four syllables of three jamo each are four characters.
  const std::string han = "\u1112\u1161\u11AB", guk = "\u1100\u116E\u11A8", eo = "\u110B\u1165";
  EXPECT_EQ(KeyTitle(han + guk + eo + han + " " + guk), han + guk + eo + han + " " + guk);
  // The ellipsis does not split a character either.
  EXPECT_EQ(KeyTitle(std::string(27, 'a') + "e\u0301\u0301" + family + "xyz"),
            "aaaaaaaaaa\naaaaaaaaaa\naaaaaaae\u0301\u0301" + family + "\u2026");
}

TEST(KeyTitle, UnicodeLineAndParagraphSeparatorsOnlySeparateWords) {
  EXPECT_EQ(KeyTitle("Line\u2028Out"), "Line Out");
  EXPECT_EQ(KeyTitle("Line\u2029Out"), "Line Out");
  EXPECT_EQ(KeyTitle("Line\u0085Out"), "Line Out");
  EXPECT_EQ(KeyTitle("\u2028Headset\u2029\u2029Microphone\u0085"), "Headset\nMicrophone");
}

// Every line ends the overrides, embeddings and isolates still open at its end, so an unclosed one
// in a name cannot turn the lines after it (or the host's own text) around; the next line opens
// them again, so the name reads as it was written.
TEST(KeyTitle, EachLineEndsTheBidirectionalControlsOpenInIt) {
  const std::string rlo = "\u202E", rle = "\u202B", pdf = "\u202C", rli = "\u2067", fsi = "\u2068", pdi = "\u2069";
  EXPECT_EQ(KeyTitle(rlo + "Speakers"), rlo + "Speakers" + pdf);
  EXPECT_EQ(KeyTitle(rlo + "abc" + pdf + " x"), rlo + "abc" + pdf + " x");
  EXPECT_EQ(KeyTitle(rli + rle + "abc"), rli + rle + "abc" + pdf + pdi);
  // A PDF does not end an embedding opened outside the isolate it is in; a PDI ends what its
  // isolate opened as well.
  EXPECT_EQ(KeyTitle(rle + rli + "a" + pdf), rle + rli + "a" + pdf + pdi + pdf);
  EXPECT_EQ(KeyTitle(fsi + rle + "a" + pdi + "b"), fsi + rle + "a" + pdi + "b");
  // A closer with nothing open is left as it is.
  EXPECT_EQ(KeyTitle("a" + pdf + pdi), "a" + pdf + pdi);
  // Cut into lines, each line is closed and the next opens again.
  EXPECT_EQ(KeyTitle(rlo + "abcdefghijklmnop"), rlo + "abcdefghi" + pdf + "\n" + rlo + "jklmnop" + pdf);
  EXPECT_EQ(KeyTitle(rli + "Internal Speakers" + pdi), rli + "Internal" + pdi + "\n" + rli + "Speakers" + pdi);
  EXPECT_EQ(KeyTitle(rlo + std::string(40, 'a')),
            rlo + "aaaaaaaaa" + pdf + "\n" + rlo + "aaaaaaaaaa" + pdf + "\n" + rlo + "aaaaaaaaa\u2026" + pdf);
}

// The Unicode version in a line such as "# GraphemeBreakTest-15.0.0.txt" or "... the Unicode 15.0.0
// data files ...": its first number of three parts.
std::string VersionIn(const std::string& line) {
  const auto at = std::find_if(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::string version(at, std::find_if(at, line.end(), [](char c) { return !(c == '.' || (c >= '0' && c <= '9')); }));
  while (!version.empty() && version.back() == '.') version.pop_back();
  return version;
}

// The standard's own break tests (Debian's unicode-data package, which the test command installs):
// every line, "÷ 0061 × 0308 ÷" for one cluster of U+0061 U+0308, must split as it says. They are
// of the Unicode version the committed table was made from (scripts/unicode-tables).
TEST(KeyTitle, GraphemeClustersPassTheStandardsBreakTests) {
  const char* path = "/usr/share/unicode/auxiliary/GraphemeBreakTest.txt";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path << " is missing: install the unicode-data package";
  std::string header;
  std::getline(file, header);
  std::ifstream table(std::string(VELLORAN_BUNDLE_DIR) + "/../Sources/GraphemeBreakTable.inc");
  std::string made;
  std::getline(table, made);
  ASSERT_FALSE(VersionIn(made).empty()) << made;
  ASSERT_EQ(VersionIn(header), VersionIn(made))
      << "the break tests and the table are of different Unicode versions: run scripts/unicode-tables";
  const auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    return out;
  };
  std::size_t cases = 0;
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::vector<std::string> expected;
    std::string text, field;
    while (fields >> field) {
      if (field == "\u00F7") {
        expected.emplace_back();
      } else if (field != "\u00D7") {
        const std::string character = utf8(static_cast<char32_t>(std::stoul(field, nullptr, 16)));
        text += character;
        expected.back() += character;
      }
    }
    if (expected.empty()) continue;
    expected.pop_back();  // the break after the last character opens nothing
    EXPECT_EQ(GraphemeClusters(text), expected) << line;
    ++cases;
  }
  EXPECT_GT(cases, 600u);
}
