# VELLORAN_SANITIZE: empty, "address,undefined" or "thread". Applied to every target of the project
# through one INTERFACE target so a sanitizer build is one configure option.
set(VELLORAN_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
add_library(velloran_sanitizers INTERFACE)
if(VELLORAN_SANITIZE)
  target_compile_options(velloran_sanitizers INTERFACE
    -fsanitize=${VELLORAN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(velloran_sanitizers INTERFACE -fsanitize=${VELLORAN_SANITIZE})
  link_libraries(velloran_sanitizers)
endif()
