# Clean-build speed for CI's small machines (scripts/test.sh and scripts/build-run.sh turn these on). Included at
# the end of the top-level CMakeLists.txt, once every target exists.
#
# A unity build compiles several files of one target together in batches: the standard library, nlohmann_json,
# fmt (and in the tests GoogleTest and GoogleMock) and our headers are then parsed, and their templates
# instantiated, once per batch instead of once per file. Both options stay off for everyday builds, where a
# change to one file recompiles only that file.
#
# The naming rule that makes this safe: any files of one folder may share a batch, so the file-local helpers of
# a file (its anonymous namespace, file-level statics, type aliases, `using` declarations and macros) must not
# reuse a name another file of the same folder defines: give them a name of the file's own, or put them in a
# namespace named after the file. A file that truly cannot join sets SKIP_UNITY_BUILD_INCLUSION (say why).
option(SORVIN_UNITY_TESTS "Compile each test program's files together in batches (faster clean builds)" OFF)
set(SORVIN_UNITY_TEST_BATCH 8 CACHE STRING "How many test files a unity batch holds (0: a whole program)")
option(SORVIN_UNITY_SOURCES
  "Compile the program's and the tools' own files together, folder by folder, in batches (faster clean builds)" OFF)
set(SORVIN_UNITY_SOURCE_BATCH 8 CACHE STRING "How many files of one folder a unity batch holds at most (0: a whole folder)")

if(SORVIN_UNITY_TESTS AND SORVIN_BUILD_TESTS)
  get_property(sorvin_test_targets DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS sorvin_test_targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SORVIN_UNITY_TEST_BATCH})
    endif()
  endforeach()
endif()

# Batches never cross a folder (so the naming rule above is all a file has to keep) and a folder's files are
# spread evenly over its batches (9 files with batch 8 make batches of 5 and 4, not 8 and 1), which keeps the
# batches of a small machine's two compile jobs of similar length.
function(sorvin_unity_by_folder target batch)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(folders)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|c)$" OR src MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${target_dir} NORMALIZE OUTPUT_VARIABLE path)
    # A file one target borrows from another's folder (the stand-in backend compiles a few of the program's
    # own) compiles alone in both: batched, its object would carry its neighbours' symbols too, and a program
    # linking both libraries would get them twice.
    cmake_path(IS_PREFIX target_dir ${path} NORMALIZE own)
    if(NOT own)
      set_source_files_properties(${path} DIRECTORY ${PROJECT_SOURCE_DIR} ${target_dir}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    cmake_path(GET path PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    list(APPEND folders ${key})
    list(APPEND files_${key} ${path})
    set(folder_${key} ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(key IN LISTS folders)
    list(LENGTH files_${key} count)
    if(batch GREATER 0)
      math(EXPR batches "(${count} + ${batch} - 1) / ${batch}")
    else()
      set(batches 1)
    endif()
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${folder_${key}})
    string(MAKE_C_IDENTIFIER "${target}_${rel}" group)
    set(index 0)
    foreach(src IN LISTS files_${key})
      math(EXPR part "${index} * ${batches} / ${count}")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group}_${part})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ warns about a class whose member's type is file-local unless both sit in the file being compiled; in a
  # batch every file is an included one, though the batch is still the only unit that sees them.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

if(SORVIN_UNITY_SOURCES)
  foreach(target IN ITEMS sorvin_core sorvin_gtk_objects fake_backend)
    sorvin_unity_by_folder(${target} ${SORVIN_UNITY_SOURCE_BATCH})
  endforeach()
endif()
