// Shell completion scripts generated from a command tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "common/result.h"

namespace cli {

// The shells a script can be made for, in the order help texts name them.
inline const std::vector<std::string> kCompletionShells = {"bash", "zsh", "fish", "powershell"};

// A script for `shell` that completes the sub-commands, their arguments and the flags of every
// command under `root`, for the program named like the root. Fails for a shell not listed above.
Result<std::string> completionScript(Command& root, std::string_view shell);

}  // namespace cli
