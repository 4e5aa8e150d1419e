// Flags of the command-line parser: switches and text flags, long names and one-letter shorthands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace cli {

struct Flag {
  std::string name;        // long name, used as --name
  char shorthand = 0;      // used as -x; 0 when there is none
  std::string valueType;   // shown after the name in help ("string"); empty for a switch
  std::string usage;       // help text
  bool inherited = false;  // also seen by every command below the one that defines it
  std::string value;       // a switch holds "true" or "false"
  bool changed = false;    // given on the command line

  bool isSwitch() const { return valueType.empty(); }
  bool on() const { return value == "true"; }
};

// The flags one command sees, its own and those inherited from above.
using FlagSet = std::vector<Flag*>;

Flag* findFlag(const FlagSet& flags, std::string_view name);
Flag* findShorthand(const FlagSet& flags, char shorthand);

// Sets the flags met in `args` and returns the remaining positional words. Flags and words may be
// mixed; "--" ends the flags. Fails with the usual messages: "unknown flag: --x",
// "unknown shorthand flag: 'x' in -x", "flag needs an argument: --x", "bad flag syntax: ---x".
Result<std::vector<std::string>> parseFlags(const FlagSet& flags, const std::vector<std::string>& args);

// Whether `word`, met while looking for a command name, takes the word after it as its value.
bool consumesNextWord(const FlagSet& flags, std::string_view word);

}  // namespace cli
