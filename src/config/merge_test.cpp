/*
 * Pins down the two metadata folds and the size parser with table-driven cases. A fold case holds
 * its inputs and expected result as JSON text. A test loop parses them, runs one of the two folds,
 * and passes the result to a shared helper that compares and prints it. The cases share no state,
 * so their order does not matter. Checks are non-fatal, so one mismatch does not hide later ones,
 * but malformed JSON in a row throws and ends that test.
 */
#include "config/merge.hpp"

#include <gtest/gtest.h>

#include "base/jsonc.hpp"

namespace davuriderivo::config {
namespace {

using nlohmann::json;

// One row of a fold table, filled by position, so reordering these fields silently changes the
// meaning of the rows. The pointers refer to string literals, which outlive the tables.
struct FoldCase {
  const char* name;
  // JSON text of the configuration. It need not be an object: one row passes an array to show that
  // it then contributes nothing.
  const char* config;
  const char* entries;  // a JSON array of metadata entries
  // JSON text of the whole result. Key order is irrelevant, but number kinds count: 4.0 must not
  // be shortened to 4.
  const char* expected;
  // Read only by the merge_config_with_metadata test. It stays last with a default so that rows
  // not needing it can leave it out.
  bool skip_feature_customizations = false;
};

// Turns a JSON array into the entry vector both folds take, keeping array order, which decides the
// last-wins results. "[]" gives an empty vector.
std::vector<MetadataEntry> entries_of(const char* text) {
  // Named rather than used inline, because both iterators below must come from the same live
  // object.
  const json parsed = json::parse(text);
  return std::vector<MetadataEntry>(parsed.begin(), parsed.end());
}

// Deep equality tells 3 from 3.0 from "3", so a fold that changes a number's kind fails here.
void expect_fold(const FoldCase& c, const json& actual) {
  // The library's own == treats 3 and 3.0 as equal, which is why the comparison below goes through
  // json_deep_equal instead.
  const json expected = json::parse(c.expected);
  EXPECT_TRUE(base::json_deep_equal(actual, expected))
      << c.name << "\n  actual:   " << actual.dump() << "\n  expected: " << expected.dump();
}

// Passes the entries without the configuration's own, since this fold applies that one itself,
// last. Two "/x" mounts collapse to one here because neither has a target and they are equal.
TEST(ConfigWithFeatureMetadata, FoldsEntriesThenTheConfigurationsOwnEntry) {
  // Two rows need tracing. For containerEnv, P goes from "/bin" to "/bin:feat" to "/bin:feat:cfg".
  // S, defined only once, keeps its references as written, and in "$Q_1$$Q" only the final $Q is
  // replaced, because $Q_1 is another name. For the eleven commands, the first two entries give
  // keys "0" to "10". Splitting that again in key order reads "0", "1", "10", "2", so "extra"
  // moves to third place before "k" is appended as "11".
  const std::vector<FoldCase> cases = {
      {"true wins and false is never written", R"({"init":false,"privileged":true,"image":"x"})", "[]",
       R"({"image":"x","privileged":true})"},
      {"a configuration's duplicate capability is listed once", R"({"capAdd":["SYS_PTRACE","SYS_PTRACE"]})", "[]",
       R"({"capAdd":["SYS_PTRACE"]})"},
      {"list union keeps 3, 3.0 and \"3\" apart", R"({"securityOpt":[3.0,"3"]})", R"([{"securityOpt":[3,"a"]}])",
       R"({"securityOpt":[3,"a",3.0,"3"]})"},
      {"forwardPorts 3000 and the text 3000 are both kept", R"({"forwardPorts":["3000"]})",
       R"([{"forwardPorts":[3000]}])", R"({"forwardPorts":[3000,"3000"]})"},
      {"the configuration's second mount for a target replaces its first",
       R"({"mounts":["type=bind,source=/a,target=/t","type=bind,source=/b,target=/t"]})", "[]",
       R"({"mounts":["type=bind,source=/b,target=/t"]})"},
      {"the configuration's mount for a Feature's target moves to the end",
       R"({"mounts":["type=bind,source=/cfg,target=/data"]})",
       R"([{"mounts":["type=volume,source=v,target=\"/data\"","type=volume,source=w,target=/other",{"type":"bind","source":"/s"}]}])",
       R"({"mounts":["type=volume,source=w,target=/other",{"type":"bind","source":"/s"},"type=bind,source=/cfg,target=/data"]})"},
      {"object mounts: target, else destination, else dst; a non-text target means none",
       R"({"mounts":[{"destination":"/d","source":"cfg"},{"target":5,"dst":"/x"},{"target":5,"dst":"/x"}]})",
       R"([{"mounts":[{"dst":"/d","source":"feature"},"type=bind,source=/e,destination=/d"]}])",
       R"({"mounts":[{"destination":"/d","source":"cfg"},{"target":5,"dst":"/x"}]})"},
      {"containerEnv expands a later definition's references to the earlier value",
       R"({"containerEnv":{"P":"${P}:cfg","R":"$R/x","S":"$P:$PX:${Q}"}})",
       R"([{"containerEnv":{"P":"/bin","Q":"q","R":7}},{"containerEnv":{"P":"$P:feat","Q":"$Q_1$$Q"}}])",
       R"({"containerEnv":{"P":"/bin:feat:cfg","Q":"$Q_1$q","R":"$R/x","S":"$P:$PX:${Q}"}})"},
      {"the first definition is stored as written", "{}", R"([{"containerEnv":{"A":"${A}:b"}}])",
       R"({"containerEnv":{"A":"${A}:b"}})"},
      {"map merge is one level deep", R"({"customizations":{"ed":{"b":2}},"remoteEnv":{"A":"cfg"}})",
       R"([{"customizations":{"ed":{"a":1},"other":{}},"remoteEnv":{"A":"f","B":"f"},"portsAttributes":"no"}])",
       R"({"customizations":{"ed":{"b":2},"other":{}},"remoteEnv":{"A":"cfg","B":"f"}})"},
      {"skipped Feature customizations leave the configuration's own", R"({"customizations":{"ed":{"cfg":true}}})",
       R"([{"customizations":{"ed":{"feature":true},"tool":{}}}])", R"({"customizations":{"ed":{"cfg":true}}})", true},
      {"last wins, null included", R"({"remoteUser":null,"image":"i"})",
       R"([{"remoteUser":"dev","containerUser":"c","waitFor":"postStartCommand"},{"containerUser":"d"}])",
       R"({"image":"i","remoteUser":null,"containerUser":"d","waitFor":"postStartCommand"})"},
      {"commands from a Feature and the configuration gather as an object", R"({"postCreateCommand":"cfg"})",
       R"([{"postCreateCommand":["feature","arg"]}])", R"({"postCreateCommand":{"0":["feature","arg"],"1":"cfg"}})"},
      {"an array command alone stays one command", "{}", R"([{"postStartCommand":["a","b"]}])",
       R"({"postStartCommand":["a","b"]})"},
      {"a null command after a text keeps the text", R"({"postCreateCommand":null})",
       R"([{"postCreateCommand":"feature"}])", R"({"postCreateCommand":"feature"})"},
      {"named commands are renumbered in key order",
       R"({"onCreateCommand":{"b":"second","a":"first"},"postAttachCommand":{"only":"x"}})", "[]",
       R"({"onCreateCommand":{"0":"first","1":"second"},"postAttachCommand":"x"})"},
      {"eleven commands keep \"10\" before \"2\" when split again", R"({"postStartCommand":"k"})",
       R"([{"postStartCommand":{"0":"a","1":"b","2":"c","3":"d","4":"e","5":"f","6":"g","7":"h","8":"i","9":"j"}},{"postStartCommand":"extra"}])",
       R"({"postStartCommand":{"0":"a","1":"b","2":"extra","3":"c","4":"d","5":"e","6":"f","7":"g","8":"h","9":"i","10":"j","11":"k"}})"},
      {"entries that are not objects and a configuration that is not one", R"(["not","an","object"])",
       R"([1,"x",null,{"init":true}])", R"({"init":true})"},
      {"members outside the table pass through; entries' other members are ignored",
       R"({"name":"n","features":{"f":{}},"shutdownAction":"none"})",
       R"([{"id":"feature","workspaceFolder":"/w","initializeCommand":"x","hostRequirements":{"cpus":2}}])",
       R"({"name":"n","features":{"f":{}},"shutdownAction":"none","hostRequirements":{"cpus":2}})"},
  };
  for (const FoldCase& c : cases) {
    // Both inputs are parsed afresh for each row, so nothing one fold changes can reach the next.
    expect_fold(
        c, merge_config_with_metadata(json::parse(c.config), entries_of(c.entries), c.skip_feature_customizations));
  }
}

// Here the configuration's own entry is not added by the fold, so a row's entries are all that is
// merged. That is why "postCreateCommand":"x" with no entries vanishes instead of becoming a list.
TEST(MergedConfiguration, ReportsEveryEntrysContribution) {
  // In the forwardPorts row, "localhost:3000" becomes the number 3000 and is dropped as a repeat,
  // while the text "3000" stays. "localhost:80x" has no numeric port and is kept as text. In the
  // maxima row, "4gb" is 4000000000 bytes and "4GiB" is 4294967296, so the latter wins and is
  // written as text. The configuration's cpus of 1 is replaced, not compared. A lone gpu object
  // keeps "8gb", but merging it with true rewrites that as "8000000000".
  const std::vector<FoldCase> cases = {
      {"no entries removes the eight members and adds no lists",
       R"({"image":"i","customizations":{"a":1},"shutdownAction":"none","entrypoint":"/e","postCreateCommand":"x","init":false,"capAdd":["X","X"]})",
       "[]", R"({"image":"i","init":false,"capAdd":["X","X"]})"},
      {"commands become plural lists in entry order, null included", R"({"postCreateCommand":"cfg"})",
       R"([{"postCreateCommand":["f","a"],"onCreateCommand":null},{"postCreateCommand":"cfg"}])",
       R"({"postCreateCommands":[["f","a"],"cfg"],"onCreateCommands":[null]})"},
      {"capAdd keeps each text once and drops other elements", "{}",
       R"([{"capAdd":["A"]},{"capAdd":["A","B",5],"securityOpt":"x"}])", R"({"capAdd":["A","B"]})"},
      {"forwardPorts normalised, first occurrence kept", R"({"forwardPorts":[1]})",
       R"([{"forwardPorts":[3000,"localhost:3000","3000","db:5432",-1,8.5,"localhost:",true,"localhost:99999999999999999999","localhost:80x"]}])",
       R"({"forwardPorts":[3000,"3000","db:5432","localhost:80x"]})"},
      {"the last mount per target survives at its own position", "{}",
       R"([{"mounts":["type=bind,source=/f,target=/data",{"source":"untargeted"},"type=bind,source=/cfg,target=/data"]}])",
       R"({"mounts":[{"source":"untargeted"},"type=bind,source=/cfg,target=/data"]})"},
      {"an object mount with only dst has no target and is always kept", "{}",
       R"([{"mounts":[{"dst":"/d"},{"dst":"/d"},{"target":"/t","n":1}]},{"mounts":[{"target":"/t","n":2}]}])",
       R"({"mounts":[{"dst":"/d"},{"dst":"/d"},{"target":"/t","n":2}]})"},
      {"entrypoints, customizations per tool and last-defined values",
       R"({"remoteUser":"cfg","workspaceFolder":"/cfg"})",
       R"([{"entrypoint":"/a","customizations":{"ed":{"x":1}},"remoteUser":"u"},{"entrypoint":["no"],"customizations":{"ed":{"x":1},"t":2}},{"entrypoint":"/a","remoteUser":null,"shutdownAction":"stop"}])",
       R"({"entrypoints":["/a","/a"],"customizations":{"ed":[{"x":1},{"x":1}],"t":[2]},"remoteUser":null,"workspaceFolder":"/cfg","shutdownAction":"stop"})"},
      {"maps merge without reference expansion; empty maps keep the configuration's",
       R"({"remoteEnv":{"KEEP":"1"},"containerEnv":{"P":"cfg"}})",
       R"([{"containerEnv":{"P":"a","Q":"q"},"remoteEnv":{}},{"containerEnv":{"P":"${P}:b"},"portsAttributes":{"3000":{"label":"x"}}}])",
       R"({"remoteEnv":{"KEEP":"1"},"containerEnv":{"P":"${P}:b","Q":"q"},"portsAttributes":{"3000":{"label":"x"}}})"},
      {"true wins for init; a configuration's false survives otherwise", R"({"init":false,"privileged":false})",
       R"([{"init":"true"},{"init":true}])", R"({"init":true,"privileged":false})"},
      {"host requirement maxima with cpus as a floating-point number",
       R"({"hostRequirements":{"cpus":1,"other":true}})",
       R"([{"hostRequirements":{"cpus":2,"memory":"4gb","storage":"1.5k","other":1}},{"hostRequirements":{"cpus":4,"memory":"4GiB","storage":512}}])",
       R"({"hostRequirements":{"cpus":4.0,"memory":"4294967296","storage":"1500"}})"},
      {"only negative cpus leave the configuration's hostRequirements", R"({"hostRequirements":{"cpus":1}})",
       R"([{"hostRequirements":{"cpus":-2,"memory":"lots"}}])", R"({"hostRequirements":{"cpus":1}})"},
      {"gpu true then optional is true", "{}",
       R"([{"hostRequirements":{"gpu":true}},{"hostRequirements":{"gpu":"optional"}}])",
       R"({"hostRequirements":{"gpu":true}})"},
      {"gpu optional twice stays optional", "{}",
       R"([{"hostRequirements":{"gpu":"optional"}},{"hostRequirements":{"gpu":"optional"}}])",
       R"({"hostRequirements":{"gpu":"optional"}})"},
      {"gpu object merged with true takes the maxima", "{}",
       R"([{"hostRequirements":{"gpu":{"cores":2,"memory":"8gb"}}},{"hostRequirements":{"gpu":true}}])",
       R"({"hostRequirements":{"gpu":{"cores":2,"memory":"8000000000"}}})"},
      {"a single gpu object is copied unchanged; false gpu is still reported", "{}",
       R"([{"hostRequirements":{"gpu":{"memory":"8gb","x":1}}},{"hostRequirements":{"gpu":false}}])",
       R"({"hostRequirements":{"gpu":{"memory":"8gb","x":1}}})"},
      {"a lone false gpu is written", "{}", R"([{"hostRequirements":{"gpu":false}}])",
       R"({"hostRequirements":{"gpu":false}})"},
  };
  for (const FoldCase& c : cases) {
    expect_fold(c, build_merged_configuration(json::parse(c.config), entries_of(c.entries)));
  }
}

// Covers decimal units (k is 1000), binary ones (1ti is 2^40), blanks and letter case, and results
// too large for 64 bits, which stop at the maximum: 20000000tb would be 2e19, above about 1.8e19.
TEST(MergedConfiguration, ParsesSizesInDecimalAndBinaryUnits) {
  // The first member is JSON text, so inner quotes decide the kind: "1.5k" as a text gives 1500,
  // while the bare number 2.5 gives 0.
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {R"("4gb")", 4000000000ULL},
      {R"("4GiB")", 4294967296ULL},
      {R"("512")", 512},
      {R"("1.5k")", 1500},
      {R"(" 2 M ")", 2000000},
      {R"(".5kb")", 500},
      {R"("5.")", 5},
      {R"("1ti")", 1099511627776ULL},
      {R"("1.2.3g")", 0},
      {R"("kb")", 0},
      {R"(".")", 0},
      {R"("10 xb")", 0},
      {R"("")", 0},
      {R"("99999999999999999999")", 18446744073709551615ULL},
      {R"("20000000tb")", 18446744073709551615ULL},
      {"1024", 1024},
      {"-1", 0},
      {"2.5", 0},
      {"true", 0},
      {"null", 0},
  };
  for (const auto& [text, bytes] : cases) {
    // Streams the input text, since the row has no name to identify it by.
    EXPECT_EQ(parse_size_bytes(json::parse(text)), bytes) << text;
  }
}

}  // namespace
}  // namespace davuriderivo::config
