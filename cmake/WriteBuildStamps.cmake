# Run at build time (cmake -P) to write the build stamps' source file. configure_file leaves the
# file alone when its content is unchanged, so only a new revision or time recompiles it.
# In: SOURCE_DIR, TEMPLATE, OUTPUT, VERSION. SOURCE_DATE_EPOCH, when set, fixes the build time.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE TESSIVAR_REV OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR TESSIVAR_REV STREQUAL "")
  set(TESSIVAR_REV "unknown")
endif()
set(TESSIVAR_VERSION "${VERSION}")
string(TIMESTAMP TESSIVAR_BUILT "%Y-%m-%dT%H:%M:%S+00:00" UTC)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
