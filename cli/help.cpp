// Help and usage texts of a command.
#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"

namespace cli {

namespace {

// Command names are padded to at least this width, so short lists still line up.
constexpr size_t kMinNameWidth = 11;
// Spaces between the widest flag name and its help text.
constexpr size_t kFlagGap = 3;

// If nothing but whitespace is found, the search gives npos and the whole text is erased.
void trimTrailingSpace(std::string& text) {
  size_t end = text.find_last_not_of(" \t\n\v\f\r");
  text.erase(end == std::string::npos ? 0 : end + 1);
}

// Without a shorthand the label starts with six spaces, the width of `  -x, `, so that the long
// names line up.
std::string flagLabel(const Flag& flag) {
  std::string label = flag.shorthand != 0 ? fmt::format("  -{}, --{}", flag.shorthand, flag.name)
                                          : fmt::format("      --{}", flag.name);
  if (!flag.isSwitch()) label.append(" ").append(flag.valueType);
  return label;
}

std::string flagRows(const std::vector<const Flag*>& flags, size_t labelWidth) {
  std::string rows;
  for (const Flag* flag : flags) {
    // labelWidth must be at least the longest label's size, or the help texts would not start in
    // one column: with a longest label of 14, they start after 17 characters. Trimming removes the
    // padding left by an empty usage.
    std::string row = fmt::format("{:<{}}{}", flagLabel(*flag), labelWidth + kFlagGap, flag->usage);
    trimTrailingSpace(row);
    rows.append(row).append("\n");
  }
  return rows;
}

}  // namespace

// use_ is put after the parent's command path, so under `app` the use text `help [command]` gives
// `app help [command] [flags]`. A use text that already places `[flags]` is left alone.
std::string Command::useLine() const {
  std::string line = parent_ == nullptr ? use_ : parent_->commandPath() + " " + use_;
  if (line.find("[flags]") == std::string::npos) line.append(" [flags]");
  return line;
}

// Falls back to the short text when there is no long one. A command that neither runs nor has
// sub-commands gets its description only.
std::string Command::helpText() const {
  std::string text = longText_.empty() ? shortText_ : longText_;
  trimTrailingSpace(text);
  if (!text.empty()) text.append("\n\n");
  if (runnable() || hasSubCommands()) text.append(usageText());
  return text;
}

std::string Command::usageText() const {
  std::vector<std::string> sections;

  std::string useLines;
  // A command that runs and also has sub-commands gets both usage lines.
  if (runnable()) useLines.append("  ").append(useLine()).append("\n");
  if (hasSubCommands()) useLines.append("  ").append(commandPath()).append(" [command]\n");
  if (!useLines.empty()) sections.push_back("Usage:\n" + useLines);

  if (hasSubCommands()) {
    // The width starts at the minimum of 11 and grows to the longest name: names of 4 and 14
    // characters give 14.
    size_t nameWidth = kMinNameWidth;
    for (const auto& child : commands_) nameWidth = std::max(nameWidth, child->name().size());
    std::string rows = "Available Commands:\n";
    for (const auto& child : commands_) {
      std::string row = fmt::format("  {:<{}} {}", child->name(), nameWidth, child->shortText());
      trimTrailingSpace(row);
      rows.append(row).append("\n");
    }
    sections.push_back(rows);
  }

  // One column for the help texts of both flag sections, so they read as one table.
  std::vector<const Flag*> local = localFlags();
  std::vector<const Flag*> inherited = inheritedFlags();
  size_t labelWidth = 0;
  // Goes over pointers because a braced list of the vectors themselves would copy them.
  for (const auto* list : {&local, &inherited}) {
    for (const Flag* flag : *list) labelWidth = std::max(labelWidth, flagLabel(*flag).size());
  }
  if (!local.empty()) sections.push_back("Flags:\n" + flagRows(local, labelWidth));
  if (!inherited.empty()) sections.push_back("Global Flags:\n" + flagRows(inherited, labelWidth));

  if (hasSubCommands()) {
    sections.push_back(
        fmt::format("Use \"{} [command] --help\" for more information about a command.\n", commandPath()));
  }

  std::string text;
  // Each section ends with its own newline, so the one added between two sections makes a blank
  // line.
  for (const std::string& section : sections) {
    if (!text.empty()) text.append("\n");
    text.append(section);
  }
  return text;
}

}  // namespace cli
