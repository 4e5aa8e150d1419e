/*
 * Loads expected texts from the golden directory and fills in their placeholders, recording a test
 * failure when a file or a placeholder is missing.
 */
#include "tests/golden.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/temp_dir.h"

std::string golden(std::string_view name) {
  const std::string path = std::string(CORVANE_TESTDATA_DIR) + "/golden/" + std::string(name);
  if (!std::filesystem::is_regular_file(path)) ADD_FAILURE() << "no golden file " << path;
  return readTestFile(path);
}

std::string golden(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string text = golden(name);
  for (const auto& [placeholder, value] : values) {
    size_t at = text.find(placeholder);
    if (at == std::string::npos) ADD_FAILURE() << name << " has no " << placeholder;
    // The search resumes after the inserted value, so a value that contains its own placeholder is
    // not replaced again and the loop ends.
    for (; at != std::string::npos; at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

std::string usageOfHelp(const std::string& help) {
  size_t blank = help.find("\n\n");
  return blank == std::string::npos ? std::string() : help.substr(blank + 2);
}
