/*
 * Checks the dotfiles script in two ways: as text, by comparing rendered lines with expected ones,
 * and in action, by running it with /bin/sh against a local git repository. The text tests split
 * the script into lines and address them by position, so adding or moving a line in the script's
 * head shifts their indexes. The running tests share a fixture that gives each test its own
 * temporary root with a home and a repository folder; they write files, commit them, run the
 * script, then inspect the home folder.
 */
#include "container/dotfiles.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/settings.hpp"

namespace davuriderivo::container {
namespace {

using base::ProcessCommand;
using options::PersonalizationOptions;

// Parameters follow the order repository, target, install command, data folder. Those left out
// stay unset, so the script's own defaults apply.
PersonalizationOptions dotfiles_options(std::optional<std::string> repository,
                                        std::optional<std::string> target = std::nullopt,
                                        std::optional<std::string> install = std::nullopt,
                                        std::optional<std::string> data_folder = std::nullopt) {
  PersonalizationOptions options;
  options.dotfiles_repository = std::move(repository);
  options.dotfiles_target_path = std::move(target);
  options.dotfiles_install_command = std::move(install);
  options.container_data_folder = std::move(data_folder);
  return options;
}

// Splits at newlines and keeps empty lines, so a text with n newlines gives n + 1 entries.
std::vector<std::string> lines_of(const std::string& script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = script.find('\n', start);
    // For the last line, end is npos and the difference is still far larger than the remaining
    // text, so substr takes everything that is left.
    lines.push_back(script.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

TEST(DotfilesScript, NoneWithoutRepository) {
  // The other three options are set to show that the repository alone decides whether there is a
  // script.
  EXPECT_FALSE(render_dotfiles_install_script(dotfiles_options(std::nullopt, "/t", "x", "/d")));
}

TEST(DotfilesScript, DefaultSettingsWholeText) {
  // The literals are joined by the compiler, so only the written \n marks end a script line; the
  // last line has none.
  const std::string expected =
      "test ! -f ~/'.davuriderivo/.dotfilesMarker' && set -o noclobber && mkdir -p "
      "~/'.davuriderivo' && { > ~/'.davuriderivo/.dotfilesMarker' ; } 2> /dev/null || "
      "(echo dotfiles marker found && exit 1) || exit 0\n"
      "command -v git >/dev/null 2>&1 || (echo git not found && exit 1) || exit 0\n"
      "[ -e ~/'dotfiles' ] || git clone --depth 1 -- '/srv/dots' ~/'dotfiles' || exit $?\n"
      "echo Setting current directory to ~/'dotfiles'\n"
      "cd ~/'dotfiles'\n"
      "install_path=''\n"
      "for f in install.sh install bootstrap.sh bootstrap script/bootstrap setup.sh setup "
      "script/setup\n"
      "do\n"
      "  if [ -e \"$f\" ]\n"
      "  then\n"
      "    install_path=\"$f\"\n"
      "    break\n"
      "  fi\n"
      "done\n"
      "if [ -z \"$install_path\" ]\n"
      "then\n"
      "  dotfiles=$(find \"$(pwd)\" -mindepth 1 -maxdepth 1 -name '.*' ! -name '.git' -print)\n"
      "  if [ ! -z \"$dotfiles\" ]\n"
      "  then\n"
      "    echo Linking dotfiles: $dotfiles\n"
      "    ln -sf $dotfiles ~ 2>/dev/null\n"
      "  else\n"
      "    echo No dotfiles found.\n"
      "  fi\n"
      "else\n"
      "  if [ ! -x \"$install_path\" ]\n"
      "  then\n"
      "    chmod +x \"$install_path\"\n"
      "  fi\n"
      "  echo Executing command \"$install_path\"...\n"
      "  ./\"$install_path\"\n"
      "fi";
  // An optional without a value never equals a string, so a missing script fails here as well.
  EXPECT_EQ(render_dotfiles_install_script(dotfiles_options("/srv/dots")), expected);
}

TEST(DotfilesScript, InstallCommandTail) {
  const auto script = render_dotfiles_install_script(dotfiles_options("/srv/dots", std::nullopt, "setup-all.sh"));
  ASSERT_TRUE(script);
  const std::vector<std::string> tail = {
      "if [ -f './setup-all.sh' ]",
      "then",
      "  install_path='./setup-all.sh'",
      "elif [ -f 'setup-all.sh' ]",
      "then",
      "  install_path='setup-all.sh'",
      "else",
      "  echo Could not locate 'setup-all.sh'",
      "  exit 126",
      "fi",
      "if [ ! -x \"$install_path\" ]",
      "then",
      "  chmod +x \"$install_path\"",
      "fi",
      "echo Executing command \"$install_path\"...",
      "\"$install_path\"",
  };
  const auto lines = lines_of(*script);
  // Five is the length of the head: marker, git check, clone, echo and cd. The size is asserted
  // first because begin() + 5 would pass the end of a shorter list.
  ASSERT_EQ(lines.size(), 5 + tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()), tail);
}

TEST(DotfilesScript, RepositoryUrl) {
  std::string_view base = base::kHostingSiteBase;
  // The host comes from the same setting the code uses, so the expected addresses follow a changed
  // base. The setting must contain "://" for this offset to be right.
  const std::string host(base.substr(base.find("://") + 3));
  struct Case {
    std::string repository;
    std::string url;
  };
  // The file address is kept because of its colon, the three paths because of their prefixes.
  const std::vector<Case> cases = {
      {"owner/dots", "https://" + host + "/owner/dots.git"},
      {"", "https://" + host + "/.git"},
      {"file:///srv/dots.git", "file:///srv/dots.git"},
      {"./dots", "./dots"},
      {"../dots", "../dots"},
      {"/srv/dots", "/srv/dots"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dotfiles_repository_url(c.repository), c.url) << c.repository;
  }
}

TEST(DotfilesScript, QuotingOfPathsAndUrl) {
  struct Case {
    const char* name;
    PersonalizationOptions options;
    // Zero-based index into the whole script: 0 is the marker line, 2 the clone, 3 the echo and 4
    // the cd.
    std::size_t line;
    std::string text;
  };
  // A single quote inside a quoted word is written by closing the word, adding the quote in double
  // quotes and opening it again, so it's becomes 'it'"'"'s'. In 5 + 7, the five head lines are
  // skipped and 7 is the "Could not locate" line of the install command's tail.
  const std::vector<Case> cases = {
      {"target with a blank, clone", dotfiles_options("/r", "/srv/my dots"), 2,
       "[ -e '/srv/my dots' ] || git clone --depth 1 -- '/r' '/srv/my dots' || exit $?"},
      {"target with a blank, echo", dotfiles_options("/r", "/srv/my dots"), 3,
       "echo Setting current directory to '/srv/my dots'"},
      {"target with a blank, cd", dotfiles_options("/r", "/srv/my dots"), 4, "cd '/srv/my dots'"},
      {"home target keeps its tilde outside the quotes", dotfiles_options("/r", "~/a $(b)"), 4, "cd ~/'a $(b)'"},
      {"data folder with trailing slashes", dotfiles_options("/r", std::nullopt, std::nullopt, "/data//"), 0,
       "test ! -f '/data/.dotfilesMarker' && set -o noclobber && mkdir -p '/data' && "
       "{ > '/data/.dotfilesMarker' ; } 2> /dev/null || (echo dotfiles marker found && exit 1) "
       "|| exit 0"},
      {"quote in the url", dotfiles_options("/srv/it's"), 2,
       "[ -e ~/'dotfiles' ] || git clone --depth 1 -- '/srv/it'\"'\"'s' ~/'dotfiles' || exit $?"},
      {"quote in the install command", dotfiles_options("/r", std::nullopt, "a'b"), 5 + 7,
       "  echo Could not locate 'a'\"'\"'b'"},
  };
  for (const auto& c : cases) {
    const auto script = render_dotfiles_install_script(c.options);
    ASSERT_TRUE(script) << c.name;
    const auto lines = lines_of(*script);
    // Stops the test before the index below could run past the end.
    ASSERT_GT(lines.size(), c.line) << c.name;
    EXPECT_EQ(lines[c.line], c.text) << c.name;
  }
}

// Runs the script with the host's /bin/sh against a local repository, in a private HOME.
class DotfilesScriptRun : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so no marker, clone or link carries over from
  // one test to another.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "dotfiles-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern must be writable and holds the real
    // folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    repo_ = root_ / "repo";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(repo_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Commits everything in the repository folder.
  void commit() {
    // The order matters: the repository must exist before files are added, and they must be added
    // before the commit. The identity is passed with -c, so the commit does not depend on a git
    // configuration on the host.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"init", "-q"},
             {"add", "-A"},
             {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "x"}}) {
      ProcessCommand git{.program = "git", .args = {"-C", repo_.string()}};
      git.args.insert(git.args.end(), words.begin(), words.end());
      auto out = base::run_process_capture(git);
      // A failed assertion leaves only this helper; the calling test is marked as failed but goes
      // on.
      ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr : out.error());
    }
  }
  // The options must name a repository, because the rendered script is dereferenced without a
  // check.
  base::ProcessOutput run(const PersonalizationOptions& options) {
    // HOME makes "~" lead into the private home folder. The script starts in root_, a different
    // folder, so a stray relative file would show up there.
    ProcessCommand sh{.program = "/bin/sh",
                      .args = {"-c", *render_dotfiles_install_script(options)},
                      .cwd = root_.string(),
                      .env = {{"HOME", home_.string()}}};
    auto out = base::run_process_capture(sh);
    // The error text is evaluated only when the check fails, so error() is not called on a result
    // that holds a value. ASSERT_TRUE cannot be used in a function that returns something, hence
    // the fallback value below.
    EXPECT_TRUE(out) << out.error();
    return out.value_or(base::ProcessOutput{});
  }

  std::filesystem::path root_, home_, repo_;
};

TEST_F(DotfilesScriptRun, LinksDotfilesOnceThenFindsMarker) {
  write(repo_ / ".bashrc", "bash\n");
  write(repo_ / ".vimrc", "vim\n");
  write(repo_ / "README", "readme\n");
  commit();
  const auto options = dotfiles_options(repo_.string());

  const auto first = run(options);
  EXPECT_EQ(first.exit_code, 0) << first.stdout << first.stderr;
  EXPECT_TRUE(std::filesystem::exists(home_ / ".davuriderivo" / ".dotfilesMarker"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "dotfiles" / ".git"));
  // The links hold absolute paths because the script's find starts from the output of pwd.
  EXPECT_EQ(std::filesystem::read_symlink(home_ / ".bashrc"), home_ / "dotfiles" / ".bashrc");
  EXPECT_EQ(std::filesystem::read_symlink(home_ / ".vimrc"), home_ / "dotfiles" / ".vimrc");
  // The script's find leaves out .git, and README does not match its '.*' pattern.
  EXPECT_FALSE(std::filesystem::is_symlink(home_ / ".git"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "README"));

  // With the clone gone, a second run that ignored the marker would have to create it again, and
  // the last check would notice.
  std::filesystem::remove_all(home_ / "dotfiles");
  const auto second = run(options);
  EXPECT_EQ(second.exit_code, 0);
  // Comparing the whole output shows that the script stopped at its first line.
  EXPECT_EQ(second.stdout, "dotfiles marker found\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "dotfiles"));
}

// Each run gets its own data folder (a, b, c) and with it its own marker; with a shared one, the
// later runs would end at the marker line.
TEST_F(DotfilesScriptRun, RunsKnownInstallFileOrGivenCommand) {
  write(repo_ / "install.sh", "#!/bin/sh\necho installed > \"$HOME/install-ran\"\n");
  write(repo_ / "setup-all.sh", "#!/bin/sh\necho setup > \"$HOME/setup-ran\"\n");
  commit();

  // The known install file is found and made executable first.
  auto out = run(dotfiles_options(repo_.string(), std::nullopt, std::nullopt, (root_ / "a").string()));
  EXPECT_EQ(out.exit_code, 0) << out.stdout << out.stderr;
  EXPECT_TRUE(std::filesystem::exists(home_ / "install-ran"));

  // This clone also holds install.sh, but a given command replaces the search through the known
  // names.
  out = run(dotfiles_options(repo_.string(), (home_ / "second").string(), "setup-all.sh", (root_ / "b").string()));
  EXPECT_EQ(out.exit_code, 0) << out.stdout << out.stderr;
  EXPECT_TRUE(std::filesystem::exists(home_ / "setup-ran"));

  out = run(dotfiles_options(repo_.string(), (home_ / "third").string(), "missing.sh", (root_ / "c").string()));
  // 126 is the script's own exit status for a command file it cannot find. The name appears in the
  // output without quotes, since the shell removes them.
  EXPECT_EQ(out.exit_code, 126);
  EXPECT_NE(out.stdout.find("Could not locate missing.sh"), std::string::npos) << out.stdout;
}

TEST_F(DotfilesScriptRun, TargetPathStaysOneWord) {
  write(repo_ / "install.sh", "#!/bin/sh\ntouch \"$HOME/ran\"\n");
  commit();
  // Unquoted, this path would split at its blanks and the $(...) part would run touch.
  const std::string target = (home_ / "my dots $(touch injected)").string();
  const auto out = run(dotfiles_options(repo_.string(), target));
  EXPECT_EQ(out.exit_code, 0) << out.stdout << out.stderr;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(target) / "install.sh"));
  EXPECT_TRUE(std::filesystem::exists(home_ / "ran"));
  // The clone line runs while the script is still in root_, so that is where a substitution would
  // leave its file.
  EXPECT_FALSE(std::filesystem::exists(root_ / "injected"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "injected"));
}

TEST_F(DotfilesScriptRun, FailedCloneEndsWithGitStatus) {
  const auto out = run(dotfiles_options((root_ / "no-such-repo").string()));
  // Git ends with 128 on a fatal error, and the clone line's "exit $?" hands that status on.
  EXPECT_EQ(out.exit_code, 128) << out.stdout << out.stderr;
  EXPECT_FALSE(std::filesystem::exists(home_ / "dotfiles"));
}

}  // namespace
}  // namespace davuriderivo::container
