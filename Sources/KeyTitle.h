// A device name made to fit on a key: a few short lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// At most `lines` lines (a key's three) of at most `lineLength` characters (ten, at least two),
// broken between words where it can; what does not fit ends in "…". A character is what a reader
// takes for one (an extended grapheme cluster: an emoji sequence, a flag, a letter with its marks),
// never cut apart. Bytes that are not UTF-8 become U+FFFD, so the title can always be sent. Each
// line ends the bidirectional overrides, embeddings and isolates still open at its end and the next
// line opens them again.
std::string KeyTitle(const std::string& name, std::size_t lines = 3, std::size_t lineLength = 10);

// The title of a dial's strip, by the same rules: one line, as many characters as the title of the
// strip's layouts shows.
std::string StripTitle(const std::string& name);

// The text's extended grapheme clusters, in order; bytes that are not UTF-8 become U+FFFD.
std::vector<std::string> GraphemeClusters(const std::string& text);
