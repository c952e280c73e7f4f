// What a running process holds and has used, read from /proc (Linux): for resource checks on the
// real executables and for the benchmark's figures. A field that cannot be read is -1.
#pragma once

#include <sys/types.h>

struct ProcessStats {
  long cpuTicks = -1;         // user + system time of all its threads, in clock ticks
  long rssKiB = -1;           // VmRSS
  long peakKiB = -1;          // VmHWM, the peak resident set
  int descriptors = -1;       // entries of /proc/<pid>/fd
  int threads = -1;           // entries of /proc/<pid>/task
  long contextSwitches = -1;  // voluntary and involuntary, over its threads: every wake-up counts
};

ProcessStats ReadProcessStats(pid_t pid);

// Whether this build runs under AddressSanitizer or ThreadSanitizer. They keep freed memory aside
// for a while (AddressSanitizer's quarantine) or shadow all of it: the resident size of such a build
// says nothing about leaks; its leak check at exit does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif
