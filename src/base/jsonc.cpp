#include "base/jsonc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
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

// Drops line and block comments outside strings, and each comma outside strings whose next
// character that is neither white space nor comment closes a bracket, in one pass. Every marker is
// ASCII and UTF-8 continuation bytes never are, so walking bytes is the same as walking characters.
// The cleaned text is built only from the first byte dropped on: a document without comments or
// trailing commas (the common case, and every large generated one) is read where it lies.
class JsoncCleaner {
 public:
  explicit JsoncCleaner(std::string_view text) : text_(text) {}

  /// The cleaned text: `text` itself when nothing was dropped, else the kept copy.
  std::string_view clean() {
    const std::size_t size = text_.size();
    std::size_t i = 0;
    while (i < size) {
      const char c = text_[i];
      if (c == '"') {
        pending_comma_.reset();
        i = keep_string(i);
      } else if (c == '/' && i + 1 < size && text_[i + 1] == '/') {
        drop(i);
        // The line break ends the comment and is kept.
        const auto end = text_.find('\n', i + 2);
        i = end == std::string_view::npos ? size : end;
      } else if (c == '/' && i + 1 < size && text_[i + 1] == '*') {
        drop(i);
        const auto end = text_.find("*/", i + 2);
        i = end == std::string_view::npos ? size : end + 2;
      } else if (c == ',') {
        pending_comma_ = written_;
        keep(i, 1);
        ++i;
      } else if (c == '}' || c == ']') {
        if (pending_comma_) erase_pending_comma();
        keep(i, 1);
        ++i;
      } else if (static_cast<unsigned char>(c) < 0x80) {
        if (!is_unicode_white_space(static_cast<char32_t>(c))) pending_comma_.reset();
        keep(i, 1);
        ++i;
      } else {
        const Utf8Char next = decode_utf8_at(text_, i);
        const bool white = next.value != U'\uFFFD' && is_unicode_white_space(next.value);
        const std::size_t length = white ? next.length : 1;
        if (!white) pending_comma_.reset();
        keep(i, length);
        i += length;
      }
    }
    if (!copying_) return text_;
    return out_;
  }

 private:
  // Keeps `length` bytes from `at`; before the first drop they are only counted.
  void keep(std::size_t at, std::size_t length) {
    if (copying_) out_.append(text_.substr(at, length));
    written_ += length;
  }

  // Keeps the string literal opening at `at`, escapes included, and returns the offset after it
  // (the end of the text for an unterminated one).
  std::size_t keep_string(std::size_t at) {
    std::size_t i = at + 1;
    while (true) {
      const auto stop = text_.find_first_of("\"\\", i);
      if (stop == std::string_view::npos) {
        keep(at, text_.size() - at);
        return text_.size();
      }
      if (text_[stop] == '"') {
        keep(at, stop + 1 - at);
        return stop + 1;
      }
      i = std::min(stop + 2, text_.size());
    }
  }

  // Starts the copy at the first dropped byte (`at` of the input).
  void drop(std::size_t at) {
    if (copying_) return;
    out_.reserve(text_.size());
    out_.assign(text_.substr(0, at));
    copying_ = true;
  }

  // Only white space was kept after the comma, so removing it moves a few bytes.
  void erase_pending_comma() {
    if (!copying_) drop(written_);
    out_.erase(*pending_comma_, 1);
    --written_;
    pending_comma_.reset();
  }

  std::string_view text_;
  std::string out_;
  bool copying_ = false;
  std::size_t written_ = 0;                   // bytes of the cleaned text so far
  std::optional<std::size_t> pending_comma_;  // its offset in the cleaned text
};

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

// The reader's plain document builder with a nesting limit. (Its callback form would do the same,
// but it walks the whole enclosing object each time a member object ends: quadratic in the
// number of members.) The reader calls these members on the static type, so hiding is enough.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit DepthLimitedBuilder(json& result) : json_sax_dom_parser(result, true) {}

  bool start_object(std::size_t elements) {
    enter();
    return json_sax_dom_parser::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return json_sax_dom_parser::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  // `depth_` containers enclose the one that opens now.
  void enter() {
    if (depth_ >= kMaxJsonDepth) throw DepthExceeded{};
    ++depth_;
  }

  int depth_ = 0;
};

std::expected<json, std::string> parse_standard(std::string_view text) {
  try {
    json value;
    DepthLimitedBuilder builder(value);
    json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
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

// The writer's output side for a C stream: what it produces goes straight into the stream's buffer.
class StreamOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit StreamOutput(std::FILE* stream) : stream_(stream) {}
  void write_character(char c) override { putc_unlocked(c, stream_); }
  void write_characters(const char* s, std::size_t length) override { fwrite_unlocked(s, 1, length, stream_); }

 private:
  std::FILE* stream_;
};

// A file read in pieces and cleaned as JsoncCleaner cleans a text, one byte at a time, checking
// UTF-8 as the pieces arrive: the reader never holds the whole text. Whatever goes wrong (a read
// error, bad UTF-8, a NUL byte) only marks the stream; the caller then takes the text road, which
// gives the exact message.
class JsoncFileStream {
 public:
  explicit JsoncFileStream(int fd) : fd_(fd) {}

  /// The next byte of the cleaned text, or -1 at its end.
  int next() {
    if (pending_pos_ < pending_.size()) return emit(pending_[pending_pos_++]);
    while (true) {
      const int c = get();
      if (c < 0) return -1;
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        return emit(c);
      }
      if (c == '"') {
        in_string_ = true;
        return emit(c);
      }
      if (c == '/' && peek(0) == '/') {
        skip_line_comment();
        continue;
      }
      if (c == '/' && peek(0) == '*') {
        skip_block_comment();
        continue;
      }
      if (c != ',') return emit(c);
      collect_after_comma();
      if (pending_pos_ < pending_.size()) return emit(pending_[pending_pos_++]);
    }
  }

  /// True when every byte was read and was UTF-8, and none of the cleaned text was NUL.
  bool sound() const { return !broken_ && eof_ && checked_ == buffer_.size(); }

 private:
  static constexpr std::size_t kPiece = 1 << 16;

  int emit(int c) {
    if (c == 0) broken_ = true;
    return c;
  }

  // Makes at least `count` unread bytes available unless the file ends first.
  void fill(std::size_t count) {
    while (buffer_.size() - pos_ < count && !eof_ && !broken_) {
      if (pos_ >= kPiece) {
        buffer_.erase(0, pos_);
        checked_ -= pos_;
        pos_ = 0;
      }
      const std::size_t old_size = buffer_.size();
      buffer_.resize(old_size + kPiece);
      const ssize_t n = ::read(fd_, buffer_.data() + old_size, kPiece);
      if (n < 0 && errno == EINTR) {
        buffer_.resize(old_size);
        continue;
      }
      buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) broken_ = true;
      if (n <= 0) eof_ = true;
      check_utf8();
    }
  }

  // Checks the bytes read so far, up to a sequence the next piece may complete.
  void check_utf8() {
    std::size_t end = buffer_.size();
    if (!eof_) {
      // A lead byte in the last three whose sequence is not complete yet waits for the next piece.
      for (std::size_t back = 1; back <= 3 && back <= end - checked_; ++back) {
        const auto byte = static_cast<unsigned char>(buffer_[end - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        if (length > back) end -= back;
        break;
      }
    }
    if (!is_valid_utf8(std::string_view(buffer_).substr(checked_, end - checked_))) broken_ = true;
    checked_ = end;
  }

  int peek(std::size_t ahead) {
    fill(ahead + 1);
    if (pos_ + ahead >= buffer_.size()) return -1;
    return static_cast<unsigned char>(buffer_[pos_ + ahead]);
  }

  int get() {
    const int c = peek(0);
    if (c >= 0) ++pos_;
    return c;
  }

  // After "/": drops the rest of a line comment, keeping the line break that ends it.
  void skip_line_comment() {
    get();
    while (true) {
      const int c = peek(0);
      if (c < 0 || c == '\n') return;
      ++pos_;
    }
  }

  // After "/": drops a block comment through its "*/" (or to the end of the text).
  void skip_block_comment() {
    get();
    while (true) {
      const int c = get();
      if (c < 0) return;
      if (c == '*' && peek(0) == '/') {
        ++pos_;
        return;
      }
    }
  }

  // A comma was read: keeps the white space after it (comments dropped) and the comma itself
  // unless the next character closes a bracket.
  void collect_after_comma() {
    pending_.assign(1, ',');
    pending_pos_ = 0;
    while (true) {
      const int c = peek(0);
      if (c < 0) break;
      if (c == '/' && peek(1) == '/') {
        ++pos_;
        skip_line_comment();
      } else if (c == '/' && peek(1) == '*') {
        ++pos_;
        skip_block_comment();
      } else if (c < 0x80) {
        if (!is_unicode_white_space(static_cast<char32_t>(c))) break;
        pending_.push_back(static_cast<char>(c));
        ++pos_;
      } else {
        fill(4);
        const std::string_view ahead = std::string_view(buffer_).substr(pos_, 4);
        const Utf8Char next = decode_utf8_at(ahead, 0);
        if (next.value == U'\uFFFD' || !is_unicode_white_space(next.value)) break;
        pending_.append(ahead.substr(0, next.length));
        pos_ += next.length;
      }
    }
    const int after = peek(0);
    if (after == '}' || after == ']') pending_pos_ = 1;
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t checked_ = 0;  // bytes of buffer_ known to be UTF-8
  bool eof_ = false;
  bool broken_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  std::string pending_;  // a comma (or not) and the white space after it
  std::size_t pending_pos_ = 0;
};

// The cleaned bytes of a JsoncFileStream as the reader's input iterator.
class JsoncFileIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  JsoncFileIterator() = default;
  explicit JsoncFileIterator(JsoncFileStream* stream) : stream_(stream) { advance(); }

  const char& operator*() const { return current_; }
  JsoncFileIterator& operator++() {
    advance();
    return *this;
  }
  JsoncFileIterator operator++(int) {
    JsoncFileIterator before = *this;
    advance();
    return before;
  }
  bool operator==(const JsoncFileIterator& other) const { return stream_ == other.stream_; }

 private:
  void advance() {
    const int c = stream_->next();
    if (c < 0) {
      stream_ = nullptr;
    } else {
      current_ = static_cast<char>(c);
    }
  }

  JsoncFileStream* stream_ = nullptr;
  char current_ = 0;
};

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
  JsoncCleaner cleaner(text);
  return parse_standard(cleaner.clean());
}

std::expected<json, std::string> parse_json(std::string_view text) { return parse_standard(text); }

std::expected<json, std::string> read_jsonc_file(const std::string& path, std::string_view what) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    std::optional<json> value;
    try {
      json parsed;
      DepthLimitedBuilder builder(parsed);
      JsoncFileStream stream(fd.get());
      if (json::sax_parse(JsoncFileIterator(&stream), JsoncFileIterator(), &builder, json::input_format_t::json, true,
                          false) &&
          stream.sound()) {
        value = std::move(parsed);
      }
    } catch (const json::exception&) {
    } catch (const DepthExceeded&) {
    }
    fd.reset();
    if (value) return std::move(*value);
  }
  // The failure road: the whole text, for the message with its position (or the read error).
  auto text = read_text_file(path, what);
  if (!text) return std::unexpected(text.error());
  return parse_jsonc(*text);
}

void release_json(json& value) {
  if (value.is_array()) {
    auto& elements = value.get_ref<json::array_t&>();
    for (json& element : elements) release_json(element);
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    for (auto& member : members) release_json(member.second);
    members.clear();
  }
  value = nullptr;
}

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

void write_compact_json_line(std::FILE* stream, const json& value) {
  flockfile(stream);
  nlohmann::detail::serializer<json> writer(std::make_shared<StreamOutput>(stream), ' ',
                                            json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  putc_unlocked('\n', stream);
  std::fflush(stream);
  funlockfile(stream);
}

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
