// What a completion script offers, gathered from a command tree, and one script maker per shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace cli {

struct Word {
  std::string text;
  std::string description;
};

// What one command offers: its sub-commands and argument words, and every flag it sees.
struct Node {
  std::string path;  // the words after the program name, "" for the root
  std::vector<Word> words;
  std::vector<Word> flags;
  std::vector<const Flag*> flagDefinitions;
};

struct Tree {
  std::string program;
  std::string identifier;  // the program name as a shell identifier
  std::vector<Node> nodes;
  std::vector<std::string> valueFlags;  // "--name" and "-x" of flags that take the next word
};

Tree treeOf(const Command& root);

// `text` in single quotes, each quote in it written as `quote`.
std::string singleQuoted(std::string_view text, std::string_view quote);

std::string joined(const std::vector<std::string>& items, std::string_view separator);
std::vector<std::string> mapped(const std::vector<std::string>& items,
                                const std::function<std::string(const std::string&)>& f);
// The nodes' paths, the root's (empty) left out.
std::vector<std::string> commandPaths(const Tree& tree);
std::vector<std::string> texts(const std::vector<Word>& words);

// completion_posix_shells.cpp, completion_fish.cpp, completion_powershell.cpp
std::string bashScript(const Tree& tree);
std::string zshScript(const Tree& tree);
std::string fishScript(const Tree& tree);
std::string powershellScript(const Tree& tree);

}  // namespace cli
