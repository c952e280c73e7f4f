#include "KeyTitle.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace {

// The title item of the strip's layouts is 136 pixels wide, at a 16 pixel font.
constexpr std::size_t kStripLineLength = 16;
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

// The grapheme-break property of a character (Extended_Pictographic counted as one more value).
enum class GraphemeBreak : unsigned char {
  Other, CR, LF, Control, Extend, ZWJ, RegionalIndicator, Prepend, SpacingMark, L, V, T, LV, LVT,
  ExtendedPictographic
};

struct GraphemeRange {
  char32_t first;
  char32_t last;
  GraphemeBreak property;
};

constexpr GraphemeRange kGraphemeRanges[] = {
#include "GraphemeBreakTable.inc"
};

GraphemeBreak PropertyOf(char32_t c) {
  // Hangul syllables: an LV every 28 code points, LVT between.
  if (c >= 0xAC00 && c <= 0xD7A3) return (c - 0xAC00) % 28 == 0 ? GraphemeBreak::LV : GraphemeBreak::LVT;
  const auto* end = std::end(kGraphemeRanges);
  const auto* range = std::upper_bound(std::begin(kGraphemeRanges), end, c,
                                       [](char32_t value, const GraphemeRange& r) { return value < r.first; });
  if (range == std::begin(kGraphemeRanges)) return GraphemeBreak::Other;
  --range;
  return c <= range->last ? range->property : GraphemeBreak::Other;
}

// Extended grapheme clusters: what a reader takes for one character.
std::vector<std::u32string> Clusters(const std::u32string& text) {
  using P = GraphemeBreak;
  std::vector<std::u32string> clusters;
  P previous = P::Other;
  bool emoji = false;          // the text so far ends in a pictograph and its extenders
  bool joinedEmoji = false;    // ... and then a zero-width joiner
  std::size_t indicators = 0;  // regional indicators just before, for pairing them into flags
  for (const char32_t c : text) {
    const P p = PropertyOf(c);
    const auto is = [](P value, std::initializer_list<P> set) {
      return std::find(set.begin(), set.end(), value) != set.end();
    };
    bool join;
    if (clusters.empty()) {
      join = false;
    } else if (previous == P::CR && p == P::LF) {
      join = true;
    } else if (is(previous, {P::CR, P::LF, P::Control}) || is(p, {P::CR, P::LF, P::Control})) {
      join = false;
    } else if (previous == P::L) {
      join = is(p, {P::L, P::V, P::LV, P::LVT, P::Extend, P::ZWJ, P::SpacingMark});
    } else if (is(previous, {P::LV, P::V}) && is(p, {P::V, P::T})) {
      join = true;
    } else if (is(previous, {P::LVT, P::T}) && p == P::T) {
      join = true;
    } else if (is(p, {P::Extend, P::ZWJ, P::SpacingMark}) || previous == P::Prepend) {
      join = true;
    } else if (previous == P::ZWJ && p == P::ExtendedPictographic) {
      join = joinedEmoji;
    } else if (previous == P::RegionalIndicator && p == P::RegionalIndicator) {
      join = indicators % 2 == 1;
    } else {
      join = false;
    }
    if (join) {
      clusters.back().push_back(c);
    } else {
      clusters.emplace_back(1, c);
    }
    joinedEmoji = p == P::ZWJ && emoji;
    emoji = p == P::ExtendedPictographic || (emoji && p == P::Extend);
    indicators = p == P::RegionalIndicator ? indicators + 1 : 0;
    previous = p;
  }
  return clusters;
}

using Line = std::vector<std::u32string>;  // its characters, as clusters

// Words, with spaces, control characters and line breaks (the name's own line breaks too) between
// them; each word as its characters.
std::vector<Line> Words(const std::u32string& text) {
  const auto separates = [](char32_t c) { return c <= U' ' || c == 0x7F || c == 0x85 || c == 0x2028 || c == 0x2029; };
  std::vector<Line> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && separates(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !separates(text[end])) ++end;
    if (end > at) words.push_back(Clusters(text.substr(at, end - at)));
    at = end;
  }
  return words;
}

bool OpensEmbedding(char32_t c) { return c == 0x202A || c == 0x202B || c == 0x202D || c == 0x202E; }
bool OpensIsolate(char32_t c) { return c >= 0x2066 && c <= 0x2068; }
constexpr char32_t kPopDirectionalFormatting = 0x202C;
constexpr char32_t kPopDirectionalIsolate = 0x2069;

// One line of the title: the overrides, embeddings and isolates still open from the lines before
// are opened again, and the ones open at its end are ended there, so that no line turns the text
// after it around. `open` holds what is open, innermost last, and is carried to the next line.
std::u32string WithDirectionsEnded(const Line& line, std::u32string& open) {
  std::u32string out = open;
  for (const std::u32string& cluster : line) {
    out += cluster;
    for (const char32_t c : cluster) {
      if (OpensEmbedding(c) || OpensIsolate(c)) {
        open.push_back(c);
      } else if (c == kPopDirectionalFormatting) {
        // Ends the innermost embedding, but none opened outside the isolate it stands in.
        if (!open.empty() && !OpensIsolate(open.back())) open.pop_back();
      } else if (c == kPopDirectionalIsolate) {
        // Ends the innermost isolate and whatever was opened inside it.
        const auto isolate = std::find_if(open.rbegin(), open.rend(), OpensIsolate);
        if (isolate != open.rend()) open.erase(std::prev(isolate.base()), open.end());
      }
    }
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    out.push_back(OpensIsolate(*it) ? kPopDirectionalIsolate : kPopDirectionalFormatting);
  }
  return out;
}

}  // namespace

std::string KeyTitle(const std::string& name, std::size_t maxLines, std::size_t lineLength) {
  // Lines filled word by word; a word longer than a line is cut into line-long pieces.
  std::vector<Line> lines;
  for (const Line& word : Words(Decode(name))) {
    if (!lines.empty() && lines.back().size() + 1 + word.size() <= lineLength) {
      lines.back().push_back(U" ");
      lines.back().insert(lines.back().end(), word.begin(), word.end());
      continue;
    }
    for (std::size_t at = 0; at < word.size(); at += lineLength) {
      lines.emplace_back(word.begin() + static_cast<std::ptrdiff_t>(at),
                         word.begin() + static_cast<std::ptrdiff_t>(std::min(at + lineLength, word.size())));
    }
  }
  if (lines.size() > maxLines) {
    // The last line takes what it can of the rest, and the ellipsis says there is more.
    Line rest = lines[maxLines - 1];
    for (std::size_t i = maxLines; i < lines.size(); ++i) {
      rest.push_back(U" ");
      rest.insert(rest.end(), lines[i].begin(), lines[i].end());
    }
    rest.resize(lineLength - 1);
    while (!rest.empty() && rest.back() == U" ") rest.pop_back();
    rest.emplace_back(1, kEllipsis);
    lines.resize(maxLines);
    lines.back() = std::move(rest);
  }
  std::u32string title;
  std::u32string open;
  for (const Line& line : lines) {
    if (!title.empty()) title += U'\n';
    title += WithDirectionsEnded(line, open);
  }
  return Encode(title);
}

std::string StripTitle(const std::string& name) { return KeyTitle(name, 1, kStripLineLength); }

std::vector<std::string> GraphemeClusters(const std::string& text) {
  std::vector<std::string> clusters;
  for (const std::u32string& cluster : Clusters(Decode(text))) clusters.push_back(Encode(cluster));
  return clusters;
}
