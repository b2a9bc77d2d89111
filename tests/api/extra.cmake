# The backend client's tests talk to the fake backend, in-process; the demo's test starts the program.
target_link_libraries(${target} PRIVATE fake_backend)
target_compile_definitions(${target} PRIVATE FAKE_BACKEND_PROGRAM="$<TARGET_FILE:fake-backend>")
add_dependencies(${target} fake-backend)
