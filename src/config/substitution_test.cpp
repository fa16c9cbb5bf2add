/*
 * Pins down variable substitution from single strings up to whole JSON values. One sample context
 * feeds most tests; its environment holds awkward entries on purpose, such as an empty value, an
 * empty name and a value that itself looks like a variable. The two string tables run each phase
 * alone by passing null for the other's input. Later tests cover the identifier, the value walkers
 * and the completion of the container folder.
 */
#include "config/substitution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::config {
namespace {

using base::EnvMap;

// Each call builds a new context, so a test may change its copy freely. The identifier expected in
// the local-phase table depends on these two labels.
SubstitutionContext sample_context() {
  return SubstitutionContext{
      .local_workspace_folder = "/home/u/proj",
      .container_workspace_folder = std::string("/workspaces/proj"),
      .local_env = {{"HOME", "/home/u"}, {"EMPTY", ""}, {"SUB", "x"}, {"NESTED", "${localEnv:HOME}"}, {"", "blank"}},
      .id_labels = {{"a", "1"}, {"b", "2"}},
  };
}

TEST(SubstitutionTest, LocalPhaseReplacesEveryKindItKnows) {
  const auto context = sample_context();
  struct Case {
    std::string input;
    std::string expected;
  };
  // NOPE is absent while EMPTY is set to "", which separates "missing" from "empty". In
  // "$${localEnv:SUB}}" the variable starts at the second "$", so the first "$" and the last "}"
  // are copied as plain text around "x".
  const std::vector<Case> cases = {
      {"${localEnv:HOME}", "/home/u"},
      {"${env:HOME}", "/home/u"},
      {"${localEnv:NOPE:fallback}", "fallback"},
      {"${localEnv:NOPE}", ""},
      {"${localEnv:EMPTY:fallback}", ""},          // set but empty: not the default
      {"${localEnv:NOPE:a:b}", "a"},               // a default cannot hold ":"
      {"${localEnv:}", "blank"},                   // the empty name is looked up
      {"${localEnv}", "${localEnv}"},              // no argument: left alone
      {"${localEnv:NESTED}", "${localEnv:HOME}"},  // replacements are not rescanned
      {"${localWorkspaceFolder}", "/home/u/proj"},
      {"${localWorkspaceFolderBasename}", "proj"},
      {"${containerWorkspaceFolder}", "/workspaces/proj"},
      {"${containerWorkspaceFolderBasename}", "proj"},
      {"${davuriderivoId}", "47rmruvudnv23tr2107f910h5jp9aabkprpgegft34ou3hmp4490"},
      {"${containerEnv:PATH}", "${containerEnv:PATH}"},  // needs a running container
      {"${unknown:x}", "${unknown:x}"},
      {"${}", "${}"},
      {"${LocalEnv:HOME}", "${LocalEnv:HOME}"},    // kinds are case-sensitive
      {"a ${localEnv:HOME", "a ${localEnv:HOME"},  // no closing brace
      {"${localWorkspaceFolder}/${localEnv:SUB}", "/home/u/proj/x"},
      {"pre ${localEnv:SUB} mid ${nope} post", "pre x mid ${nope} post"},
      {"$${localEnv:SUB}}", "$x}"},
      {"no variables", "no variables"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_variables_in_string(c.input, &context, nullptr), c.expected) << c.input;
  }
}

// With a null context the host-side kinds cannot resolve and survive this phase, while
// `containerEnv` follows the same missing, empty and no-argument rules as `localEnv`.
TEST(SubstitutionTest, ContainerPhaseReplacesOnlyContainerEnv) {
  const EnvMap container_env = {{"PATH", "/usr/bin"}, {"EMPTY", ""}};
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"${containerEnv:PATH}", "/usr/bin"},
      {"${containerEnv:NOPE:/bin}", "/bin"},
      {"${containerEnv:NOPE}", ""},
      {"${containerEnv:EMPTY:x}", ""},
      {"${containerEnv}", "${containerEnv}"},
      {"${localEnv:HOME}", "${localEnv:HOME}"},
      {"${localWorkspaceFolder}", "${localWorkspaceFolder}"},
      {"${davuriderivoId}", "${davuriderivoId}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_variables_in_string(c.input, nullptr, &container_env), c.expected) << c.input;
  }
}

TEST(SubstitutionTest, ConditionsThatLeaveVariablesAsWritten) {
  // The root has no last component: the container basename then stays as written, while the local
  // one falls back to the whole path. The labels are left empty, which keeps the identifier
  // unresolved.
  SubstitutionContext context{.local_workspace_folder = "/", .container_workspace_folder = std::string("/")};
  EXPECT_EQ(substitute_variables_in_string("${containerWorkspaceFolderBasename}", &context, nullptr),
            "${containerWorkspaceFolderBasename}");
  EXPECT_EQ(substitute_variables_in_string("${localWorkspaceFolderBasename}", &context, nullptr), "/");
  EXPECT_EQ(substitute_variables_in_string("${davuriderivoId}", &context, nullptr), "${davuriderivoId}");

  context.container_workspace_folder.reset();
  EXPECT_EQ(substitute_variables_in_string("${containerWorkspaceFolder}", &context, nullptr),
            "${containerWorkspaceFolder}");

  context.local_workspace_folder = "/home/u/proj/";
  EXPECT_EQ(substitute_variables_in_string("${localWorkspaceFolderBasename}", &context, nullptr), "proj");
  // The bytes FF and FE never occur in UTF-8, so the name is refused and the whole path is
  // converted, each bad byte becoming U+FFFD (EF BF BD).
  context.local_workspace_folder = "/home/u/\xff\xfe";
  EXPECT_EQ(substitute_variables_in_string("${localWorkspaceFolderBasename}", &context, nullptr),
            "/home/u/\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Trailing slashes and "." are skipped, but ".." is not resolved: "/a/.." has no name.
TEST(SubstitutionTest, LastPathComponent) {
  EXPECT_EQ(last_path_component("/a/b"), "b");
  EXPECT_EQ(last_path_component("/a/b/"), "b");
  EXPECT_EQ(last_path_component("/a/b/."), "b");
  EXPECT_EQ(last_path_component("b"), "b");
  EXPECT_EQ(last_path_component("/"), std::nullopt);
  EXPECT_EQ(last_path_component("/a/.."), std::nullopt);
  EXPECT_EQ(last_path_component(""), std::nullopt);
}

TEST(SubstitutionTest, DevcontainerIdIsAStableDigestOfTheSortedLabels) {
  IdLabels defaults = {{"davuriderivo.local_folder", "/w"}, {"davuriderivo.config_file", "/w/.davuriderivo.json"}};
  const auto id = compute_davuriderivo_id(defaults);
  // The fixed text catches a change in serialization, hashing or encoding, which would give the
  // same labels another identifier.
  EXPECT_EQ(id, "vdoe1pbralu1qbvkp9ccqvf9ogfne7vh4do3mpf7auik5v19fdm0");
  // 256 digest bits at five per digit round up to 52.
  EXPECT_EQ(id.size(), 52u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
  // Insertion order never matters; any change of a value does.
  IdLabels reversed;
  reversed.emplace("davuriderivo.config_file", "/w/.davuriderivo.json");
  reversed.emplace("davuriderivo.local_folder", "/w");
  EXPECT_EQ(compute_davuriderivo_id(reversed), id);
  defaults["davuriderivo.local_folder"] = "/w2";
  EXPECT_NE(compute_davuriderivo_id(defaults), id);
}

TEST(SubstitutionTest, ValueWalkKeepsShapeAndKeys) {
  const auto context = sample_context();
  // The variable used as a key must survive while the same text as its value becomes "x"; numbers,
  // booleans and null must come back equal.
  const auto input = nlohmann::json::parse(R"({
    "${localEnv:SUB}": "${localEnv:SUB}",
    "list": ["${localEnv:HOME}", 1, true, null, {"k": "${containerEnv:A}"}],
    "number": 2.5
  })");
  const auto expected = nlohmann::json::parse(R"({
    "${localEnv:SUB}": "x",
    "list": ["/home/u", 1, true, null, {"k": "${containerEnv:A}"}],
    "number": 2.5
  })");
  EXPECT_EQ(substitute_local_variables_in_value(input, context), expected);

  // SUB has another value here, which the member already replaced by "x" must not pick up.
  const EnvMap container_env = {{"A", "a"}, {"SUB", "no"}};
  const auto in_container = substitute_container_env_in_value(expected, container_env);
  EXPECT_EQ(in_container["list"][4]["k"], "a");
  EXPECT_EQ(in_container["${localEnv:SUB}"], "x");
  EXPECT_EQ(substitute_container_env_in_value(nlohmann::json(3), container_env), nlohmann::json(3));
}

// A value the check clears substitutes the same whatever the id labels (so a found container's
// labels need not substitute it again); one it flags is one they change.
TEST(SubstitutionTest, OnlyAValueNamingTheIdVariableChangesWithTheIdLabels) {
  // The contexts differ only in their labels, so a difference in output can come from nothing
  // else.
  const SubstitutionContext first = sample_context();
  SubstitutionContext second = first;
  second.id_labels = {{"c", "3"}};
  // The second case hides the variable in nested arrays and gives it a fallback that is ignored.
  // In the third only a key holds it, and in the last the lower-case "id" does not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a": "${davuriderivoId}"})", true},
      {R"({"a": [1, {"b": ["x", "id-${davuriderivoId:fallback}"]}]})", true},
      {R"({"${davuriderivoId}": "a key is never substituted", "n": 1})", false},
      {R"({"a": "${localEnv:HOME} ${containerWorkspaceFolder} ${localWorkspaceFolderBasename}"})", false},
      {R"(["${davuriderivoid}", null, 2.5])", false},
  };
  for (const auto& [text, flagged] : cases) {
    const auto value = nlohmann::json::parse(text);
    EXPECT_EQ(names_id_label_variable(value), flagged) << text;
    EXPECT_EQ(apply_local_substitution(first, value) != apply_local_substitution(second, value), flagged) << text;
  }
}

TEST(SubstitutionTest, ContainerFolderIsSubstitutedBeforeTheValue) {
  SubstitutionContext context = sample_context();
  // The folder refers to itself, which must neither recurse nor expand to its own raw text.
  context.container_workspace_folder = "/src/${localWorkspaceFolderBasename}/${containerWorkspaceFolder}";
  const auto result = apply_local_substitution(
      context, nlohmann::json{{"a", "${containerWorkspaceFolder}"}, {"b", "${containerWorkspaceFolderBasename}"}});
  // The folder's own reference to itself cannot be resolved and stays.
  EXPECT_EQ(result["a"], "/src/proj/${containerWorkspaceFolder}");
  // The completed folder ends in the unresolved reference, which holds no slash and is therefore
  // its last component.
  EXPECT_EQ(result["b"], "${containerWorkspaceFolder}");
  // The caller's context is not changed.
  EXPECT_EQ(context.container_workspace_folder, "/src/${localWorkspaceFolderBasename}/${containerWorkspaceFolder}");
}

}  // namespace
}  // namespace davuriderivo::config
