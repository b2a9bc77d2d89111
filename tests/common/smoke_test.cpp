/*
 * With no logging set up in the test, Error passes the filter and Debug does not.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"

TEST(LogFacade, EarlyRecordsBelowWarnAreFiltered) {
  EXPECT_TRUE(sorvin::log::enabled(sorvin::log::Level::Error, "sorvin_worker_lib::x"));
  EXPECT_FALSE(sorvin::log::enabled(sorvin::log::Level::Debug, "sorvin_worker_lib::x"));
}
