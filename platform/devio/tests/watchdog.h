// Ends the test program when a test that waits on threads hangs.
#pragma once

#include <chrono>

#include "test_support/fenro_test.h"

class Watchdog : public fenro_test::Watchdog {
 public:
  explicit Watchdog(int seconds = 20) : fenro_test::Watchdog(std::chrono::seconds(seconds)) {}
};
