# The lockbox tests talk to the fake backend, in-process.
target_link_libraries(${target} PRIVATE fake_backend)
