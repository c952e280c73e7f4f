#include "GlibcCompat.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

namespace Halvane::Portable {
namespace {

std::atomic<bool> sUseGlibc{true};

// glibc's own function of a given version, or nullptr when the running glibc is older.
struct GlibcFunction {
  const char* name;
  const char* version;
  std::atomic<void*> address{nullptr};
  std::atomic<bool> looked{false};

  void* Get() {
    if (!sUseGlibc.load(std::memory_order_relaxed)) return nullptr;
    // Looked up before main (below), so a throw never waits for the loader; a race only looks twice.
    if (!looked.load(std::memory_order_acquire)) {
      address.store(dlvsym(RTLD_DEFAULT, name, version), std::memory_order_relaxed);
      looked.store(true, std::memory_order_release);
    }
    return address.load(std::memory_order_relaxed);
  }
};

GlibcFunction sArc4Random{"arc4random", "GLIBC_2.36"};
GlibcFunction sFindObject{"_dl_find_object", "GLIBC_2.35"};

__attribute__((constructor)) void LookUpGlibcFunctions() {
  sArc4Random.Get();
  sFindObject.Get();
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// The fallback fills what the unwinder reads on x86-64 and AArch64; other layouts need more.
static_assert(!DLFO_STRUCT_HAS_EH_DBASE && !DLFO_STRUCT_HAS_EH_COUNT, "dl_find_object has more fields here");

struct Search {
  std::uintptr_t pc;
  dl_find_object* result;
  bool found;
};

int FindInObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  std::uintptr_t start = UINTPTR_MAX;
  std::uintptr_t end = 0;
  bool contains = false;
  void* ehFrame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD) {
      if (begin < start) start = begin;
      if (begin + header.p_memsz > end) end = begin + header.p_memsz;
      if (search->pc >= begin && search->pc < begin + header.p_memsz) contains = true;
    } else if (header.p_type == PT_GNU_EH_FRAME) {
      ehFrame = reinterpret_cast<void*>(begin);
    }
  }
  if (!contains) return 0;
  search->result->dlfo_flags = 0;
  search->result->dlfo_map_start = reinterpret_cast<void*>(start);
  search->result->dlfo_map_end = reinterpret_cast<void*>(end);
  search->result->dlfo_eh_frame = ehFrame;
  search->found = true;
  return 1;
}
#endif

}  // namespace

void UseGlibcFunctions(bool use) { sUseGlibc.store(use, std::memory_order_relaxed); }

std::uint32_t Arc4RandomFallback() {
  std::uint32_t value = 0;
  for (;;) {
    const ssize_t got = getrandom(&value, sizeof value, 0);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
    if (got < 0 && errno != EINTR) break;
  }
  // No getrandom (an old kernel or a filter): the device. Like glibc, give up rather than return
  // something guessable.
  const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (device >= 0) {
    const ssize_t got = read(device, &value, sizeof value);
    close(device);
    if (got == static_cast<ssize_t>(sizeof value)) return value;
  }
  std::abort();
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
int FindObjectFallback(void* pc, dl_find_object* result) {
  Search search{reinterpret_cast<std::uintptr_t>(pc), result, false};
  dl_iterate_phdr(FindInObject, &search);
  if (!search.found) return -1;
  // The link map, looked up once the loader's lock that dl_iterate_phdr holds is released.
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(pc, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) map = nullptr;
  result->dlfo_link_map = map;
  return 0;
}
#endif

}  // namespace Halvane::Portable

using namespace Halvane::Portable;

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 36)
// std::random_device.
extern "C" std::uint32_t __wrap_arc4random() {
  if (void* own = sArc4Random.Get()) return reinterpret_cast<std::uint32_t (*)()>(own)();
  return Arc4RandomFallback();
}
#endif

#ifdef DLFO_STRUCT_HAS_EH_DBASE
// The unwinder, on every throw: where a return address's unwind tables are.
extern "C" int __wrap__dl_find_object(void* pc, dl_find_object* result) {
  if (void* own = sFindObject.Get()) return reinterpret_cast<int (*)(void*, dl_find_object*)>(own)(pc, result);
  return FindObjectFallback(pc, result);
}
#endif
