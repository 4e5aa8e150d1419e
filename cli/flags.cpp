/*
 * Parses command-line words into flag values and positional words. parseFlags keeps an index,
 * `next`, that already points past the word in hand; parseLong and parseShorthands share it by
 * reference and advance it when they take the following word as a value. Both write through
 * setValue into the Flag objects the set points to, so flags set before an error keep their new
 * values. consumesNextWord only looks flags up and changes nothing.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <optional>

#include "common/quote.h"

namespace cli {

namespace {

std::string displayName(const Flag& flag) {
  if (flag.shorthand != 0) return fmt::format("-{}, --{}", flag.shorthand, flag.name);
  return "--" + flag.name;
}

// Matches whole words from fixed lists, so `yes` or `tRUE` gives nullopt.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

Status setValue(Flag& flag, std::string_view value) {
  if (flag.isSwitch()) {
    std::optional<bool> on = parseBool(value);
    if (!on) {
      return makeError(fmt::format("invalid argument {} for {} flag: parsing {}: invalid syntax",
                                   quoteText(value), quoteText(displayName(flag)), quoteText(value)));
    }
    // Every accepted spelling is stored in one form, because Flag::on() compares with `true`: `T`
    // and `1` both become `true`.
    flag.value = *on ? "true" : "false";
  } else {
    flag.value = value;
  }
  flag.changed = true;
  return {};
}

// One "--name", "--name=value" or "--name value"; `next` is the index of the word after it.
Status parseLong(const FlagSet& flags, const std::vector<std::string>& args, size_t& next) {
  const std::string& word = args[next - 1];
  std::string_view body = std::string_view(word).substr(2);
  // Stops `---x` and `--=x` before they are looked up as names.
  if (body.empty() || body[0] == '-' || body[0] == '=') return makeError("bad flag syntax: " + word);
  // Splits at the first `=`, so `--out=a=b` gives `out` and `a=b`. Without one, `equals` is npos
  // and the name is the whole body.
  size_t equals = body.find('=');
  std::string_view name = body.substr(0, equals);
  Flag* flag = findFlag(flags, name);
  if (flag == nullptr) return makeError(fmt::format("unknown flag: --{}", name));
  if (equals != std::string_view::npos) return setValue(*flag, body.substr(equals + 1));
  // A bare switch never takes the following word: in `--verbose false`, `false` stays positional,
  // while `--verbose=false` was handled above.
  if (flag->isSwitch()) return setValue(*flag, "true");
  if (next >= args.size()) return makeError("flag needs an argument: " + word);
  // The next word is taken as it is, even if it starts with a dash.
  return setValue(*flag, args[next++]);
}

// One group of shorthands, "-hv", "-fvalue", "-f=value" or "-f value".
Status parseShorthands(const FlagSet& flags, const std::vector<std::string>& args, size_t& next) {
  std::string_view shorthands = std::string_view(args[next - 1]).substr(1);
  // Only a switch without `=` leaves a rest to go on with. For `-vfout`, with v a switch and f a
  // text flag, v is set and leaves `fout`; f then takes `out`, and the empty rest ends the loop.
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* flag = findShorthand(flags, c);
    if (flag == nullptr)
      return makeError(fmt::format("unknown shorthand flag: {} in -{}", quoteChar(c), shorthands));
    std::string_view value;
    std::string_view rest;
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
    } else if (flag->isSwitch()) {
      value = "true";
      rest = shorthands.substr(1);
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
    } else if (next < args.size()) {
      value = args[next++];
    } else {
      return makeError(fmt::format("flag needs an argument: {} in -{}", quoteChar(c), shorthands));
    }
    if (Status set = setValue(*flag, value); !set) return set;
    shorthands = rest;
  }
  return {};
}

}  // namespace

Flag* findFlag(const FlagSet& flags, std::string_view name) {
  for (Flag* flag : flags) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

Flag* findShorthand(const FlagSet& flags, char shorthand) {
  for (Flag* flag : flags) {
    // 0 marks a flag without a shorthand, so it must not match a lookup of the character 0.
    if (flag->shorthand != 0 && flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

Result<std::vector<std::string>> parseFlags(const FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next++];
    // An empty word and a lone `-` count as positional; the size test also keeps word[1] in range
    // below.
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      // `next` is already past the `--`, so the marker itself is not returned.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
      break;
    }
    Status parsed = word[1] == '-' ? parseLong(flags, args, next) : parseShorthands(flags, args, next);
    if (!parsed) return std::move(parsed).error();
  }
  return positional;
}

// An unknown flag counts as taking no value, so this cannot fail; parseFlags is what reports it.
// `--out=x` and `-fout` carry their value with them and give false.
bool consumesNextWord(const FlagSet& flags, std::string_view word) {
  if (word.size() > 2 && word.starts_with("--") && word.find('=') == std::string_view::npos) {
    const Flag* flag = findFlag(flags, word.substr(2));
    return flag != nullptr && !flag->isSwitch();
  }
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    const Flag* flag = findShorthand(flags, word[1]);
    return flag != nullptr && !flag->isSwitch();
  }
  return false;
}

}  // namespace cli
