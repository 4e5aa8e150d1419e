// The files under testdata/ that tests read: fixtures, and golden texts that an output must equal.
#pragma once

#include <string>
#include <string_view>

// The content of the file at `path` ("" when it cannot be read).
std::string readTestFile(const std::string& path);

// The content of testdata/golden/`name`; a golden that cannot be read fails the running test.
std::string readGolden(std::string_view name);
