# Installing Pelquor: the shared library with the 13 C exports and the C
# interface for bindings, the static library behind the C++ interface, the
# headers, the tool, the Python package, a CMake package
# (find_package(pelquor)) and pkg-config files.
#
#   pelquor::pelquor  libpelquor.so, for C hosts (include pelquor.h, or
#                     pelquor_c.h for the handle-based interface)
#   pelquor::cxx      libpelquor_core.a, for C++ hosts (include pelquor.hpp);
#                     the shared library shows only the C exports, so the
#                     C++ interface is linked in statically
include(CMakePackageConfigHelpers)

set(PELQUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelquor)

set_target_properties(pelquor_static PROPERTIES EXPORT_NAME cxx)
# pelquor.hpp needs C++17; hosts linking pelquor::cxx get it.
target_compile_features(pelquor_static INTERFACE cxx_std_17)
# Components, one per binary package: Runtime (the shared library),
# Development (headers, static library, CMake and pkg-config files), Tool,
# Python (the pelquor package).
install(TARGETS pelquor pelquor_static
  EXPORT pelquorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/pelquor.h ${PROJECT_SOURCE_DIR}/include/pelquor.hpp
  ${PROJECT_SOURCE_DIR}/include/pelquor_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
# The Python package, over the C interface of libpelquor.so (Linux only).
if(NOT WIN32)
  set(PELQUOR_PYTHON_DIR lib/python3/dist-packages CACHE STRING "Where the pelquor Python package is installed")
  install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/pelquor/__init__.py
    DESTINATION ${PELQUOR_PYTHON_DIR}/pelquor COMPONENT Python)
endif()
if(TARGET pelquor_cli)
  install(TARGETS pelquor_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tool)
endif()

install(EXPORT pelquorTargets NAMESPACE pelquor:: DESTINATION ${PELQUOR_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/pelquorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pelquorConfig.cmake
  INSTALL_DESTINATION ${PELQUOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pelquorConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pelquorConfig.cmake ${PROJECT_BINARY_DIR}/pelquorConfigVersion.cmake
  DESTINATION ${PELQUOR_CMAKE_DIR} COMPONENT Development)

# The .pc files find the prefix from their own place, so the package can be
# installed with --prefix or DESTDIR, or moved, and still be found.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PELQUOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PELQUOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  string(REGEX REPLACE "[^/]+" ".." PELQUOR_PC_UP "${CMAKE_INSTALL_LIBDIR}")
  set(PELQUOR_PC_PREFIX "\${pcfiledir}/../${PELQUOR_PC_UP}")
  set(PELQUOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PELQUOR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PELQUOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(pc pelquor pelquor-cxx)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endforeach()
