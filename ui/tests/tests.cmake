# The panel page's tests, run by node: the page's pure rules, and the real page in Debian's chromium, served
# from the program's embedded table by panel-page-server (screenshots land in test-output/panel).
file(GLOB SORVIN_PANEL_LOGIC_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/tests/logic/*.test.js)
add_test(NAME panel_page.logic
  COMMAND ${SORVIN_NODE} --test ${SORVIN_PANEL_LOGIC_TESTS}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(panel_page.logic PROPERTIES TIMEOUT 120)

file(GLOB SORVIN_PANEL_BROWSER_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/tests/page/*.test.js)
add_test(NAME panel_page.browser
  COMMAND ${SORVIN_NODE} --test --test-concurrency=1 ${SORVIN_PANEL_BROWSER_TESTS}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(panel_page.browser PROPERTIES
  TIMEOUT 300
  ENVIRONMENT "PANEL_PAGE_SERVER=$<TARGET_FILE:panel-page-server>;PANEL_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output/panel")
