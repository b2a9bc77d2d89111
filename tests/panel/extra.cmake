# The crash reports and the pause sync go to the fake backend, in-process.
target_link_libraries(${target} PRIVATE fake_backend)
