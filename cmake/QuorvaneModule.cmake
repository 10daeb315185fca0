# quorvane_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per module, quorvane_<name> with the alias quorvane::<name>.
# Headers are included as "<module>/<file>.h" from src/.
function(quorvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quorvane_${name} STATIC ${ARG_SOURCES})
  add_library(quorvane::${name} ALIAS quorvane_${name})
  target_include_directories(quorvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quorvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quorvane_test(<name> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES ...])
# One GoogleTest binary per module; every case is its own ctest test, labelled
# "unit" unless LABELS says otherwise.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
    QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if("unit" IN_LIST ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUORVANE_UNIT_TESTS ${name}_test)
  endif()
  gtest_discover_tests(${name}_test
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()
