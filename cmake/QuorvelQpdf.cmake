# qpdf, the library the PDF layer reads documents with, as the imported target quorvel::qpdf.
# Debian's libqpdf-dev on the build machine; the Windows cross build brings its own, built from
# Debian's sources with its dependencies.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/QuorvelQpdfWindows.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QPDF REQUIRED IMPORTED_TARGET libqpdf)
  if(NOT TARGET quorvel::qpdf)
    add_library(quorvel::qpdf INTERFACE IMPORTED)
    set_target_properties(quorvel::qpdf PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::QPDF
                                                   INTERFACE_COMPILE_DEFINITIONS POINTERHOLDER_TRANSITION=4)
  endif()
  # clang (14 to 16, with libstdc++ 12) refuses qpdf 11.3's JSON.hh in C++20, where GCC accepts
  # it: the defaulted virtual destructor of JSON::JSON_array instantiates the constexpr destructor
  # of its std::vector<JSON> while JSON is still incomplete. A clang build (the fuzzers) reads a
  # copy of the headers in which that destructor is declared and not defined; the agent never
  # makes such an object, and the library keeps its own definition.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    find_path(QUORVEL_QPDF_INCLUDE_DIR qpdf/JSON.hh HINTS ${QPDF_INCLUDE_DIRS} REQUIRED)
    set(qpdf_copy ${PROJECT_BINARY_DIR}/qpdf-headers)
    file(COPY ${QUORVEL_QPDF_INCLUDE_DIR}/qpdf DESTINATION ${qpdf_copy})
    file(READ ${qpdf_copy}/qpdf/JSON.hh json_header)
    string(REPLACE "virtual ~JSON_array() = default;" "virtual ~JSON_array();" patched
                   "${json_header}")
    if(NOT patched STREQUAL json_header)
      file(WRITE ${qpdf_copy}/qpdf/JSON.hh "${patched}")
      set_property(TARGET quorvel::qpdf PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${qpdf_copy})
    endif()
  endif()
endif()
