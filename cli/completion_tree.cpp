/*
 * Flattens a command tree into the lists the script makers print, and holds the string helpers
 * they share. treeOf sets the program name and identifier, then collect visits the commands depth
 * first, adding a node for the parent before those of its children. Value flags go into one list
 * for the whole tree, not one per node.
 */
#include "cli/completion_tree.h"

#include <algorithm>
#include <cctype>

namespace cli {

namespace {

// `path` is empty for the root, so its children get their bare name, such as `repo`, and theirs
// get `repo list`.
void collect(const Command& command, const std::string& path, Tree& tree) {
  Node node;
  node.path = path;
  for (const auto& child : command.commands()) node.words.push_back({child->name(), child->shortText()});
  for (const std::string& word : command.validArgs()) node.words.push_back({word, ""});
  std::vector<const Flag*> flags = command.localFlags();
  std::vector<const Flag*> inherited = command.inheritedFlags();
  flags.insert(flags.end(), inherited.begin(), inherited.end());
  for (const Flag* flag : flags) {
    node.flags.push_back({"--" + flag->name, flag->usage});
    if (flag->shorthand != 0) node.flags.push_back({std::string("-") + flag->shorthand, flag->usage});
    if (!flag->isSwitch()) {
      for (std::string form :
           {"--" + flag->name, flag->shorthand ? std::string("-") + flag->shorthand : ""}) {
        // An inherited flag turns up again at commands below its owner, so a form already listed
        // is skipped; an empty form means there is no shorthand.
        if (!form.empty() &&
            std::find(tree.valueFlags.begin(), tree.valueFlags.end(), form) == tree.valueFlags.end())
          tree.valueFlags.push_back(form);
      }
    }
  }
  node.flagDefinitions = flags;
  tree.nodes.push_back(std::move(node));
  for (const auto& child : command.commands()) {
    collect(*child, path.empty() ? child->name() : path + " " + child->name(), tree);
  }
}

}  // namespace

Tree treeOf(const Command& root) {
  Tree tree;
  tree.program = root.name();
  // `my-app` becomes `my_app`. The cast is needed because std::isalnum is undefined for negative
  // values, which a plain char can hold.
  for (char c : tree.program)
    tree.identifier.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  collect(root, "", tree);
  return tree;
}

// With `'\''` as `quote`, `it's` becomes `'it'\''s'`: the string is closed, an escaped quote
// added, and the string opened again.
std::string singleQuoted(std::string_view text, std::string_view quote) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted.append(quote);
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) text.append(i ? separator : "").append(items[i]);
  return text;
}

std::vector<std::string> mapped(const std::vector<std::string>& items,
                                const std::function<std::string(const std::string&)>& f) {
  std::vector<std::string> out;
  for (const std::string& item : items) out.push_back(f(item));
  return out;
}

std::vector<std::string> commandPaths(const Tree& tree) {
  std::vector<std::string> paths;
  for (const Node& node : tree.nodes) {
    if (!node.path.empty()) paths.push_back(node.path);
  }
  return paths;
}

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& word : words) out.push_back(word.text);
  return out;
}

}  // namespace cli
