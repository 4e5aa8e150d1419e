/*
 * Writes a fish script from the completion tree. The script's _path function works out which
 * command the typed words have reached, _at compares that with one path, and each complete line
 * uses _at as its condition, so a node's words and flags are offered only at that node.
 */
#include <fmt/format.h>

#include "cli/completion_tree.h"

namespace cli {

namespace {

// fish: single quotes, with \' and \\ inside.
std::string fishQuote(std::string_view text) {
  // For example, it's becomes 'it\'s'.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "'";
}

}  // namespace

std::string fishScript(const Tree& tree) {
  std::string fn = "__" + tree.identifier;
  std::string s = fmt::format(
      "# fish completion for {0}\n"
      "# Load it with: {0} completion fish | source\n"
      "\n"
      "# The command named so far: flags and flag values are stepped over.\n"
      "function {1}_path\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -e tokens[1]\n"
      "    set -l cmd_path\n"
      "    set -l skip_next 0\n"
      "    for token in $tokens\n"
      "        if test $skip_next -eq 1\n"
      "            set skip_next 0\n"
      "            continue\n"
      "        end\n"
      "        switch $token\n"
      "            case --\n"
      "                break\n",
      tree.program, fn);
  // This case must stand before '-*', as fish runs only the first that matches; otherwise a flag's
  // value could be taken for a command.
  if (!tree.valueFlags.empty()) {
    s += fmt::format(
        "            case {}\n"
        "                set skip_next 1\n",
        joined(mapped(tree.valueFlags, fishQuote), " "));
  }
  // A word joins the path only if the result is a known command path: after "repo", "list" is
  // added when "repo list" exists, while other words are passed over.
  s += fmt::format(
      "            case '-*'\n"
      "            case '*'\n"
      "                if contains -- (string join ' ' $cmd_path $token) {}\n"
      "                    set -a cmd_path $token\n"
      "                end\n"
      "        end\n"
      "    end\n"
      "    string join ' ' $cmd_path\n"
      "end\n"
      "\n"
      "function {}_at\n"
      "    set -l cmd_path ({}_path)\n"
      "    test \"$cmd_path\" = \"$argv[1]\"\n"
      "end\n"
      "\n"
      "complete -c {} -f\n",
      joined(mapped(commandPaths(tree), fishQuote), " "), fn, fn, tree.program);
  for (const Node& node : tree.nodes) {
    // The whole test is quoted again because -n takes it as one argument and runs it at completion
    // time.
    std::string condition = fishQuote(fmt::format("{}_at \"{}\"", fn, node.path));
    for (const Word& word : node.words) {
      s += fmt::format("complete -c {} -n {} -a {}", tree.program, condition, fishQuote(word.text));
      if (!word.description.empty()) s += " -d " + fishQuote(word.description);
      s += "\n";
    }
    for (const Flag* flag : node.flagDefinitions) {
      s += fmt::format("complete -c {} -n {}", tree.program, condition);
      if (flag->shorthand != 0) s += fmt::format(" -s {}", flag->shorthand);
      s += " -l " + flag->name;
      // -r makes the flag require a value, and -F brings back file names, which the script's
      // general -f turned off.
      if (!flag->isSwitch()) s += " -r -F";
      s += " -d " + fishQuote(flag->usage) + "\n";
    }
  }
  return s;
}

}  // namespace cli
