/*
 * Turns the words after the program name into one command's run. execute adds the standard
 * sub-commands, find walks down the tree taking out each command name it follows, and run parses
 * the remaining words against the flags visible from there before it calls the action. Parsed
 * values land in the Flag objects that the commands own, so an action reads them back through
 * flagValue and flagChanged. Text for the user is appended to Io, not printed here.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "cli/suggestions.h"
#include "common/quote.h"

namespace cli {

namespace {

Flag newFlag(std::string name, char shorthand, std::string valueType, std::string usage, bool inherited) {
  Flag flag;
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.valueType = std::move(valueType);
  flag.usage = std::move(usage);
  flag.inherited = inherited;
  // An untouched switch reads "false" through flagValue, where an untouched text flag reads as
  // empty.
  if (flag.isSwitch()) flag.value = "false";
  return flag;
}

// Index of the first word that may name a command: flags, and the values of flags that take
// the next word, are stepped over; "--" ends the search.
std::optional<size_t> firstCommandWord(const FlagSet& flags, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--") return std::nullopt;
    if (word.starts_with("-")) {
      // With a --config that takes a value, {"--config", "a.json", "list"} steps over index 1 and
      // returns 2, so "a.json" is not taken for a command.
      if (consumesNextWord(flags, word)) ++i;
      continue;
    }
    if (!word.empty()) return i;
  }
  return std::nullopt;
}

}  // namespace

Command::Command(std::string use, std::string shortText, std::string longText)
    : use_(std::move(use)), shortText_(std::move(shortText)), longText_(std::move(longText)) {
  // Each command gets its own help flag, not an inherited one; run relies on finding it without a
  // null check.
  flags_.push_back(newFlag("help", 'h', "", "help for " + name(), false));
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // upper_bound keeps the list sorted and puts a duplicate name after the earlier one, so
  // childNamed goes on finding the first added.
  auto at = std::upper_bound(commands_.begin(), commands_.end(), child->name(),
                             [](const std::string& name, const auto& other) { return name < other->name(); });
  return **commands_.insert(at, std::move(child));
}

void Command::setVersion(std::string text, VersionRender render) {
  versionText_ = std::move(text);
  versionRender_ = std::move(render);
  // A second call replaces the text and the renderer but adds no second flag. The shorthand is
  // checked against the flags visible now, so a 'v' defined later is not noticed.
  if (visibleFlag("version") == nullptr) {
    bool shorthandFree = findShorthand(visibleFlags(), 'v') == nullptr;
    flags_.push_back(newFlag("version", shorthandFree ? 'v' : '\0', "", "version for " + name(), false));
  }
}

void Command::addTextFlag(std::string name, std::string usage, bool inherited) {
  flags_.push_back(newFlag(std::move(name), 0, "string", std::move(usage), inherited));
}

void Command::addSwitchFlag(std::string name, std::string usage, bool inherited) {
  flags_.push_back(newFlag(std::move(name), 0, "", std::move(usage), inherited));
}

// Without a space, find gives npos and substr keeps the whole text.
std::string Command::name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::commandPath() const {
  return parent_ == nullptr ? name() : parent_->commandPath() + " " + name();
}

Command& Command::root() { return parent_ == nullptr ? *this : parent_->root(); }

// Own flags come first and then those of the nearest parent, so the closest definition of a name
// wins. The pointers lead into the flags_ vectors: adding a flag to one of these commands may
// invalidate them, so build the set afresh for each use.
FlagSet Command::visibleFlags() {
  FlagSet flags;
  for (Flag& flag : flags_) flags.push_back(&flag);
  for (Command* above = parent_; above != nullptr; above = above->parent_) {
    for (Flag& flag : above->flags_) {
      if (flag.inherited && findFlag(flags, flag.name) == nullptr) flags.push_back(&flag);
    }
  }
  return flags;
}

std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> flags;
  for (const Flag& flag : flags_) flags.push_back(&flag);
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> flags;
  // A flag is left out when this command or a nearer parent defines the same name, matching what
  // visibleFlags lets the parser see.
  auto known = [&](const std::string& name) {
    return std::any_of(flags_.begin(), flags_.end(), [&](const Flag& own) { return own.name == name; }) ||
           std::any_of(flags.begin(), flags.end(), [&](const Flag* seen) { return seen->name == name; });
  };
  for (const Command* above = parent_; above != nullptr; above = above->parent_) {
    for (const Flag& flag : above->flags_) {
      if (flag.inherited && !known(flag.name)) flags.push_back(&flag);
    }
  }
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return flags;
}

const Flag* Command::visibleFlag(std::string_view name) const {
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  for (const Command* above = parent_; above != nullptr; above = above->parent_) {
    for (const Flag& flag : above->flags_) {
      if (flag.inherited && flag.name == name) return &flag;
    }
  }
  return nullptr;
}

std::string Command::flagValue(std::string_view name) const {
  const Flag* flag = visibleFlag(name);
  return flag == nullptr ? std::string() : flag->value;
}

bool Command::flagChanged(std::string_view name) const {
  const Flag* flag = visibleFlag(name);
  return flag != nullptr && flag->changed;
}

Command* Command::childNamed(std::string_view name) const {
  for (const auto& child : commands_) {
    if (child->name() == name) return child.get();
  }
  return nullptr;
}

Command::Found Command::find(const std::vector<std::string>& args) {
  Found found{this, args};
  while (true) {
    // The search restarts at the first word with the flags of the command just reached. For
    // {"--config", "a.json", "get", "item"} with an inherited --config, "get" is erased and the
    // next pass stops at "item" if "get" has no such child. The flag stays in rest for run to
    // parse.
    std::optional<size_t> at = firstCommandWord(found.command->visibleFlags(), found.rest);
    if (!at) break;
    Command* child = found.command->childNamed(found.rest[*at]);
    if (child == nullptr) break;
    found.rest.erase(found.rest.begin() + static_cast<std::ptrdiff_t>(*at));
    found.command = child;
  }
  return found;
}

Status Command::checkCommandWord(const std::vector<std::string>& rest) {
  // A runnable command or one without children may take the word as a positional argument, so only
  // pure groups are checked.
  if (!hasSubCommands() || runnable()) return {};
  std::optional<size_t> at = firstCommandWord(visibleFlags(), rest);
  if (!at) return {};
  std::vector<std::string> names;
  for (const auto& child : commands_) names.push_back(child->name());
  const std::string& word = rest[*at];
  return makeError(fmt::format("unknown command {} for {}{}", quoteText(word), quoteText(commandPath()),
                               suggestionText(suggestionsAmong(names, word))));
}

Result<int> Command::execute(const std::vector<std::string>& args, Io& io) {
  // Must come before find, or "help" and "completion" would not be in the tree to be matched.
  addStandardCommands();
  Found found = find(args);
  if (Status known = found.command->checkCommandWord(found.rest); !known) {
    io.err += fmt::format("Error: {}\nRun '{} --help' for usage.\n", known.error().text,
                          found.command->commandPath());
    return std::move(known).error();
  }
  return found.command->run(found.rest, io);
}

Result<int> Command::run(const std::vector<std::string>& args, Io& io) {
  FlagSet flags = visibleFlags();
  Result<std::vector<std::string>> positional = parseFlags(flags, args);
  if (!positional) return usageError(std::move(positional).error(), io);
  // Looked at before the argument check, so --help works even when required words are absent; a
  // flag parsing error still comes first.
  if (findFlag(flags, "help")->on()) {
    io.out += helpText();
    return 0;
  }
  // The text is tested first because a command without one may have no version flag, and findFlag
  // would then give null. setVersion makes sure that one is visible.
  if (!versionText_.empty() && findFlag(flags, "version")->on()) {
    io.out += versionRender_ ? versionRender_(*this) : fmt::format("{} version {}\n", name(), versionText_);
    return 0;
  }
  if (!runnable()) {
    io.out += helpText();
    return 0;
  }
  if (argsCheck_) {
    if (Status checked = argsCheck_(*this, *positional); !checked)
      return usageError(std::move(checked).error(), io);
  }
  // A non-zero status is still a successful Result; only parsing and checking failures become
  // errors. The Invocation refers to locals of this call, so an action must not keep it.
  return action_(Invocation{*this, *positional, io});
}

Error Command::usageError(Error error, Io& io) const {
  io.err += fmt::format("Error: {}\n{}\n", error.text, usageText());
  return error;
}

void Command::addStandardCommands() {
  // A command without children is not marked as done, so a later execute can still add these once
  // it has some.
  if (standardCommandsAdded_ || !hasSubCommands()) return;
  standardCommandsAdded_ = true;
  if (childNamed("help") == nullptr) addCommand(newHelpCommand(name()));
  if (childNamed("completion") == nullptr) addCommand(newCompletionCommand(name()));
  // Collected after both additions, so help also offers "help" and "completion" as its words.
  std::vector<std::string> names;
  for (const auto& child : commands_) names.push_back(child->name());
  childNamed("help")->setValidArgs(std::move(names));
}

}  // namespace cli
