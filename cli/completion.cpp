/*
 * Builds the tree once and hands it to the writer for the named shell; the match is exact, so
 * "Bash" gives the error.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include "cli/completion_tree.h"

namespace cli {

Result<std::string> completionScript(Command& root, std::string_view shell) {
  Tree tree = treeOf(root);
  if (shell == "bash") return bashScript(tree);
  if (shell == "zsh") return zshScript(tree);
  if (shell == "fish") return fishScript(tree);
  if (shell == "powershell") return powershellScript(tree);
  return makeError(fmt::format("no completion script for the shell {}", shell));
}

}  // namespace cli
