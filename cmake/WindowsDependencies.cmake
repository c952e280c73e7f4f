# The Windows build's dependencies. MinGW-w64 brings the Windows SDK headers and libraries; the
# header-only libraries come from the build machine's packages, each through a folder of its own in
# the build tree, since the build machine's whole include folder would bring its C library's headers
# in with them.
find_package(Threads REQUIRED)

set(VELLORAN_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the build machine keeps nlohmann json, websocketpp, asio and fmt")
set(VELLORAN_CROSS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${VELLORAN_CROSS_INCLUDE_DIR})
foreach(entry nlohmann websocketpp asio asio.hpp fmt)
  if(NOT EXISTS ${VELLORAN_HOST_INCLUDE_DIR}/${entry})
    message(FATAL_ERROR "${VELLORAN_HOST_INCLUDE_DIR}/${entry} is missing: the Windows build takes it from the build machine's packages")
  endif()
  file(CREATE_LINK ${VELLORAN_HOST_INCLUDE_DIR}/${entry} ${VELLORAN_CROSS_INCLUDE_DIR}/${entry} SYMBOLIC)
endforeach()

add_library(velloran_cross_headers INTERFACE)
target_include_directories(velloran_cross_headers SYSTEM INTERFACE ${VELLORAN_CROSS_INCLUDE_DIR})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE velloran_cross_headers)
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_link_libraries(fmt::fmt-header-only INTERFACE velloran_cross_headers)
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

# The asio check of the other builds (Asio.cmake), made with the cross compiler on the asio linked in
# above: one that lacks io_service is replaced by the pinned release. The check only compiles, since
# linking asio for Windows needs the Winsock libraries, which it does not name.
set(ASIO_INCLUDE_DIR ${VELLORAN_CROSS_INCLUDE_DIR})
set(velloran_try_compile_type ${CMAKE_TRY_COMPILE_TARGET_TYPE})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
include(${CMAKE_CURRENT_LIST_DIR}/Asio.cmake)
set(CMAKE_TRY_COMPILE_TARGET_TYPE ${velloran_try_compile_type})

# The event loop alone (velloran_asio) and websocketpp on it, as in Dependencies.cmake. Without
# _WEBSOCKETPP_CPP11_THREAD_ websocketpp looks for Boost's threads.
add_library(velloran_asio INTERFACE)
target_link_libraries(velloran_asio INTERFACE velloran_cross_headers Threads::Threads ws2_32 mswsock)
target_compile_definitions(velloran_asio INTERFACE ASIO_STANDALONE)
add_library(velloran_websocket INTERFACE)
target_link_libraries(velloran_websocket INTERFACE velloran_asio)
target_compile_definitions(velloran_websocket INTERFACE _WEBSOCKETPP_CPP11_STL_ _WEBSOCKETPP_CPP11_THREAD_)

# GoogleTest from its sources, which the build machine's package ships, built with the cross compiler
# (its targets GTest::gtest and GTest::gtest_main).
if(VELLORAN_BUILD_TESTS)
  set(VELLORAN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VELLORAN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
