/*
 * Checks the listing words and the choice made from listing text, without starting an engine. The
 * choice is tested through a table of listings, followed by direct checks of single states.
 */
#include "engine/container_listing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace davuriderivo::engine {
namespace {

TEST(StateListing, ListsEveryStateWithFullIdsAndTheFilters) {
  // The two filters cover a label with a value and a bare label name. The "=" within "a=b" has to
  // stay as it is after "label=".
  EXPECT_EQ(build_state_listing_args({"a=b", "flag"}),
            (std::vector<std::string>{"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.State}}", "--filter",
                                      "label=a=b", "--filter", "label=flag"}));
}

// The engine's `ps` without -a lists a container whose state is running, paused or restarting;
// the choice is the container that listing would have named first, else the first of all.
TEST(StateListing, ChoosesTheFirstRunningElseTheFirstListed) {
  struct Case {
    std::string name;
    std::string listing;
    // An empty id means that no container may be chosen, and `running` is then not compared.
    std::optional<std::string> id;
    bool running;
  };
  const std::vector<Case> cases = {
      {"none", "", std::nullopt, false},
      {"only blank lines", "\n  \r\n\t\n", std::nullopt, false},
      {"running only", "r1 running\n", "r1", true},
      {"stopped only", "s1 exited\n", "s1", false},
      {"never started", "c1 created\n", "c1", false},
      {"dead, being removed", "d1 dead\nm1 removing\n", "d1", false},
      {"running listed after stopped", "s1 exited\nc1 created\nr1 running\n", "r1", true},
      {"paused", "s1 exited\np1 paused\n", "p1", true},
      {"restarting", "s1 exited\nx1 restarting\n", "x1", true},
      {"several running: the first", "s1 exited\nr1 running\nr2 running\n", "r1", true},
      {"several stopped: the first", "s1 exited\ns2 exited\n", "s1", false},
      {"blank lines, carriage returns, wide blanks", "\n  \r\n s1\texited \r\n  r1   running\r\n", "r1", true},
      {"no state: stopped", "a1\nb1 Running\n", "a1", false},
      {"no final line feed", "r1 running", "r1", true},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    const auto chosen = choose_listed_container(c.listing);
    // Stops the test on a mismatch, so that the reads of `*c.id` and `chosen->id` below find a
    // value.
    ASSERT_EQ(chosen.has_value(), c.id.has_value());
    if (!chosen) continue;
    EXPECT_EQ(chosen->id, *c.id);
    EXPECT_EQ(chosen->running, c.running);
  }
  for (const char* state : {"running", "paused", "restarting"}) EXPECT_TRUE(is_listed_without_all(state)) << state;
  // The empty string is what a line without a state yields. "Running" shows that case matters,
  // which is why the row with "b1 Running" falls back to "a1".
  for (const char* state : {"created", "exited", "dead", "removing", "", "Running"}) {
    EXPECT_FALSE(is_listed_without_all(state)) << state;
  }
}

}  // namespace
}  // namespace davuriderivo::engine
