#include "commands/outdated.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::commands {
namespace {

using nlohmann::json;

TEST(OutdatedTable, PadsEveryCellToItsColumnAndShowsGapsAsDashes) {
  const json features = json::parse(R"({
    "reg.dev/x/long-feature-name:1": {"current": "1.2.0", "wanted": "1.4.0", "latest": "2.10.0"},
    "reg.dev/x/b@sha256:ab": {"current": "", "wanted": 3},
    "reg.dev/x/c": {}
  })");
  // Sorted keys, keys without version, "" kept, a number shown as "-", and trailing spaces where
  // the last cell is shorter than the widest "Latest".
  EXPECT_EQ(format_outdated_table(features),
            "Feature                      Current  Wanted  Latest\n"
            "reg.dev/x/b                           -       -     \n"
            "reg.dev/x/c                  -        -       -     \n"
            "reg.dev/x/long-feature-name  1.2.0    1.4.0   2.10.0");
  EXPECT_EQ(format_outdated_table(json::object()), "Feature  Current  Wanted  Latest");
}

TEST(OutdatedTable, WidthsCountBytesAndPaddingCountsCharacters) {
  // "ü" is two bytes: the column is 8 bytes wide, and the cell "vü" (3 bytes, 2 characters)
  // gets six spaces.
  const json features = json::parse(R"({"https://h/f.tgz": {"current": "vü", "wanted": "1", "latest": "1"}})");
  EXPECT_EQ(format_outdated_table(features),
            "Feature          Current  Wanted  Latest\n"
            "https://h/f.tgz  vü       1       1     ");
}

}  // namespace
}  // namespace davuriderivo::commands
