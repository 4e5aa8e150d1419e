/*
 * Reads whole files, and makes uniquely named directories that are removed with their contents on
 * destruction.
 */
#include "tests/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

std::string readTestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so `pattern` then holds the real name; on failure path_
  // stays empty.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  if (made()) std::filesystem::remove_all(path_, ignored);
}
