# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model), running the
# results under Wine.
#
#   cmake -S <source> -B <build> \
#     -DCMAKE_TOOLCHAIN_FILE=<repo>/cmake/toolchains/x86_64-w64-mingw32.cmake \
#     -DQUORVEL_WINDOWS_DEPS_DIR=<folder holding openssl-<version>/, googletest/, host-headers/,
#                                 zlib-<version>/, libjpeg-turbo-<version>/, qpdf-<version>/,
#                                 fmtlib-<version>/, spdlog-<version>/, qt6-base-<version>/>
#
# Packages: g++-mingw-w64-x86-64-posix, wine, wine64.
#
# The C/C++ runtime (libgcc, libstdc++, winpthread) is linked statically, so an .exe or .dll made
# here needs only Windows' own DLLs.
#
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR: scripts/windows/wine-run.sh with the Wine prefix
# QUORVEL_WINEPREFIX (by default <build>/wineprefix), quiet and without any prompt.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${QUORVEL_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QUORVEL_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QUORVEL_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${QUORVEL_MINGW_TRIPLE}-gcc-ar-posix ${QUORVEL_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${QUORVEL_MINGW_TRIPLE}-gcc-ranlib-posix ${QUORVEL_MINGW_TRIPLE}-ranlib
             REQUIRED)

# Windows 10 API level, stated rather than left to the headers: Debian's mingw-w64 10 defaults to
# 0x0A00 in <_mingw.h>, older mingw-w64 releases to 0x0502 or 0x0601, and Boost.Asio warns and
# assumes Windows 7 when nothing defines it before its own headers.
string(APPEND CMAKE_C_FLAGS_INIT " -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Whole runtime static: no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Libraries, headers and CMake packages come only from the mingw-w64 sysroot and from the prebuilt
# dependency folders; build tools (perl, openssl, python) come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_TRIPLE})
# From the dependency cache: the newest openssl-<version>, googletest-<version>, zlib-<version>,
# libjpeg-turbo-<version>, qpdf-<version>, fmtlib-<version>, spdlog-<version> and
# qt6-base-<version>, and the staged Debian headers
# (scripts/windows/build-*.sh, cmake/windows/stage-host-headers.cmake). The libraries built from
# Debian's sources count only once their build finished (it writes .quorvel-built last).
if(QUORVEL_WINDOWS_DEPS_DIR)
  foreach(_quorvel_pattern openssl-* googletest-* host-headers zlib-* libjpeg-turbo-* qpdf-*
                           fmtlib-* spdlog-* qt6-base-*)
    file(GLOB _quorvel_found LIST_DIRECTORIES true "${QUORVEL_WINDOWS_DEPS_DIR}/${_quorvel_pattern}")
    list(FILTER _quorvel_found EXCLUDE REGEX "\\.(log|lock)$")
    if(_quorvel_pattern MATCHES "^(zlib|libjpeg-turbo|qpdf|fmtlib|spdlog|qt6-base)-")
      foreach(_quorvel_dir IN LISTS _quorvel_found)
        if(NOT EXISTS "${_quorvel_dir}/.quorvel-built")
          list(REMOVE_ITEM _quorvel_found "${_quorvel_dir}")
        endif()
      endforeach()
    endif()
    if(_quorvel_found)
      list(SORT _quorvel_found COMPARE NATURAL ORDER DESCENDING)
      list(GET _quorvel_found 0 _quorvel_newest)
      list(APPEND CMAKE_FIND_ROOT_PATH "${_quorvel_newest}")
      if(_quorvel_pattern STREQUAL "qt6-base-*")
        set(QUORVEL_WINDOWS_QT_DIR "${_quorvel_newest}")
      endif()
    endif()
  endforeach()
  unset(_quorvel_pattern)
  unset(_quorvel_found)
  unset(_quorvel_dir)
  unset(_quorvel_newest)
endif()
# Qt for Windows is cross-built against Debian's own host tools (moc, rcc, uic) of the same
# version, which its CMake packages find through these.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WINDOWS_DEPS_DIR QUORVEL_WINEPREFIX
     QT_HOST_PATH QT_HOST_PATH_CMAKE_DIR)

if(NOT QUORVEL_WINEPREFIX)
  set(QUORVEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
      "Wine prefix in which the test executables run")
endif()
get_filename_component(_quorvel_repo_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_quorvel_repo_root}/scripts/windows/wine-run.sh;${QUORVEL_WINEPREFIX}")
# The test programs load Qt's DLLs from the cache where they were built (Qt then finds its plugins
# beside them, <Qt>/plugins); the installed program has them in its own folder instead.
if(QUORVEL_WINDOWS_QT_DIR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "env;WINEPATH=Z:${QUORVEL_WINDOWS_QT_DIR}/bin;${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
unset(_quorvel_repo_root)
