#pragma once
// The HTTP transport: every request of the registry client is one run of `curl`, reading request
// headers and body from private scratch files and writing the response into two more.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davuriderivo::oci {

/// Request headers in sending order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// One request: absolute URL, headers, an optional body (present, even empty, means POST) and
/// whether redirects are followed.
struct OciHttpRequest {
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  bool follow_redirects = false;
};

/// One answer: body bytes, the last response block's headers (names lower-cased), status, the URL
/// the last response came from and whether any redirect was followed.
struct OciHttpResponse {
  std::string body;
  std::map<std::string, std::string> headers;
  std::uint16_t status = 0;
  std::string effective_url;
  bool redirected = false;
};

/// The answer as registry callers see it.
struct RegistryResponse {
  std::string body;
  std::map<std::string, std::string> headers;
  std::uint16_t status = 0;
};

/// The scratch paths of one request, in its private folder "<temp>/davuriderivo-oci-<pid>-<nanos>-<n>"
/// (base::create_temp_dir): headers, body, request-headers and request-body. Everything in it is
/// made by the tracked temporary creators, so an interrupted command removes it too. Owns the
/// folder: it is removed when this is destroyed.
struct CurlScratchFiles {
  std::string folder;
  std::string headers;
  std::string body;
  std::string request_headers;
  std::string request_body;

  CurlScratchFiles() = default;
  CurlScratchFiles(const CurlScratchFiles&) = delete;
  CurlScratchFiles& operator=(const CurlScratchFiles&) = delete;
  ~CurlScratchFiles();
};

/// The scratch paths inside `folder`; creates nothing.
void assign_curl_scratch_paths(CurlScratchFiles& files, std::string_view folder);

/// Runs one request through `curl`. Fails with the scratch file's system error, "OCI HTTP headers
/// must not contain newlines", the start error, curl's standard error (untrimmed) on a non-zero
/// exit ("curl exited with status {}" when it printed nothing), "curl did not return an HTTP
/// status code: {}", or the response files' read error.
/// An HTTP error status is an answer, not a failure.
std::expected<OciHttpResponse, std::string> run_curl_request(const OciHttpRequest& request);

/// A GET that follows redirects, reduced to a `RegistryResponse`; errors as `run_curl_request`.
std::expected<RegistryResponse, std::string> run_curl_request_following_redirects(std::string url, HttpHeaders headers);

/// `curl`'s arguments for a request: -q, -sS, --globoff, --max-time 30, -D, -o, -w, then -L when
/// following, -H @file with headers, --data-binary @file with a body, and the URL last.
std::vector<std::string> build_curl_args(const OciHttpRequest& request, const CurlScratchFiles& files);

/// The request header file text, "Name: value\n" per header; fails "OCI HTTP headers must not
/// contain newlines" when a name or value holds a line feed or carriage return.
std::expected<std::string, std::string> build_request_header_text(const HttpHeaders& headers);

/// What curl's write-out reports: status, effective URL and whether redirects were followed.
struct CurlWriteOut {
  std::uint16_t status = 0;
  std::string effective_url;
  bool redirected = false;
};

/// Reads the three write-out lines; a missing URL line gives the request URL. Fails
/// "curl did not return an HTTP status code: {}" with the parse error.
std::expected<CurlWriteOut, std::string> parse_curl_write_out(std::string_view output, std::string_view request_url);

/// The header fields of the last non-empty block of a header file; names trimmed and lower-cased,
/// values trimmed, lines without ":" skipped, a repeated name keeps its last value.
std::map<std::string, std::string> parse_response_headers(std::string_view text);

/// Creates a new private (0600) file holding the bytes, tracked as a temporary path. Anything
/// already at the path, a link included, makes it fail with the system error text: scratch files
/// are never reused.
std::expected<void, std::string> write_private_file(const std::string& path, std::string_view bytes);

/// Removes the scratch files and their folder, ignoring every error.
void remove_curl_scratch_files(const CurlScratchFiles& files);

}  // namespace davuriderivo::oci
