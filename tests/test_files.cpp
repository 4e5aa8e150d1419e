/*
 * Reads test files whole, byte for byte; a golden that cannot be opened also fails the test.
 */
#include "test_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

std::string readTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string readGolden(std::string_view name) {
  const std::string path = std::string(CORVANE_TESTDATA_DIR) + "/golden/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // ADD_FAILURE records the failure without stopping, so the caller still gets "".
  if (!in) ADD_FAILURE() << "no golden file " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}
