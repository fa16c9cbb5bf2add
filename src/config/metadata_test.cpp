/*
 * Checks the metadata label from both ends: the exact text the writer produces, the object the
 * fold makes from hand-written labels, and a round trip through both. The first two tests run
 * tables of named cases, and the name is printed on failure so a broken row can be found. The
 * tests share no state and need no container.
 */
#include "config/metadata.hpp"

#include <gtest/gtest.h>

#include "base/jsonc.hpp"

namespace davuriderivo::config {
namespace {

using nlohmann::json;

// Compares whole label strings, so spacing and key order count as well. The expected keys stand in
// alphabetical order because nlohmann's default object type keeps them sorted, not in the order of
// the key table.
TEST(MetadataLabel, WritesOneCompactEntryOfTheLabelKeys) {
  struct Case {
    const char* name;
    const char* config;
    bool omit_remote_env;
    const char* label;
  };
  // Three rows get workspaceFolder from the argument; the row with an explicit null keeps that
  // null. Keys such as image, mounts and features must vanish, while a hook value of an odd kind,
  // such as the number 3, passes through unchecked.
  const std::vector<Case> cases = {
      {"remote user and the container workspace folder", R"({"remoteUser":"dev","image":"x"})", false,
       R"([{"remoteUser":"dev","workspaceFolder":"/workspaces/p"}])"},
      {"omitting remoteEnv keeps containerEnv",
       R"({"remoteEnv":{"A":"1"},"containerEnv":{"B":"2"},"postCreateCommand":["a","b"]})", true,
       R"([{"containerEnv":{"B":"2"},"postCreateCommand":["a","b"],"workspaceFolder":"/workspaces/p"}])"},
      {"every label key, values of any kind, own workspaceFolder null kept",
       R"({"waitFor":"onCreateCommand","workspaceFolder":null,"remoteUser":null,"containerUser":"c","remoteEnv":{"A":"1"},"initializeCommand":"i","onCreateCommand":"o","updateContentCommand":{"x":"u"},"postStartCommand":3,"postAttachCommand":"p","mounts":["m"],"features":{}})",
       false,
       R"([{"containerUser":"c","initializeCommand":"i","onCreateCommand":"o","postAttachCommand":"p","postStartCommand":3,"remoteEnv":{"A":"1"},"remoteUser":null,"updateContentCommand":{"x":"u"},"waitFor":"onCreateCommand","workspaceFolder":null}])"},
      {"a configuration that is not an object", R"([1])", false, R"([{"workspaceFolder":"/workspaces/p"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_metadata_label(json::parse(c.config), "/workspaces/p", c.omit_remote_env), c.label) << c.name;
  }
}

// Covers the two stages of the fold together: label texts that yield no entries, then the merge
// rule for each kind of key.
TEST(EffectiveContainerMetadata, FoldsTheLabelsEntries) {
  struct Case {
    const char* name;
    std::optional<std::string> label;
    const char* expected;
  };
  // The unterminated and trailing-text rows show that a partly readable label counts for nothing:
  // the remoteUser inside is not rescued. In the renumbering row, "a" sorts before "z", so "first"
  // becomes "0" and "last" becomes "1", while a lone named command loses its name and stays a
  // plain "x".
  const std::vector<Case> cases = {
      {"no label", std::nullopt, "{}"},
      {"empty text", "", "{}"},
      {"a number", "5", "{}"},
      {"an unterminated array", R"([{"remoteUser":"u"})", "{}"},
      {"trailing text after the value", R"([{"remoteUser":"u"}] x)", "{}"},
      {"a single object is one entry", R"( {"remoteUser":"u","image":"ignored"} )", R"({"remoteUser":"u"})"},
      {"two texts gather as an object", R"([{"postCreateCommand":"a"},{"postCreateCommand":"b"}])",
       R"({"postCreateCommand":{"0":"a","1":"b"}})"},
      {"one array command stays that array", R"([{"postCreateCommand":["a","b"]}])",
       R"({"postCreateCommand":["a","b"]})"},
      {"named commands are renumbered; null, booleans and numbers contribute none",
       R"([{"postStartCommand":{"z":"last","a":"first"},"onCreateCommand":{"only":"x"}},{"postStartCommand":null,"postAttachCommand":true}])",
       R"({"postStartCommand":{"0":"first","1":"last"},"onCreateCommand":"x"})"},
      {"last value wins, null included",
       R"([{"remoteUser":"u1","workspaceFolder":"/w","waitFor":"x"},{"remoteUser":null},7])",
       R"({"remoteUser":null,"workspaceFolder":"/w","waitFor":"x"})"},
      {"maps merge, non-objects pass over, no reference expansion",
       R"([{"remoteEnv":{"A":1,"B":2},"containerEnv":{"P":"a"}},{"remoteEnv":{"B":3},"containerEnv":{"P":"${P}:b"}},{"remoteEnv":"text"}])",
       R"({"remoteEnv":{"A":1,"B":3},"containerEnv":{"P":"${P}:b"}})"},
      {"empty maps give no key", R"([{"remoteEnv":{}},{"remoteEnv":{},"containerEnv":null}])", "{}"},
      {"initializeCommand is carried", R"([{"initializeCommand":"i"},{"initializeCommand":["j"]}])",
       R"({"initializeCommand":{"0":"i","1":["j"]}})"},
  };
  for (const Case& c : cases) {
    const json actual = merge_container_metadata_label(c.label);
    const json expected = json::parse(c.expected);
    // Comparing parsed values leaves the expected texts free to list their keys in any order; both
    // sides are dumped to make a mismatch readable.
    EXPECT_TRUE(base::json_deep_equal(actual, expected))
        << c.name << "\n  actual:   " << actual.dump() << "\n  expected: " << expected.dump();
  }
}

// Guards the agreement between writer and fold, which keep separate key lists.
TEST(EffectiveContainerMetadata, ReadsBackWhatTheWriterWrote) {
  const json config =
      json::parse(R"({"remoteUser":"dev","containerEnv":{"X":"1"},"postCreateCommand":"make","image":"i"})");
  const json effective = merge_container_metadata_label(build_metadata_label(config, "/workspaces/app", false));
  // The image key is gone, workspaceFolder comes from the argument, and a single command returns
  // as "make" instead of a numbered object.
  EXPECT_EQ(
      effective.dump(),
      R"({"containerEnv":{"X":"1"},"postCreateCommand":"make","remoteUser":"dev","workspaceFolder":"/workspaces/app"})");
}

}  // namespace
}  // namespace davuriderivo::config
