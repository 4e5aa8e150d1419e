/*
 * Checks an error's text, whole or by prefix, with non-fatal expectations, so the calling test
 * carries on after a mismatch.
 */
#include "tests/expect_error.h"

#include <gmock/gmock.h>

void provider_test::expectError(const Error& error, const std::string& text, const std::string& errorPrefix) {
  if (errorPrefix.empty()) {
    EXPECT_EQ(error.text, text);
  } else {
    EXPECT_THAT(error.text, ::testing::StartsWith(errorPrefix));
    EXPECT_GT(error.text.size(), errorPrefix.size());
  }
}
