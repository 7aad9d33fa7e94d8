/*
 * Reads options for CommandLine and blanks option values in the live argv. Value and
 * HideOptionValue share ValueIndex, so the value that gets hidden is exactly the one Value
 * returned.
 */
#include "host/command_line.h"

#include <algorithm>
#include <cstring>

namespace brenic::engine::host {

namespace {

// Index of the value of option's first occurrence in a list of n arguments, or -1.
template <typename At>
int ValueIndex(int n, std::string_view option, At at) {
  for (int i = 0; i < n; ++i) {
    // Only the first match counts: if it is the last argument, the result is -1 even when a later
    // occurrence has a value.
    if (at(i) == option) return i + 1 < n ? i + 1 : -1;
  }
  return -1;
}

}  // namespace

CommandLine::CommandLine(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i]);
}

std::optional<std::string> CommandLine::Value(std::string_view option) const {
  const int i = ValueIndex(static_cast<int>(args_.size()), option,
                           [&](int k) -> std::string_view { return args_[k]; });
  if (i < 0) return std::nullopt;
  return args_[i];
}

bool CommandLine::Has(std::string_view option) const {
  return std::find(args_.begin(), args_.end(), option) != args_.end();
}

void HideOptionValue(int argc, char** argv, std::string_view option) {
  if (argc < 1) return;
  // The index is shifted by one to skip the program name, matching args_, which leaves it out.
  const int i = ValueIndex(argc - 1, option, [&](int k) -> std::string_view { return argv[k + 1]; });
  if (i < 0) return;
  char* value = argv[i + 1];
  std::memset(value, 'x', std::strlen(value));
}

}  // namespace brenic::engine::host
