#pragma once
// ASSERT_TRUE for coroutine bodies.

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition) \
  if (!(condition)) {             \
    ADD_FAILURE() << #condition;  \
    co_return;                    \
  }
