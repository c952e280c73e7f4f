# websocketpp 0.8.2, header-only. The one found is used (Debian's package); where there is none
# (Homebrew no longer keeps it), its release archive is fetched and checked by its SHA-256. Only its
# headers are used: its own CMakeLists.txt does not configure under CMake 4, so it is not added as a
# subproject. Sets WEBSOCKETPP_INCLUDE_DIR to the directory to use.

# The checksum is the one Homebrew's formula records for this archive.
set(VELLORAN_WEBSOCKETPP_URL "https://github.com/zaphoyd/websocketpp/archive/refs/tags/0.8.2.tar.gz"
  CACHE STRING "Release archive of websocketpp, used when none is found")
set(VELLORAN_WEBSOCKETPP_SHA256 "6ce889d85ecdc2d8fa07408d6787e7352510750daa66b5ad44aacb47bea76755"
  CACHE STRING "SHA-256 of VELLORAN_WEBSOCKETPP_URL's archive")

find_path(WEBSOCKETPP_INCLUDE_DIR websocketpp/client.hpp)

if(NOT WEBSOCKETPP_INCLUDE_DIR)
  if(NOT VELLORAN_WEBSOCKETPP_SHA256)
    message(FATAL_ERROR "No websocketpp was found, and VELLORAN_WEBSOCKETPP_SHA256 names no checksum for "
      "the pinned archive ${VELLORAN_WEBSOCKETPP_URL}: pass -DVELLORAN_WEBSOCKETPP_SHA256=<the archive's SHA-256>.")
  endif()
  message(STATUS "websocketpp: none found; using ${VELLORAN_WEBSOCKETPP_URL}")
  include(FetchContent)
  # SOURCE_SUBDIR names a folder without a CMakeLists.txt, so nothing of the archive joins the build.
  FetchContent_Declare(velloran_websocketpp
    URL "${VELLORAN_WEBSOCKETPP_URL}"
    URL_HASH SHA256=${VELLORAN_WEBSOCKETPP_SHA256}
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE
    SOURCE_SUBDIR headers-only)
  FetchContent_MakeAvailable(velloran_websocketpp)
  if(NOT EXISTS "${velloran_websocketpp_SOURCE_DIR}/websocketpp/client.hpp")
    message(FATAL_ERROR "${VELLORAN_WEBSOCKETPP_URL} has no websocketpp/client.hpp")
  endif()
  set(WEBSOCKETPP_INCLUDE_DIR "${velloran_websocketpp_SOURCE_DIR}" CACHE PATH "websocketpp's headers" FORCE)
endif()
