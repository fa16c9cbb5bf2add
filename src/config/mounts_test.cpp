/*
 * Pins down the mount text functions with literal inputs and expected texts: finding a target,
 * formatting configuration objects, quoting, scalar text and checking command-line values. Most
 * tests are tables whose failure output shows the input instead of a row name. Reading and
 * checking go through the engine's real splitter, so those rows also depend on how it treats
 * quotes and commas.
 */
#include "config/mounts.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::config {
namespace {

using Strings = std::vector<std::string>;

// Separates "no target" from "empty target": a text without the option gives nullopt, while
// "target=" gives an empty string.
TEST(MountSpecTarget, ReadsFirstTargetKey) {
  struct Case {
    std::string spec;
    std::optional<std::string> target;
  };
  // In the row with a bare "target", that word is skipped for lack of an equals sign and
  // destination wins by coming before target=/t. In the last row the quotes enclose the whole
  // option, so the comma stays part of the path.
  const std::vector<Case> cases = {
      {"type=bind,source=/a,dst=/b", "/b"},
      {"type=bind,source=/a,dst=\"/b\"", "/b"},
      {"type=bind,source=/a", std::nullopt},
      {"type=bind,target,destination=/d,target=/t", "/d"},
      {"target=/x,dst=/y", "/x"},
      {"type=volume,target=", ""},
      {"type=bind,source=/a,\"target=/w/N,readonly\"", "/w/N,readonly"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_mount_target(c.spec), c.target) << c.spec;
  }
}

// Fixes the layout of the output: type, source and target first, then readonly, then the other
// scalar members sorted by key.
TEST(MountObject, FormatsMembersInOrder) {
  struct Case {
    nlohmann::json value;
    std::optional<std::string> text;
  };
  // nlohmann reads a braced list of pairs that each start with a string as an object, which is why
  // these rows need no parsing. An object holding only readonly false yields no parts and so gives
  // nullopt, just like the empty object.
  const std::vector<Case> cases = {
      {"type=bind,source=/a,target=/b", "type=bind,source=/a,target=/b"},
      {{{"type", "bind"}, {"src", "/a"}, {"dst", "/b"}, {"readOnly", true}, {"consistency", "cached"}},
       "type=bind,source=/a,target=/b,readonly,consistency=cached"},
      {{{"readonly", false}}, std::nullopt},
      // A present readonly decides over readOnly.
      {{{"type", "volume"}, {"target", "/d"}, {"readonly", false}, {"readOnly", true}}, "type=volume,target=/d"},
      // A null source blocks src.
      {{{"type", "bind"}, {"source", nullptr}, {"src", "/a"}, {"target", "/b"}}, "type=bind,target=/b"},
      {{{"type", "volume"}, {"destination", "/d"}, {"dst", "/e"}, {"zeta", 2}, {"alpha", true}, {"skip", {1}}},
       "type=volume,target=/d,alpha=true,zeta=2"},
      {nullptr, std::nullopt},
      {42, std::nullopt},
      {nlohmann::json::array({"x"}), std::nullopt},
      {nlohmann::json::object(), std::nullopt},
      // Values from the configuration never add options of their own.
      {{{"type", "bind"}, {"source", "/p/N,readonly"}, {"target", "/a\"b"}, {"x", "1,2"}},
       "type=bind,\"source=/p/N,readonly\",\"target=/a\"\"b\",\"x=1,2\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_mount_object(c.value), c.text) << c.value.dump();
  }
}

// Checks both directions: which characters trigger quoting, and that a written target can be read
// again.
TEST(MountField, QuotedOnlyWhenTheEngineWouldSplitOrUnquoteIt) {
  EXPECT_EQ(quote_mount_field("source=/a b"), "source=/a b");
  EXPECT_EQ(quote_mount_field("source=/p/N,readonly"), "\"source=/p/N,readonly\"");
  EXPECT_EQ(quote_mount_field("source=/a\"b"), "\"source=/a\"\"b\"");
  EXPECT_EQ(quote_mount_field("source=/a\nb"), "\"source=/a\nb\"");
  EXPECT_EQ(format_mount_field("target", "/w/x,y"), "\"target=/w/x,y\"");
  // What is written quoted reads back as it was.
  for (const std::string value : {"/p/N,readonly", "/a\"b", "/a\"\",x", "plain"}) {
    // For /a"b the field is written as "target=/a""b" and the splitter has to turn the doubled
    // quote back into one. Reading also strips quotes at the ends of a target, so these values
    // hold quotes only on the inside.
    EXPECT_EQ(read_mount_target("type=bind," + format_mount_field("target", value)), value);
  }
}

// An empty object and null must give nullopt, not an empty string, since format_mount_object skips
// a member only on nullopt.
TEST(MountObject, ScalarText) {
  EXPECT_EQ(format_json_scalar(true), "true");
  EXPECT_EQ(format_json_scalar(1.5), "1.5");
  EXPECT_EQ(format_json_scalar(-3), "-3");
  EXPECT_EQ(format_json_scalar("a b"), "a b");
  EXPECT_EQ(format_json_scalar(nullptr), std::nullopt);
  EXPECT_EQ(format_json_scalar(nlohmann::json::object()), std::nullopt);
}

// Accepted lists must come back identical, quotes included, and a rejected list gives a message
// with the offending value in it.
TEST(MountOption, ValidatesEveryValueAndKeepsItUnchanged) {
  struct Case {
    Strings mounts;
    std::expected<Strings, std::string> result;
  };
  // Builds the full expected message, so a change in its wording has to be made here too.
  const auto invalid = [](const std::string& value) {
    return std::unexpected("Invalid value for option --mount: " + value +
                           ". Expected type=<bind|volume>,target=<target>[,...], with source=<source> required for "
                           "bind mounts");
  };
  // Unknown options pass when they have a value, as external=true does, but "shared" alone fails.
  // An empty source or a target of two quotes counts as missing. In the last row type=x is
  // reported and type=y never is, because checking stops at the first bad value.
  const std::vector<Case> cases = {
      {{}, Strings{}},
      {{"type=volume,target=/data"}, Strings{"type=volume,target=/data"}},
      {{"type=bind,source=\"/a\",target=/b,ro", "type=bind,source=/a,target=/b,external=true"},
       Strings{"type=bind,source=\"/a\",target=/b,ro", "type=bind,source=/a,target=/b,external=true"}},
      {{"type=tmpfs,type=bind,src=/a,dst=/b"}, Strings{"type=tmpfs,type=bind,src=/a,dst=/b"}},
      {{"type=bind,\"source=/a,b\",target=/b"}, Strings{"type=bind,\"source=/a,b\",target=/b"}},
      {{"type=bind,target=/data"}, invalid("type=bind,target=/data")},
      {{"type=bind,source=,target=/b"}, invalid("type=bind,source=,target=/b")},
      {{"type=volume,target=\"\""}, invalid("type=volume,target=\"\"")},
      {{"type=tmpfs,target=/t"}, invalid("type=tmpfs,target=/t")},
      {{"target=/t,source=/s"}, invalid("target=/t,source=/s")},
      {{"type=bind,source=/a,target=/b,shared"}, invalid("type=bind,source=/a,target=/b,shared")},
      {{"type=volume,target=/ok", "type=x", "type=y"}, invalid("type=x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_mount_options({.mounts = c.mounts}), c.result) << testing::PrintToString(c.mounts);
  }
}

}  // namespace
}  // namespace davuriderivo::config
