# The menu's pause and resume reach the fake backend in-process; the pictures are dumped as PNG files.
find_package(PNG REQUIRED)
target_link_libraries(${target} PRIVATE fake_backend PNG::PNG)
