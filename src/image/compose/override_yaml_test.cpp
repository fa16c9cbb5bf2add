/*
 * Checks the YAML writer in two ways: against exact expected text, and by parsing quoted strings
 * again with the project's own YAML reader. The exact checks pin down escapes and indentation,
 * while the round trip shows that quoting loses nothing.
 */
#include "image/compose/override_yaml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/compose/yaml.hpp"

namespace davuriderivo::image::compose {
namespace {

using nlohmann::json;

TEST(OverrideYaml, QuotingKeepsEveryTextIntactThroughYamlAndCompose) {
  EXPECT_EQ(quote_yaml_scalar("it's $HOME"), "it''s $$HOME");
  EXPECT_EQ(yaml_quoted_value("a'b$c"), "'a''b$$c'");
  EXPECT_EQ(yaml_quoted_value("line1\nline2 $X"), "\"line1\\nline2 $$X\"");
  // The key keeps its single "$", unlike the values above.
  EXPECT_EQ(yaml_quoted_key("it's $x"), "'it''s $x'");
  EXPECT_EQ(quote_yaml_sequence_items({"a", "b'c"}), "\n      - 'a'\n      - 'b''c'");
  EXPECT_EQ(quote_yaml_sequence_items({}), "");

  // What a YAML reader makes of the quoted forms is the text itself (with "$" doubled for compose).
  const std::vector<std::string> texts = {"plain", "it's", "a: b", "- x", "#c", "x\ny\tz", "\u2028\x7f\u00e9", "\"q\\"};
  for (const auto& text : texts) {
    // The same text is tried as a block value and as a key inside braces, where characters such as
    // ":" and "#" would cause trouble if left unquoted.
    auto parsed = parse_yaml("v: " + yaml_quoted_value(text) + "\nk: {" + yaml_quoted_key(text) + ": 1}\n");
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    // None of the texts holds a "$", so the parsed value can be compared directly without undoing
    // the doubling.
    EXPECT_EQ(yaml_string(*yaml_mapping_get(**parsed, "v")), text);
    const YamlNode* keyed = yaml_mapping_get(**parsed, "k");
    ASSERT_NE(keyed, nullptr);
    ASSERT_EQ(keyed->entries.size(), 1u);
    EXPECT_EQ(keyed->entries[0].first->text, text);
  }
}

TEST(OverrideYaml, JsonStringSequenceEscapes) {
  EXPECT_EQ(format_json_string_sequence({}), "[]");
  EXPECT_EQ(format_json_string_sequence({"/bin/sh", "a\"b\\c", "\b\f\n\r\t\x01", "é/$$"}),
            R"(["/bin/sh","a\"b\\c","\b\f\n\r\t\u0001","é/$$"])");
  // JSON would allow these three characters raw; they are escaped because the output must also be
  // readable as YAML.
  EXPECT_EQ(format_json_string_sequence({"\x7f\u0085\u2028"}), R"(["\u007f\u0085\u2028"])");
}

TEST(OverrideYaml, BlockWriterNestsObjectsAndArrays) {
  EXPECT_EQ(emit_yaml_sequence_item(
                json{{"source", "data"}, {"target", "/data"}, {"type", "volume"}, {"volume", {{"nocopy", true}}}}),
            "      - source: 'data'\n"
            "        target: '/data'\n"
            "        type: 'volume'\n"
            "        volume:\n"
            "          nocopy: true\n");
  EXPECT_EQ(emit_yaml_sequence_item(json::object()), "");
  // Object members come out sorted by key, so `list` is last although it is written first here.
  // Indent 2 plus the prefix puts `k` at column 4 and its members at column 6.
  EXPECT_EQ(emit_yaml_value("k",
                            json{{"list", {1, "a", nullptr, json::array({false}), {{"x", 1.5}, {"y", nullptr}}}},
                                 {"empty", json::object()},
                                 {"it's", "$"}},
                            2, "- "),
            "  - k:\n"
            "      empty:\n"
            "      'it''s': '$$'\n"
            "      list:\n"
            "        - 1\n"
            "        - 'a'\n"
            "        - null\n"
            "        -\n"
            "          - false\n"
            "        - x: 1.5\n"
            "          y: null\n");
}

}  // namespace
}  // namespace davuriderivo::image::compose
