/*
 * Runs programs for tests and manages what those tests leave behind: temporary folders,
 * environment changes, and engine containers, volumes and images. Commands go through
 * `run_program` or `run_cli` into one `spawn`, which returns the exit status and both output
 * streams. Engine tests mark what they create with a label derived from the running test, or track
 * it by name, and `TearDown` removes both kinds. `StandinEngine` talks to its separate program
 * through two files, writing the rules it answers from and reading back the log of calls. Settings
 * and the engine check are worked out once per process and then shared.
 */
#include "support/testbed.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/fd.hpp"
#include "base/folder_walk.hpp"

extern char** environ;

namespace davuriderivo::testbed {
namespace fs = std::filesystem;

namespace {

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The environment for a child: ours, minus names `drop` rejects, with `extra` on top.
template <typename Drop>
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra, Drop drop) {
  // A map holds one value per name, so `extra` replaces an inherited variable instead of adding a
  // second entry for it.
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" is the name "A" with the value "b=c". Entries without
    // one are skipped.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(text.substr(0, eq));
    if (!drop(name)) vars[name] = std::string(text.substr(eq + 1));
  }
  for (const auto& [name, value] : extra) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Runs `argv` to its end and collects its output. Status 127 stands for a program that could not
// be started, with the reason in `err`, whether the failure came before the fork or in the child;
// a program that itself exits with 127 looks the same.
CliResult spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env,
                const std::string& input) {
  CliResult result;
  if (argv.empty()) {
    result.status = 127;
    result.err = "no program given";
    return result;
  }
  auto in_pipe = base::open_pipe();
  auto out_pipe = base::open_pipe();
  auto err_pipe = base::open_pipe();
  for (const auto* opened : {&in_pipe, &out_pipe, &err_pipe}) {
    if (!*opened) {
      result.status = 127;
      result.err = std::string("pipe: ") + std::strerror(opened->error());
      return result;
    }
  }
  // These arrays point into the strings of `argv` and `env`, which must stay unchanged until the
  // exec. They are built before the fork so that the child does not have to allocate them.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe->read.get(), 0);
    dup2(out_pipe->write.get(), 1);
    dup2(err_pipe->write.get(), 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      std::string msg = "cannot enter " + cwd + ": " + std::strerror(errno) + "\n";
      (void)!write(2, msg.data(), msg.size());
      _exit(127);
    }
    // Set before `execvp`, which looks up PATH in the current environment: a PATH passed in
    // `extra_env` thus also decides which program is found.
    environ = envp.data();
    execvp(args[0], args.data());
    std::string msg = "cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!write(2, msg.data(), msg.size());
    // `_exit` skips the exit handlers and buffered streams copied from the test process, which are
    // not the child's to run or flush.
    _exit(127);
  }
  // The child has its own copies of its ends: ours must go, or the reads below never see the end.
  in_pipe->read.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (pid < 0) {
    result.status = 127;
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }

  // Feed input and drain both streams together so neither side blocks on a full pipe.
  signal(SIGPIPE, SIG_IGN);
  base::UniqueFd& in_fd = in_pipe->write;
  size_t written = 0;
  if (input.empty()) {
    // With nothing to send, closing the write end at once gives the child end of file instead of
    // leaving it waiting for input.
    in_fd.reset();
  } else {
    // Input larger than the pipe's free space would block a plain write, while the child may
    // itself be blocked on output that is not being read.
    fcntl(in_fd.get(), F_SETFL, O_NONBLOCK);
  }
  base::UniqueFd& out_fd = out_pipe->read;
  base::UniqueFd& err_fd = err_pipe->read;
  char buffer[65536];
  // Ends when all three pipes are closed, not when the child exits. A background process that
  // inherited an output stream keeps the loop waiting.
  while (out_fd || err_fd || in_fd) {
    pollfd fds[3];
    int n = 0;
    if (out_fd) fds[n++] = {out_fd.get(), POLLIN, 0};
    if (err_fd) fds[n++] = {err_fd.get(), POLLIN, 0};
    if (in_fd) fds[n++] = {in_fd.get(), POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == in_fd.get()) {
        ssize_t w = write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading early makes the write fail with EPIPE, since SIGPIPE is
        // ignored. The rest of the input is given up and its output is still collected.
        if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
        if (written >= input.size()) in_fd.reset();
        continue;
      }
      // A hang-up also sets `revents`, so this read drains what is left and then returns 0, which
      // closes that stream.
      ssize_t r = read(fd, buffer, sizeof buffer);
      if (r > 0) {
        (fd == out_fd.get() ? result.out : result.err).append(buffer, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fd == out_fd.get() ? out_fd : err_fd).reset();
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

// Gives "<pid>.<suite>.<test>", such as "41.Build.Caches", or the pid alone when no test is
// running. The pid separates test processes that share one engine.
std::string current_test_tag() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string tag = std::to_string(getpid());
  if (info != nullptr) {
    tag += ".";
    tag += info->test_suite_name();
    tag += ".";
    tag += info->name();
  }
  return tag;
}

}  // namespace

// Empty lines are dropped, so "a\n\nb\n" gives two entries and positions do not match line numbers
// in the text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

CliResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::map<std::string, std::string>& extra_env, const std::string& input) {
  return spawn(argv, cwd, child_environment(extra_env, [](const std::string&) { return false; }), input);
}

// Inherited DAVURIDERIVO_ variables, among them the test bed's own settings, are dropped so that
// they cannot sway the program under test. `extra_env` is applied after the filter, so a test can
// still pass such names on purpose.
CliResult run_cli(const std::vector<std::string>& args, const std::string& cwd,
                  const std::map<std::string, std::string>& extra_env, const std::string& input) {
  std::vector<std::string> argv{binary_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = child_environment(extra_env, [](const std::string& name) { return name.starts_with("DAVURIDERIVO_"); });
  return spawn(argv, cwd, env, input);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string unique_name(const std::string& stem) {
  static std::atomic<int> counter{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Directory iteration has no defined order, hence the sort. Subfolders are listed as well as their
// contents, and symlinks to folders are listed but not entered.
std::vector<std::string> sorted_listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Uses `lstat`, so a symlink reports its own mode, not its target's. The mask keeps the setuid,
// setgid and sticky bits. A missing path gives 0, the same as a file with mode 000.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// `umask` returns the mask it replaces, which the destructor puts back. The mask belongs to the
// whole process, so other threads see the change too.
ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

namespace {

// Walks each folder's names from last to first and lists a folder just before its contents. With
// names a, b and a file c inside b, the result is "b", "b/c", "a". A folder that cannot be listed
// adds nothing.
void append_reverse_listing(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  const auto names = base::list_folder_names(folder.string());
  if (!names) return;
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    out.push_back(prefix + *it);
    if (fs::is_directory(folder / *it)) append_reverse_listing(folder / *it, prefix + *it + "/", out);
  }
}

}  // namespace

std::vector<std::string> reverse_listing_order(const fs::path& folder) {
  std::vector<std::string> out;
  append_reverse_listing(folder, "", out);
  return out;
}

// Parses only the last non-empty line of standard output, so progress lines may come before the
// result. No output and a last line that is not JSON both give nullopt.
std::optional<nlohmann::json> json_result(const CliResult& result) {
  auto lines = lines_of(result.out);
  if (lines.empty()) return std::nullopt;
  auto parsed = nlohmann::json::parse(lines.back(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string binary_path() { return DAVURIDERIVO_BINARY; }
std::string source_dir() { return DAVURIDERIVO_SOURCE_DIR; }
std::string build_dir() { return DAVURIDERIVO_BUILD_DIR; }

TempDir::TempDir() {
  // `mkdtemp` overwrites the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  std::string pattern = env_or("TMPDIR", "/tmp") + "/davuriderivo-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "cannot create a temporary folder from %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor; what could
  // not be deleted stays behind.
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the check because buffered bytes may reach the file only now, and a full disk
  // would otherwise go unnoticed.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << target;
  return target;
}

std::optional<std::string> TempDir::read(const std::string& relative) const { return read_file(path_ / relative); }

// nullopt means the file could not be opened; an empty file gives an empty string.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `body` in a forked child, for steps that must not alter the test process. Only the returned
// text and the exit status come back: gtest failures recorded in the child do not count in the
// parent. If `body` kills the child, the text is empty and the status tells why.
std::optional<ChildReport> report_from_child(const std::function<std::string()>& body) {
  auto pipe = base::open_pipe();
  if (!pipe) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    pipe->read.reset();
    const std::string report = body();
    // A write to a pipe may take only part of the text, so the loop continues from where the last
    // one stopped.
    for (std::size_t done = 0; done < report.size();) {
      const auto n = ::write(pipe->write.get(), report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  // The child holds its copy of the write end: ours must go, or the read never ends.
  pipe->write.reset();
  ChildReport report;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe->read.get(), buffer, sizeof buffer)) > 0;) {
    report.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::waitpid(pid, &report.status, 0);
  // `status` is the raw value from `waitpid`, to be read with WIFEXITED and its companions.
  return report;
}

bool become_unprivileged() {
  // Groups go first: after `setuid` the process no longer has the right to change them. The drop
  // cannot be undone, so it belongs in a child such as that of `report_from_child`. A process that
  // is not root is left as it is and counts as success.
  return ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0);
}

// The mode is changed before the folder is listed, since a folder without read or search
// permission could not be walked. Symlinks are not followed, so folders they point to keep their
// modes. Files are left alone.
void open_up_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_symlink(path, ignored) || !std::filesystem::is_directory(path, ignored)) return;
  ::chmod(path.c_str(), 0755);
  for (const auto& entry : std::filesystem::directory_iterator(path, ignored)) open_up_tree(entry.path());
}

std::string fill_marks(std::string text, const std::vector<std::pair<std::string, std::string>>& marks) {
  for (const auto& [mark, value] : marks) {
    // Moving past the inserted value keeps a value that contains its own mark from being replaced
    // forever: "@A" with the value "x@A" gives "x@A". Marks later in the list do apply to values
    // inserted earlier. A mark must not be empty, since an empty one matches at each position.
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size()) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

bool under_ci() { return env_or("CI", "") == "true"; }

const Bed& bed() {
  // Read at the first call and kept, so environment changes made later have no effect. The
  // registry settings default to empty, meaning that none is configured.
  static const Bed settings{
      .docker_path = env_or("DAVURIDERIVO_TESTBED_DOCKER", "/usr/bin/docker"),
      .compose_path = env_or("DAVURIDERIVO_TESTBED_COMPOSE", "/usr/bin/docker-compose"),
      .busybox_image = env_or("DAVURIDERIVO_TESTBED_BUSYBOX_IMAGE", "davuriderivo-testbed/busybox:1"),
      .debian_image = env_or("DAVURIDERIVO_TESTBED_DEBIAN_IMAGE", "davuriderivo-testbed/debian:bookworm"),
      .registry = env_or("DAVURIDERIVO_TESTBED_REGISTRY", ""),
      .auth_registry = env_or("DAVURIDERIVO_TESTBED_AUTH_REGISTRY", ""),
      .auth_user = env_or("DAVURIDERIVO_TESTBED_AUTH_USER", ""),
      .auth_password = env_or("DAVURIDERIVO_TESTBED_AUTH_PASSWORD", ""),
      .user = env_or("DAVURIDERIVO_TESTBED_USER", "dvtest"),
  };
  return settings;
}

// Asks the engine once per process and keeps the answer, so an engine that starts or stops later
// is not noticed. nullopt means that it answered.
const std::optional<std::string>& engine_problem() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    auto info = run_program({bed().docker_path, "info", "--format", "{{.ServerVersion}}"});
    if (info.status == 0) return std::nullopt;
    std::string reason = info.err.empty() ? info.out : info.err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // Only the first line of the engine's message goes into the skip or failure text.
    if (auto nl = reason.find('\n'); nl != std::string::npos) reason.resize(nl);
    return "no container engine answers " + bed().docker_path + " info (" + reason + "); run scripts/testbed as root";
  }();
  return problem;
}

// Removes the containers, volumes and images that carry `label`, and returns what the engine said
// about failures, or an empty string. It takes the program path and label as arguments and needs
// no running test.
std::string remove_labelled(const std::string& docker_path, const std::string& label) {
  std::string complaints;
  auto collect = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{docker_path};
    argv.insert(argv.end(), args.begin(), args.end());
    auto listed = run_program(argv);
    if (listed.status != 0) complaints += listed.err;
    return lines_of(listed.out);
  };
  // Returns the engine's complaints rather than adding them, for the image rounds below.
  auto remove = [&](std::vector<std::string> argv, const std::vector<std::string>& ids) {
    // With no ids the engine would reject the command for lack of arguments, so nothing is run.
    if (ids.empty()) return std::string();
    argv.insert(argv.begin(), docker_path);
    argv.insert(argv.end(), ids.begin(), ids.end());
    auto removed = run_program(argv);
    return removed.status != 0 ? removed.err : std::string();
  };
  std::string filter = "label=" + label;
  // Containers first: they hold their volumes and images in use.
  complaints += remove({"rm", "-f", "-v"}, collect({"ps", "-a", "-q", "--filter", filter}));
  complaints += remove({"volume", "rm", "-f"}, collect({"volume", "ls", "-q", "--filter", filter}));
  // Images are listed newest first, but to the second only: a parent made in the same second as
  // its child may come first and be refused while the child is there. So they go in rounds, each
  // id once (it is listed once per name); only the last round's refusals count.
  for (int round = 1;; ++round) {
    std::vector<std::string> ids;
    for (std::string& id : collect({"images", "-q", "--no-trunc", "--filter", filter})) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    }
    const std::string refused = remove({"image", "rm", "-f"}, ids);
    // A round that finds nothing also ends the loop, since `remove` then returns an empty string.
    // With refusals each time, the fourth round is the last and its complaints are reported.
    if (refused.empty() || round == 4) {
      complaints += refused;
      break;
    }
  }
  return complaints;
}

void EngineTest::SetUp() {
  // Under CI a missing engine is a failure, so it cannot pass as a row of skipped tests; elsewhere
  // the test is skipped.
  if (const auto& problem = engine_problem()) {
    if (under_ci()) {
      GTEST_FAIL() << *problem;
    }
    GTEST_SKIP() << *problem;
  }
}

void EngineTest::TearDown() {
  // TearDown also runs after a skipped SetUp, when there is no engine to clean.
  if (engine_problem()) return;
  const std::string& docker_path = bed().docker_path;
  std::string complaints;
  auto remove = [&](std::vector<std::string> argv, const std::vector<std::string>& names) {
    if (names.empty()) return;
    argv.insert(argv.begin(), docker_path);
    argv.insert(argv.end(), names.begin(), names.end());
    auto removed = run_program(argv);
    // Something the test already removed is not a complaint.
    for (const auto& line : lines_of(removed.err)) {
      if (line.find("No such") == std::string::npos) complaints += line + "\n";
    }
  };
  // Containers go before the volumes and images they hold in use. The label pass may already have
  // removed tracked volumes and images; the "No such" filter above absorbs the messages this
  // causes.
  remove({"rm", "-f", "-v"}, containers_);
  complaints += remove_labelled(docker_path, cleanup_label());
  remove({"volume", "rm", "-f"}, volumes_);
  remove({"image", "rm", "-f"}, images_);
  if (!complaints.empty()) ADD_FAILURE() << "cleanup failed: " << complaints;
}

// Computed anew from the running test at each call, so `label_args` in the test body and the
// cleanup in TearDown agree on the same value.
std::string EngineTest::cleanup_label() const { return std::string(kCleanupLabelKey) + "=" + current_test_tag(); }

std::vector<std::string> EngineTest::label_args() const { return {"--label", cleanup_label()}; }

CliResult EngineTest::docker(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{bed().docker_path};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, "", {}, input);
}

// Gives an empty string whenever the inspect fails, whatever the reason, so a test can use it to
// ask whether an image is there.
std::string EngineTest::image_id(const std::string& name) const {
  const auto inspected = docker({"image", "inspect", "--format", "{{.Id}}", name});
  return inspected.status == 0 ? trimmed(inspected.out) : std::string();
}

void EngineTest::track_container(const std::string& id_or_name) {
  // One `rm` naming a container twice races with itself ("removal ... is already in progress").
  if (std::find(containers_.begin(), containers_.end(), id_or_name) == containers_.end()) {
    containers_.push_back(id_or_name);
  }
}
void EngineTest::track_image(const std::string& id_or_name) { images_.push_back(id_or_name); }
void EngineTest::track_volume(const std::string& name) { volumes_.push_back(name); }

// Builds a labelled image on top of `image` once per test and returns the same name for later
// requests, so a test can change or remove it without touching the shared one.
std::string EngineTest::own_image(const std::string& image) {
  if (const auto known = own_images_.find(image); known != own_images_.end()) return known->second;
  const std::string name = unique_name("davuriderivo-e2e-own") + ":1";
  // Tracked before the build, so cleanup knows the name however the build ends.
  track_image(name);
  // The "-" makes the engine read the Dockerfile from standard input, with no build context.
  const auto built = docker({"build", "--tag", name, "-"}, "FROM " + image + "\nLABEL " + cleanup_label() + "\n");
  if (built.status != 0) ADD_FAILURE() << "cannot make an image of the test's own from " << image << ": " << built.err;
  // Remembered even after a failed build, so the failure is reported once and not again for each
  // later call.
  own_images_.emplace(image, name);
  return name;
}

std::string standin_engine_path() { return build_dir() + "/standin_engine"; }

StandinEngine::StandinEngine() { dir_.write("rules.json", "[]"); }

// Rewrites the whole file, with new rules at the end. The log identifies rules by position and
// "times" is counted from it, so existing rules must keep their places. An earlier rule also wins
// over a later one that matches the same call.
void StandinEngine::add_rule(StandinRule rule) {
  rules_.push_back(std::move(rule));
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& r : rules_) {
    nlohmann::json entry{
        {"args", r.args}, {"stdout", r.out}, {"stderr", r.err}, {"status", r.status}, {"read_stdin", r.read_stdin}};
    if (r.times) entry["times"] = *r.times;
    doc.push_back(entry);
  }
  dir_.write("rules.json", doc.dump());
}

std::string StandinEngine::path_dir(const std::vector<std::string>& names) const {
  fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  for (const auto& name : names) {
    std::error_code ec;
    // `create_symlink` throws if the name exists, so a link from an earlier call is removed first.
    fs::remove(bin / name, ec);
    fs::create_symlink(standin_engine_path(), bin / name);
  }
  return bin.string();
}

// Pass this as `extra_env`: `run_cli` filters out inherited DAVURIDERIVO_ names but keeps those
// given there.
std::map<std::string, std::string> StandinEngine::env() const {
  return {{"DAVURIDERIVO_STANDIN_LOG", (dir_.path() / "calls.jsonl").string()},
          {"DAVURIDERIVO_STANDIN_RULES", (dir_.path() / "rules.json").string()}};
}

// A log that does not exist yet means no calls. Entries come in the order they were logged, which
// can differ from the order of starting, since a call that reads its input is logged after the
// input ends.
std::vector<nlohmann::json> StandinEngine::calls() const {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines_of(dir_.read("calls.jsonl").value_or(""))) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << "stand-in log line is not JSON: " << line;
      continue;
    }
    out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<std::vector<std::string>> StandinEngine::call_args() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& call : calls()) out.push_back(call.value("args", std::vector<std::string>{}));
  return out;
}

// Returns the earliest logged call whose arguments begin with `prefix`; an empty prefix matches
// the first call.
std::optional<nlohmann::json> StandinEngine::find_call(const std::vector<std::string>& prefix) const {
  for (const auto& call : calls()) {
    auto args = call.value("args", std::vector<std::string>{});
    if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin())) {
      return call;
    }
  }
  return std::nullopt;
}

// Keeps an unset variable apart from an empty one, so the destructor can unset it again. The
// environment is shared by the whole process.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Guards on the same name must end in the reverse order of their making, or an outdated value is
// put back.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace davuriderivo::testbed
