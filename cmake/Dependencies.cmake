if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()

# Every dependency comes from the system's packages (Debian's, Homebrew's), but for websocketpp where
# there is none and an asio that lacks what websocketpp needs, which Websocketpp.cmake and Asio.cmake
# take from pinned releases.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)

# websocketpp and asio are header-only; asio is used standalone, without Boost.
include(${CMAKE_CURRENT_LIST_DIR}/Websocketpp.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Asio.cmake)
# velloran_asio is the event loop alone, which the frame's header shows; velloran_websocket adds
# websocketpp, which only the few files that hold a WebSocket compile (it costs seconds per file).
add_library(velloran_asio INTERFACE)
target_include_directories(velloran_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(velloran_asio INTERFACE ASIO_STANDALONE)
target_link_libraries(velloran_asio INTERFACE Threads::Threads)
add_library(velloran_websocket INTERFACE)
target_include_directories(velloran_websocket SYSTEM INTERFACE ${WEBSOCKETPP_INCLUDE_DIR})
target_compile_definitions(velloran_websocket INTERFACE _WEBSOCKETPP_CPP11_STL_)
target_link_libraries(velloran_websocket INTERFACE velloran_asio)

if(NOT APPLE)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
endif()

if(VELLORAN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
