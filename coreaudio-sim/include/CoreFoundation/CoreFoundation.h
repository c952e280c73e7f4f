/* Stand-in for the platform's CoreFoundation off Apple: the base types and the string calls the
   audio layer uses. Strings hold UTF-8 text and are reference counted. */
#ifndef VELLORAN_SIM_COREFOUNDATION_H
#define VELLORAN_SIM_COREFOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
#define VELLORAN_SIM_ENUM(type) enum : type
extern "C" {
#else
#define VELLORAN_SIM_ENUM(type) enum
#endif

typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef int32_t OSStatus;
typedef unsigned char Boolean;
typedef float Float32;

VELLORAN_SIM_ENUM(OSStatus){noErr = 0};

typedef long CFIndex;
typedef UInt32 CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct CFSimAllocator* CFAllocatorRef;
typedef const struct CFSimString* CFStringRef;
typedef struct CFSimRunLoop* CFRunLoopRef;

VELLORAN_SIM_ENUM(CFStringEncoding){kCFStringEncodingUTF8 = 0x08000100};

extern const CFAllocatorRef kCFAllocatorDefault;

/* A new string holding a copy of the terminated text, or null when the text is not valid in the
   encoding. The caller releases it. */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
/* The string's terminated text, or null when no direct pointer is available. */
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
/* Copies the terminated text into the buffer; false when it does not fit, and then the buffer's
   contents are undefined. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
void CFRelease(CFTypeRef cf);

#ifdef __cplusplus
}
#endif

#endif
