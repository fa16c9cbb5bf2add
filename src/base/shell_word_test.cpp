/*
 * Checks both quote forms twice: against their exact spelling, then by letting a real sh read the
 * word back to the original text.
 */
#include "base/shell_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.hpp"

namespace davuriderivo::base {
namespace {

TEST(ShellWord, QuotesEachFormAsWrittenAndTheShellReadsBackTheText) {
  struct Case {
    std::string text;
    std::string double_quoted;
    std::string backslashed;
  };
  // Adjacent quotes are escaped one by one, so two of them give 1+5+5+1 bytes double-quoted;
  // without a quote both forms agree.
  const std::vector<Case> cases = {
      {"", "''", "''"},
      {"a b", "'a b'", "'a b'"},
      {"it's", R"('it'"'"'s')", R"('it'\''s')"},
      {"''", R"(''"'"''"'"'')", R"(''\'''\''')"},
      {"$HOME `x` \"y\" \\ ;|&\n*", "'$HOME `x` \"y\" \\ ;|&\n*'", "'$HOME `x` \"y\" \\ ;|&\n*'"},
  };
  for (const auto& c : cases) {
    const std::string double_quoted = quote_shell_word(c.text);
    const std::string backslashed = quote_shell_word(c.text, InnerQuote::Backslashed);
    EXPECT_EQ(double_quoted, c.double_quoted) << c.text;
    EXPECT_EQ(backslashed, c.backslashed) << c.text;
    for (const std::string& word : {double_quoted, backslashed}) {
      // The word is pasted into the script as is, so sh must undo the quoting; printf %s adds no
      // newline that would spoil the comparison.
      const auto printed = run_process_capture({"sh", {"-c", "printf %s " + word}});
      ASSERT_TRUE(printed.has_value()) << printed.error();
      EXPECT_EQ(printed->exit_code, 0) << word;
      EXPECT_EQ(printed->stdout, c.text) << word;
    }
  }
}

}  // namespace
}  // namespace davuriderivo::base
