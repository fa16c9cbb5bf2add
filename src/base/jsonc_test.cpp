/*
 * Exercises the JSON readers, writers, comparison and member lookups, together with the UTF-8
 * helpers they rest on. Most tests walk a table of named cases, parse each text and compare either
 * the compact rewriting of the value or the error's wording and position. The file reader has no
 * expected results of its own: parse_jsonc, preceded by a UTF-8 check, serves as the reference,
 * and texts are written to a temporary directory and read back in blocks of chosen sizes.
 * Assertions on has_value come before a result is dereferenced inside the loops, because a fatal
 * assertion leaves the test at once.
 */
#include "base/jsonc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

using nlohmann::json;

// One text the reader must take. The parsed value is checked through its rewriting, so white
// space, comments and the order of keys in the text leave no trace in the comparison.
struct Accepted {
  std::string name;
  std::string text;
  // Must be exactly what to_compact_json writes: no spaces, keys in byte order ("B" before "a"),
  // and only the last of repeated keys.
  std::string compact;
};

TEST(ParseJsonc, AcceptsCommentsAndTrailingCommas) {
  // Cases come in opposing pairs: markers and commas inside strings must stay, while the same
  // characters outside must go. Finding the string's end is what decides: in ["a\\" // c the
  // second backslash is itself escaped, so the quote closes the string and the comment is dropped,
  // whereas in ["a\"//b", 1] the quote is escaped and the slashes are text.
  const std::vector<Accepted> cases = {
      {"block comment before closing brace", R"({"a": 1, /* gone */ })", R"({"a":1})"},
      {"trailing comma in array", "[1, 2, ]", "[1,2]"},
      {"trailing comma then line comment", "[1, 2, // note\n]", "[1,2]"},
      {"url slashes inside a string", R"({"u": "http://x/y"})", R"({"u":"http://x/y"})"},
      {"comma and brace inside a string", R"({"s": ",}"})", R"({"s":",}"})"},
      {"escaped quote then slashes stay in string", R"(["a\"//b", 1])", R"(["a\"//b",1])"},
      {"escaped backslash ends string before comment", "[\"a\\\\\" // c\n]", R"(["a\\"])"},
      {"unclosed block comment swallows the rest", R"({"a": 1} /* never closed , ])", R"({"a":1})"},
      {"line comment without final newline", "{\"a\": true} // end", R"({"a":true})"},
      {"empty block comment", "[/**/1]", "[1]"},
      {"slash right after opening pair does not close", "[1 /*/ still comment */]", "[1]"},
      {"later duplicate key wins", R"({"k": 1, "k": 2})", R"({"k":2})"},
      {"keys come out in byte order", R"({"b": 1, "B": 2, "a": 3})", R"({"B":2,"a":3,"b":1})"},
      {"crlf line comment", "[1, // x\r\n2]", "[1,2]"},
      {"line comment right after a string", "{\"image\":\"busybox\"// c\n}", R"({"image":"busybox"})"},
      {"block comment right after a string", R"({"a":"x"/* */})", R"({"a":"x"})"},
      {"line comment right after an empty string", "[\"\"// c\n]", R"([""])"},
      {"comment right after an escaped backslash string", "[\"a\\\\\"/* c */]", R"(["a\\"])"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_jsonc(c.text);
    // The streamed error() is evaluated only when the assertion fails, which matters because a
    // result holding a value has no error to read.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(to_compact_json(*parsed), c.compact) << c.name;
  }
}

// One text the reader must refuse. The message is matched in two parts, so the description may
// carry more words around the fragment, but the position must be exact and come last.
struct Rejected {
  std::string name;
  std::string text;
  std::string fragment;  // part of the reader's description
  std::string position;  // " at line L column C"
};

TEST(ParseJsonc, ReportsFaultsWithPositionsInTheCleanedText) {
  const std::vector<Rejected> cases = {
      {"empty text", "", "unexpected end of input", " at line 1 column 1"},
      {"only comments", "// a\n/* b */", "unexpected end of input", " at line 2 column 1"},
      {"double comma: only the second is dropped", "[1,,]", "unexpected ']'", " at line 1 column 4"},
      {"comma after a complete value is copied", "{} ,", "unexpected ','", " at line 1 column 4"},
      {"lone slash is copied", "[1 / 2]", "invalid literal", " at line 1 column 4"},
      {"unterminated string", "[\"abc", "missing closing quote", " at line 1 column 6"},
      {"line comment keeps its line feed", "// one\n// two\n[1 2]", "unexpected number", " at line 3 column 4"},
      {"block comment over lines moves lines up", "/* a\nb\n*/ [1 2]", "unexpected number", " at line 1 column 5"},
      // The comma goes but the white space after it stays, and the standard reader refuses it:
      // the fault sits where the comma was.
      {"comma before no-break space is dropped", "[1,\u00a0]", "invalid literal", " at line 1 column 3"},
      {"comma before ideographic space is dropped", "{\"a\":1,\u3000}", "invalid literal", " at line 1 column 7"},
      {"columns count characters, not bytes", "[\"\u00e9\u00e9\" x]", "invalid literal", " at line 1 column 7"},
      {"number too large", "{\n  \"PIN\": 1e99999123456}", "number overflow", " at line 2 column 10"},
      {"negative number too large", "[1, -1e400]", "number overflow", " at line 1 column 5"},
      {"NUL byte after the document", std::string("{\"image\":\"busybox\"}\0garbage", 27), "NUL",
       " at line 1 column 20"},
      {"NUL byte alone after the document", std::string("[1]\n\0", 5), "NUL", " at line 2 column 1"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_jsonc(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_NE(parsed.error().find(c.fragment), std::string::npos) << c.name << ": " << parsed.error();
    EXPECT_TRUE(parsed.error().ends_with(c.position)) << c.name << ": " << parsed.error();
    // The library's exception texts begin with a "[json.exception" tag, which must not reach the
    // caller's message.
    EXPECT_EQ(parsed.error().find("json.exception"), std::string::npos) << c.name;
  }
}

TEST(ParseJsonc, ErrorsNeverQuoteTheInput) {
  // The marker sits in unfinished strings, bare words, strings before the fault and the tail of a
  // number. One string also contains "'; expected", wording that the library's own messages use
  // after the echoed token, so cutting the echo out by searching for that wording could leave part
  // of the input behind.
  for (const std::string text :
       {R"({"token": "s3cr3t)", R"({"token": s3cr3t})", R"(["s3cr3t'; expected x" z])", "{\"token\": \"s3cr3t\u0001\"}",
        "{\"PIN\": 1e99999123456s3cr3t}", "{\"PIN\": 1e99999123456}"}) {
    const auto parsed = parse_jsonc(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().find("s3cr3t"), std::string::npos) << parsed.error();
    // Overflow messages from the library quote the number, so its digits are looked for as well as
    // the marker word.
    EXPECT_EQ(parsed.error().find("99999"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
  }
}

TEST(ParseJsonc, LimitsNestingTo128) {
  // The outermost array counts as depth 1, so 128 brackets are the last accepted nesting.
  const std::string at_limit = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_jsonc(at_limit).has_value());

  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  const auto parsed = parse_jsonc(too_deep);
  ASSERT_FALSE(parsed.has_value());
  // The position is that of the bracket that goes over the limit: the 129th character of a text
  // that starts with 129 brackets.
  EXPECT_EQ(parsed.error(), "recursion limit exceeded at line 1 column 129");

  // Brackets inside strings do not count, objects do.
  std::string mixed;
  // Builds 129 nested objects, one more than the limit, each under the key "[[". The innermost
  // value is 1, and as many braces close them, so depth is the only ground for refusal.
  for (int i = 0; i < 129; ++i) mixed += "{\"[[\":";
  mixed += "1" + std::string(129, '}');
  EXPECT_FALSE(parse_jsonc(mixed).has_value());

  // An earlier syntax fault is reported before the depth.
  const auto early = parse_jsonc("[x" + too_deep);
  ASSERT_FALSE(early.has_value());
  // The x is at column 2, while the 129th open bracket comes only at column 130, so reading order
  // decides which of the two is reported.
  EXPECT_NE(early.error().find("line 1 column 2"), std::string::npos) << early.error();
}

// The file reader reads in 64 KiB pieces; every case must come out as parse_jsonc gives it, also
// when a comment, a string escape, a trailing comma's white space or a UTF-8 sequence straddles
// two pieces.
TEST(ReadJsoncFile, ReadsAsTheTextReaderDoesAcrossPieces) {
  // Must equal kJsoncFileBlock, because the reader is called below with its default block size. If
  // that default changes alone, the padded texts no longer meet a block boundary where intended.
  constexpr std::size_t kPiece = 1 << 16;
  const auto padded = [&](std::size_t lead, const std::string& tail) {
    // `tail` starts `lead` bytes before a piece boundary, after a long string member.
    const std::string head = "{\"pad\": \"";
    const std::size_t filler = kPiece - lead - head.size() - 3;
    return head + std::string(filler, 'x') + "\", " + tail;
  };
  // A padded tail has to close the object that the head opens, hence the extra "}" at the end of
  // each.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"comments and commas", "// c\n{\"a\": [1, 2, /* x */ ], \"b\": {\"c\": \"//\",},}"},
      {"comma and white space across a piece", padded(2, "\"k\": [1,  \n\t  ]}")},
      {"no-break space across a piece", padded(1, "\"k\": [1,\u00a0]}")},
      {"ideographic space after a comma across a piece", padded(4, "\"k\": {\"a\":1,\u3000\u3000}}")},
      {"line comment across a piece", padded(3, "// note\n\"k\": 1}")},
      {"block comment end across a piece", padded(5, "/* a */ \"k\": 1}")},
      {"escape across a piece", padded(2, "\"k\": \"a\\\"b\"}")},
      {"multi-byte character across a piece", padded(1, "\"k\": \"\u00e9\u20ac\U0001F600\"}")},
      {"syntax fault", "{\"a\": [1 2]}"},
      {"syntax fault after a piece", padded(2, "\"k\": [1 2]}")},
      {"unterminated block comment", "[1] /* open"},
      {"empty file", ""},
      {"NUL after the document", std::string("[1]\0x", 5)},
      {"too deep", std::string(129, '[') + std::string(129, ']')},
      {"number overflow", "[1e400]"},
      {"bad UTF-8", "[\"\xff\"]"},
      {"bad UTF-8 after a syntax fault", "[1 2 \"\xc3\"]"},
      {"UTF-8 cut at the end", "[1] \xe2\x82"},
  };
  testbed::TempDir dir;
  for (const auto& [name, text] : cases) {
    dir.write("c.json", text);
    const auto from_file = read_jsonc_file((dir.path() / "c.json").string());
    // Bad UTF-8 anywhere in the file outranks a syntax fault, even an earlier one: "[1 2" followed
    // by a broken sequence must give the UTF-8 message. The expectation therefore starts as that
    // message and is replaced only when the whole text is valid.
    std::expected<json, std::string> from_text = std::unexpected(std::string("stream did not contain valid UTF-8"));
    if (is_valid_utf8(text)) from_text = parse_jsonc(text);
    ASSERT_EQ(from_file.has_value(), from_text.has_value()) << name;
    if (from_text) {
      EXPECT_TRUE(json_deep_equal(*from_file, *from_text)) << name;
    } else {
      EXPECT_EQ(from_file.error(), from_text.error()) << name;
    }
  }
  const auto missing = read_jsonc_file((dir.path() / "absent.json").string());
  ASSERT_FALSE(missing.has_value());
  // The expected text comes from read_text_file on the same path, so the test does not depend on
  // the system's wording for an absent file.
  EXPECT_EQ(missing.error(), read_text_file((dir.path() / "absent.json").string()).error());
}

// What the file reader must give for a file holding `text`: the text reader's value or message.
std::expected<json, std::string> as_the_text_reads(const std::string& text) {
  // Validity is tested over the whole text before parsing, which gives the encoding message
  // priority over syntax faults.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_jsonc(text);
}

// The bytes this process has read so far, as the kernel counts them, and the size of the count's
// own text (which reading it adds); none where the kernel keeps no such count.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bytes_read_so_far() {
  // The kernel composes this text before it counts the read that delivers it. The number is thus
  // the total before this read, and the read's own bytes show up in the next count; that is why
  // the size is returned too.
  const auto text = read_text_file("/proc/self/io");
  if (!text) return std::nullopt;
  constexpr std::string_view kKey = "rchar: ";
  const auto at = text->find(kKey);
  if (at == std::string::npos) return std::nullopt;
  // stoull stops at the line feed after the digits, so the rest of the text need not be cut off.
  return std::pair<std::uint64_t, std::uint64_t>{std::stoull(text->substr(at + kKey.size())), text->size()};
}

// Blocks of every size from one byte up put a block boundary at every offset of each text: inside
// a comment or its markers, a string or an escape, a UTF-8 sequence, a token, a run of white
// space, and between a comma and what decides whether it stays. A document the text reader takes
// is read once: a block the cleaner misjudged would send it down the failure road, which reads the
// file again.
TEST(ReadJsoncFile, GivesTheTextReadersResultWhereverABlockEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"line comment", "[1, // a, ]\n2]"},
      {"block comment with stars", "[1 /** a * / **/, 2]"},
      {"comment between tokens joins them", "[1/* */2]"},
      {"white space between tokens", "[1 \n\t 2]"},
      {"comment inside white space", "[1 /* */ 2, true /**/ false]"},
      {"white space beside separators", " { \"a\" : [ 1 , 2 ] , \"b\" : \"c\" } "},
      {"escapes", R"(["a\"b\\", "\\\"//", "\"\"\u00e9", "x\\"])"},
      {"escaped quote before what the cleaner drops", R"(["\"  , ]", "\\", "\" /* */ x"])"},
      {"comment markers in strings", R"(["//", "/*", "*/", "a//b", " , }"])"},
      {"block comment closed after a run of stars", "[1 /* a **/, 2 /* b */]"},
      {"line comment that starts like a block comment", "[1 //*/\n, 2 /**/]"},
      {"escaped backslash before a comment", "[\"\\\\\"// c\n]"},
      {"multi-byte characters", "{\"\u00e9\u20ac\U0001F600\": \"\U0001F600\" /* \u20ac */} // \u00e9"},
      {"trailing commas after white space and comments", "{\"a\": [1, /* x */ \n ], \"b\": {\"c\": 2 ,\r\n},}"},
      {"comma kept after comments", "[1, /* x */ 2, // y\n 3,\n\"z\"]"},
      {"double comma", "[1,,]"},
      {"comma at the end", "[1, "},
      {"literals and numbers", "[true, false, null, -1.5e+3, 18446744073709551615]"},
      {"lone slash", "[1 / 2]"},
      {"slash at the end", "[1] /"},
      {"unterminated block comment", "[1] /* open *"},
      {"unterminated string", "[\"abc"},
      {"byte order mark after white space", " \xEF\xBB\xBF[1]"},
      {"byte order mark after a comment", "/* c */\xEF\xBB\xBF[1]"},
      {"NUL in a comment", std::string("[1] // \0\n", 9)},
      {"NUL after the document", std::string("[1] \0", 5)},
      {"NUL in a string", std::string("[\"a\0\"]", 6)},
      {"no-break space after a comma", "[1, \u00a0]"},
      {"vertical tab after a comma", "[1,\v]"},
      {"bad UTF-8 in a comment", "[1] // \xe2\x28\xa1\n"},
      {"UTF-8 cut at the end", "[\"\xf0\x9f\x98"},
      {"UTF-8 cut at the end of a comment", "[1] // \xe2\x82"},
      {"surrogate", "[\"\xed\xa0\x80\"]"},
      {"too deep", std::string(129, '[') + std::string(129, ']')},
      {"number overflow", "[1, 1e400]"},
  };
  testbed::TempDir dir;
  const std::string path = (dir.path() / "c.json").string();
  for (const auto& [name, text] : cases) {
    dir.write("c.json", text);
    const auto expected = as_the_text_reads(text);
    // The last size is one byte more than the text, which covers a single block that is not
    // filled.
    for (std::size_t block = 1; block <= text.size() + 1; ++block) {
      const auto before = bytes_read_so_far();
      const auto from_file = read_jsonc_file(path, {}, block);
      const auto after = bytes_read_so_far();
      ASSERT_EQ(from_file.has_value(), expected.has_value())
          << name << ", blocks of " << block << ": " << (expected ? to_compact_json(*expected) : expected.error());
      if (expected) {
        EXPECT_TRUE(json_deep_equal(*from_file, *expected)) << name << ", blocks of " << block;
        if (before && after) {
          // The difference of the counts covers the first count's own text and the reader's bytes.
          // For a 9-byte document it must be 9 once that text is taken off; a second pass over the
          // file would give 18. Refused texts are left out of this check, since they are read
          // again for their message.
          EXPECT_EQ(after->first - before->first - before->second, text.size()) << name << ", blocks of " << block;
        }
      } else {
        EXPECT_EQ(from_file.error(), expected.error()) << name << ", blocks of " << block;
      }
    }
  }
}

// Objects with many members: the reader builds each once (no pass over the enclosing object
// per member), and the streamed writer gives to_compact_json's text.
TEST(ParseJsonc, WideObjectsReadAndWriteBack) {
  std::string text = "{\"settings\": {";
  // The comma goes before each member but the first, so no trailing comma is left. Doubled braces
  // are fmt's escape for one brace; i = 1 gives ,"k1": {"v": [1, "sé"]}.
  for (int i = 0; i < 20000; ++i) text += fmt::format("{}\"k{}\": {{\"v\": [{}, \"s\u00e9\"]}}", i ? "," : "", i, i);
  text += "}}";
  const auto parsed = parse_jsonc(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["settings"].size(), 20000u);

  testbed::TempDir dir;
  const std::string path = (dir.path() / "out.json").string();
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  write_compact_json_line(out, *parsed);
  // The stream is closed before the file is read back, so the comparison sees the complete output.
  std::fclose(out);
  // A failed read turns into an empty string, which cannot match since the expected text ends in a
  // line feed.
  EXPECT_EQ(read_text_file(path).value_or(""), to_compact_json(*parsed) + "\n");
}

TEST(ParseJson, IsStrict) {
  EXPECT_FALSE(parse_json("[1, ]").has_value());
  EXPECT_FALSE(parse_json("[1] // c").has_value());
  EXPECT_EQ(to_compact_json(*parse_json(R"({"a": [1, 2.5, "x", null]})")), R"({"a":[1,2.5,"x",null]})");
}

TEST(JsonDeepEqual, TellsNumberKindsAndStringsApart) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Several pairs are ones the library's own == calls equal: it converts mixed number kinds before
  // comparing, so 3 equals 3.0, and 18446744073709551615 cast to a signed 64-bit integer becomes
  // -1.
  const std::vector<Case> cases = {
      {"3", "3", true},
      {"3", "3.0", false},
      {"3", "\"3\"", false},
      {"3.0", "3.0", true},
      {"-1", "18446744073709551615", false},
      {"-1", "-1", true},
      {"[1, {\"a\": 2}]", "[1, {\"a\": 2}]", true},
      {"[1, {\"a\": 2}]", "[1, {\"a\": 2.0}]", false},
      {"{\"a\": 1}", "{\"b\": 1}", false},
      {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", false},
      {"null", "false", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    const json a = *parse_json(c.a);
    const json b = *parse_json(c.b);
    EXPECT_EQ(json_deep_equal(a, b), c.equal) << c.a << " vs " << c.b;
    // Both orders are checked because a comparison that only looks up the left side's members
    // would accept {"a": 1} against {"a": 1, "b": 2}.
    EXPECT_EQ(json_deep_equal(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonMembers, FoundOnlyInObjects) {
  const json object = {{"s", "text"}, {"n", 1}, {"z", nullptr}};
  ASSERT_NE(find_member(object, "n"), nullptr);
  EXPECT_EQ(*find_member(object, "n"), 1);
  EXPECT_EQ(find_member(object, "missing"), nullptr);
  // An array whose element equals the key is still no match, as lookup is by object member only.
  EXPECT_EQ(find_member(json::array({"s"}), "s"), nullptr);
  EXPECT_EQ(member_or_null(object, "s"), "text");
  EXPECT_TRUE(member_or_null(object, "missing").is_null());
  EXPECT_TRUE(member_or_null(json("s"), "s").is_null());
  EXPECT_EQ(string_member(object, "s"), "text");
  // A number is not converted to text: a member of another type reads the same as an absent one.
  EXPECT_EQ(string_member(object, "n"), std::nullopt);
  EXPECT_EQ(string_member(json(nullptr), "s"), std::nullopt);
}

TEST(CompactJson, EscapesControlsLowerCaseAndKeepsSlashAndUnicodeRaw) {
  const json value = {{"s", std::string("a/\u00e9\x01\x1f\"\\\n\t")}};
  EXPECT_EQ(to_compact_json(value), "{\"s\":\"a/\u00e9\\u0001\\u001f\\\"\\\\\\n\\t\"}");
  EXPECT_EQ(to_compact_json(json(std::string("x\xff"
                                             "y"))),
            "\"x\uFFFDy\"");
  // A floating-point number keeps its ".0", so it reads back as the same kind, while -0 has no
  // fraction or exponent, is parsed as an integer and loses its sign.
  EXPECT_EQ(to_compact_json(json::parse("[1.5, 1e100, 3.0, -0]")), "[1.5,1e+100,3.0,0]");
  EXPECT_EQ(to_pretty_json(json{{"a", 1}}), "{\n  \"a\": 1\n}");
}

TEST(Utf8, ReplacesMaximalInvalidSubpartsAndTrimsUnicodeSpace) {
  struct Case {
    std::string bytes, decoded;
  };
  // One U+FFFD replaces the longest run that could still begin a valid sequence. E2 82 is such a
  // beginning and counts once; after ED the byte A0 is not allowed, so ED A0 80 gives three. The
  // literal with \xff is split because the b after it is a hexadecimal digit and would be read as
  // part of the escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe2\x82", "\uFFFD"},  // truncated three-byte sequence is one fault
      {"\xe2\x82x", "\uFFFDx"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong lead bytes are never valid
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.bytes), c.decoded) << c.bytes;
    // Ties the two helpers together: bytes are valid exactly when the lossy decoding leaves them
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.decoded) << c.bytes;
  }
  EXPECT_EQ(trim_unicode_white_space("\u00a0\t never \u3000\n"), "never");
  // Text made only of white space, here including the line separator U+2028, trims to an empty
  // result.
  EXPECT_EQ(trim_unicode_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_unicode_white_space("x\u200b"), "x\u200b");  // zero-width space is not White_Space
}

}  // namespace
}  // namespace davuriderivo::base
