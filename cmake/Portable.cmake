# The Linux plugin executable runs on any desktop Linux with glibc 2.34 or newer and libpulse:
# libstdc++, libgcc and fmt are linked into it, so it needs only glibc's libraries and libpulse.so.0.
# The static libstdc++ and libgcc of a newer glibc call two functions that 2.34 lacks; the link
# routes them to stand-ins (Sources/GlibcCompat.cpp) that use glibc's own where it has them.
#
# Sanitizer and fuzzing builds keep the shared runtime: the sanitizers intercept libstdc++
# (exceptions, operator new) through the dynamic linker, which a static copy bypasses.
if(NOT APPLE AND NOT WIN32 AND NOT VELLORAN_SANITIZE AND NOT VELLORAN_FUZZ)
  set(VELLORAN_PORTABLE ON)
else()
  set(VELLORAN_PORTABLE OFF)
endif()

function(velloran_portable_executable target)
  if(NOT VELLORAN_PORTABLE)
    return()
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
    LINKER:--wrap=arc4random LINKER:--wrap=_dl_find_object)
  target_link_libraries(${target} PRIVATE velloran_glibc_compat)
endfunction()
