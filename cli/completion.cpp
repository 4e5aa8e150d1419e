#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace cli {

namespace {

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

Tree treeOf(const Command& root) {
  Tree tree;
  tree.program = root.name();
  for (char c : tree.program)
    tree.identifier.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  collect(root, "", tree);
  return tree;
}

// POSIX shells (bash, zsh): single quotes, a quote written as '\''.
std::string shQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted.append(c == '\'' ? "'\\''" : std::string(1, c));
  return quoted + "'";
}

// fish: single quotes, with \' and \\ inside.
std::string fishQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "'";
}

// PowerShell: single quotes, a quote written twice.
std::string psQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted.append(c == '\'' ? "''" : std::string(1, c));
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

// The rest of the loop over the words typed so far, the same in bash and zsh: flags and flag
// values are stepped over, and known command names extend the command path.
std::string commandPathCases(const Tree& tree, const std::string& valueFlags) {
  std::string s;
  if (!valueFlags.empty()) s += fmt::format("            {}) ((i++)) ;;\n", valueFlags);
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

std::string bashScript(const Tree& tree) {
  std::string fn = "__" + tree.identifier + "_complete";
  std::string valueFlags = joined(mapped(tree.valueFlags, shQuote), "|");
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
  for (const Node& node : tree.nodes) {
    s += fmt::format(
        "        {})\n"
        "            words={}\n"
        "            flags={}\n"
        "            ;;\n",
        shQuote(node.path), shQuote(joined(texts(node.words), " ")), shQuote(joined(texts(node.flags), " ")));
  }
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

std::string zshEntry(const Word& word) {
  std::string entry;
  for (char c : word.text) entry.append(c == ':' ? "\\:" : std::string(1, c));
  if (!word.description.empty()) entry.append(":").append(word.description);
  return shQuote(entry);
}

std::string zshEntries(const std::vector<Word>& words) {
  std::vector<std::string> entries;
  for (const Word& word : words) entries.push_back(zshEntry(word));
  return joined(entries, " ");
}

std::string zshScript(const Tree& tree) {
  std::string fn = "_" + tree.program;
  std::string valueFlags = joined(mapped(tree.valueFlags, shQuote), "|");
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
  if (!tree.valueFlags.empty()) {
    s += fmt::format(
        "            case {}\n"
        "                set skip_next 1\n",
        joined(mapped(tree.valueFlags, fishQuote), " "));
  }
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
      if (!flag->isSwitch()) s += " -r -F";
      s += " -d " + fishQuote(flag->usage) + "\n";
    }
  }
  return s;
}

std::string psTable(const Tree& tree, const std::function<const std::vector<Word>&(const Node&)>& part) {
  std::string s;
  for (const Node& node : tree.nodes) {
    s += fmt::format("        {} = [ordered]@{{", psQuote(node.path));
    const std::vector<Word>& words = part(node);
    for (size_t i = 0; i < words.size(); ++i) {
      const Word& word = words[i];
      s += fmt::format("{}{} = {}", i ? "; " : " ", psQuote(word.text),
                       psQuote(word.description.empty() ? word.text : word.description));
    }
    s += words.empty() ? "}\n" : " }\n";
  }
  return s;
}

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
  s += psTable(tree, [](const Node& node) -> const std::vector<Word>& { return node.words; });
  s += "    }\n    $flags = @{\n";
  s += psTable(tree, [](const Node& node) -> const std::vector<Word>& { return node.flags; });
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

}  // namespace

Result<std::string> completionScript(Command& root, std::string_view shell) {
  Tree tree = treeOf(root);
  if (shell == "bash") return bashScript(tree);
  if (shell == "zsh") return zshScript(tree);
  if (shell == "fish") return fishScript(tree);
  if (shell == "powershell") return powershellScript(tree);
  return makeError(fmt::format("no completion script for the shell {}", shell));
}

}  // namespace cli
