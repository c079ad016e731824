// Runs a function with standard output captured and returns what it printed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/out.h"

template <class Fn>
std::string captured(Fn fn) {
  testing::internal::CaptureStdout();
  fn();
  vlkr::flushOut();
  return testing::internal::GetCapturedStdout();
}
