/*
 * Builds the bash and zsh completion scripts as text from a Tree. Both scripts first walk the
 * words before the cursor to work out cmd_path, then pick that path's candidates from a case
 * statement with one arm per node. The end of the walk is shared through commandPathCases, so both
 * makers must open the loop and its case, using the names i, word, next and cmd_path, before they
 * append it. Doubled braces in the fmt templates come out as single braces in the script.
 */
#include <fmt/format.h>

#include "cli/completion_tree.h"

namespace cli {

namespace {

// POSIX shells (bash, zsh): single quotes, a quote written as '\''.
std::string shQuote(std::string_view text) { return singleQuoted(text, "'\\''"); }

// The rest of the loop over the words typed so far, the same in bash and zsh: flags and flag
// values are stepped over, and known command names extend the command path.
std::string commandPathCases(const Tree& tree, const std::string& valueFlags) {
  // With no value flags the arm would have an empty pattern, a shell syntax error, so it is left
  // out. It must stand before `-*)`, because case takes the first match; the extra i++ then steps
  // over the value.
  std::string s;
  if (!valueFlags.empty()) s += fmt::format("            {}) ((i++)) ;;\n", valueFlags);
  // With cmd_path `repo` and the word `list`, next is `repo list`, and cmd_path moves on only if
  // that is a known path; other words leave it as it was.
  s += fmt::format(
      "            -*) ;;\n"
      "            *)\n"
      "                next=${{cmd_path:+$cmd_path }}$word\n"
      "                case $next in\n"
      "                    {}) cmd_path=$next ;;\n"
      "                esac\n"
      "                ;;\n"
      "        esac\n"
      "    done\n",
      joined(mapped(commandPaths(tree), shQuote), "|"));
  return s;
}

// Makes one `name:description` entry for _describe, which splits at the first unescaped colon, so
// only colons in the name are escaped. `a:b` described as `x` gives `'a\:b:x'`.
std::string zshEntry(const Word& word) {
  std::string entry;
  for (char c : word.text) entry.append(c == ':' ? "\\:" : std::string(1, c));
  if (!word.description.empty()) entry.append(":").append(word.description);
  return shQuote(entry);
}

// Quotes entry by entry, so a description with spaces stays within one array element.
std::string zshEntries(const std::vector<Word>& words) {
  std::vector<std::string> entries;
  for (const Word& word : words) entries.push_back(zshEntry(word));
  return joined(entries, " ");
}

}  // namespace

std::string bashScript(const Tree& tree) {
  std::string fn = "__" + tree.identifier + "_complete";
  // Each form is quoted on its own, which leaves the `|` between them as a pattern separator:
  // `'--file'|'-f'`.
  std::string valueFlags = joined(mapped(tree.valueFlags, shQuote), "|");
  // The walk starts at 1 to pass the program name and stops before COMP_CWORD, so the word being
  // completed never becomes part of the path.
  std::string s = fmt::format(
      "# bash completion for {0}\n"
      "# Load it with: source <({0} completion bash)\n"
      "\n"
      "{1}() {{\n"
      "    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}\n"
      "    local cmd_path=\"\" next word i words flags\n"
      "    # The command named so far: flags and flag values are stepped over.\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        word=${{COMP_WORDS[i]}}\n"
      "        case $word in\n"
      "            --) break ;;\n",
      tree.program, fn);
  s += commandPathCases(tree, valueFlags);
  if (!valueFlags.empty()) {
    // A flag's value (also after "--flag=", which bash splits into three words) is left to the
    // default completion, file names.
    s += fmt::format(
        "    case $prev in\n"
        "        {0}) return ;;\n"
        "    esac\n"
        "    if [[ $prev == = ]]; then\n"
        "        case ${{COMP_WORDS[COMP_CWORD-2]}} in\n"
        "            {0}) return ;;\n"
        "        esac\n"
        "    fi\n",
        valueFlags);
  }
  s += "    case $cmd_path in\n";
  // compgen -W splits one string into words, so each list is joined with spaces and the
  // descriptions are dropped.
  for (const Node& node : tree.nodes) {
    s += fmt::format(
        "        {})\n"
        "            words={}\n"
        "            flags={}\n"
        "            ;;\n",
        shQuote(node.path), shQuote(joined(texts(node.words), " ")), shQuote(joined(texts(node.flags), " ")));
  }
  // `-o default` gives file names when the function leaves COMPREPLY empty; the early returns for
  // flag values rely on it.
  s += fmt::format(
      "    esac\n"
      "    if [[ $cur == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "    else\n"
      "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "    fi\n"
      "}}\n"
      "\n"
      "complete -o default -F {} {}\n",
      fn, tree.program);
  return s;
}

std::string zshScript(const Tree& tree) {
  // Uses the program name itself, not tree.identifier, because an autoloaded zsh function must be
  // named like the file it is saved in.
  std::string fn = "_" + tree.program;
  std::string valueFlags = joined(mapped(tree.valueFlags, shQuote), "|");
  // compinit looks for `#compdef` on a file's first line, so nothing may come before it. zsh
  // arrays count from 1, with the program at words[1], hence the start at 2.
  std::string s = fmt::format(
      "#compdef {0}\n"
      "# zsh completion for {0}\n"
      "# Load it with: source <({0} completion zsh)   (after compinit),\n"
      "# or save it as {1} in a directory of $fpath.\n"
      "\n"
      "{1}() {{\n"
      "    local cmd_path=\"\" next word i\n"
      "    local -a candidates flag_words\n"
      "    # The command named so far: flags and flag values are stepped over.\n"
      "    for ((i = 2; i < CURRENT; i++)); do\n"
      "        word=${{words[i]}}\n"
      "        case $word in\n"
      "            --) break ;;\n",
      tree.program, fn);
  s += commandPathCases(tree, valueFlags);
  if (!valueFlags.empty()) {
    // Long forms can also carry the value in the same word: `--file` gives the pattern
    // `'--file='*`, with the star outside the quotes so that it still matches any value.
    std::vector<std::string> joinedForms;
    for (const std::string& form : tree.valueFlags) {
      if (form.starts_with("--")) joinedForms.push_back(shQuote(form + "=") + "*");
    }
    s += fmt::format(
        "    case ${{words[CURRENT-1]}} in\n"
        "        {}) _files; return ;;\n"
        "    esac\n",
        valueFlags);
    if (!joinedForms.empty()) {
      // compset takes the part up to the `=` out of the match, so _files completes only the value.
      s += fmt::format(
          "    case ${{words[CURRENT]}} in\n"
          "        {}) compset -P '*='; _files; return ;;\n"
          "    esac\n",
          joined(joinedForms, "|"));
    }
  }
  s += "    case $cmd_path in\n";
  for (const Node& node : tree.nodes) {
    s += fmt::format(
        "        {})\n"
        "            candidates=({})\n"
        "            flag_words=({})\n"
        "            ;;\n",
        shQuote(node.path), zshEntries(node.words), zshEntries(node.flags));
  }
  // _describe takes the names of arrays, hence no `$` before them. When zsh autoloads the file,
  // its body runs as the function itself, so funcstack[1] holds that name and the first completion
  // is answered at once; when sourced, the file only registers the function.
  s += fmt::format(
      "    esac\n"
      "    if [[ ${{words[CURRENT]}} == -* ]]; then\n"
      "        _describe -t flags flag flag_words\n"
      "    else\n"
      "        _describe -t commands command candidates\n"
      "    fi\n"
      "}}\n"
      "\n"
      "if [[ ${{funcstack[1]}} == {0} ]]; then\n"
      "    {0} \"$@\"\n"
      "else\n"
      "    compdef {0} {1}\n"
      "fi\n",
      fn, tree.program);
  return s;
}

}  // namespace cli
