# The panel page's tests, run by node: the page's pure rules, and the real page in Debian's chromium, served
# from the program's embedded table by panel-page-server (screenshots land in test-output/panel).
# They run on the Node ui/package-lock.json pins (the node-linux-<arch> package npm ci installs), not on the
# machine's, which may be Debian 12's Node 18: too old for playwright-core. Where the lock file has no Node for
# the processor, the machine's own runs them (scripts/setup.sh --for-tests checks it is new enough).
# Only the package for this processor is installed (the others are optional and skipped); npm links no bin
# named `node` into node_modules/.bin, so the program is taken from the package itself.
file(GLOB SORVIN_TEST_NODE ${CMAKE_SOURCE_DIR}/ui/node_modules/node-linux-*/bin/node)
if(NOT SORVIN_TEST_NODE)
  set(SORVIN_TEST_NODE ${SORVIN_NODE})
endif()
file(GLOB SORVIN_PANEL_LOGIC_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/tests/logic/*.test.js)
add_test(NAME panel_page.logic
  COMMAND ${SORVIN_TEST_NODE} --test ${SORVIN_PANEL_LOGIC_TESTS}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(panel_page.logic PROPERTIES TIMEOUT 120)

# One test per file, so CTest runs them side by side; each starts its own page server and browser.
file(GLOB SORVIN_PANEL_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/tests/page/*.test.js)
foreach(test_file ${SORVIN_PANEL_BROWSER_TESTS})
  get_filename_component(test_name ${test_file} NAME_WE)
  add_test(NAME panel_page.browser.${test_name}
    COMMAND ${SORVIN_TEST_NODE} --test --test-concurrency=1 ${test_file}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(panel_page.browser.${test_name} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PANEL_PAGE_SERVER=$<TARGET_FILE:panel-page-server>;PANEL_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output/panel")
endforeach()
