/*
 * Reads and writes UTF-8 by hand, without asking the process locale. scan_utf8 judges one sequence
 * and reports how many bytes it used, at least one even for a bad byte; validation, lossy
 * decoding, front trimming and decode_utf8_at rest on that length, so loops that add it come to an
 * end. lowercase_text chains the parts: it first makes the text valid, then decodes, maps and
 * re-encodes one character at a time. The trimming and prefix functions return views into the
 * caller's text, which must outlive them.
 */
#include "base/utf8.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace davuriderivo::base {
namespace {

// Length of the well-formed prefix of a sequence starting at `i` (0 when the lead byte itself is
// bad). A complete character gives its full length; a broken one the maximal valid subpart.
struct Scan {
  // At least 1, also for a bad lead byte, so a loop that adds it moves on.
  std::size_t length;  // bytes consumed
  bool complete;       // a whole character was read
  // The code point; 0 and without meaning when `complete` is false.
  char32_t value;
};

// `i` must be inside `s`. The lead byte fixes how many continuation bytes follow and which range
// the first of them may have.
Scan scan_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {1, true, b0};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 are left out: they could only encode values below 0x80, which take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // After E0 a second byte below A0 would spell a value under 0x800, an overlong form; after ED
    // one above 9F would spell a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    // The same for four bytes: F0 needs 90 or more to reach 0x10000, and F4 at most 8F to stay
    // within 0x10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0};
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + n >= s.size()) return {n, false, 0};
    const auto b = static_cast<unsigned char>(s[i + n]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    // The byte that does not fit is not counted, so the caller scans it again as a possible lead:
    // E2 82 41 gives length 2, and the "A" survives.
    if (b < l || b > h) return {n, false, 0};
    // Six bits join per byte: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
    value = (value << 6) | (b & 0x3F);
    ++n;
  }
  return {n, true, value};
}

// Expects a value up to 0x10FFFF; neither that limit nor surrogates are checked here.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// glibc's UTF-8 character tables, independent of the process's own locale settings.
locale_t unicode_ctype_locale() {
  // Created once, on first use, and kept for the life of the process. It is null when the locale
  // cannot be made, so callers must test it.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const Scan scan = scan_utf8(text, pos);
  return scan.complete ? Utf8Char{scan.value, scan.length} : Utf8Char{U'\uFFFD', scan.length};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan scan = scan_utf8(bytes, i);
    if (!scan.complete) return false;
    i += scan.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A replacement takes 3 bytes for as few as 1, so the 16 spare bytes take in at least 8 of them
  // before the string must grow.
  out.reserve(bytes.size() + 16);
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan scan = scan_utf8(bytes, i);
    if (scan.complete) {
      out.append(bytes.substr(i, scan.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += scan.length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Scan scan = scan_utf8(text, begin);
    if (!scan.complete || !is_unicode_white_space(scan.value)) break;
    begin += scan.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Scan scan = scan_utf8(text, start);
    // The length test catches stray continuation bytes: for a space followed by 0x80 the step back
    // lands on the space, whose length 1 does not reach `end`, so nothing is trimmed.
    if (!scan.complete || start + scan.length != end || !is_unicode_white_space(scan.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists because the text is longer than `limit`. It is the first byte cut off;
  // while it is a continuation byte the cut lies inside a character and moves left.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view trim_ascii_white_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Text of white space alone has no first character to keep; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string lowercase_text(std::string_view text) {
  const std::string valid = to_utf8_lossy(text);
  const locale_t locale = unicode_ctype_locale();
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto character = decode_utf8_at(valid, pos);
    const char32_t c = character.value;
    pos += character.length;
    // towlower_l gives one character for one, so this case cannot go through it.
    if (c == U'\u0130') {
      // The one character whose lower case is two: i and a combining dot above.
      out += "i\u0307";
    } else if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
    } else if (locale != static_cast<locale_t>(nullptr)) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale)));
    } else {
      // Without the locale, characters beyond ASCII keep their case instead of failing the call.
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace davuriderivo::base
