/*
 * Turns a device name into the lines of a key's title: the bytes are decoded to code points, split
 * into words, packed into lines and encoded as UTF-8 again. Because the layout works on code
 * points, its limits count these rather than bytes, and a cut never splits a UTF-8 sequence. A
 * name that is empty or only spaces gives an empty title.
 */
#include "KeyTitle.h"

#include <cstddef>
#include <vector>

namespace {

constexpr std::size_t kLineLength = 10;
constexpr std::size_t kLines = 3;
const char32_t kEllipsis = U'\u2026';

// Lenient UTF-8 decoding: any malformed, overlong or surrogate sequence gives one U+FFFD per byte.
std::u32string Decode(const std::string& text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 0x6, so two bytes. A stray
    // continuation byte such as 0x80 fits no pattern and gets 0, which marks it invalid.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // The bytes 0xC0 0x80 decode to 0, below the 0x80 that two bytes must reach, so they are
    // rejected as overlong.
    valid = valid && c >= kSmallest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    out.push_back(valid ? c : U'\uFFFD');
    // After a bad sequence only its lead is skipped, so 0xE2 0x41 gives U+FFFD and then "A".
    i += valid ? length : 1;
  }
  return out;
}

std::string Encode(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Words, with spaces and control characters (a line break in a name too) between them.
std::vector<std::u32string> Words(const std::u32string& text) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (const char32_t c : text) {
    if (c <= U' ' || c == 0x7F) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

std::string KeyTitle(const std::string& name) {
  // Lines filled word by word; a word longer than a line is cut into line-long pieces.
  std::vector<std::u32string> lines;
  for (const std::u32string& word : Words(Decode(name))) {
    if (!lines.empty() && lines.back().size() + 1 + word.size() <= kLineLength) {
      lines.back() += U' ';
      lines.back() += word;
      continue;
    }
    // Twelve characters become pieces of 10 and 2, and the next word may still join the 2.
    for (std::size_t at = 0; at < word.size(); at += kLineLength) lines.push_back(word.substr(at, kLineLength));
  }
  if (lines.size() > kLines) {
    // The last line takes what it can of the rest, and the ellipsis says there is more.
    std::u32string rest = lines[kLines - 1];
    for (std::size_t i = kLines; i < lines.size(); ++i) rest += U' ' + lines[i];
    // A fourth line exists only because the third, a space and the next piece exceeded ten
    // characters, so this shortens and never pads. Nine leaves room for the ellipsis.
    rest.resize(kLineLength - 1);
    while (!rest.empty() && rest.back() == U' ') rest.pop_back();
    lines.resize(kLines);
    lines.back() = rest + kEllipsis;
  }
  std::u32string title;
  for (const std::u32string& line : lines) {
    if (!title.empty()) title += U'\n';
    title += line;
  }
  return Encode(title);
}
