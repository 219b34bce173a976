# The build stamps: version from the project, revision from git, build time in RFC 3339.
set(TESSIVAR_VERSION "v${PROJECT_VERSION}")
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE TESSIVAR_REV OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _git_result)
if(NOT _git_result EQUAL 0 OR TESSIVAR_REV STREQUAL "")
  set(TESSIVAR_REV "unknown")
endif()
string(TIMESTAMP TESSIVAR_BUILT "%Y-%m-%dT%H:%M:%S+00:00" UTC)
configure_file(${CMAKE_SOURCE_DIR}/src/app/build_stamps.cpp.in
  ${CMAKE_BINARY_DIR}/generated/build_stamps.cpp @ONLY)
