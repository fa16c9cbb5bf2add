#pragma once
// Test harness shared by the unit and end-to-end suites: runs the built binary and other
// programs, gives each test a private folder, drives the recording stand-in engine, and
// connects end-to-end tests to the real engine, registries and base images that
// scripts/testbed sets up (it exports their names as DAVURIDERIVO_TESTBED_* variables).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::testbed {

/// Captured outcome of one program run: both output streams and the exit status
/// (the exit code, or 128 + signal number when a signal ended it; 127 when it could not start).
struct CliResult {
  std::string out;
  std::string err;
  int status = -1;
};

/// Runs `argv` (argv[0] looked up in PATH unless it holds a '/') in `cwd` (empty: the current
/// folder) with the test's environment plus `extra_env`, feeding `input` on standard input.
/// Never fails: a program that cannot start gives status 127 and the reason in `err`.
CliResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::map<std::string, std::string>& extra_env = {}, const std::string& input = "");

/// Runs the built davuriderivo binary with `args`, feeding `input` on standard input (empty by
/// default). Variables starting with DAVURIDERIVO_ are removed from the inherited environment (so
/// a developer's settings cannot leak in) before `extra_env` is added.
CliResult run_cli(const std::vector<std::string>& args, const std::string& cwd = "",
                  const std::map<std::string, std::string>& extra_env = {}, const std::string& input = "");

/// The JSON document on the last non-empty line of the run's standard output (where the binary
/// prints its result); nothing when that line is missing or not JSON.
std::optional<nlohmann::json> json_result(const CliResult& result);

/// `text` without its trailing newlines, carriage returns and spaces: a program's one-line answer.
std::string trimmed(std::string text);

/// The non-empty lines of `text`, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

/// "<stem>-<pid>-<n>": a name no other test or test process uses, for images and repositories.
std::string unique_name(const std::string& stem);

/// The paths below `folder` ("a", "a/b", ...), depth first, each folder's entries in the reverse
/// of the order the file system lists them: the order a collection archive of the folder follows.
std::vector<std::string> reverse_listing_order(const std::filesystem::path& folder);

/// Every path below `folder`, relative to it and sorted.
std::vector<std::string> sorted_listing(const std::filesystem::path& folder);

/// The permission bits (with set-user-id, set-group-id and sticky) of `path` itself, not of what
/// a link there points to; 0 when it does not exist.
unsigned mode_of(const std::filesystem::path& path);

/// Sets the process's umask when made and puts the old one back when destroyed.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

/// Path of the built davuriderivo binary.
std::string binary_path();
/// The source tree's root folder.
std::string source_dir();
/// The build folder (where the stand-in programs are built).
std::string build_dir();

/// Private temporary folder (mode 0700: chmod it before a non-root user or container user needs
/// it), removed with everything in it when destroyed.
class TempDir {
 public:
  /// Creates the folder under TMPDIR (else /tmp); a failure aborts the test run.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// The folder's absolute path.
  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `relative` inside the folder, creating parent folders; returns the full path.
  std::filesystem::path write(const std::string& relative, const std::string& content) const;
  /// Reads a file inside the folder; nothing when it does not exist.
  std::optional<std::string> read(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

/// Sets (a value) or unsets (none) one environment variable for the guard's lifetime, then puts
/// the previous state back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// What a forked child of the test process reported, and how it ended (its wait status).
struct ChildReport {
  std::string text;
  int status = 0;
};

/// Runs `body` in a forked child of the test process and returns the text it gives back; for a
/// test that must change the process itself (its user, its limits). Nothing when the pipe or the
/// fork fails.
std::optional<ChildReport> report_from_child(const std::function<std::string()>& body);

/// For the body of report_from_child: a root process becomes the unprivileged user 65534 (no
/// supplementary groups), for whom a file of mode 0 cannot be read; false when that fails. Any
/// other user is left as it is.
bool become_unprivileged();

/// Gives `path` and every folder below it mode 0755 again (links are not followed), so a tree a
/// test closed can be removed.
void open_up_tree(const std::filesystem::path& path);

/// `text` with each mark (such as "{w}") replaced by its value, wherever it stands.
std::string fill_marks(std::string text, const std::vector<std::pair<std::string, std::string>>& marks);

/// Whether CI=true is set: then an unusable engine fails end-to-end tests instead of skipping them.
bool under_ci();

/// The test bed as scripts/testbed --env describes it (defaults apply when a variable is unset).
struct Bed {
  std::string docker_path;    ///< DAVURIDERIVO_TESTBED_DOCKER, default /usr/bin/docker (BuildKit-capable)
  std::string compose_path;   ///< DAVURIDERIVO_TESTBED_COMPOSE, default /usr/bin/docker-compose
  std::string busybox_image;  ///< DAVURIDERIVO_TESTBED_BUSYBOX_IMAGE: /bin/sh and busybox tools
  std::string debian_image;   ///< DAVURIDERIVO_TESTBED_DEBIAN_IMAGE: bookworm minbase, bash, git
  std::string registry;       ///< DAVURIDERIVO_TESTBED_REGISTRY: host:port of the open registry
  std::string auth_registry;  ///< DAVURIDERIVO_TESTBED_AUTH_REGISTRY: host:port behind Basic auth
  std::string auth_user;      ///< DAVURIDERIVO_TESTBED_AUTH_USER
  std::string auth_password;  ///< DAVURIDERIVO_TESTBED_AUTH_PASSWORD
  std::string user;           ///< DAVURIDERIVO_TESTBED_USER: non-root host user in the engine's group
};

/// The test bed's settings, read once from the environment.
const Bed& bed();

/// Asks the engine (`<docker> info`) once per process whether it answers; nothing when it does,
/// else the reason.
const std::optional<std::string>& engine_problem();

/// Label key put on every container, image and volume a test creates, so leftovers can be
/// found and removed; its value names the creating process and test.
inline constexpr const char* kCleanupLabelKey = "davuriderivo.test";

/// Base for end-to-end tests. SetUp skips the test with one line when no engine answers (fails
/// it under CI). TearDown removes the containers, volumes and images that carry this test's
/// cleanup label or were tracked. A fixture that overrides SetUp calls EngineTest::SetUp() first
/// and returns when IsSkipped() || HasFatalFailure().
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// "davuriderivo.test=<value>": this test's label, for --label / LABEL / --id-label.
  std::string cleanup_label() const;
  /// {"--label", cleanup_label()}: append to engine create/run/build/volume create arguments.
  std::vector<std::string> label_args() const;
  /// Runs the engine client with `args` (standard input from `input`).
  CliResult docker(const std::vector<std::string>& args, const std::string& input = "") const;
  /// The engine's id of the image `name` ("sha256:..."); empty when it has no such image.
  std::string image_id(const std::string& name) const;
  /// Removes this container (by id or name) at the end of the test; tracking it again changes nothing.
  void track_container(const std::string& id_or_name);
  /// Removes this image (by id or name) at the end of the test.
  void track_image(const std::string& id_or_name);
  /// Removes this volume at the end of the test.
  void track_volume(const std::string& name);
  /// An image of this test's own: `image` (the test bed's busybox or Debian image) with this test's
  /// cleanup label, made once per test and tracked. Build over it, never over a shared image: the
  /// engine's classic builder reuses the steps of any earlier build with the same parent and
  /// instructions, so two tests (or two runs of one test) building the same thing over a shared
  /// image share their intermediate images, and the first to remove its image takes them from
  /// under the other's build. Over this image every step is the test's alone, and everything
  /// built on it carries its label.
  std::string own_image(const std::string& image);

 private:
  std::vector<std::string> containers_;
  std::vector<std::string> images_;
  std::vector<std::string> volumes_;
  std::map<std::string, std::string> own_images_;
};

/// Removes every container, volume and image that carries `label` ("key=value" or a bare key);
/// returns the engine's complaints, empty when all went well.
std::string remove_labelled(const std::string& docker_path, const std::string& label);

/// One answer of the stand-in engine: for the first `times` calls (all when absent) whose
/// arguments after the program name start with `args`, print `out` and `err` and exit with
/// `status`; with `read_stdin` the standard input is read and logged as "stdin".
struct StandinRule {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status = 0;
  std::optional<int> times;
  bool read_stdin = false;
};

/// Path of the recording stand-in engine program (built beside the tests).
std::string standin_engine_path();

/// A stand-in engine with its own log and rules in a private folder. Every call appends one
/// JSON line to the log: {"program", "args", "cwd", "env" (COLUMNS, LINES, DOCKER_BUILDKIT and
/// the names in DAVURIDERIVO_STANDIN_RECORD_ENV, only those set), "files" (path -> content of
/// each existing file named by -f/--file), "rule" (index matched, -1 for none), "stdin"}.
/// Calls no rule matches print nothing and exit 0.
class StandinEngine {
 public:
  StandinEngine();
  /// Adds a rule after the existing ones (the first matching rule answers) and rewrites the rules file.
  void add_rule(StandinRule rule);
  /// The program path to pass as --docker-path or --docker-compose-path.
  std::string path() const { return standin_engine_path(); }
  /// A folder holding links named `names` (e.g. "docker", "docker-compose") to the stand-in, to put
  /// first in PATH when a test needs it found by name; "program" in the log tells the names apart.
  std::string path_dir(const std::vector<std::string>& names) const;
  /// Variables that point the stand-in at this log and rules file: pass as run_cli's extra_env.
  std::map<std::string, std::string> env() const;
  /// Every recorded call, in order (unparsable lines fail the test and are skipped).
  std::vector<nlohmann::json> calls() const;
  /// The argument vectors of every recorded call (without the program name).
  std::vector<std::vector<std::string>> call_args() const;
  /// The first recorded call whose arguments start with `prefix`; nothing when none does.
  std::optional<nlohmann::json> find_call(const std::vector<std::string>& prefix) const;

 private:
  TempDir dir_;
  std::vector<StandinRule> rules_;
};

}  // namespace davuriderivo::testbed
