#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace davuriderivo::base {

/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD; never fails.
std::string to_utf8_lossy(std::string_view bytes);

/// One character read from UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  char32_t value;
  std::size_t length;
};

/// The character at byte `pos` (which must be inside `text`); a malformed sequence gives U+FFFD
/// and the length of its maximal bad part, so a loop over the text always moves on.
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos);

/// True for the characters of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

/// The text without Unicode White_Space at both ends; expects valid UTF-8 (bad bytes are kept).
std::string_view trim_unicode_white_space(std::string_view text);

/// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character (a
/// cut never splits a character's bytes); the whole text when it is no longer than `limit`.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

/// The text without ASCII white space (space, tab, line feed, carriage return, vertical tab, form
/// feed) at both ends.
std::string_view trim_ascii_white_space(std::string_view text);

/// A copy with ASCII letters lower-cased; every other byte kept.
std::string ascii_lower(std::string_view text);

/// The byte lower-cased when it is an ASCII letter, else unchanged.
char ascii_lower(char c);

/// Unicode lower-casing, one character at a time (a character may become several); invalid
/// UTF-8 is first decoded with U+FFFD replacements. Never fails.
std::string lowercase_text(std::string_view text);

}  // namespace davuriderivo::base
