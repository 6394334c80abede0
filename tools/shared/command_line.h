// The command lines of orvane-read and orvane-serve, read the one way: a
// table of options, each a flag or an option with a value ("--name value" or
// "--name=value"), and what the tool does with it. Each tool keeps its own
// words; held by tests/orvane-read/options_test.cpp and
// tests/orvane-serve/protocol_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvane_tools {

struct CommandOption {
  const char* name;  // "--count", "-h"
  // A flag: what it sets.
  std::function<void()> flag;
  // An option with a value: takes it, or returns false with *error set.
  std::function<bool(const std::string& value, std::string* error)> value;
  // For an option with a value: what is said when none follows it.
  std::string missing;
};

struct CommandLine {
  std::vector<CommandOption> options;
  // "--flag=value" is refused as "--flag takes no value"; otherwise as an
  // unknown option.
  bool sayFlagTakesNoValue = false;
};

// Takes args[0..] in order (argv[1..]); false with *error at the first that
// is not an option of `line`, lacks its value, or is refused by it:
// "unknown option 'ARG'" for an unknown one.
bool ParseCommandLine(const std::vector<std::string>& args, const CommandLine& line,
                      std::string* error);

// Decimal digits only, at most `maxDigits` of them, for a value up to `max`.
bool ParseWholeNumber(const std::string& text, std::uint64_t max, std::uint64_t* value,
                      std::size_t maxDigits = std::string::npos);

}  // namespace orvane_tools
