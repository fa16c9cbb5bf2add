/*
 * Runs a table of word lists through the lookup request parser and compares both flags of each
 * result.
 */
#include "options/lookup_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::options {
namespace {

TEST(LookupRequestParser, FlagsByTheBooleanWordRuleBeforeTheEndOfOptions) {
  struct Case {
    std::vector<std::string> args;
    bool remove;
    bool expect;
  };
  // In the sixth row "0" turns removal off while "yes" turns the expectation on. In the last row
  // both options stand after "--", so both flags stay false.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{"--remove-existing-container"}, true, false},
      {{"--expect-existing-container"}, false, true},
      {{"--expect-existing-container", "--remove-existing-container"}, true, true},
      {{"--remove-existing-container", "false"}, false, false},
      {{"--remove-existing-container", "0", "--expect-existing-container", "yes"}, false, true},
      {{"--remove-existing-container", "on", "--expect-existing-container", "off"}, true, false},
      {{"--remove-existing-container", "no", "--expect-existing-container", "true"}, false, true},
      {{"--id-label", "a=1", "--", "--remove-existing-container", "--expect-existing-container"}, false, false},
  };
  for (const auto& c : cases) {
    const LookupRequest request = parse_lookup_request(c.args);
    // Prints the row's words on failure, since all rows share this source line and could not be
    // told apart otherwise.
    EXPECT_EQ(request.remove_existing_container, c.remove) << ::testing::PrintToString(c.args);
    EXPECT_EQ(request.expect_existing_container, c.expect) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace davuriderivo::options
