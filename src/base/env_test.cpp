/*
 * Checks the conversions to environment maps against literal inputs, and read_json_file against
 * real files in a temporary folder. The inputs mix well-formed entries with ones that must be
 * skipped, so an expected map shows both what is kept and what is dropped.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>

#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

using nlohmann::json;

TEST(JsonValueToText, PlainTextOfEachKind) {
  // 3.0 keeps its fraction digit, and the object's keys come out sorted because nlohmann::json
  // stores them in an ordered map.
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, ""},
      {true, "true"},
      {false, "false"},
      {1.5, "1.5"},
      {42, "42"},
      {-7, "-7"},
      {3.0, "3.0"},
      {"a \"quoted\" text", "a \"quoted\" text"},
      {json::array({1, "x"}), R"([1,"x"])"},
      {json{{"b", 1}, {"a", nullptr}}, R"({"a":null,"b":1})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_value_to_text(value), text) << value.dump();
}

TEST(EnvAssignments, SplitAtFirstEqualsLaterWins) {
  // "b" has no "=" and vanishes, while "=z" and "e=" stay, with an empty name and an empty value.
  const auto map = parse_env_assignments({"a=1", "b", "a=2", "key=x=y", "=z", "e="});
  const std::map<std::string, std::string> expected = {{"a", "2"}, {"key", "x=y"}, {"", "z"}, {"e", ""}};
  EXPECT_EQ(map, expected);
}

TEST(EnvMaps, FromAssignmentsMembersAndObjects) {
  EXPECT_EQ(env_map_from_assignments(json::array({"A=1", "B", 3, "X==y", "A=2", "E="})),
            (EnvMap{{"A", "2"}, {"E", ""}, {"X", "=y"}}));
  // An object is not an array, so nothing is taken from it even though its member is a string.
  EXPECT_EQ(env_map_from_assignments(json{{"A", "1"}}), EnvMap{});

  const json object = {{"n", nullptr}, {"t", true}, {"o", {{"k", 1}}}, {"s", "v"}, {"i", 2}};
  EXPECT_EQ(env_map_from_string_members(object), (EnvMap{{"s", "v"}}));
  EXPECT_EQ(env_map_from_json_object(object), (EnvMap{{"i", "2"}, {"o", R"({"k":1})"}, {"s", "v"}, {"t", "true"}}));
  EXPECT_EQ(env_map_from_json_object(json::array({"A=1"})), EnvMap{});
}

TEST(ReadJsonFile, ReadsWithCommentsAndReportsErrorsPlainly) {
  const testbed::TempDir dir;
  dir.write("davuriderivo-feature.json", "{\n  // id\n  \"id\": \"x\",\n}\n");
  dir.write("broken.json", "{\"id\": }");
  const auto folder = dir.path().string();
  EXPECT_EQ(read_json_file(folder, "davuriderivo-feature.json"), (json{{"id", "x"}}));
  EXPECT_EQ(read_json_file(folder, "absent.json"),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  const auto broken = read_json_file(folder + "/", "broken.json");
  ASSERT_FALSE(broken.has_value());
  // In {"id": } the value is missing, and the closing brace found in its place is the eighth
  // character.
  EXPECT_TRUE(broken.error().ends_with(" at line 1 column 8")) << broken.error();
}

}  // namespace
}  // namespace davuriderivo::base
