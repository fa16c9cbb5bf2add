#pragma once

#include <cstdio>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::base {

/// Deepest nesting of arrays and objects that the readers accept.
inline constexpr int kMaxJsonDepth = 128;

/// Parses JSON with line/block comments and trailing commas; objects keep the last of repeated keys.
/// Fails with "{message} at line {line} column {column}" (positions in the cleaned text, from 1).
std::expected<nlohmann::json, std::string> parse_jsonc(std::string_view text);

/// Bytes read_jsonc_file reads and cleans at a time.
inline constexpr std::size_t kJsoncFileBlock = 1 << 16;

/// The file at `path` parsed as parse_jsonc parses its text, read `block` bytes at a time so the
/// whole text is never held (a large configuration costs its document only). Fails with the read
/// error's text (named with `what` as read_text_file names it), "stream did not contain valid
/// UTF-8", or parse_jsonc's message.
std::expected<nlohmann::json, std::string> read_jsonc_file(const std::string& path, std::string_view what = {},
                                                           std::size_t block = kJsoncFileBlock);

/// Parses strict JSON (no comments, no trailing commas) with the same limits and error form.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

/// "{message} at line {line} column {column}" for the byte at `offset` of `text` (from 1, columns in
/// characters): the position form every JSON reader's message uses.
std::string locate_json_error(std::string_view message, std::string_view text, std::size_t offset);

/// The located message of a JSON reader's syntax error at `byte` (1-based, as the reader counts),
/// without the reader's echo of the input.
std::string describe_json_syntax_error(std::string_view text, std::string_view what, std::size_t byte);

/// Structural equality that keeps integers, floating-point numbers and strings apart (3, 3.0, "3").
bool json_deep_equal(const nlohmann::json& a, const nlohmann::json& b);

/// Compact JSON text: keys in byte order, "\u00xx" escapes for control characters, "/" and
/// non-ASCII raw, invalid UTF-8 replaced by U+FFFD.
std::string to_compact_json(const nlohmann::json& value);

/// Writes to_compact_json's text of the value and one "\n" to `stream` as the text is produced,
/// under the stream's lock and flushed after: a large result is never held as one string.
void write_compact_json_line(std::FILE* stream, const nlohmann::json& value);

/// The same writer indented by two spaces (files such as lockfiles and manifests); no final newline.
std::string to_pretty_json(const nlohmann::json& value);

/// Empties the value in place, the elements of every array and object before the container itself,
/// and leaves null: the JSON library destroys an array or object by first moving all its elements
/// into a list of its own, a second copy of a large document for as long as that takes.
void release_json(nlohmann::json& value);

/// Releases (release_json) the documents it was given when it goes out of scope: for the large
/// documents a command holds to its end. They must outlive it.
class JsonReleaseGuard {
 public:
  explicit JsonReleaseGuard(std::initializer_list<nlohmann::json*> documents) : documents_(documents) {}
  ~JsonReleaseGuard() {  // NOLINT(bugprone-exception-escape): release_json tests each type it takes
    for (nlohmann::json* document : documents_) release_json(*document);
  }
  JsonReleaseGuard(const JsonReleaseGuard&) = delete;
  JsonReleaseGuard& operator=(const JsonReleaseGuard&) = delete;

 private:
  std::vector<nlohmann::json*> documents_;
};

/// The member `key` of an object; null when the value is no object or lacks it.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key);

/// The member `key` of an object, or a null JSON value when the value is no object or lacks it.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key);

/// The member `key` of an object when it is a string; none otherwise.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key);

}  // namespace davuriderivo::base
