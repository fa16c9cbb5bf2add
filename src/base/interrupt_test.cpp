#include "base/interrupt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An engine whose image build never ends by itself: `up` is then interrupted in the middle of
// the UID-update build, with its private build folder made.
constexpr const char* kSlowBuildEngine = R"(#!/bin/sh
case "$1" in
  image) printf 'dvuser\nlinux/amd64\n' ;;
  build) echo $$ > "$STATE/build.pid"; exec sleep 60 ;;
esac
exit 0
)";

std::vector<fs::path> entries_starting_with(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Interrupt, UpRemovesItsTemporaryFolderEndsItsChildrenAndExitsWith128PlusTheSignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    testbed::TempDir dir;
    const fs::path engine = dir.write("engine", kSlowBuildEngine);
    fs::permissions(engine, fs::perms::owner_all);
    const fs::path workspace =
        dir.write("ws/.davuriderivo.json", nlohmann::json{{"image", "img"}, {"remoteUser", "dvuser"}}.dump())
            .parent_path();
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directory(tmp);

    const std::string binary = testbed::binary_path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("STATE", dir.path().c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::unsetenv("XDG_RUNTIME_DIR");
      ::execl(binary.c_str(), binary.c_str(), "up", "--docker-path", engine.c_str(), "--workspace-folder",
              workspace.c_str(), "--mount-workspace-git-root", "false", static_cast<char*>(nullptr));
      ::_exit(127);
    }

    const fs::path build_pid_file = dir.path() / "build.pid";
    const bool building =
        wait_until([&] { return testbed::read_file(build_pid_file).value_or("").ends_with("\n"); }, 20000ms);
    if (!building) ::kill(pid, SIGKILL);
    int status = 0;
    if (!building) {
      ::waitpid(pid, &status, 0);
      FAIL() << "the build never started";
    }
    const pid_t build_pid = std::stoi(*testbed::read_file(build_pid_file));
    EXPECT_EQ(entries_starting_with(tmp, "davuriderivo-update-uid").size(), 1u);

    ASSERT_EQ(::kill(pid, signal_number), 0);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
    EXPECT_TRUE(entries_starting_with(tmp, "davuriderivo-update-uid").empty());
    // The build was told to stop and did (a zombie is gone once its new parent reaps it).
    EXPECT_TRUE(wait_until([&] { return ::kill(build_pid, 0) != 0; }, 5000ms));
    if (::kill(build_pid, 0) == 0) ::kill(build_pid, SIGKILL);
  }
}

// How start_binary starts the program: where its two outputs go (else nowhere), and whether it
// leads a process group of its own, as a terminal's job does (its Ctrl-C goes to that group).
struct StartOptions {
  std::optional<fs::path> outputs;
  bool own_group = false;
};

// Starts the binary with `args` in `cwd`, with `tmp` as its TMPDIR and no runtime folder (so its
// lock files go to `tmp` too). With `outputs`, standard output goes to "out" in it, standard error
// to "err".
pid_t start_binary(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& tmp,
                   const StartOptions& options = {}) {
  const std::string binary = testbed::binary_path();
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string out = options.outputs ? (*options.outputs / "out").string() : "/dev/null";
  const std::string err = options.outputs ? (*options.outputs / "err").string() : "/dev/null";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.own_group) ::setpgid(0, 0);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Sends `signal_number` to the running binary while `inside` holds: the process is stopped first
// and `inside` asked again, so the signal is known to arrive within the window, whatever the load.
// Returns the exit status (-1 when the process ended, or the window passed, before it was caught).
int interrupt_inside(pid_t pid, int signal_number, const std::function<bool()>& inside) {
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (!inside()) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ::kill(pid, SIGSTOP);
    if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status)) break;
    const bool caught = inside();
    if (caught) ::kill(pid, signal_number);
    ::kill(pid, SIGCONT);
    ::waitpid(pid, &status, 0);
    if (!caught) return -1;
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return WEXITSTATUS(status);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool has_entry_starting_with(const fs::path& folder, std::string_view prefix) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().starts_with(prefix)) return true;
  }
  return false;
}

// Every path below `folder` whose name starts with ".": what an atomic write leaves when it stops halfway.
std::vector<std::string> hidden_entries(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : testbed::sorted_listing(folder)) {
    if (fs::path(name).filename().string().starts_with(".")) found.push_back(name);
  }
  return found;
}

// Bytes gzip cannot shrink, so packaging them takes a while.
std::string incompressible_bytes(std::size_t size) {
  std::mt19937_64 random(27);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

std::vector<std::string> index_tags(const nlohmann::json& index) {
  std::vector<std::string> tags;
  for (const auto& entry : index["manifests"])
    tags.push_back(entry["annotations"]["org.opencontainers.image.ref.name"]);
  std::sort(tags.begin(), tags.end());
  return tags;
}

TEST(Interrupt, PublishLeavesTheOldLayoutOrTheNewOneAndNoTemporaryFile) {
  const std::string big = incompressible_bytes(16 << 20);
  struct Window {
    std::string name;
    std::function<bool(const fs::path& root)> inside;
  };
  const std::vector<Window> windows = {
      {"packaging the archive", [](const fs::path& root) { return has_entry_starting_with(root / "src", "."); }},
      {"writing the layer blob",
       [](const fs::path& root) { return has_entry_starting_with(root / "layout/blobs/sha256", "."); }},
  };
  for (const Window& window : windows) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(window.name + ", signal " + std::to_string(signal_number));
      int status = -1;
      // A window missed (the machine was too quick, or too slow to look) is tried again.
      for (int attempt = 0; attempt < 10 && status < 0; ++attempt) {
        testbed::TempDir dir;
        const fs::path tmp = dir.path() / "tmp";
        fs::create_directory(tmp);
        dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello", "version": "1.0.0"})");
        dir.write("src/hello/install.sh", "echo hello\n");
        const std::vector<std::string> publish = {"features", "publish", "src/hello", "--output-dir", "layout"};
        ASSERT_EQ(testbed::run_cli(publish, dir.path().string(), {{"TMPDIR", tmp.string()}}).status, 0);
        const std::string old_index = dir.read("layout/index.json").value_or("");

        dir.write("src/hello/davuriderivo-feature.json", R"({"id": "hello", "version": "1.1.0"})");
        dir.write("src/hello/big.bin", big);
        status = interrupt_inside(start_binary(publish, dir.path(), tmp), signal_number,
                                  [&] { return window.inside(dir.path()); });
        if (status < 0) continue;

        EXPECT_TRUE(status == 128 + signal_number || status == 0) << status;
        EXPECT_TRUE(fs::is_empty(tmp)) << nlohmann::json(testbed::sorted_listing(tmp)).dump();
        EXPECT_EQ(hidden_entries(dir.path()), std::vector<std::string>{});
        // The index is the old one or the new one, every blob is whole and every one it names is there.
        const std::string index_text = dir.read("layout/index.json").value_or("");
        const auto index = nlohmann::json::parse(index_text, nullptr, false);
        if (index_text != old_index || status == 0) {
          EXPECT_EQ(index_tags(index), (std::vector<std::string>{"1", "1.0", "1.0.0", "1.1", "1.1.0", "latest"}))
              << index_text;
        }
        const fs::path blobs = dir.path() / "layout/blobs/sha256";
        for (const auto& blob : fs::directory_iterator(blobs)) {
          const std::string name = blob.path().filename().string();
          if (!name.starts_with(".")) {
            EXPECT_EQ(compute_sha256_hex(testbed::read_file(blob.path()).value_or("")), name);
          }
        }
        for (const auto& entry : index["manifests"]) {
          EXPECT_TRUE(fs::exists(blobs / entry["digest"].get<std::string>().substr(7))) << entry.dump();
        }
      }
      EXPECT_GE(status, 0) << "never caught the publish inside the window";
    }
  }
}

// An engine that knows the base image and fails every build at once, so a run whose unpacking
// was not caught ends soon.
constexpr const char* kFailingBuildEngine = R"(#!/bin/sh
case "$1" in
  image) printf 'dvuser\nlinux/amd64\n' ;;
  build) exit 1 ;;
esac
exit 0
)";

TEST(Interrupt, UnpackingAFeatureLayerLeavesNoTemporaryFile) {
  // A Feature of many small files, published into the workspace's own layout, so that `up`
  // unpacks it into its build folder, file after file.
  testbed::TempDir source;
  source.write("many/davuriderivo-feature.json", R"({"id": "many", "version": "1.0.0"})");
  source.write("many/install.sh", "echo many\n");
  for (int folder = 0; folder < 32; ++folder) {
    for (int file = 0; file < 128; ++file) {
      source.write("many/files/" + std::to_string(folder) + "/" + std::to_string(file), std::to_string(file));
    }
  }
  const std::string layout = ".davuriderivo/oci-layouts/registry.davuriderivo.dev/acme/features/many";
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    int status = -1;
    for (int attempt = 0; attempt < 10 && status < 0; ++attempt) {
      testbed::TempDir dir;
      const fs::path tmp = dir.path() / "tmp";
      fs::create_directory(tmp);
      const fs::path engine = dir.write("engine", kFailingBuildEngine);
      fs::permissions(engine, fs::perms::owner_all);
      const fs::path workspace = dir.path() / "ws";
      dir.write("ws/.davuriderivo.json",
                nlohmann::json{{"image", "img"}, {"features", {{"registry.davuriderivo.dev/acme/features/many:1", {}}}}}
                    .dump());
      const auto published = testbed::run_cli(
          {"features", "publish", "many", "-n", "acme/features", "--output-dir", (workspace / layout).string()},
          source.path().string(), {{"TMPDIR", tmp.string()}});
      ASSERT_EQ(published.status, 0) << published.err;

      const auto unpacking = [&] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(tmp, error)) {
          if (!entry.path().filename().string().starts_with("davuriderivo-feature-build")) continue;
          return fs::exists(entry.path() / "feature-0-many") && !fs::exists(entry.path() / "Dockerfile");
        }
        return false;
      };
      status = interrupt_inside(start_binary({"up", "--docker-path", engine.string(), "--workspace-folder",
                                              workspace.string(), "--mount-workspace-git-root", "false"},
                                             dir.path(), tmp),
                                signal_number, unpacking);
      if (status < 0) continue;
      EXPECT_EQ(status, 128 + signal_number);
      EXPECT_TRUE(fs::is_empty(tmp)) << nlohmann::json(testbed::sorted_listing(tmp)).dump();
    }
    EXPECT_GE(status, 0) << "never caught the unpacking";
  }
}

// An engine with no containers and nothing to say: `up` goes on to initializeCommand.
constexpr const char* kEmptyEngine = "#!/bin/sh\nexit 0\n";

// The numbers in a file, one a line.
std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream lines(testbed::read_file(file).value_or(""));
  for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

// Whether `pid` is a `sleep` still running (a zombie has ended).
bool sleep_runs(pid_t pid) {
  const auto stat = testbed::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return stat->find("(sleep)") != std::string::npos && close != std::string::npos && close + 2 < stat->size() &&
         (*stat)[close + 2] != 'Z';
}

// The lines of a file.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream text(testbed::read_file(file).value_or(""));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// A workspace whose `up` runs `hook` as its initializeCommand ("{pids}" in it names a file in the
// test's folder), with an engine that knows no container.
struct HookWorkspace {
  testbed::TempDir dir;
  fs::path tmp = dir.path() / "tmp";
  fs::path pids = dir.path() / "pids";
  fs::path engine;
  fs::path workspace;

  explicit HookWorkspace(std::string hook) {
    fs::create_directory(tmp);
    engine = dir.write("engine", kEmptyEngine);
    fs::permissions(engine, fs::perms::owner_all);
    for (std::size_t at; (at = hook.find("{pids}")) != std::string::npos;) hook.replace(at, 6, pids.string());
    workspace = dir.write("ws/.davuriderivo.json", nlohmann::json{{"image", "img"}, {"initializeCommand", hook}}.dump())
                    .parent_path();
  }

  std::vector<std::string> up_args() const {
    return {"up",
            "--docker-path",
            engine.string(),
            "--workspace-folder",
            workspace.string(),
            "--mount-workspace-git-root",
            "false"};
  }
};

// Waits for `pid` to end; its exit status and the time it took, or none after `limit` (it is then killed).
struct Ending {
  int status = -1;
  std::chrono::milliseconds took{0};
};
std::optional<Ending> wait_for_end(pid_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Ending{WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status), took};
}

TEST(Interrupt, HostCommandsAndWhatTheyStartEndWithTheCommandAndOneLineSaysSo) {
  struct Case {
    std::string name;
    // Writes the pid of each sleep it starts to the file named by {pids}.
    std::string hook;
    std::size_t sleeps;
    // The signal goes to the program's whole group, as a terminal's Ctrl-C does; else to it alone.
    bool whole_group;
  };
  const std::vector<Case> cases = {
      {"a command that runs another, the program alone signalled", "sh -c 'echo $$ >> \"{pids}\"; exec sleep 20'; true",
       1, false},
      {"a background job that keeps the output open, the program alone signalled",
       "sleep 20 & echo $! >> \"{pids}\"; sh -c 'echo $$ >> \"{pids}\"; exec sleep 20'", 2, false},
      {"a background job that keeps the output open, the whole group signalled",
       "sleep 20 & echo $! >> \"{pids}\"; sh -c 'echo $$ >> \"{pids}\"; exec sleep 20'", 2, true},
  };
  for (const Case& c : cases) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(c.name + ", signal " + std::to_string(signal_number));
      const HookWorkspace ws(c.hook);

      const pid_t pid = start_binary(ws.up_args(), ws.dir.path(), ws.tmp, {ws.dir.path(), c.whole_group});
      const bool running = wait_until([&] { return read_pids(ws.pids).size() == c.sleeps; }, 20000ms);
      if (!running) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        FAIL() << "the hook never started";
      }
      const std::vector<pid_t> sleeps = read_pids(ws.pids);
      ASSERT_EQ(::kill(c.whole_group ? -pid : pid, signal_number), 0);
      const auto ending = wait_for_end(pid, 20000ms);
      ASSERT_TRUE(ending) << "never ended";
      EXPECT_EQ(ending->status, 128 + signal_number);
      EXPECT_LT(ending->took, 3000ms);
      for (const pid_t sleep : sleeps) {
        EXPECT_TRUE(wait_until([&] { return !sleep_runs(sleep); }, 1000ms)) << "sleep " << sleep << " still runs";
        if (sleep_runs(sleep)) ::kill(sleep, SIGKILL);
      }
      EXPECT_EQ(testbed::read_file(ws.dir.path() / "out").value_or("?"), "");
      EXPECT_EQ(lines_of(ws.dir.path() / "err"), std::vector<std::string>{"Interrupted"});
      EXPECT_TRUE(fs::is_empty(ws.tmp)) << nlohmann::json(testbed::sorted_listing(ws.tmp)).dump();
    }
  }
}

TEST(Interrupt, AWaitForTheWorkspaceLockEndsAtOnce) {
  // The first `up` holds the workspace's lock while its initializeCommand runs; a second one on
  // the same workspace waits for it.
  const HookWorkspace ws("echo $$ >> \"{pids}\"; exec sleep 20");
  const pid_t holder = start_binary(ws.up_args(), ws.dir.path(), ws.tmp);
  ASSERT_TRUE(wait_until([&] { return read_pids(ws.pids).size() == 1; }, 20000ms)) << "the hook never started";
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const fs::path outputs = ws.dir.path() / std::to_string(signal_number);
    fs::create_directory(outputs);
    const pid_t waiter = start_binary(ws.up_args(), ws.dir.path(), ws.tmp, {outputs});
    // Waiting: it holds the lock file open.
    const auto waiting = [&] {
      std::error_code error;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(waiter) + "/fd", error)) {
        if (fs::read_symlink(fd.path(), error).string().starts_with(ws.tmp.string() + "/davuriderivo-")) return true;
      }
      return false;
    };
    if (!wait_until(waiting, 20000ms)) {
      ::kill(waiter, SIGKILL);
      ::waitpid(waiter, nullptr, 0);
      FAIL() << "never waited for the lock";
    }
    ASSERT_EQ(::kill(waiter, signal_number), 0);
    // The wait lets go of the lock file sooner than the 1 s grace after which a wait that never
    // ends is cut short with the process (whose exit a sanitizer may delay further).
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return !waiting(); }, 20000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    const auto ending = wait_for_end(waiter, 20000ms);
    ASSERT_TRUE(ending) << "never ended";
    EXPECT_EQ(ending->status, 128 + signal_number);
    EXPECT_EQ(lines_of(outputs / "err"), std::vector<std::string>{"Interrupted"});
    EXPECT_EQ(read_pids(ws.pids).size(), 1u) << "the waiter ran the hook";
  }
  ASSERT_EQ(::kill(holder, SIGINT), 0);
  const auto ending = wait_for_end(holder, 20000ms);
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->status, 128 + SIGINT);
}

TEST(Interrupt, AnInterruptedRewriteLeavesTheOldFileAndNoSibling) {
  // Large enough that the signal comes while the new file is being written.
  const std::string big(256 << 20, 'n');
  struct Writer {
    std::string name;
    std::function<std::expected<void, std::string>(const std::string&, std::string_view)> write;
  };
  const std::vector<Writer> writers = {
      {"a user's file",
       [](const std::string& path, std::string_view bytes) { return write_file_atomically(path, bytes); }},
      {"a file of the program's",
       [](const std::string& path, std::string_view bytes) { return replace_file_atomically(path, bytes); }},
  };
  for (const Writer& writer : writers) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(writer.name + ", signal " + std::to_string(signal_number));
      int status = -1;
      for (int attempt = 0; attempt < 10 && status < 0; ++attempt) {
        testbed::TempDir dir;
        const fs::path target = dir.write("folder/davuriderivo-lock.json", "old\n");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
          install_interrupt_handling();
          [[maybe_unused]] const auto written = writer.write(target.string(), big);
          wait_if_interrupted();
          ::_exit(0);
        }
        status = interrupt_inside(pid, signal_number,
                                  [&] { return has_entry_starting_with(target.parent_path(), ".davuriderivo-lock"); });
        if (status < 0) continue;
        EXPECT_EQ(status, 128 + signal_number);
        const std::string content = testbed::read_file(target).value_or("");
        EXPECT_TRUE(content == "old\n") << content.size() << " bytes";
        EXPECT_EQ(testbed::sorted_listing(target.parent_path()), std::vector<std::string>{"davuriderivo-lock.json"});
      }
      EXPECT_GE(status, 0) << "never caught the write";
    }
  }
}

TEST(Interrupt, AChildAskingOnTheTerminalFailsRatherThanStopsForGood) {
  // A program with a terminal of its own, whose foreground group it is, as a terminal's job is.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(10);
    if (::open(::ptsname(master), O_RDWR) < 0) ::_exit(11);  // the session's controlling terminal
    install_interrupt_handling();
    // A host command reads the terminal from its own group, outside the foreground one.
    const auto output = spawn_capture(ProcessCommand{"sh", {"-c", "read answer < /dev/tty; echo $?"}});
    ::_exit(output && output->stdout != "0\n" ? 0 : 12);
  }
  const auto ending = wait_for_end(pid, 5000ms);
  ASSERT_TRUE(ending) << "the child was stopped";
  EXPECT_EQ(ending->status, 0);
}

TEST(Interrupt, KeptCleanupsRunToTheirEndOnceTheChildrenAreStopped) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    testbed::TempDir dir;
    const fs::path started = dir.path() / "started";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(::open("/dev/null", O_WRONLY), STDERR_FILENO);
      install_interrupt_handling();
      const std::string folder = dir.path().string();
      // Each writes the words it was given: the program, its variables and its folder are its own.
      const auto writer = [&](const std::string& name) {
        return ProcessCommand{.program = "sh",
                              .args = {"-c", "sleep 0.2; echo \"$WORD\" > \"$1\"", "sh", name},
                              .cwd = folder,
                              .env = {{"WORD", name}}};
      };
      keep_interrupt_cleanup(writer("kept"));
      forget_interrupt_cleanup(keep_interrupt_cleanup(writer("forgotten")));
      keep_interrupt_cleanup(writer("also kept"));
      [[maybe_unused]] const auto output =
          spawn_capture(ProcessCommand{"sh", {"-c", "touch \"$0\"; exec sleep 30", started.string()}});
      wait_if_interrupted();
      ::_exit(0);
    }
    if (!wait_until([&] { return fs::exists(started); }, 20000ms)) ::kill(pid, SIGKILL);
    ASSERT_EQ(::kill(pid, signal_number), 0);
    const auto ending = wait_for_end(pid, 20000ms);
    ASSERT_TRUE(ending);
    EXPECT_EQ(ending->status, 128 + signal_number);
    // Both ran to their end before the process did, though every start after the signal fails.
    EXPECT_EQ(testbed::read_file(dir.path() / "kept"), "kept\n");
    EXPECT_EQ(testbed::read_file(dir.path() / "also kept"), "also kept\n");
    EXPECT_FALSE(fs::exists(dir.path() / "forgotten"));
  }
}

TEST(Interrupt, RemovingAllTemporaryPathsEndsTrackingAndRefusesNewOnes) {
  // Runs in a child process: afterwards no temporary path can be made in it.
  testbed::TempDir dir;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto file = create_temp_file("t", std::nullopt, "x");
    auto folder = create_temp_dir("t");
    auto removed_early = create_temp_dir("t");
    if (!file || !folder || !removed_early) ::_exit(10);
    remove_temp_path(*removed_early);
    if (fs::exists(*removed_early)) ::_exit(11);
    remove_all_temp_paths();
    if (fs::exists(*file) || fs::exists(*folder)) ::_exit(12);
    if (create_temp_file("t", std::nullopt, "x") || create_temp_dir("t")) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace davuriderivo::base
