// The program's own command-line parser: a tree of commands with short and long texts, inherited
// flags, -h/--help everywhere, -v/--version on a root with a version text, generated help and
// usage, the standard help and completion sub-commands, and "Did you mean this?" suggestions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "common/result.h"

namespace cli {

// What the parser prints, collected so that the caller decides when and where it goes.
struct Io {
  std::string out;
  std::string err;
};

class Command;

struct Invocation {
  Command& command;
  const std::vector<std::string>& args;  // the positional words, flags removed
  Io& io;
};

// A command's body; returns the process exit status.
using Action = std::function<int(const Invocation&)>;
// Checks a command's positional words before its body runs; an error is reported as a usage error.
using ArgsCheck = std::function<Status(const Command&, const std::vector<std::string>&)>;
// Renders what -v/--version prints.
using VersionRender = std::function<std::string(const Command&)>;

class Command {
 public:
  // `use` starts with the command's name and may go on with a sketch of its words: "help [command]".
  Command(std::string use, std::string shortText, std::string longText = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& addCommand(std::unique_ptr<Command> child);
  void setAction(Action action) { action_ = std::move(action); }
  void setArgsCheck(ArgsCheck check) { argsCheck_ = std::move(check); }
  // Words offered by the completion scripts for this command's positional arguments.
  void setValidArgs(std::vector<std::string> words) { validArgs_ = std::move(words); }
  // Gives the command -v/--version, which prints `render(*this)`; by default "<name> version <text>\n".
  void setVersion(std::string text, VersionRender render = {});

  // A text flag of this command only, or one that every command below it inherits.
  void addTextFlag(std::string name, std::string usage, bool inherited);
  // A switch (on when given), of this command only or inherited.
  void addSwitchFlag(std::string name, std::string usage, bool inherited);

  const std::string& use() const { return use_; }
  std::string name() const;
  std::string commandPath() const;
  const std::string& shortText() const { return shortText_; }
  const std::string& versionText() const { return versionText_; }
  const std::vector<std::string>& validArgs() const { return validArgs_; }
  Command* parent() const { return parent_; }
  Command& root();
  // Sub-commands, sorted by name.
  const std::vector<std::unique_ptr<Command>>& commands() const { return commands_; }
  bool hasSubCommands() const { return !commands_.empty(); }
  bool runnable() const { return static_cast<bool>(action_); }

  // The value of a flag this command sees ("" when not given), and whether it was given.
  std::string flagValue(std::string_view name) const;
  bool flagChanged(std::string_view name) const;
  // Flags defined here (inherited ones included), and those inherited from above; sorted by name.
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;

  // The long text (or the short one) with trailing white space removed, an empty line, the usage.
  std::string helpText() const;
  // "Usage:", "Available Commands:", "Flags:", "Global Flags:" and the closing hint, as they apply.
  std::string usageText() const;
  // Called on the root with the words after the program name: adds the standard sub-commands,
  // picks the command, parses its flags and runs it. Returns the exit status, or the error that
  // was reported to io.err (help, version and the command's own output go to io.out).
  Result<int> execute(const std::vector<std::string>& args, Io& io);

  // The deepest command that `args` names from this one, with the words left for it.
  struct Found {
    Command* command;
    std::vector<std::string> rest;
  };
  Found find(const std::vector<std::string>& args);
  // A command that only groups sub-commands takes no other words: fails with
  // "unknown command %q for %q" and any suggestions when `rest` holds one.
  Status checkCommandWord(const std::vector<std::string>& rest);

 private:
  FlagSet visibleFlags();
  const Flag* visibleFlag(std::string_view name) const;
  Command* childNamed(std::string_view name) const;
  std::string useLine() const;
  Result<int> run(const std::vector<std::string>& args, Io& io);
  Error usageError(Error error, Io& io) const;
  void addStandardCommands();

  std::string use_;
  std::string shortText_;
  std::string longText_;
  std::string versionText_;
  VersionRender versionRender_;
  Action action_;
  ArgsCheck argsCheck_;
  std::vector<std::string> validArgs_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  bool standardCommandsAdded_ = false;
};

// The standard sub-commands that execute() adds to a root that has sub-commands.
std::unique_ptr<Command> newHelpCommand(std::string_view rootName);
std::unique_ptr<Command> newCompletionCommand(std::string_view rootName);

}  // namespace cli
