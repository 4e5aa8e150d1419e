// The help and completion sub-commands that the parser gives every root with sub-commands.
#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/suggestions.h"
#include "common/quote.h"

namespace cli {

namespace {

constexpr std::string_view kHelpUse = "help [command]";
constexpr std::string_view kHelpShort = "Help about any command";
// `{}` takes the root's name through fmt::runtime, which gives up the compile-time check: a
// placeholder that does not fit the arguments would throw only when the command is built.
constexpr std::string_view kHelpLong =
    "Help provides help for any command in the application.\n"
    "Simply type {} help [path to command] for full details.";

constexpr std::string_view kCompletionUse = "completion [bash|zsh|fish|powershell]";
constexpr std::string_view kCompletionShort = "Generate the autocompletion script for the specified shell";
// `{0}` repeats the single argument, the root's name. A literal brace added to this text would
// have to be doubled.
constexpr std::string_view kCompletionLong =
    "Generate the autocompletion script for {0} for the specified shell.\n"
    "\n"
    "To load completions in the current shell session:\n"
    "\n"
    "  bash:        source <({0} completion bash)\n"
    "  zsh:         source <({0} completion zsh)      (after compinit)\n"
    "  fish:        {0} completion fish | source\n"
    "  powershell:  {0} completion powershell | Out-String | Invoke-Expression\n"
    "\n"
    "To load them in every new session, save the script where your shell looks for completions,\n"
    "for example /etc/bash_completion.d/{0}, a directory of $fpath as _{0},\n"
    "~/.config/fish/completions/{0}.fish, or source it from your PowerShell profile.";

// Go's %#q of a list of words: [`a` `b`], double quotes for words that backquotes cannot hold.
std::string topicList(const std::vector<std::string>& words) {
  std::string text = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text.append(" ");
    // Text in backquotes has no escapes, so a backquote or a control character other than tab
    // needs the other form. The cast keeps bytes from 0x80 up, negative where char is signed, from
    // counting as control characters.
    bool plain = std::none_of(words[i].begin(), words[i].end(), [](char c) {
      return c == '`' || c == '\x7f' || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
    });
    text.append(plain ? "`" + words[i] + "`" : quoteText(words[i]));
  }
  return text + "]";
}

}  // namespace

// rootName is used only in the long text. The action gets the root from the call, so it describes
// the tree the command is part of.
std::unique_ptr<Command> newHelpCommand(std::string_view rootName) {
  auto help = std::make_unique<Command>(std::string(kHelpUse), std::string(kHelpShort),
                                        fmt::format(fmt::runtime(kHelpLong), rootName));
  help->setAction([](const Invocation& call) {
    Command& root = call.command.root();
    // The topic is looked up from the root, not from the help command itself.
    Command::Found found = root.find(call.args);
    // The words that find leaves over are put to the found command's own check. If it fails, the
    // message lists the whole topic as typed, so `help a b` reports both words, and the root's
    // usage follows.
    if (!found.command->checkCommandWord(found.rest)) {
      call.io.err += fmt::format("Unknown help topic {}\n", topicList(call.args));
      call.io.err += root.usageText();
      return 0;
    }
    call.io.out += found.command->helpText();
    return 0;
  });
  return help;
}

std::unique_ptr<Command> newCompletionCommand(std::string_view rootName) {
  auto completion = std::make_unique<Command>(std::string(kCompletionUse), std::string(kCompletionShort),
                                              fmt::format(fmt::runtime(kCompletionLong), rootName));
  // The list serves twice: the check below reads it back through validArgs(), and the completion
  // scripts offer its words as candidates after this command.
  completion->setValidArgs(kCompletionShells);
  completion->setArgsCheck([](const Command& command, const std::vector<std::string>& args) -> Status {
    // The count comes first because args[0] is read below. The action also uses call.args[0]
    // without a test, so it depends on this check having passed.
    if (args.size() != 1) return makeError(fmt::format("accepts 1 arg(s), received {}", args.size()));
    const std::vector<std::string>& shells = command.validArgs();
    if (std::find(shells.begin(), shells.end(), args[0]) == shells.end()) {
      return makeError(fmt::format("invalid argument {} for {}{}", quoteText(args[0]),
                                   quoteText(command.commandPath()),
                                   suggestionText(suggestionsAmong(shells, args[0]))));
    }
    return {};
  });
  completion->setAction([](const Invocation& call) {
    // The script is made from the root, so it covers the whole tree and not just this command.
    Result<std::string> script = completionScript(call.command.root(), call.args[0]);
    if (!script) {
      // Errors go to io.err alone, since the shell runs whatever arrives in io.out as a script.
      call.io.err += fmt::format("Error: {}\n", script.error().text);
      return 1;
    }
    call.io.out += *script;
    return 0;
  });
  return completion;
}

}  // namespace cli
