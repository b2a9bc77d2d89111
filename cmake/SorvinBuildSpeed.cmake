# Clean-build speed for CI's small machines (scripts/test.sh turns this on). Included at the end of the top-level
# CMakeLists.txt, once every target exists.
#
# SORVIN_UNITY_TESTS compiles each test program's files together, a few at a time: GoogleTest, GoogleMock and
# our headers are then parsed (and their templates instantiated) once per batch instead of once per file. It
# stays off for everyday builds, where a change to one test file recompiles only that file. Since any files of
# one folder may share a batch, the helpers of a test file (its anonymous namespace, file-level statics, type
# aliases and macros) must not reuse a name another file of the same folder defines: prefix them or put them
# in a namespace named after the file.
option(SORVIN_UNITY_TESTS "Compile each test program's files together in batches (faster clean builds)" OFF)
set(SORVIN_UNITY_TEST_BATCH 8 CACHE STRING "How many test files a unity batch holds (0: a whole program)")

if(SORVIN_UNITY_TESTS AND SORVIN_BUILD_TESTS)
  get_property(sorvin_test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS sorvin_test_targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SORVIN_UNITY_TEST_BATCH})
    endif()
  endforeach()
endif()
