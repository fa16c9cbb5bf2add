#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "oci/transport.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

using testbed::ScopedEnv;
using testbed::TempDir;

const std::string kWriteOut = "%{http_code}\n%{url_effective}\n%{num_redirects}";

TEST(CurlArgs, PlainGetUsesNoRequestFiles) {
  CurlScratchFiles files;
  assign_curl_scratch_paths(files, next_curl_scratch_stem());
  const OciHttpRequest request{"http://localhost:1/v2/", {}, std::nullopt, false};
  EXPECT_EQ(build_curl_args(request, files),
            (std::vector<std::string>{"-q", "-sS", "--globoff", "--max-time", "30", "-D", files.headers, "-o",
                                      files.body, "-w", kWriteOut, "http://localhost:1/v2/"}));
  EXPECT_EQ(kWriteOut.size(), 46u);
}

TEST(CurlArgs, HeadersBodyAndRedirectsComeAfterTheWriteOut) {
  CurlScratchFiles files;
  const std::string stem = next_curl_scratch_stem();
  assign_curl_scratch_paths(files, stem);
  const OciHttpRequest request{"https://a.b/t", {{"Accept", "a"}}, std::string(), true};
  const auto args = build_curl_args(request, files);
  const std::vector<std::string> tail(args.end() - 6, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-L", "-H", "@" + files.request_headers, "--data-binary",
                                            "@" + files.request_body, "https://a.b/t"}));
  EXPECT_EQ(args[args.size() - 7], kWriteOut);
  EXPECT_TRUE(files.headers.ends_with("/" + stem + ".headers"));
  EXPECT_TRUE(files.body.ends_with("/" + stem + ".body"));
  EXPECT_TRUE(files.request_headers.ends_with("/" + stem + ".request-headers"));
  EXPECT_TRUE(files.request_body.ends_with("/" + stem + ".request-body"));
}

TEST(CurlArgs, HeaderLinesMayNotCarryLineBreaks) {
  EXPECT_EQ(build_request_header_text({{"Accept", "a"}, {"User-Agent", "b"}}).value(), "Accept: a\nUser-Agent: b\n");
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
  const std::vector<Case> cases = {
      {"200\nhttp://e/x\n0", 200, "http://e/x", false},    {" 302 \r\nhttp://e/y\r\n3", 302, "http://e/y", true},
      {"+200\nhttp://e/x\n1", 200, "http://e/x", true},    {"200\nhttp://e/x", 200, "http://e/x", false},
      {"200\nhttp://e/x\nmany", 200, "http://e/x", false}, {"404", 404, "http://request/url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const auto parsed = parse_curl_write_out(c.output, " http://request/url ");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->status, c.status);
    EXPECT_EQ(parsed->effective_url, c.url);
    EXPECT_EQ(parsed->redirected, c.redirected);
  }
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
  const std::string text =
      "HTTP/1.1 301 Moved\r\nLocation: /x\r\nX-First: 1\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Type: a\r\ncontent-type: b\r\nWWW-Authenticate:   Bearer realm=\"r\"  \r\n"
      "no colon here\r\n\r\n\r\n";
  const auto headers = parse_response_headers(text);
  EXPECT_EQ(headers,
            (std::map<std::string, std::string>{{"content-type", "b"}, {"www-authenticate", "Bearer realm=\"r\""}}));
  EXPECT_TRUE(parse_response_headers("").empty());
  EXPECT_TRUE(parse_response_headers("\r\n\r\n").empty());
}

TEST(ScratchFiles, NamesTakeTheTransportsOwnCounter) {
  const auto counter_of = [](const std::string& stem) { return std::stoull(stem.substr(stem.rfind('-') + 1)); };
  const std::string first = next_curl_scratch_stem();
  const std::string second = next_curl_scratch_stem();
  EXPECT_TRUE(first.starts_with("davuriderivo-oci-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
}

TEST(ScratchFiles, AreCreatedPrivatelyAndNeverOverAnExistingPath) {
  TempDir dir;
  const std::string path = (dir.path() / "new").string();
  ASSERT_TRUE(write_private_file(path, "secret"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(write_private_file(path, "again"));
  EXPECT_EQ(dir.read("new"), "secret");
  const std::string link = (dir.path() / "link").string();
  std::filesystem::create_symlink(dir.path() / "target", link);
  EXPECT_FALSE(write_private_file(link, "x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

// A stand-in curl on PATH: records what it was given, writes the response files and the write-out.
class FakeCurl : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("bin/curl", R"SH(#!/bin/sh
log="$FAKE_CURL_LOG"
: > "$log"
while [ $# -gt 0 ]; do
  case "$1" in
    -D) headers=$2; shift ;;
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
    path_.emplace("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH"));
    tmp_.emplace("TMPDIR", (dir_.path() / "tmp").string());
    std::filesystem::create_directory(dir_.path() / "tmp");
    log_.emplace("FAKE_CURL_LOG", (dir_.path() / "log").string());
  }
  bool scratch_is_empty() const { return std::filesystem::is_empty(dir_.path() / "tmp"); }
  std::string log() const { return dir_.read("log").value_or(""); }

  TempDir dir_;
  std::optional<ScopedEnv> path_, tmp_, log_;
};

TEST_F(FakeCurl, SendsHeadersAndBodyThroughPrivateFilesAndCleansUp) {
  ScopedEnv out("FAKE_CURL_OUT", "200\nhttp://localhost:1/final\n2");
  const auto response = run_curl_request(
      {"http://localhost:1/start", {{"Accept", "a"}, {"Authorization", "Bearer secret"}}, std::string("k=v"), true});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->effective_url, "http://localhost:1/final");
  EXPECT_TRUE(response->redirected);
  EXPECT_EQ(response->body, std::string("body\0bytes", 10));
  EXPECT_EQ(response->headers, (std::map<std::string, std::string>{{"docker-content-digest", "sha256:abc"}}));
  // The secret travels in a 0600 file, never as an argument.
  EXPECT_EQ(log(),
            "arg -q\narg -sS\narg --globoff\narg --max-time\narg 30\narg -L\n"
            "-H mode=600\nAccept: a\nAuthorization: Bearer secret\n"
            "--data-binary mode=600\nk=v"
            "arg http://localhost:1/start\n");
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(FakeCurl, FailuresAreReportedAndLeaveNoScratchFiles) {
  {
    ScopedEnv fail("FAKE_CURL_FAIL", "1");
    EXPECT_EQ(run_curl_request({"http://nowhere/", {}, std::nullopt, false}).error(),
              "curl: (6) Could not resolve host: nowhere\n");
  }
  {
    ScopedEnv fail("FAKE_CURL_FAIL", "silent");
    EXPECT_EQ(run_curl_request({"http://nowhere/", {}, std::nullopt, false}).error(), "curl exited with status 7");
  }
  {
    ScopedEnv out("FAKE_CURL_OUT", "");
    EXPECT_EQ(run_curl_request({"http://localhost:1/", {}, std::nullopt, false}).error(),
              "curl did not return an HTTP status code: cannot parse integer from empty string");
  }
  std::filesystem::remove(dir_.path() / "log");
  EXPECT_EQ(run_curl_request({"http://localhost:1/", {{"Accept", "a\r"}}, std::nullopt, false}).error(),
            "OCI HTTP headers must not contain newlines");
  EXPECT_FALSE(dir_.read("log")) << "curl must not run";
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(FakeCurl, AMissingProgramIsTheStartError) {
  ScopedEnv path("PATH", (dir_.path() / "empty").string());
  const auto response = run_curl_request({"http://localhost:1/", {}, std::nullopt, false});
  ASSERT_FALSE(response);
  EXPECT_NE(response.error().find("No such file or directory"), std::string::npos) << response.error();
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
}  // namespace davuriderivo::oci
