# Standalone asio for websocketpp 0.8.2, which needs io_service and the other long-deprecated names
# that newer asio releases removed. The asio found is used when it still has them (Debian's does,
# so nothing is downloaded there); otherwise a pinned release is fetched and checked by its SHA-256.
# Sets ASIO_INCLUDE_DIR to the directory to use.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

# asio 1.30.2, a release that still has them, from the project's release archive. The checksum is
# the one Debian records for its source archive of this release (asio_1.30.2.orig.tar.bz2,
# 3,196,850 bytes), which it takes from the same place; a download that differs stops the configure.
set(VELLORAN_ASIO_URL "https://downloads.sourceforge.net/project/asio/asio/1.30.2%20%28Stable%29/asio-1.30.2.tar.bz2"
  CACHE STRING "Release archive of the asio used when the one found lacks io_service")
set(VELLORAN_ASIO_SHA256 "9f12cef05c0477eace9c68ccabd19f9e3a04b875d4768c323714cbd3a5fa3c2b"
  CACHE STRING "SHA-256 of VELLORAN_ASIO_URL's archive")

# Sets result to whether the asio in dir still provides what websocketpp 0.8.2 uses of it.
function(velloran_check_asio dir result)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_INCLUDES ${dir})
  set(CMAKE_REQUIRED_DEFINITIONS -DASIO_STANDALONE)
  set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
#include <asio.hpp>
int main() {
  asio::io_service service;
  asio::io_service::work work(service);
  asio::io_service::strand strand(service);
  return 0;
}]] ${result})
  cmake_pop_check_state()
endfunction()

find_path(ASIO_INCLUDE_DIR asio.hpp)
if(ASIO_INCLUDE_DIR)
  velloran_check_asio(${ASIO_INCLUDE_DIR} VELLORAN_ASIO_HAS_IO_SERVICE)
endif()

if(NOT VELLORAN_ASIO_HAS_IO_SERVICE)
  if(NOT VELLORAN_ASIO_SHA256)
    message(FATAL_ERROR "No asio with io_service, which websocketpp 0.8.2 needs, was found (${ASIO_INCLUDE_DIR}), "
      "and VELLORAN_ASIO_SHA256 names no checksum for the pinned archive ${VELLORAN_ASIO_URL}: "
      "pass -DVELLORAN_ASIO_SHA256=<the archive's SHA-256>.")
  endif()
  message(STATUS "asio: the one found lacks io_service; using ${VELLORAN_ASIO_URL}")
  include(FetchContent)
  FetchContent_Declare(velloran_asio
    URL "${VELLORAN_ASIO_URL}"
    URL_HASH SHA256=${VELLORAN_ASIO_SHA256}
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE)
  FetchContent_MakeAvailable(velloran_asio)
  # The release archive keeps the headers in include/ (a tag's archive in asio/include); it has no
  # CMake project to add.
  if(EXISTS "${velloran_asio_SOURCE_DIR}/include/asio.hpp")
    set(ASIO_INCLUDE_DIR "${velloran_asio_SOURCE_DIR}/include")
  else()
    set(ASIO_INCLUDE_DIR "${velloran_asio_SOURCE_DIR}/asio/include")
  endif()
  velloran_check_asio(${ASIO_INCLUDE_DIR} VELLORAN_FETCHED_ASIO_HAS_IO_SERVICE)
  if(NOT VELLORAN_FETCHED_ASIO_HAS_IO_SERVICE)
    message(FATAL_ERROR "The asio of ${VELLORAN_ASIO_URL} lacks io_service too: pin an older release.")
  endif()
  # Ahead of every target's other include directories: the newer asio sits in the same prefix as
  # websocketpp, nlohmann json and fmt (Homebrew's include directory), which would find it first.
  include_directories(BEFORE SYSTEM ${ASIO_INCLUDE_DIR})
endif()
