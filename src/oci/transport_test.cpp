/*
 * Checks the curl transport at two levels. The helpers that build arguments and read curl's output
 * are called directly with literal text, while whole requests run against a shell script named
 * curl that comes first on PATH. The script logs its arguments and the private files it was given,
 * then answers from environment variables, so a test sets those before the request and afterwards
 * compares the response, the log and the temporary folder. The last two tests fork, because
 * cleanup on an interrupt acts on a whole process.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "oci/transport.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

using testbed::ScopedEnv;
using testbed::TempDir;

// A copy of the constant that transport.cpp keeps to itself; the two must change together. The
// order of status, URL and redirect count is the order in which parse_curl_write_out reads the
// lines.
const std::string kWriteOut = "%{http_code}\n%{url_effective}\n%{num_redirects}";

TEST(CurlArgs, PlainGetUsesNoRequestFiles) {
  CurlScratchFiles files;
  // Only the paths are filled in. `folder` stays empty, which makes the destructor return without
  // removing anything under /scratch.
  assign_curl_scratch_paths(files, "/scratch");
  // The empty BodyLimit brings the default cap, seen below as 4194304, which is 4 * 1024 * 1024.
  const OciHttpRequest request{"http://localhost:1/v2/", {}, std::nullopt, false, {}};
  EXPECT_EQ(build_curl_args(request, files),
            (std::vector<std::string>{"-q", "-sS", "--globoff", "--max-time", "30", "--max-filesize", "4194304", "-D",
                                      "/scratch/headers", "-o", "/scratch/body-pipe", "-w", kWriteOut,
                                      "http://localhost:1/v2/"}));
  // The three fields have 12, 16 and 16 characters and two line feeds join them: 46. Had the line
  // feeds been written as a backslash and an "n", it would be 48.
  EXPECT_EQ(kWriteOut.size(), 46u);
}

TEST(CurlArgs, HeadersBodyAndRedirectsComeAfterTheWriteOut) {
  CurlScratchFiles files;
  assign_curl_scratch_paths(files, "/scratch");
  // The body is present but empty. That must still produce --data-binary, since presence and not
  // content decides whether the request is a POST.
  const OciHttpRequest request{"https://a.b/t", {{"Accept", "a"}}, std::string(), true, {.max_bytes = 7}};
  const auto args = build_curl_args(request, files);
  // Six arguments follow the write-out format here: -L, two for the headers, two for the body, and
  // the URL.
  const std::vector<std::string> tail(args.end() - 6, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-L", "-H", "@/scratch/request-headers", "--data-binary",
                                            "@/scratch/request-body", "https://a.b/t"}));
  EXPECT_EQ(args[args.size() - 7], kWriteOut);
  // Index 6 is the value after --max-filesize, so the request's own cap has replaced the default.
  EXPECT_EQ(args[6], "7");
  // This path is never given to curl, which writes to body-pipe; the transport's copying thread
  // fills the body file.
  EXPECT_EQ(files.body, "/scratch/body");
}

TEST(CurlArgs, HeaderLinesMayNotCarryLineBreaks) {
  EXPECT_EQ(build_request_header_text({{"Accept", "a"}, {"User-Agent", "b"}}).value(), "Accept: a\nUser-Agent: b\n");
  // curl takes one header from each line of the file, so a break inside a name or value would add
  // a header of its own, as "Injected: 1" would here. A lone carriage return is refused as well.
  for (const HttpHeaders& bad : {HttpHeaders{{"Accept", "a\r"}}, HttpHeaders{{"X\nY", "a"}},
                                 HttpHeaders{{"Authorization", "Bearer t\nInjected: 1"}}}) {
    EXPECT_EQ(build_request_header_text(bad).error(), "OCI HTTP headers must not contain newlines");
  }
}

TEST(CurlWriteOut, ReadsStatusUrlAndRedirectCount) {
  struct Case {
    std::string output;
    std::uint16_t status;
    std::string url;
    bool redirected;
  };
  // The status line decides success; the other two lines are lenient. Blanks and carriage returns
  // are trimmed, a leading "+" is accepted, a missing or unreadable count such as "many" means no
  // redirect, and a missing URL line falls back to the request's URL.
  const std::vector<Case> cases = {
      {"200\nhttp://e/x\n0", 200, "http://e/x", false},    {" 302 \r\nhttp://e/y\r\n3", 302, "http://e/y", true},
      {"+200\nhttp://e/x\n1", 200, "http://e/x", true},    {"200\nhttp://e/x", 200, "http://e/x", false},
      {"200\nhttp://e/x\nmany", 200, "http://e/x", false}, {"404", 404, "http://request/url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The blanks around the request URL show that the fallback is trimmed like a URL that curl
    // reported.
    const auto parsed = parse_curl_write_out(c.output, " http://request/url ");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->status, c.status);
    EXPECT_EQ(parsed->effective_url, c.url);
    EXPECT_EQ(parsed->redirected, c.redirected);
  }
  // A lone "+" is not empty text, so it fails as an invalid digit. For 65536 the check before the
  // last digit stops it: 6553 is already more than (65535 - 6) / 10 = 6552.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"", "cannot parse integer from empty string"}, {"\nhttp://e/", "cannot parse integer from empty string"},
      {"2O0\n", "invalid digit found in string"},     {"+\n", "invalid digit found in string"},
      {"-1\n", "invalid digit found in string"},      {"65536\n", "number too large to fit in target type"},
  };
  for (const auto& [output, reason] : failures) {
    EXPECT_EQ(parse_curl_write_out(output, "u").error(), "curl did not return an HTTP status code: " + reason);
  }
}

TEST(ResponseHeaders, OnlyTheLastBlockCounts) {
  // A redirect leaves one header block for each response. The extra blank line at the end forms a
  // blank block, which must not replace the 200 block as the last one.
  const std::string text =
      "HTTP/1.1 301 Moved\r\nLocation: /x\r\nX-First: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: a\r\ncontent-type: b\r\nWWW-Authenticate:   Bearer realm=\"r\"  \r\n"
      "no colon here\r\n\r\n\r\n";
  const auto headers = parse_response_headers(text);
  // Names are compared in lower case, so the second Content-Type overwrites the first. The status
  // line and the line without a colon are dropped, and nothing of the 301 block survives.
  EXPECT_EQ(headers,
            (std::map<std::string, std::string>{{"content-type", "b"}, {"www-authenticate", "Bearer realm=\"r\""}}));
  EXPECT_TRUE(parse_response_headers("").empty());
  EXPECT_TRUE(parse_response_headers("\r\n\r\n").empty());
}

TEST(ScratchFiles, AreCreatedPrivatelyAndNeverOverAnExistingPath) {
  TempDir dir;
  const std::string path = (dir.path() / "new").string();
  ASSERT_TRUE(write_private_file(path, "secret"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(write_private_file(path, "again"));
  // The refused second write must also leave the first content untouched.
  EXPECT_EQ(dir.read("new"), "secret");
  const std::string link = (dir.path() / "link").string();
  // The link points at nothing, so a creator that followed it would succeed and make the target;
  // the last check shows that it did not.
  std::filesystem::create_symlink(dir.path() / "target", link);
  EXPECT_FALSE(write_private_file(link, "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

// A stand-in curl on PATH: records what it was given, writes the response files and the write-out.
class FakeCurl : public testing::Test {
 protected:
  void SetUp() override {
    // The script strips "/headers" from the -D path to log the request's folder, and it logs the
    // mode and content of each "@file" argument. Both failure modes exit before it opens the body
    // FIFO. On success it writes a body with a NUL byte in it, to show that bytes are carried
    // unchanged.
    dir_.write("bin/curl", R"SH(#!/bin/sh
log="$FAKE_CURL_LOG"
: > "$log"
while [ $# -gt 0 ]; do
  case "$1" in
    -D) headers=$2; echo "scratch ${2%/headers}" >> "$log"; shift ;;
    -o) body=$2; shift ;;
    -H|--data-binary) file=${2#@}; echo "$1 mode=$(stat -c %a "$file")" >> "$log"; cat "$file" >> "$log"; shift ;;
    -w) shift ;;
    *) echo "arg $1" >> "$log" ;;
  esac
  shift
done
if [ "$FAKE_CURL_FAIL" = silent ]; then exit 7; fi
if [ -n "$FAKE_CURL_FAIL" ]; then printf 'curl: (6) Could not resolve host: nowhere\n' >&2; exit 6; fi
printf 'HTTP/1.1 200 OK\r\nDocker-Content-Digest: sha256:abc\r\n\r\n' > "$headers"
printf 'body\000bytes' > "$body"
printf '%s' "$FAKE_CURL_OUT"
)SH");
    std::filesystem::permissions(dir_.path() / "bin/curl", std::filesystem::perms::owner_all);
    // The old PATH is kept behind the script's folder because the script itself needs stat and
    // cat.
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
    tmp_.emplace("TMPDIR", (dir_.path() / "tmp").string());
    std::filesystem::create_directory(dir_.path() / "tmp");
    log_.emplace("FAKE_CURL_LOG", (dir_.path() / "log").string());
  }
  bool scratch_is_empty() const { return std::filesystem::is_empty(dir_.path() / "tmp"); }
  // The log without the line naming the scratch folder.
  std::string log() const {
    std::string text = dir_.read("log").value_or("");
    // The folder name differs in each run, so its whole line is cut, line feed included, to let
    // tests compare the rest exactly.
    if (const auto line = text.find("scratch "); line != std::string::npos)
      text.erase(line, text.find('\n', line) + 1 - line);
    return text;
  }
  std::string scratch_folder() const {
    const std::string text = dir_.read("log").value_or("");
    const auto line = text.find("scratch ");
    // The 8 is the length of "scratch " with its blank; the path runs from there to the line feed.
    return line == std::string::npos ? "" : text.substr(line + 8, text.find('\n', line) - line - 8);
  }

  TempDir dir_;
  // These are optional because their values depend on dir_ and are set in SetUp. Standing after
  // dir_, they are destroyed before the folder they name.
  std::optional<ScopedEnv> path_, tmp_, log_;
};

TEST_F(FakeCurl, SendsHeadersAndBodyThroughPrivateFilesAndCleansUp) {
  // The script follows no redirect. The final URL and the count of 2 come from this text alone,
  // which shows that the response takes them from the write-out.
  ScopedEnv out("FAKE_CURL_OUT", "200\nhttp://localhost:1/final\n2");
  const auto response = run_curl_request({"http://localhost:1/start",
                                          {{"Accept", "a"}, {"Authorization", "Bearer secret"}},
                                          std::string("k=v"),
                                          true,
                                          {}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->effective_url, "http://localhost:1/final");
  EXPECT_TRUE(response->redirected);
  // The length is given because the literal holds a NUL: 4 + 1 + 5 = 10 bytes. Without it the
  // expected text would end at "body".
  EXPECT_EQ(response->body, std::string("body\0bytes", 10));
  EXPECT_EQ(response->headers, (std::map<std::string, std::string>{{"docker-content-digest", "sha256:abc"}}));
  // The secret travels in a 0600 file, never as an argument.
  EXPECT_EQ(log(),
            "arg -q\narg -sS\narg --globoff\narg --max-time\narg 30\narg --max-filesize\narg 4194304\narg -L\n"
            "-H mode=600\nAccept: a\nAuthorization: Bearer secret\n"
            "--data-binary mode=600\nk=v"
            "arg http://localhost:1/start\n");
  // One private folder per request, named by the program's one temporary-name maker.
  EXPECT_TRUE(std::regex_match(scratch_folder(), std::regex((dir_.path() / "tmp").string() + "/davuriderivo-oci-" +
                                                            std::to_string(::getpid()) + R"(-\d+-\d+)")))
      << scratch_folder();
  EXPECT_TRUE(scratch_is_empty());
}

// A blob's body stays in its file, hashed as it arrived, and goes with the answer; the rest of the
// request's scratch files, the request-header file with its Authorization value first of all, are
// gone at once.
TEST_F(FakeCurl, ABlobBodyIsHandedOverInItsFileAndNothingElseStays) {
  ScopedEnv out("FAKE_CURL_OUT", "200\nhttp://localhost:1/blob\n0");
  const std::string bytes("body\0bytes", 10);
  {
    const auto response = run_curl_request(
        {"http://localhost:1/blob", {{"Authorization", "Bearer secret"}}, std::nullopt, true, {}, BodyDelivery::File});
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
    ASSERT_TRUE(response->body_file);
    EXPECT_EQ(testbed::read_file(response->body_file->path()), bytes);
    EXPECT_EQ(response->body_file->size(), bytes.size());
    EXPECT_EQ(response->body_file->digest(), "sha256:" + base::compute_sha256_hex(bytes));
    // The listing is taken while the response is alive: the folder now belongs to the BlobFile,
    // and the other scratch files were removed when the body was handed over.
    EXPECT_EQ(testbed::sorted_listing(scratch_folder()), std::vector<std::string>{"body"});
  }
  // The response went out of scope with the block, and its BlobFile took the folder along.
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(FakeCurl, FailuresAreReportedAndLeaveNoScratchFiles) {
  {
    // Any value other than "silent" makes the script print a message and exit with 6. The line
    // feed stays in the expected error because curl's text is passed on untrimmed.
    ScopedEnv fail("FAKE_CURL_FAIL", "1");
    EXPECT_EQ(run_curl_request({"http://nowhere/", {}, std::nullopt, false, {}}).error(),
              "curl: (6) Could not resolve host: nowhere\n");
  }
  {
    // With nothing on standard error, the exit status is all that is left to report.
    ScopedEnv fail("FAKE_CURL_FAIL", "silent");
    EXPECT_EQ(run_curl_request({"http://nowhere/", {}, std::nullopt, false, {}}).error(), "curl exited with status 7");
  }
  {
    // Here curl succeeds but its write-out is empty, so the failure comes from parsing the status
    // line.
    ScopedEnv out("FAKE_CURL_OUT", "");
    EXPECT_EQ(run_curl_request({"http://localhost:1/", {}, std::nullopt, false, {}}).error(),
              "curl did not return an HTTP status code: cannot parse integer from empty string");
  }
  // The requests above left a log, so it is removed first; its absence below then proves that the
  // bad header was refused before curl started.
  std::filesystem::remove(dir_.path() / "log");
  EXPECT_EQ(run_curl_request({"http://localhost:1/", {{"Accept", "a\r"}}, std::nullopt, false, {}}).error(),
            "OCI HTTP headers must not contain newlines");
  EXPECT_FALSE(dir_.read("log")) << "curl must not run";
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(FakeCurl, AMissingProgramIsTheStartError) {
  // This folder is never created, so no curl can be found. It hides the fixture's PATH only until
  // the test ends.
  ScopedEnv path("PATH", (dir_.path() / "empty").string());
  const auto response = run_curl_request({"http://localhost:1/", {}, std::nullopt, false, {}});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("No such file or directory"), std::string::npos) << response.error();
  // The copying thread and the scratch files exist before the program is started, so a failed
  // start has to undo them too.
  EXPECT_TRUE(scratch_is_empty());
}

// An interrupted command removes its tracked temporary paths and exits at once, without running
// the request's own cleanup: every scratch file of a request in flight must be among them, its
// request-header file (which can hold an Authorization value) first of all.
TEST_F(FakeCurl, AnInterruptedCommandsCleanupTakesEveryScratchFile) {
  using namespace std::chrono_literals;
  // The log file is the sign that curl is running, and by then every scratch file exists. The exec
  // makes the sleep take over the script's process, so that killing curl leaves no sleeping child
  // behind.
  dir_.write("bin/curl", "#!/bin/sh\n: > \"$FAKE_CURL_LOG\"\nexec sleep 60\n");
  // The cleanup below acts on all temporary paths and children of a process, so it runs in a
  // forked one to spare the test program.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The request blocks until its curl ends, so it gets a thread of its own, detached because the
    // child leaves through _exit without joining it.
    std::thread([] {
      (void)run_curl_request(
          {"http://localhost:1/", {{"Authorization", "Bearer secret"}}, std::string("k=v"), false, {}});
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dir_.read("log") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!dir_.read("log")) ::_exit(10);
    base::remove_all_temp_paths();
    // The folder must be looked at before curl is killed. Once curl ends, the request's thread
    // goes on to its own cleanup, which could hide a file that remove_all_temp_paths had missed.
    const bool removed = scratch_is_empty();
    base::stop_children(SIGKILL);
    ::_exit(removed ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: curl never ran, 11: scratch files were left";
  EXPECT_EQ(testbed::sorted_listing(dir_.path() / "tmp"), std::vector<std::string>{});
}

// The same through the command's own interrupt handling: the signal ends curl and the command
// with 128 + the signal, and nothing is left.
TEST_F(FakeCurl, ASignalDuringARequestEndsTheCommandAndLeavesNothing) {
  using namespace std::chrono_literals;
  dir_.write("bin/curl", "#!/bin/sh\n: > \"$FAKE_CURL_LOG\"\nexec sleep 60\n");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // A log left by the SIGINT round would end the wait of the SIGTERM round at once, before its
    // curl had started.
    std::filesystem::remove(dir_.path() / "log");
    const std::string binary = testbed::binary_path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(binary.c_str(), binary.c_str(), "features", "info", "manifest", "localhost:1/team/hello:1.0.0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!dir_.read("log") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const bool started = dir_.read("log").has_value();
    EXPECT_TRUE(started) << "curl never ran";
    // Scratch files must be there before the signal, or finding the folder empty afterwards would
    // prove nothing.
    EXPECT_FALSE(scratch_is_empty());
    // If curl never started, SIGKILL makes sure that the waitpid below returns.
    ASSERT_EQ(::kill(pid, started ? signal_number : SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The command must catch the signal and exit by itself; death by the signal would fail here.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // SIGINT is 2 and SIGTERM is 15, so the expected statuses are 130 and 143.
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
    EXPECT_EQ(testbed::sorted_listing(dir_.path() / "tmp"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace davuriderivo::oci
