// Long expected texts kept as files under testdata/golden/, each written once and read by every
// test that compares against it. A golden that cannot be read fails the test.
//
//   EXPECT_EQ(result.out, golden("cli/root_help.txt"));
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// The bytes of testdata/golden/`name`.
std::string golden(std::string_view name);

// The golden with each placeholder (e.g. "{commit}") replaced by its value.
std::string golden(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values);

// The usage part of a command's help text: what follows its description and the blank line.
std::string usageOfHelp(const std::string& help);
