/*
 * Quoting is one pass over the bytes; the whole-word function only puts the outer quotes around
 * the escaped text.
 */
#include "base/shell_word.hpp"

namespace davuriderivo::base {

std::string escape_in_single_quotes(std::string_view text, InnerQuote form) {
  const std::string_view quote = form == InnerQuote::DoubleQuoted ? "'\"'\"'" : "'\\''";
  std::string out;
  // A lower bound: each quote grows to five or four bytes.
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\'') {
      out += quote;
    } else {
      out += c;
    }
  }
  return out;
}

std::string quote_shell_word(std::string_view text, InnerQuote form) {
  std::string out = "'";
  out += escape_in_single_quotes(text, form);
  out += '\'';
  return out;
}

}  // namespace davuriderivo::base
