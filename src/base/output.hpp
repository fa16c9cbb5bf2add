#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace davuriderivo::base {

/// Log severity, ordered Trace < Debug < Info < Error.
enum class LogLevel { Trace, Debug, Info, Error };

/// Form of a log line: plain text for people, one JSON object per line for tools.
enum class LogFormat { Text, Json };

/// Sink settings of one command; each command that logs builds its own and passes it along.
struct Logger {
  LogFormat format = LogFormat::Text;
  LogLevel min_level = LogLevel::Info;
};

/// The level's name as written in text lines: "trace", "debug", "info", "error".
std::string_view log_level_name(LogLevel level);

/// The level's number in JSON lines: 1, 2, 3 and 5 (Error is 5, not 4).
unsigned log_level_number(LogLevel level);

/// Reads a `--log-level` word: "trace" and "debug" select their level, anything else Info;
/// with `accept_error` (the commands whose help offers it) "error" selects Error too.
LogLevel parse_log_level_word(std::optional<std::string_view> word, bool accept_error = false);

/// Reads a `--log-format` word: "json" selects Json, any other word or none Text.
LogFormat parse_log_format_word(std::optional<std::string_view> word);

/// Builds a command's logger from the values of its `--log-level` and `--log-format` options.
Logger make_logger(std::optional<std::string_view> log_level, std::optional<std::string_view> log_format,
                   bool accept_error_level = false);

/// Milliseconds since the Unix epoch now; 0 on a clock before the epoch (nanoseconds_since_epoch).
std::uint64_t current_time_millis();

/// With `json`, the compact JSON record {"level","text","timestamp","type":"text"} of the message
/// stamped with `timestamp_ms`; without, the message byte for byte.
std::string format_log_line_at(bool json, LogLevel level, std::string_view message, std::uint64_t timestamp_ms);

/// `format_log_line_at` stamped with the current time.
std::string format_log_line(bool json, LogLevel level, std::string_view message);

/// The line `log_message` would write (without its line end), or nothing when the level is
/// below the logger's minimum.
std::optional<std::string> render_log_message(const Logger& logger, LogLevel level, std::string_view message);

/// Writes the message as one log line to standard error unless its level is below the
/// logger's minimum: "[level] message" in Text form, the JSON record in Json form. Never fails.
/// This and the two writers below write nothing once a signal is ending the command (interrupted()).
void log_message(const Logger& logger, LogLevel level, std::string_view message);

/// `log_message` for a message the caller hands over.
void log_message_owned(const Logger& logger, LogLevel level, std::string message);

/// Writes the text and "\n" to standard output as one write; write failures are ignored.
void write_stdout_line(std::string_view text);

/// Writes the text and "\n" to standard error as one write; write failures are ignored.
void write_stderr_line(std::string_view text);

}  // namespace davuriderivo::base
