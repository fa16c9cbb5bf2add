#include "base/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/paths.hpp"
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
    const bool building = wait_until([&] { return testbed::read_file(build_pid_file).value_or("").ends_with("\n"); },
                                     20000ms);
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
