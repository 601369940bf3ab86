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
endif()
