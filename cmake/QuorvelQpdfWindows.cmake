# qpdf on Windows, as the imported target quorvel::qpdf. In the cross build: the static libqpdf,
# zlib and libjpeg that scripts/windows/build-qpdf.sh builds from Debian's sources into the
# dependency cache, whose folders the toolchain file puts on CMAKE_FIND_ROOT_PATH.
#
# Static use needs no define: qpdf's DLL.h marks its API dllexport only while libqpdf itself is
# built as a DLL (libqpdf_EXPORTS) and leaves it plain otherwise, with no dllimport to undo.
# POINTERHOLDER_TRANSITION=4 as on Linux: std::shared_ptr throughout, no PointerHolder.

if(NOT CMAKE_CROSSCOMPILING)
  # Built on Windows itself (MSYS2, vcpkg): the qpdf package's own CMake configuration. Untested
  # here, as the rest of a native Windows build is.
  find_package(qpdf 11 CONFIG REQUIRED)
  if(NOT TARGET quorvel::qpdf)
    add_library(quorvel::qpdf INTERFACE IMPORTED)
    if(TARGET qpdf::libqpdf)
      set_target_properties(quorvel::qpdf PROPERTIES INTERFACE_LINK_LIBRARIES qpdf::libqpdf)
    else()
      set_target_properties(quorvel::qpdf PROPERTIES INTERFACE_LINK_LIBRARIES qpdf::libqpdf_static)
    endif()
    set_target_properties(quorvel::qpdf PROPERTIES
                          INTERFACE_COMPILE_DEFINITIONS POINTERHOLDER_TRANSITION=4)
  endif()
  return()
endif()

find_path(QUORVEL_QPDF_INCLUDE_DIR qpdf/QPDF.hh)
find_library(QUORVEL_QPDF_LIBRARY NAMES libqpdf.a)
find_library(QUORVEL_ZLIB_LIBRARY NAMES libz.a)
find_library(QUORVEL_JPEG_LIBRARY NAMES libjpeg.a)
# qpdf/Pl_DCT.hh includes <jpeglib.h>.
find_path(QUORVEL_JPEG_INCLUDE_DIR jpeglib.h)
foreach(_quorvel_var QUORVEL_QPDF_INCLUDE_DIR QUORVEL_QPDF_LIBRARY QUORVEL_ZLIB_LIBRARY
                     QUORVEL_JPEG_LIBRARY QUORVEL_JPEG_INCLUDE_DIR)
  if(NOT ${_quorvel_var})
    message(FATAL_ERROR "${_quorvel_var} not found: build qpdf, zlib and libjpeg for Windows with "
                        "scripts/windows/build-qpdf.sh <deps folder> and configure with "
                        "-DQUORVEL_WINDOWS_DEPS_DIR=<deps folder>")
  endif()
endforeach()
unset(_quorvel_var)

if(NOT TARGET quorvel::qpdf)
  add_library(quorvel::qpdf_zlib STATIC IMPORTED)
  set_target_properties(quorvel::qpdf_zlib PROPERTIES IMPORTED_LOCATION "${QUORVEL_ZLIB_LIBRARY}")
  add_library(quorvel::qpdf_jpeg STATIC IMPORTED)
  set_target_properties(quorvel::qpdf_jpeg PROPERTIES
    IMPORTED_LOCATION "${QUORVEL_JPEG_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_JPEG_INCLUDE_DIR}")
  add_library(quorvel::qpdf STATIC IMPORTED)
  # advapi32: qpdf's random numbers come from CryptGenRandom.
  set_target_properties(quorvel::qpdf PROPERTIES
    IMPORTED_LOCATION "${QUORVEL_QPDF_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QUORVEL_QPDF_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS POINTERHOLDER_TRANSITION=4
    INTERFACE_LINK_LIBRARIES "quorvel::qpdf_zlib;quorvel::qpdf_jpeg;advapi32")
endif()
