/*
 * Builds the PowerShell completion script: two hashtables keyed by command path, one of words and
 * one of flags, and a script block that works out the path typed so far and looks it up. psTable
 * writes both tables with one key per node, so a path accepted through $commands is found in
 * $flags too.
 */
#include <fmt/format.h>

#include "cli/completion_tree.h"

namespace cli {

namespace {

// PowerShell: single quotes, a quote written twice.
std::string psQuote(std::string_view text) { return singleQuoted(text, "''"); }

// `part` chooses which list of a node to write. A node `repo` with the word `list` gives `'repo' =
// [ordered]@{ 'list' = '...' }`; [ordered] keeps the tree's order, which a plain hashtable does
// not.
std::string psTable(const Tree& tree, const std::function<const std::vector<Word>&(const Node&)>& part) {
  std::string s;
  for (const Node& node : tree.nodes) {
    s += fmt::format("        {} = [ordered]@{{", psQuote(node.path));
    const std::vector<Word>& words = part(node);
    for (size_t i = 0; i < words.size(); ++i) {
      const Word& word = words[i];
      // The text stands in for a missing description because CompletionResult rejects an empty
      // tool tip.
      s += fmt::format("{}{} = {}", i ? "; " : " ", psQuote(word.text),
                       psQuote(word.description.empty() ? word.text : word.description));
    }
    s += words.empty() ? "}\n" : " }\n";
  }
  return s;
}

}  // namespace

std::string powershellScript(const Tree& tree) {
  std::string s = fmt::format(
      "# powershell completion for {0}\n"
      "# Load it with: {0} completion powershell | Out-String | Invoke-Expression\n"
      "\n"
      "Register-ArgumentCompleter -CommandName {1} -Native -ScriptBlock {{\n"
      "    param($WordToComplete, $CommandAst, $CursorPosition)\n"
      "\n"
      "    $commands = @{{\n",
      tree.program, psQuote(tree.program));
  // The return type must be spelled out: a deduced one would copy the vector, and psTable would
  // hold a reference to a destroyed temporary.
  s += psTable(tree, [](const Node& node) -> const std::vector<Word>& { return node.words; });
  // Appended without fmt::format, so the braces are single here.
  s += "    }\n    $flags = @{\n";
  s += psTable(tree, [](const Node& node) -> const std::vector<Word>& { return node.flags; });
  // The -lt test leaves out the word that touches the cursor. In `app repo li` with the cursor at
  // the end, `li` ends at 11, which is not less than 11, and Skip 1 drops `app`, so $before is
  // just `repo`.
  s += fmt::format(
      "    }}\n"
      "    $valueFlags = @({})\n"
      "\n"
      "    # The words before the one being completed, without the program name.\n"
      "    $before = @($CommandAst.CommandElements |\n"
      "        Where-Object {{ $_.Extent.EndOffset -lt $CursorPosition }} |\n"
      "        Select-Object -Skip 1 |\n"
      "        ForEach-Object {{ $_.ToString() }})\n"
      "\n"
      "    # The command named so far: flags and flag values are stepped over.\n"
      "    $path = ''\n"
      "    $skipNext = $false\n"
      "    foreach ($word in $before) {{\n"
      "        if ($skipNext) {{ $skipNext = $false; continue }}\n"
      "        if ($word -eq '--') {{ break }}\n"
      "        if ($valueFlags -contains $word) {{ $skipNext = $true; continue }}\n"
      "        if ($word.StartsWith('-')) {{ continue }}\n"
      "        $next = if ($path) {{ \"$path $word\" }} else {{ $word }}\n"
      "        if ($commands.ContainsKey($next)) {{ $path = $next }}\n"
      "    }}\n"
      "    # A flag's value: leave it to the default completion, file names.\n"
      "    if ($skipNext) {{ return }}\n"
      "\n"
      "    $candidates = if ($WordToComplete.StartsWith('-')) {{ $flags[$path] }} else {{ $commands[$path] "
      "}}\n"
      "    foreach ($candidate in $candidates.GetEnumerator()) {{\n"
      "        if ($candidate.Key -like \"$WordToComplete*\") {{\n"
      "            [System.Management.Automation.CompletionResult]::new(\n"
      "                $candidate.Key, $candidate.Key, 'ParameterValue', $candidate.Value)\n"
      "        }}\n"
      "    }}\n"
      "}}\n",
      joined(mapped(tree.valueFlags, psQuote), ", "));
  return s;
}

}  // namespace cli
