# The updater's feed and packages are served by the fake backend, in-process; keys and signatures are made
# by the minisign program at test time.
target_link_libraries(${target} PRIVATE fake_backend)
