#pragma once

#include <string>
#include <string_view>

// The one quoter of POSIX shell words: a text in single quotes, where nothing but the quote
// itself has a meaning.

namespace davuriderivo::base {

/// How a "'" inside a single-quoted word is written: the word is closed, the quote given on its
/// own, and the word reopened. Both forms give the shell the same word.
enum class InnerQuote {
  DoubleQuoted,  ///< '"'"' (quote, double quote, quote, double quote, quote)
  Backslashed,   ///< '\'' (quote, backslash, quote, quote)
};

/// `text` as it stands between single quotes: each "'" written in `form`, every other byte kept.
std::string escape_in_single_quotes(std::string_view text, InnerQuote form = InnerQuote::DoubleQuoted);

/// `text` as one single-quoted shell word: "'", the text escaped in `form`, "'" ("''" for the
/// empty text).
std::string quote_shell_word(std::string_view text, InnerQuote form = InnerQuote::DoubleQuoted);

}  // namespace davuriderivo::base
