/*
 * Checks the option functions on literal JSON, without files or network. The name mapping and the
 * value merging run over case tables, where the same inputs go through both the merged values and
 * the environment built from them. The entry tests cover a successful move under vscode, the
 * creation of the path, and a refusal that leaves the members in place.
 */
#include "features/options.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::features {
namespace {

using nlohmann::json;

TEST(OptionIdToEnvName, FeatureOptionVariables) {
  // The two non-ASCII ids take two and three bytes in UTF-8 yet give a single "_" each. "a__b"
  // shows that only a leading run is collapsed, not an inner one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version", "VERSION"},
      {"node-version", "NODE_VERSION"},
      {"installZsh", "INSTALLZSH"},
      {"2fa", "_FA"},
      {"__x", "_X"},
      {"1_2_3", "_"},
      {"", ""},
      {"a.b", "A_B"},
      {"caf\u00e9", "CAF_"},
      {"x\u4e2dy", "X_Y"},
      {"_9a", "_A"},
      {"a__b", "A__B"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(option_id_to_env_name(id), name) << id;
}

TEST(FeatureOptions, DefaultsOverlaidWithGivenValues) {
  // The name is printed when an expectation fails, since all cases share the same two checks.
  struct Case {
    const char* name;
    json metadata;
    json options;
    json values;
    std::vector<OptionEnvPair> env;
  };
  // Only "version" can yield a default: "flag" declares none and "broken" is not an object.
  const json declared = json::parse(R"({"options": {"version": {"type": "string", "default": "lts"},
                                                     "flag": {"type": "boolean"}, "broken": 3}})");
  // A braced list of pairs that each start with a string becomes a JSON object in nlohmann::json,
  // so json{{"flag", true}} is {"flag": true}. The environment is a vector, so its order is
  // compared too: "a-b" comes before "a_b" because "-" sorts before "_".
  const std::vector<Case> cases = {
      {"given values replace defaults and add undeclared names",
       declared,
       json{{"flag", true}, {"extra", 1}},
       json{{"extra", 1}, {"flag", true}, {"version", "lts"}},
       {{"EXTRA", "1"}, {"FLAG", "true"}, {"VERSION", "lts"}}},
      {"a string options value keeps only the defaults",
       declared,
       "latest",
       json{{"version", "lts"}},
       {{"VERSION", "lts"}}},
      {"a null default is the empty text",
       json::parse(R"({"options": {"x": {"default": null}}})"),
       json::object(),
       json{{"x", nullptr}},
       {{"X", ""}}},
      {"arrays and objects are compact JSON",
       json::object(),
       json{{"list", json::array({1, "a"})}, {"o", {{"b", 2}}}},
       json{{"list", json::array({1, "a"})}, {"o", {{"b", 2}}}},
       {{"LIST", R"([1,"a"])"}, {"O", R"({"b":2})"}}},
      {"names that map to one variable both stay, in name order",
       json::object(),
       json{{"a-b", "1"}, {"a_b", "2"}},
       json{{"a-b", "1"}, {"a_b", "2"}},
       {{"A_B", "1"}, {"A_B", "2"}}},
      {"environment names",
       json::object(),
       json{{"install-zsh", false}, {"2fa", 1.5}},
       json{{"2fa", 1.5}, {"install-zsh", false}},
       {{"_FA", "1.5"}, {"INSTALL_ZSH", "false"}}},
      {"metadata that is no object declares nothing", json::array(), nullptr, json::object(), {}},
  };
  for (const Case& c : cases) {
    // In the last case metadata is an array and options is null, so neither source is an object
    // and both results are empty.
    EXPECT_EQ(collect_feature_option_values(c.metadata, c.options), c.values) << c.name;
    EXPECT_EQ(build_feature_option_env(c.metadata, c.options), c.env) << c.name;
  }
}

TEST(FeatureOptions, EntryMovesExtensionsAndSettingsUnderVscode) {
  const json metadata = json::parse(R"({"id": "x", "extensions": ["x"], "settings": {"a": 1, "b": 2},
      "customizations": {"vscode": {"extensions": ["y"], "settings": {"a": 0}}}, "options": {"v": {}}})");
  // Both sides hold "extensions" and "settings": "y" stays ahead of the moved "x", and the
  // top-level "a": 1 replaces the 0 under vscode. The declaration {"v": {}} gives way to the value
  // "1".
  const json entry = build_feature_entry_json(metadata, json{{"v", "1"}}, "latest");
  EXPECT_EQ(entry, json::parse(R"({"id": "x", "included": true, "options": {"v": "1"}, "value": "latest",
      "customizations": {"vscode": {"extensions": ["y", "x"], "settings": {"a": 1, "b": 2}}}})"));

  // Here customizations and vscode are both absent and have to be created on the way. The {}
  // argument is a null json, which ends up as "value".
  const json only_settings = build_feature_entry_json(json::parse(R"({"settings": {"s": true}})"), json::object(), {});
  EXPECT_EQ(only_settings["customizations"], json::parse(R"({"vscode": {"settings": {"s": true}}})"));

  // With neither member at the top level nothing is moved, so no empty vscode object may appear
  // beside "other".
  const json plain = json::parse(R"({"customizations": {"other": {"k": 1}}})");
  EXPECT_EQ(build_feature_entry_json(plain, json::object(), json::object())["customizations"], plain["customizations"]);
}

TEST(FeatureOptions, EntryKeepsMistypedCustomizationsAndTheTopLevelMember) {
  // Nothing is overwritten: the extensions stay where the Feature put them.
  const json metadata = json::parse(R"({"extensions": ["x"], "customizations": {"vscode": "no"}})");
  // The string under "vscode" cannot hold members, so the move is refused and "extensions" is put
  // back.
  const json entry = build_feature_entry_json(metadata, json::object(), json::object());
  // The entry is const, and operator[] on a const json needs the key to exist; the member must
  // really be there for this comparison.
  EXPECT_EQ(entry["extensions"], json::array({"x"}));
  EXPECT_EQ(entry["customizations"], json::parse(R"({"vscode": "no"})"));
}

}  // namespace
}  // namespace davuriderivo::features
