// CommandLine: the program's argument list as the option reader sees it. An option with a value
// is found by its first exact occurrence and takes the very next argument, whatever it looks like
// ("--title1 --warp" sets the title to "--warp"); an option that is the last argument has no
// value. A switch counts wherever it occurs. Unknown arguments are ignored. Immutable; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenic::engine::host {

class CommandLine {
 public:
  // The arguments after the program name.
  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}
  CommandLine(int argc, const char* const* argv);

  std::optional<std::string> Value(std::string_view option) const;
  bool Has(std::string_view option) const;

 private:
  std::vector<std::string> args_;
};

// Overwrites with 'x' the value that CommandLine::Value(option) read, in the process's own
// argument memory, so other users reading /proc/<pid>/cmdline do not see it. The length stays.
void HideOptionValue(int argc, char** argv, std::string_view option);

}  // namespace brenic::engine::host
