# The roads run the whole worker: start-up with the stand-in engine staged beside the build's program, and the
# fake backend in-process.
target_link_libraries(${target} PRIVATE fake_backend)
target_compile_definitions(${target} PRIVATE STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(${target} stand-in-engine stand-in-engine-layout)

# The kill road: the worker as a child process (road-worker, the fixture's start-up in a program of its own),
# killed with SIGKILL at many moments and started again. Its own test program and label, so it can be repeated
# alone: ctest -L road_kill --repeat until-fail:20 (ROAD_KILL_SEED picks other moments, ROAD_KILLS how many, 12 by default).
add_executable(road-worker ${CMAKE_CURRENT_LIST_DIR}/kill/road_worker.cpp)
target_include_directories(road-worker PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(road-worker PRIVATE sorvin_test_support)
target_compile_definitions(road-worker PRIVATE STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}")
sorvin_our_target(road-worker)

add_executable(test_road_kills ${CMAKE_CURRENT_LIST_DIR}/kill/kill_road_test.cpp)
target_include_directories(test_road_kills PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_road_kills PRIVATE sorvin_test_support GTest::gtest_main fake_backend)
target_compile_definitions(test_road_kills PRIVATE STAGED_RESOURCE_DIR="${CMAKE_BINARY_DIR}"
                           ROAD_WORKER_PROGRAM="$<TARGET_FILE:road-worker>")
add_dependencies(test_road_kills road-worker stand-in-engine stand-in-engine-layout)
sorvin_our_target(test_road_kills)
gtest_discover_tests(test_road_kills
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 480 LABELS road_kill
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
