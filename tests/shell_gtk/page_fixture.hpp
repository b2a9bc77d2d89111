// The base of the windowed shell's page tests: the display, the main loop served until an event, and
// script run in the page under test (page_driver.hpp).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "page_driver.hpp"

namespace sorvin::shell {

// A script or data file of the page's tests, read whole (empty when it cannot be read).
inline std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class PageFixture : public ::testing::Test, public PageDriver {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(open_gtk_display()) << "no display (run under with-display.sh)";
  }

  // Runs `body` as an async function in the page; its result as JSON text (or "error: …").
  std::string js(const std::string& body) {
    bool in_time = false;
    std::string text = run_js(body, in_time);
    EXPECT_TRUE(in_time) << body;
    return text;
  }
};

}  // namespace sorvin::shell
