# pelquor_version_resource(TARGET DESCRIPTION): gives a Windows DLL or program
# a version resource (file and product version from project(VERSION), a
# description, and the copyright line of LICENSE), compiled by the
# toolchain's windres.
function(pelquor_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(PELQUOR_RC_FILETYPE VFT_DLL)
    set(PELQUOR_RC_FILENAME ${name}.dll)
  else()
    set(PELQUOR_RC_FILETYPE VFT_APP)
    set(PELQUOR_RC_FILENAME ${name}.exe)
  endif()
  set(PELQUOR_RC_NAME ${name})
  set(PELQUOR_RC_DESCRIPTION "${description}")
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE PELQUOR_RC_COPYRIGHT REGEX "^Copyright ")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
