// CoreFoundation strings for the simulated service: UTF-8 text with a reference count.
#include "SimStrings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SimulatedAudioService.h"

// What a CFStringRef points to here. The count starts at 1 for whoever created the string, and is
// mutable because the references handed out are pointers to const.
struct CFSimString {
  std::string text;
  mutable std::atomic<long> references{1};
};

namespace {

std::atomic<bool> sDirectPointers{true};
std::atomic<std::size_t> sLiveStrings{0};

const CFSimString* Unwrap(CFTypeRef value) { return static_cast<const CFSimString*>(value); }

}  // namespace

namespace CoreAudioSim {

// While this is off, CFStringGetCStringPtr answers null and callers have to copy the text through
// CFStringGetCString.
void SetDirectStringPointersAvailable(bool available) { sDirectPointers = available; }
std::size_t LiveStringCount() { return sLiveStrings; }

namespace Strings {

CFStringRef Make(const std::string& text) {
  auto* string = new CFSimString{text};
  ++sLiveStrings;
  return string;
}

const std::string& Text(CFStringRef string) { return Unwrap(string)->text; }

// Decodes one character per round: the lead byte gives the length and the top bits, and each
// following byte adds six more. E2 82 AC gives 0x2, 0x82, then 0x20AC.
bool IsValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text; without this test the loop below would read past
    // it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3Fu);
    }
    // Indexed by length, the smallest value that needs that many bytes. C0 80 decodes to 0 in two
    // bytes, below 0x80, and is refused as overlong; surrogates and values above 0x10FFFF are
    // refused as well.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace Strings
}  // namespace CoreAudioSim

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  const std::string text(cStr);
  if (!CoreAudioSim::Strings::IsValidUtf8(text)) return nullptr;
  return CoreAudioSim::Strings::Make(text);
}

// The pointer leads into the string itself and is good until the last reference is released.
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  if (theString == nullptr || encoding != kCFStringEncodingUTF8 || !sDirectPointers) return nullptr;
  return Unwrap(theString)->text.c_str();
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (theString == nullptr || buffer == nullptr || bufferSize <= 0 || encoding != kCFStringEncodingUTF8) return false;
  const std::string& text = Unwrap(theString)->text;
  const auto capacity = static_cast<std::size_t>(bufferSize);
  // The terminator needs room too: five bytes of text need a buffer of 6. With 5 or fewer,
  // `capacity` is at most the text's size, so the copy stays within the text.
  if (text.size() + 1 > capacity) {
    // The worst the platform may leave behind: the buffer full of text and no terminator.
    std::memcpy(buffer, text.data(), capacity);
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

void CFRelease(CFTypeRef cf) {
  if (cf == nullptr) {
    std::fputs("CFRelease: null reference\n", stderr);
    std::abort();
  }
  const CFSimString* string = Unwrap(cf);
  // The decrement is atomic, so exactly one release sees 0 and deletes the string.
  if (--string->references == 0) {
    delete string;
    --sLiveStrings;
  }
}

}  // extern "C"
