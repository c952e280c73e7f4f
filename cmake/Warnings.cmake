# Warnings for our own code only; linked PRIVATE so third-party headers keep their own noise out.
add_library(velloran_warnings INTERFACE)
target_compile_options(velloran_warnings INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion>)
