# Debian packages made by CPack from the install components:
#
#   libpelquor1      Runtime      libpelquor.so.1, the 13 C exports and pelquor_c.h's
#   libpelquor-dev   Development  headers, libpelquor.so, libpelquor_core.a,
#                                 the CMake package and the .pc files
#   pelquor          Tool         the tool, its manual page and completion
#   python3-pelquor  Python       the pelquor package for Python 3
#
# Configure with -DCMAKE_INSTALL_PREFIX=/usr -DPELQUOR_DEBIAN=ON, build, then
# run cpack -G DEB (scripts/package.sh does all of it).
option(PELQUOR_DEBIAN "Install the files Debian packages carry (copyright, changelog)" OFF)
set(PELQUOR_DEB_MAINTAINER "Pelquor developers <dev@pelquor.invalid>" CACHE STRING "Maintainer of the Debian packages")

set(PELQUOR_DEB_SOURCE pelquor)
set(PELQUOR_DEB_REVISION 1)
set(PELQUOR_DEB_VERSION ${PROJECT_VERSION}-${PELQUOR_DEB_REVISION})
set(PELQUOR_DEB_RUNTIME libpelquor${PROJECT_VERSION_MAJOR})

if(PELQUOR_DEBIAN)
  # Every package carries its copyright and changelog in /usr/share/doc.
  # The changelog's date honours SOURCE_DATE_EPOCH, so a rebuild of the
  # same sources makes the same file.
  string(TIMESTAMP PELQUOR_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9n -f -k ${PROJECT_BINARY_DIR}/deb/changelog.Debian RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on the Debian changelog")
  endif()
  # The copyright file carries the licence of LICENSE in Debian's
  # machine-readable form, where the MIT licence is called Expat: the
  # copyright line as a field, the text after it indented by one space, an
  # empty line as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  if(NOT license MATCHES "Copyright \\(c\\) ([^\n]*)\n+(.*[^\n])\n*$")
    message(FATAL_ERROR "LICENSE has no copyright line followed by the licence")
  endif()
  set(PELQUOR_COPYRIGHT "${CMAKE_MATCH_1}")
  string(REPLACE "\n\n" "\n.\n" PELQUOR_DEB_LICENSE_TEXT "${CMAKE_MATCH_2}")
  string(REPLACE "\n" "\n " PELQUOR_DEB_LICENSE_TEXT " ${PELQUOR_DEB_LICENSE_TEXT}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/deb/copyright @ONLY)
  foreach(pair "Runtime;${PELQUOR_DEB_RUNTIME}" "Development;libpelquor-dev" "Tool;pelquor" "Python;python3-pelquor")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  endforeach()
  # The format document, to which the manual page points.
  execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/docs/format.md
    OUTPUT_FILE ${PROJECT_BINARY_DIR}/deb/format.md.gz RESULT_VARIABLE rc)
  install(FILES ${PROJECT_BINARY_DIR}/deb/format.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pelquor COMPONENT Tool)
endif()

set(CPACK_PACKAGE_NAME pelquor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PELQUOR_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Pelquor")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL Runtime Development Tool Python)
set(CPACK_STRIP_FILES ON)
# Each package's description starts with its own synopsis. CPack puts the
# package summary before a description unless the summary is its default,
# so the default it is.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PELQUOR_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${PELQUOR_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file, so that packages linking the library depend on this one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${PELQUOR_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is refreshed when the library comes or goes.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "many files in one archive file (shared library)
Pelquor keeps many files inside one archive file and takes them out again.
Every change goes through a work file that keeps the old archive until the
new one is complete, and a call that fails leaves the archive as it was.

This package holds the shared library with the 13 C functions and the
handle-based C interface beneath the bindings.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpelquor-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${PELQUOR_DEB_RUNTIME} (= ${PELQUOR_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "many files in one archive file (development files)
Pelquor keeps many files inside one archive file and takes them out again.

This package holds what a host program is built with: the C headers
pelquor.h and pelquor_c.h and the C++17 interface pelquor.hpp with its
static library, a
CMake package (find_package(pelquor)) and pkg-config files.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME pelquor)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# 'pelquor mount' links libfuse 3, which the shared-library dependencies
# bring; a user who is not root mounts and unmounts through fusermount3,
# which fuse3 holds.
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "many files in one archive file (command-line tool)
Pelquor keeps many files inside one archive file and takes them out again.

This package holds the pelquor tool, which packs, lists, adds, fetches,
extracts and checks archives, prints entries, and shows an archive as a
read-only folder (through FUSE), with its manual page and bash completion.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-pelquor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
# ctypes loads the C interface from the library package of this version or
# a later one.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${PELQUOR_DEB_RUNTIME} (>= ${PELQUOR_DEB_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "many files in one archive file (Python 3 package)
Pelquor keeps many files inside one archive file and takes them out again.

This package holds the pelquor module for Python 3: pelquor.Archive(path)
lists, reads, adds, inserts, removes, packs, extracts, scrambles and checks
the entries of an archive, and failures raise pelquor.Error, an OSError
that names the file and the reason. It calls the shared library through
ctypes.")

include(CPack)
