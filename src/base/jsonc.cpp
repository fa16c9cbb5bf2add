#include "base/jsonc.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace davuriderivo::base {
namespace {

using nlohmann::json;

// Follows whether a byte stands inside a JSON string literal (escapes included).
class StringTracker {
 public:
  /// Feeds one byte; true when it belongs to a string literal, its quotes included.
  bool inside(char c) {
    if (!in_string_) {
      in_string_ = c == '"';
      return in_string_;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '"') {
      in_string_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    }
    return true;
  }

  /// True while a literal is open, i.e. after its opening quote and before its closing one.
  bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Pass 1: drops line and block comments outside strings. Every marker is ASCII and UTF-8
// continuation bytes never are, so walking bytes is the same as walking characters.
std::string strip_comments(std::string_view text) {
  enum class State { Normal, String, LineComment, BlockComment };
  std::string out;
  out.reserve(text.size());
  State state = State::Normal;
  StringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::Normal:
        if (strings.inside(c)) {
          out.push_back(c);
          state = State::String;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
          ++i;
          state = State::LineComment;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
          ++i;
          state = State::BlockComment;
        } else {
          out.push_back(c);
        }
        break;
      case State::String:
        out.push_back(c);
        strings.inside(c);
        // The closing quote itself still counts as string, so ask after it.
        if (!strings.in_string()) state = State::Normal;
        break;
      case State::LineComment:
        if (c == '\n') {
          out.push_back(c);
          state = State::Normal;
        }
        break;
      case State::BlockComment:
        if (c == '*' && i + 1 < text.size() && text[i + 1] == '/') {
          ++i;
          state = State::Normal;
        }
        break;
    }
  }
  return out;
}

// Pass 2: drops each comma outside strings whose next non-white-space character closes a bracket.
std::string strip_trailing_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  StringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!strings.inside(c) && c == ',') {
      std::size_t j = i + 1;
      while (j < text.size()) {
        const Utf8Char next = decode_utf8_at(text, j);
        if (!is_unicode_white_space(next.value)) break;
        j += next.length;
      }
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
    }
    out.push_back(c);
  }
  return out;
}

// Line and column (from 1, columns in characters) of the byte at `offset`.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return {line, column};
}

std::string located(std::string_view message, std::string_view text, std::size_t offset) {
  const auto [line, column] = position_of(text, offset);
  return fmt::format("{} at line {} column {}", message, line, column);
}

// The reader's own description without its exception tag and position prefix, and without the
// "last read" echo of the input: documents such as secrets files must never be quoted back.
std::string parse_error_description(std::string_view what) {
  const auto marker = what.find("parse error");
  if (marker != std::string_view::npos) {
    const auto colon = what.find(": ", marker);
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  std::string description(what);
  constexpr std::string_view kEcho = "; last read: '";
  const auto echo = description.find(kEcho);
  if (echo != std::string::npos) {
    // The echo is followed by nothing or by the reader's "; expected ..." part.
    const auto expected = description.rfind("'; expected ");
    if (expected != std::string::npos && expected >= echo + kEcho.size() - 1) {
      description.erase(echo, expected + 1 - echo);
    } else {
      description.erase(echo);
    }
  }
  return description;
}

// Offset of the first opening bracket nested deeper than the limit, outside strings.
std::optional<std::size_t> find_excess_depth(std::string_view text) {
  int depth = 0;
  StringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.inside(c)) continue;
    if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// Offset of the first number outside strings too large for a double; the reader does not say
// where it stopped, and its own text would quote the number.
std::optional<std::size_t> find_number_overflow(std::string_view text) {
  StringTracker strings;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (strings.inside(c)) continue;
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    const std::string number(text.substr(i, end - i));
    if (std::isinf(std::strtod(number.c_str(), nullptr))) return i;
    i = end - 1;
  }
  return std::nullopt;
}

struct DepthExceeded {};

// The reader's exception id for a number that does not fit a double.
constexpr int kNumberOverflowId = 406;

std::expected<json, std::string> parse_standard(std::string_view text) {
  try {
    const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth) {
        throw DepthExceeded{};
      }
      return true;
    };
    json value = json::parse(text.begin(), text.end(), limit, true, false);
    // The reader takes a NUL byte for the end of the input; whatever follows it is still text
    // after the document. A NUL inside a string has failed the parse already.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return std::unexpected(
          located("syntax error while parsing value - unexpected NUL byte; expected end of input", text, nul));
    }
    return value;
  } catch (const json::parse_error& error) {
    return std::unexpected(describe_json_syntax_error(text, error.what(), error.byte));
  } catch (const DepthExceeded&) {
    const std::size_t offset = find_excess_depth(text).value_or(text.size());
    return std::unexpected(located("recursion limit exceeded", text, offset));
  } catch (const json::out_of_range& error) {
    if (error.id != kNumberOverflowId) return std::unexpected(std::string(error.what()));
    return std::unexpected(located("number overflow", text, find_number_overflow(text).value_or(text.size())));
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

bool is_integer(const json& v) { return v.is_number_integer(); }

bool integers_equal(const json& a, const json& b) {
  const bool a_negative = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

std::string locate_json_error(std::string_view message, std::string_view text, std::size_t offset) {
  return located(message, text, offset);
}

std::string describe_json_syntax_error(std::string_view text, std::string_view what, std::size_t byte) {
  // `byte` is the 1-based index of the last character read; past the end at end of input.
  const std::size_t offset = byte == 0 ? 0 : byte - 1;
  return located(parse_error_description(what), text, offset);
}

std::expected<json, std::string> parse_jsonc(std::string_view text) {
  return parse_standard(strip_trailing_commas(strip_comments(text)));
}

std::expected<json, std::string> parse_json(std::string_view text) { return parse_standard(text); }

bool json_deep_equal(const json& a, const json& b) {
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_deep_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      auto ia = a.begin();
      auto ib = b.begin();
      for (; ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_deep_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

std::string to_compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string to_pretty_json(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json kNull;
  const nlohmann::json* found = find_member(value, key);
  return found == nullptr ? kNull : *found;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = find_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace davuriderivo::base
