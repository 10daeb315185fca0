# Writes the build's own identity into a small C++ source: the version, and the
# revision of the checkout as `git describe --always --dirty` gives it, or
# "unknown" outside a checkout. Run at every build; the file is rewritten only
# when its text changes, so an unchanged revision rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P BuildRevision.cmake
#   -DREVISION=... gives the revision instead (a build outside the checkout,
#   such as the container image's, is told it).
set(revision "unknown")
find_program(GIT git)
if(NOT "${REVISION}" STREQUAL "")
  set(revision "${REVISION}")
elseif(GIT)
  execute_process(
    COMMAND ${GIT} -C ${SOURCE_DIR} describe --always --dirty
    OUTPUT_VARIABLE described
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status
    ERROR_QUIET)
  if(status EQUAL 0 AND NOT described STREQUAL "")
    set(revision "${described}")
  endif()
endif()
# Refs hold no quote or backslash, but the text goes into a string literal.
string(REGEX REPLACE "[\"\\\\]" "_" revision "${revision}")
string(REGEX REPLACE "[\"\\\\]" "_" version "${VERSION}")
set(text "// Generated at build time; not in the source tree.
#include \"collector/build_info.h\"

namespace quorvane::collector {
const char* const kBuildVersion = \"${version}\";
const char* const kBuildRevision = \"${revision}\";
}  // namespace quorvane::collector
")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
