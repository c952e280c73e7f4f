// Stand-ins for the glibc functions above 2.34 that the build machine's static libstdc++ and libgcc
// call, so that the Linux executable loads on glibc 2.34. The link routes those calls here (--wrap);
// each takes glibc's own function when the running glibc has it, else an equivalent of older calls.
#pragma once

#include <cstdint>
#include <dlfcn.h>

namespace Halvane::Portable {

// The replacements, callable directly so tests can hold them against glibc's functions.
std::uint32_t Arc4RandomFallback();
#ifdef DLFO_STRUCT_HAS_EH_DBASE
int FindObjectFallback(void* pc, dl_find_object* result);
#endif

// Off: the wrapped calls use the replacements even where glibc has the function (for tests).
void UseGlibcFunctions(bool use);

}  // namespace Halvane::Portable
