// The command reference (docs/commands.md) against the table the engine dispatches with: every
// command has its own heading, and no heading names a command the engine does not know.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host/commands/command_table.h"
#include "platform/base/tests/beside_test_program.h"

namespace brenic::engine::host {
namespace {

// How often each "### `name`" heading occurs.
std::map<std::string, int> CommandHeadings(std::istream& document) {
  std::map<std::string, int> headings;
  const std::string open = "### `";
  for (std::string line; std::getline(document, line);) {
    if (!line.starts_with(open) || !line.ends_with("`") || line.size() <= open.size() + 1) continue;
    ++headings[line.substr(open.size(), line.size() - open.size() - 1)];
  }
  return headings;
}

TEST(CommandReferenceTest, EveryCommandHasOneHeadingAndEveryHeadingIsACommand) {
  std::ifstream file(BRENIC_COMMAND_REFERENCE);
  ASSERT_TRUE(file) << BRENIC_COMMAND_REFERENCE;
  const std::map<std::string, int> headings = CommandHeadings(file);
  for (const CommandInfo& command : AllCommands()) {
    const auto found = headings.find(std::string(command.Name));
    EXPECT_TRUE(found != headings.end() && found->second == 1) << command.Name;
  }
  // Answered by the control server before the engine sees them.
  const std::set<std::string> server_commands{"previewFeedSubscribe", "previewFeedUnsubscribe"};
  for (const auto& [name, count] : headings) {
    EXPECT_TRUE(FindCommand(name) || server_commands.count(name)) << "not a command: " << name;
    EXPECT_EQ(count, 1) << name;
  }
}

}  // namespace
}  // namespace brenic::engine::host
