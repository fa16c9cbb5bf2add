#pragma once
// The HTTP transport: every request of the registry client is one run of `curl`, reading request
// headers and body from private scratch files and writing the response into two more. What curl
// may write of an answer's body is capped (BodyLimit, base::kMaxOciDocumentBytes by default): curl's
// own --max-filesize refuses an announced length past the cap, and since an older curl does not
// stop a body of unknown length there, curl writes the body into a FIFO that the transport copies
// to the body file and closes one byte past the cap, which ends curl's transfer at once. A blob's
// body stays in that file (BodyDelivery::File), hashed by the copy as it arrives, so a large
// layer is never held in memory.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/settings.hpp"
#include "oci/blob_file.hpp"

namespace davuriderivo::oci {

/// Request headers in sending order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// The most body bytes a request accepts, and what the error past them calls the answer: the
/// request then fails "{subject} is larger than {format_byte_count(max_bytes)}" ("The answer from
/// {url}" when the subject is empty). It holds for every answer of the request, an error status's
/// too.
struct BodyLimit {
  std::uint64_t max_bytes = base::kMaxOciDocumentBytes;
  std::string subject;
};

/// Where an answer's body goes: read into memory (a document under its cap), or left in a private
/// file with its digest taken as it arrived (a blob, which may be large).
enum class BodyDelivery { Memory, File };

/// One request: absolute URL, headers, an optional body (present, even empty, means POST), whether
/// redirects are followed, the cap of the answer's body and where that body goes.
struct OciHttpRequest {
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  bool follow_redirects = false;
  BodyLimit limit;
  BodyDelivery delivery = BodyDelivery::Memory;
};

/// One answer: the body (bytes in `body`, or in `body_file` for BodyDelivery::File, `body` then
/// empty), the last response block's headers (names lower-cased), status, the URL the last
/// response came from and whether any redirect was followed.
struct OciHttpResponse {
  std::string body;
  std::optional<BlobFile> body_file;
  std::map<std::string, std::string> headers;
  std::uint16_t status = 0;
  std::string effective_url;
  bool redirected = false;
};

/// The answer as registry callers see it.
struct RegistryResponse {
  std::string body;
  std::optional<BlobFile> body_file;
  std::map<std::string, std::string> headers;
  std::uint16_t status = 0;
};

/// The scratch paths of one request, in its private folder "<temp>/davuriderivo-oci-<pid>-<nanos>-<n>"
/// (base::create_temp_dir): headers, body, body-pipe (the FIFO curl writes the body into),
/// request-headers and request-body. Everything in it is made by the tracked temporary creators, so
/// an interrupted command removes it too. Owns the folder: it is removed when this is destroyed.
struct CurlScratchFiles {
  std::string folder;
  std::string headers;
  std::string body;
  std::string body_pipe;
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
/// must not contain newlines", the start error, the body limit's "{subject} is larger than {}"
/// (also for curl's exit 63, its own refusal), curl's standard error (untrimmed) on another non-zero
/// exit ("curl exited with status {}" when it printed nothing), "curl did not return an HTTP
/// status code: {}", or the response files' read error.
/// An HTTP error status is an answer, not a failure. With BodyDelivery::File the body file (in the
/// request's private folder, the rest of which is gone) is handed over with the answer.
std::expected<OciHttpResponse, std::string> run_curl_request(const OciHttpRequest& request);

/// A GET that follows redirects, reduced to a `RegistryResponse`; errors as `run_curl_request`.
std::expected<RegistryResponse, std::string> run_curl_request_following_redirects(
    std::string url, HttpHeaders headers, BodyLimit limit, BodyDelivery delivery = BodyDelivery::Memory);

/// `curl`'s arguments for a request: -q, -sS, --globoff, --max-time 30, --max-filesize with the
/// body limit, -D the headers file, -o the body pipe, -w, then -L when following, -H @file with
/// headers, --data-binary @file with a body, and the URL last.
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
