/*
 * Turns messages into text or JSON lines and writes them to stdout or stderr. A Logger built from
 * optional words decides the format and the lowest level shown; log_message renders a line and
 * passes it on only if it clears that level. Logged and plain lines alike end in write_line, which
 * drops them once the command is interrupted.
 */
#include "base/output.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/interrupt.hpp"

namespace davuriderivo::base {

namespace {

void write_line(std::FILE* stream, std::string_view text) {
  // A signal ending the command has the last word: its one line (interrupt.hpp), no result or
  // message of the command's after it.
  if (interrupted()) return;
  // One locked write per line so that a line is never split by other output of the process.
  flockfile(stream);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  // Flushed before the stream is unlocked, so a finished line does not linger in the buffer.
  std::fflush(stream);
  funlockfile(stream);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return "trace";
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Info:
      return "info";
    case LogLevel::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators, which is treated as info, as in
  // log_level_number.
  return "info";
}

unsigned log_level_number(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return 1;
    case LogLevel::Debug:
      return 2;
    case LogLevel::Info:
      return 3;
    case LogLevel::Error:
      return 5;
  }
  return 3;
}

// Matching is exact and never fails: a missing or unknown word gives Info, and so does "error"
// unless accept_error is set.
LogLevel parse_log_level_word(std::optional<std::string_view> word, bool accept_error) {
  if (!word) return LogLevel::Info;
  if (*word == "trace") return LogLevel::Trace;
  if (*word == "debug") return LogLevel::Debug;
  if (accept_error && *word == "error") return LogLevel::Error;
  return LogLevel::Info;
}

LogFormat parse_log_format_word(std::optional<std::string_view> word) {
  return word && *word == "json" ? LogFormat::Json : LogFormat::Text;
}

Logger make_logger(std::optional<std::string_view> log_level, std::optional<std::string_view> log_format,
                   bool accept_error_level) {
  return Logger{parse_log_format_word(log_format), parse_log_level_word(log_level, accept_error_level)};
}

// Integer division drops the fraction: 1'999'999 ns gives 1 ms.
std::uint64_t current_time_millis() { return nanoseconds_since_epoch() / 1'000'000; }

std::string format_log_line_at(bool json, LogLevel level, std::string_view message, std::uint64_t timestamp_ms) {
  // Plain text carries neither level nor timestamp.
  if (!json) return std::string(message);
  nlohmann::json record = nlohmann::json::object();
  record["type"] = "text";
  record["level"] = log_level_number(level);
  record["timestamp"] = timestamp_ms;
  record["text"] = std::string(message);
  // An indent of -1 keeps the record on one line, and newlines in the message are escaped. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string format_log_line(bool json, LogLevel level, std::string_view message) {
  // The clock is read only for JSON, since text ignores the timestamp.
  return format_log_line_at(json, level, message, json ? current_time_millis() : 0);
}

std::optional<std::string> render_log_message(const Logger& logger, LogLevel level, std::string_view message) {
  if (level < logger.min_level) return std::nullopt;
  if (logger.format == LogFormat::Json) return format_log_line(true, level, message);
  std::string line;
  // The prefix takes at most 8 characters: "[", a name of up to 5 letters and "] ".
  line.reserve(message.size() + 8);
  line.append("[").append(log_level_name(level)).append("] ").append(message);
  return line;
}

void log_message(const Logger& logger, LogLevel level, std::string_view message) {
  if (auto line = render_log_message(logger, level, message)) write_line(stderr, *line);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): callers hand over temporaries, never copied
void log_message_owned(const Logger& logger, LogLevel level, std::string message) {
  log_message(logger, level, message);
}

void write_stdout_line(std::string_view text) { write_line(stdout, text); }

void write_stderr_line(std::string_view text) { write_line(stderr, text); }

}  // namespace davuriderivo::base
