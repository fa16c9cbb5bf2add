/*
 * Pins down the logging side of base/output: which levels pass a logger's minimum, the exact text
 * and JSON lines, how option words become a logger, and what reaches standard error. Filtering and
 * layout are checked through functions that return the line, so only the last test has to capture
 * a stream. Whole JSON records are compared under a fixed timestamp; one stamped with the current
 * time is parsed instead.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/output.hpp"

namespace davuriderivo::base {
namespace {

TEST(Logging, LevelFilterAndTextLines) {
  struct Case {
    LogLevel min;
    LogLevel level;
    // nullopt means the message is dropped, which is distinct from an empty line.
    std::optional<std::string> line;
  };
  // The minimum itself passes: with Info, Debug is dropped while Info and Error are kept.
  const std::vector<Case> cases = {
      {LogLevel::Info, LogLevel::Debug, std::nullopt},       {LogLevel::Info, LogLevel::Trace, std::nullopt},
      {LogLevel::Info, LogLevel::Info, "[info] Loading"},    {LogLevel::Info, LogLevel::Error, "[error] Loading"},
      {LogLevel::Trace, LogLevel::Trace, "[trace] Loading"}, {LogLevel::Trace, LogLevel::Debug, "[debug] Loading"},
      {LogLevel::Error, LogLevel::Info, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_log_message(Logger{LogFormat::Text, c.min}, c.level, "Loading"), c.line)
        << log_level_name(c.min) << " " << log_level_name(c.level);
  }
  // Text form keeps a line feed as it is: the message becomes two lines.
  EXPECT_EQ(render_log_message(Logger{}, LogLevel::Info, "a\nb"), "[info] a\nb");
}

TEST(Logging, JsonLinesHaveFourSortedMembers) {
  // This timestamp exceeds 32 bits, so narrowing it would change the expected record.
  EXPECT_EQ(format_log_line_at(true, LogLevel::Info, "say \"hi\"", 1700000000123),
            R"({"level":3,"text":"say \"hi\"","timestamp":1700000000123,"type":"text"})");
  EXPECT_EQ(format_log_line_at(true, LogLevel::Error, "x", 5), R"({"level":5,"text":"x","timestamp":5,"type":"text"})");
  // Escaping the line feed keeps the record on one line; the slash and é stay as they are.
  EXPECT_EQ(format_log_line_at(true, LogLevel::Trace, "a\nb\x01/é", 0),
            "{\"level\":1,\"text\":\"a\\nb\\u0001/é\",\"timestamp\":0,\"type\":\"text\"}");
  EXPECT_EQ(format_log_line_at(true, LogLevel::Debug, "", 0), R"({"level":2,"text":"","timestamp":0,"type":"text"})");
  // Without json the message comes back byte for byte.
  EXPECT_EQ(format_log_line(false, LogLevel::Error, "raw \"text\"\n"), "raw \"text\"\n");

  // Two clock readings bracket the stamp; equality is allowed because all three can fall in one
  // millisecond.
  const auto before = current_time_millis();
  const auto record =
      nlohmann::json::parse(*render_log_message(Logger{LogFormat::Json, LogLevel::Info}, LogLevel::Info, "m"));
  EXPECT_GE(record["timestamp"].get<std::uint64_t>(), before);
  EXPECT_LE(record["timestamp"].get<std::uint64_t>(), current_time_millis());
}

TEST(Logging, LoggerFromOptionWords) {
  EXPECT_EQ(parse_log_level_word("trace"), LogLevel::Trace);
  EXPECT_EQ(parse_log_level_word("debug"), LogLevel::Debug);
  // Matching is case-sensitive, so an uppercase word falls back to the default.
  EXPECT_EQ(parse_log_level_word("DEBUG"), LogLevel::Info);
  EXPECT_EQ(parse_log_level_word("error"), LogLevel::Info);
  EXPECT_EQ(parse_log_level_word("error", true), LogLevel::Error);
  EXPECT_EQ(parse_log_level_word(std::nullopt), LogLevel::Info);
  EXPECT_EQ(parse_log_format_word("json"), LogFormat::Json);
  EXPECT_EQ(parse_log_format_word("JSON"), LogFormat::Text);
  EXPECT_EQ(parse_log_format_word(std::nullopt), LogFormat::Text);
  const Logger logger = make_logger("debug", "json");
  EXPECT_EQ(logger.min_level, LogLevel::Debug);
  EXPECT_EQ(logger.format, LogFormat::Json);
}

TEST(Logging, WritesOneLineToStandardError) {
  // Capture must begin before the first write, and reading it back ends it.
  testing::internal::CaptureStderr();
  log_message(Logger{}, LogLevel::Info, "Loading");
  log_message(Logger{}, LogLevel::Debug, "hidden");
  log_message_owned(Logger{}, LogLevel::Error, std::string("Failed"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[info] Loading\n[error] Failed\n");
}

}  // namespace
}  // namespace davuriderivo::base
