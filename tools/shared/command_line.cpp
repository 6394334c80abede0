#include "tools/shared/command_line.h"

#include <cerrno>
#include <cstdlib>

namespace orvane_tools {
namespace {

const CommandOption* Find(const CommandLine& line, const std::string& name) {
  for (const CommandOption& option : line.options)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, const CommandLine& line,
                      std::string* error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool hasValue = false;
    if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const CommandOption* option = Find(line, name);
    if (option && option->flag && hasValue && line.sayFlagTakesNoValue) {
      *error = name + " takes no value";
      return false;
    }
    if (!option || (option->flag && hasValue)) {
      *error = "unknown option '" + args[i] + "'";
      return false;
    }
    if (option->flag) {
      option->flag();
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        *error = option->missing;
        return false;
      }
      value = args[++i];
    }
    if (!option->value(value, error)) return false;
  }
  return true;
}

bool ParseWholeNumber(const std::string& text, std::uint64_t max, std::uint64_t* value,
                      std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  *value = v;
  return true;
}

}  // namespace orvane_tools
