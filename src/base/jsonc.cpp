#include "base/jsonc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tuple>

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

// True when the bytes are UTF-8, passing over ASCII eight bytes at a time. A sequence never spans
// an ASCII byte (they are never continuation bytes), so each stretch of other bytes is checked on
// its own.
bool is_valid_utf8_text(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    std::uint64_t word = 0;
    while (i + sizeof word <= size) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    while (i < size && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    std::size_t end = i;
    while (end < size && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    if (end > i && !is_valid_utf8(bytes.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

// The length of the UTF-8 sequence a lead byte announces (1 for any other byte).
std::size_t utf8_sequence_length(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

constexpr std::array<bool, 256> byte_set(std::string_view bytes) {
  std::array<bool, 256> set{};
  for (const char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Bytes that end a plain stretch outside strings and comments: a string, a comment, a comma
// (which a closing bracket may drop), white space, and NUL (which the reader would take for the end).
constexpr std::array<bool, 256> kValueStops = byte_set(std::string_view("\"/, \t\n\r\0", 8));

// Bytes beside which white space separates nothing: the reader's tokens end there anyway.
constexpr std::array<bool, 256> kSeparators = byte_set(" ,:{}[]\"");

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A file read in blocks, each checked as UTF-8 and cleaned in place as JsoncCleaner cleans a text,
// so the reader never holds the whole text and takes its bytes from memory, not through a call
// each. The cleaned pieces give the reader the same tokens as JsoncCleaner's text, though not the
// same white space: a dropped comma becomes a space, and a run of white space one space, or none
// where nothing needs separating (less for the reader to pass over; positions do not matter here).
// Whatever makes the parse fail for sure (a lone slash, NUL outside a string) or cannot be judged
// here (a read error, bad UTF-8) only marks the stream; the caller then takes the text road, which
// gives the exact message.
class JsoncFileBlocks {
 public:
  JsoncFileBlocks(int fd, std::size_t block) : fd_(fd), block_(std::max<std::size_t>(block, 1)) {
    buffer_.resize(kHeadroom + block_);
  }

  /// The next piece of the cleaned text; empty at its end (or once the stream is marked).
  std::pair<const char*, const char*> next_piece() {
    char* const data = buffer_.data();
    while (!eof_ && !broken_) {
      // A comma whose fate the next block decides goes first, in the room kept before it; else
      // that room holds the byte kept last, for the white space that follows it.
      std::size_t begin = kHeadroom;
      data[0] = last_;
      if (comma_pending_) {
        begin = comma_ = 0;
        data[comma_] = ',';
      }
      const std::size_t read = read_block(data + kHeadroom);
      if (read == 0) {
        finish();
        if (broken_ || !comma_pending_) break;
        // A comma before the end stays, as JsoncCleaner keeps it.
        comma_pending_ = false;
        return {data + begin, data + begin + 1};
      }
      check_utf8(std::string_view(data + kHeadroom, read));
      const std::size_t written = clean(kHeadroom + read);
      // While its fate is open the comma is held back, and the white space after it with it.
      const std::size_t end = comma_pending_ ? comma_ : written;
      if (end > begin && !broken_) return {data + begin, data + end};
    }
    return {nullptr, nullptr};
  }

  /// True when every byte was read and was UTF-8, and nothing sure to fail the parse was met.
  bool sound() const { return eof_ && !broken_; }

 private:
  enum class Mode : unsigned char { kValue, kString, kEscape, kSlash, kLineComment, kBlockComment, kBlockCommentStar };

  static constexpr std::size_t kHeadroom = 1;

  // Fills `to` with up to one block; 0 at the end of the file or on a read error (which marks).
  std::size_t read_block(char* to) {
    while (true) {
      const ssize_t n = ::read(fd_, to, block_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) broken_ = true;
      if (n <= 0) eof_ = true;
      return static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    }
  }

  // What the end of the file leaves open: a "/" (kept by JsoncCleaner, refused by the reader) or
  // a UTF-8 sequence cut short.
  void finish() {
    if (mode_ == Mode::kSlash || tail_size_ > 0) broken_ = true;
  }

  // Checks a block as UTF-8; a sequence the next block may complete waits for it.
  void check_utf8(std::string_view block) {
    std::size_t from = 0;
    if (tail_size_ > 0) {
      const std::size_t length = utf8_sequence_length(static_cast<unsigned char>(tail_[0]));
      from = std::min(length - tail_size_, block.size());
      for (std::size_t i = 0; i < from; ++i) tail_[tail_size_++] = block[i];
      if (tail_size_ < length) return;
      if (!is_valid_utf8(std::string_view(tail_.data(), tail_size_))) broken_ = true;
      tail_size_ = 0;
    }
    std::size_t end = block.size();
    for (std::size_t back = 1; back <= 3 && back <= end - from; ++back) {
      const auto byte = static_cast<unsigned char>(block[end - back]);
      if ((byte & 0xC0) == 0x80) continue;
      if (utf8_sequence_length(byte) > back) end -= back;
      break;
    }
    if (!is_valid_utf8_text(block.substr(from, end - from))) broken_ = true;
    for (std::size_t i = end; i < block.size(); ++i) tail_[tail_size_++] = block[i];
  }

  // Cleans the block's raw bytes, up to `to` in the buffer, in place (what is kept never overtakes
  // what is read); returns the end of what was kept. The state lives in locals meanwhile: the
  // compiler must assume that every byte written could change a member.
  std::size_t clean(std::size_t to) {
    char* const data = buffer_.data();
    std::size_t r = kHeadroom;
    std::size_t w = kHeadroom;
    Mode mode = mode_;
    bool pending = comma_pending_;
    std::size_t comma = comma_;
    const auto keep_until = [&](std::size_t stop) {
      if (w != r) std::memmove(data + w, data + r, stop - r);
      w += stop - r;
      r = stop;
    };
    const auto find = [&](char c, std::size_t end) {
      const void* found = std::memchr(data + r, c, end - r);
      return found == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(found) - data);
    };
    // Keeps a string's bytes through its closing quote, or to the end of the block (the mode then
    // says whether a backslash waits for its byte). Each byte is searched over once.
    const auto keep_string = [&] {
      std::size_t quote = find('"', to);
      while (true) {
        const std::size_t backslash = find('\\', quote);
        if (backslash == quote) {
          if (quote == to) {
            keep_until(to);
            mode = Mode::kString;
          } else {
            keep_until(quote + 1);
            mode = Mode::kValue;
          }
          return;
        }
        keep_until(backslash + 1);
        if (r == to) {
          mode = Mode::kEscape;
          return;
        }
        keep_until(r + 1);
        if (r > quote) quote = find('"', to);
      }
    };
    while (r < to) {
      switch (mode) {
        case Mode::kValue:
          while (r < to && mode == Mode::kValue) {
            if (pending) {
              // White space after a comma separates nothing.
              while (r < to && is_json_white_space(data[r])) ++r;
              if (r == to) break;
              const char c = data[r];
              if (c == '}' || c == ']') data[comma] = ' ';
              // A slash may open a comment, after which the comma's fate is still open.
              if (c != '/') pending = false;
            }
            while (r < to && !kValueStops[static_cast<unsigned char>(data[r])]) data[w++] = data[r++];
            if (r == to) break;
            const char c = data[r];
            if (is_json_white_space(c)) {
              // A run of white space is one separator to the reader, and none is needed beside a
              // bracket, colon, comma or quote (the byte before is this block's or, at its start,
              // the one kept before it).
              while (r < to && is_json_white_space(data[r])) ++r;
              const bool needless = kSeparators[static_cast<unsigned char>(data[w - 1])] ||
                                    (r < to && kSeparators[static_cast<unsigned char>(data[r])]);
              if (!needless) data[w++] = ' ';
            } else if (c == '"') {
              keep_until(r + 1);
              keep_string();
            } else if (c == '/') {
              ++r;
              mode = Mode::kSlash;
            } else if (c == ',') {
              comma = w;
              keep_until(r + 1);
              pending = true;
            } else {
              broken_ = true;
              r = to;
            }
          }
          break;
        case Mode::kString:
          keep_string();
          break;
        case Mode::kEscape:
          keep_until(r + 1);
          mode = Mode::kString;
          break;
        case Mode::kSlash: {
          const char c = data[r++];
          if (c == '/') {
            mode = Mode::kLineComment;
          } else if (c == '*') {
            mode = Mode::kBlockComment;
          } else {
            broken_ = true;
            r = to;
          }
          break;
        }
        case Mode::kLineComment:
          // The line break ends the comment and is kept.
          r = find('\n', to);
          if (r < to) mode = Mode::kValue;
          break;
        case Mode::kBlockComment:
          r = find('*', to);
          if (r < to) {
            ++r;
            mode = Mode::kBlockCommentStar;
          }
          break;
        case Mode::kBlockCommentStar: {
          const char c = data[r++];
          if (c == '/') {
            mode = Mode::kValue;
          } else if (c != '*') {
            mode = Mode::kBlockComment;
          }
          break;
        }
      }
    }
    mode_ = mode;
    comma_pending_ = pending;
    comma_ = comma;
    last_ = data[w - 1];
    return w;
  }

  int fd_;
  std::size_t block_;
  std::vector<char> buffer_;  // kHeadroom bytes, then one block
  Mode mode_ = Mode::kValue;
  bool comma_pending_ = false;  // a comma was kept and only white space and comments followed
  std::size_t comma_ = 0;       // where that comma was written
  char last_ = '\0';            // the byte kept last (none yet: white space at the start stays, as a BOM must be first)
  std::array<char, 4> tail_{};  // a UTF-8 sequence the last block cut
  std::size_t tail_size_ = 0;
  bool eof_ = false;
  bool broken_ = false;
};

// The cleaned pieces of a JsoncFileBlocks as the reader's input: one comparison a byte, a block
// read and cleaned each time a piece is used up.
class JsoncFileInput {
 public:
  using char_type = char;

  explicit JsoncFileInput(JsoncFileBlocks* blocks) : blocks_(blocks) {}

  std::char_traits<char>::int_type get_character() {
    if (next_ != end_) [[likely]]
      return std::char_traits<char>::to_int_type(*next_++);
    std::tie(next_, end_) = blocks_->next_piece();
    if (next_ == end_) return std::char_traits<char>::eof();
    return std::char_traits<char>::to_int_type(*next_++);
  }

 private:
  JsoncFileBlocks* blocks_;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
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

std::expected<json, std::string> read_jsonc_file(const std::string& path, std::string_view what, std::size_t block) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    std::optional<json> value;
    try {
      json parsed;
      DepthLimitedBuilder builder(parsed);
      JsoncFileBlocks blocks(fd.get(), block);
      nlohmann::detail::parser<json, JsoncFileInput> parser(JsoncFileInput(&blocks), nullptr, true, false);
      if (parser.sax_parse(&builder, true) && blocks.sound()) value = std::move(parsed);
    } catch (const json::exception&) {  // NOLINT(bugprone-empty-catch): read again below, for the message
    } catch (const DepthExceeded&) {    // NOLINT(bugprone-empty-catch): read again below, for the message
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
