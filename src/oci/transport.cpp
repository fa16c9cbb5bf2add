#include "oci/transport.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::oci {
namespace {

constexpr std::string_view kWriteOut = "%{http_code}\n%{url_effective}\n%{num_redirects}";

std::string_view next_line(std::string_view& rest, bool& present) {
  present = !rest.empty();
  const auto newline = rest.find('\n');
  std::string_view line = rest.substr(0, newline);
  rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Unsigned decimal with an optional "+", reporting errors in the wording callers show.
template <typename Unsigned>
std::expected<Unsigned, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  Unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto digit = static_cast<Unsigned>(c - '0');
    if (value > (std::numeric_limits<Unsigned>::max() - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = static_cast<Unsigned>(value * 10 + digit);
  }
  return value;
}

// Makes the request's private folder and in it the two response files, both empty.
std::expected<void, std::string> create_response_files(CurlScratchFiles& files) {
  auto folder = base::create_temp_dir("davuriderivo-oci");
  if (!folder) return std::unexpected(folder.error());
  files.folder = *folder;
  assign_curl_scratch_paths(files, *folder);
  if (auto made = write_private_file(files.headers, {}); !made) return made;
  return write_private_file(files.body, {});
}

}  // namespace

CurlScratchFiles::~CurlScratchFiles() { remove_curl_scratch_files(*this); }

void assign_curl_scratch_paths(CurlScratchFiles& files, std::string_view folder) {
  files.headers = base::join_path(folder, "headers");
  files.body = base::join_path(folder, "body");
  files.request_headers = base::join_path(folder, "request-headers");
  files.request_body = base::join_path(folder, "request-body");
}

std::expected<void, std::string> write_private_file(const std::string& path, std::string_view bytes) {
  return base::create_temp_file_at(path, bytes);
}

void remove_curl_scratch_files(const CurlScratchFiles& files) {
  if (files.folder.empty()) return;
  for (const std::string* path : {&files.headers, &files.body, &files.request_headers, &files.request_body}) {
    if (!path->empty()) base::remove_temp_path(*path);
  }
  base::remove_temp_path(files.folder);
}

std::expected<std::string, std::string> build_request_header_text(const HttpHeaders& headers) {
  std::string text;
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(std::string("OCI HTTP headers must not contain newlines"));
    }
    text += name;
    text += ": ";
    text += value;
    text += '\n';
  }
  return text;
}

std::vector<std::string> build_curl_args(const OciHttpRequest& request, const CurlScratchFiles& files) {
  // -q must come first so that no personal .curlrc is read. --globoff keeps "[...]" and "{...}" in
  // an URL from a registry, realm or reference from expanding into several requests.
  std::vector<std::string> args{"-q", "-sS",      "--globoff", "--max-time",          "30", "-D", files.headers,
                                "-o", files.body, "-w",        std::string(kWriteOut)};
  if (request.follow_redirects) args.emplace_back("-L");
  if (!request.headers.empty()) {
    args.emplace_back("-H");
    args.push_back("@" + files.request_headers);
  }
  if (request.body) {
    args.emplace_back("--data-binary");
    args.push_back("@" + files.request_body);
  }
  args.push_back(request.url);
  return args;
}

std::expected<CurlWriteOut, std::string> parse_curl_write_out(std::string_view output, std::string_view request_url) {
  std::string_view rest = output;
  bool present = false;
  const std::string_view status_line = next_line(rest, present);
  const auto status = parse_decimal<std::uint16_t>(base::trim_ascii_white_space(status_line));
  if (!status) return std::unexpected(fmt::format("curl did not return an HTTP status code: {}", status.error()));
  CurlWriteOut parsed;
  parsed.status = *status;
  const std::string_view url_line = next_line(rest, present);
  parsed.effective_url = std::string(base::trim_ascii_white_space(present ? url_line : request_url));
  const std::string_view redirects_line = next_line(rest, present);
  const auto redirects = parse_decimal<std::uint64_t>(base::trim_ascii_white_space(redirects_line));
  parsed.redirected = present && redirects && *redirects > 0;
  return parsed;
}

std::map<std::string, std::string> parse_response_headers(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  std::string_view last_block;
  std::string_view rest = normalised;
  while (true) {
    const auto end = rest.find("\n\n");
    const std::string_view block = rest.substr(0, end);
    if (!base::trim_ascii_white_space(block).empty()) last_block = block;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  std::map<std::string, std::string> headers;
  while (!last_block.empty()) {
    const auto newline = last_block.find('\n');
    const std::string_view line = last_block.substr(0, newline);
    last_block = newline == std::string_view::npos ? std::string_view() : last_block.substr(newline + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = base::ascii_lower(base::trim_ascii_white_space(line.substr(0, colon)));
    headers[std::move(name)] = std::string(base::trim_ascii_white_space(line.substr(colon + 1)));
  }
  return headers;
}

std::expected<OciHttpResponse, std::string> run_curl_request(const OciHttpRequest& request) {
  CurlScratchFiles files;
  if (auto created = create_response_files(files); !created) return std::unexpected(created.error());
  if (!request.headers.empty()) {
    auto text = build_request_header_text(request.headers);
    if (!text) return std::unexpected(text.error());
    if (auto written = write_private_file(files.request_headers, *text); !written) {
      return std::unexpected(written.error());
    }
  }
  if (request.body) {
    if (auto written = write_private_file(files.request_body, *request.body); !written) {
      return std::unexpected(written.error());
    }
  }
  base::ProcessCommand command;
  command.program = "curl";
  command.args = build_curl_args(request, files);
  // Info: no command line is ever printed for a request, whatever the log level.
  command.trace = base::TraceLevel::Info;
  auto output = base::run_process_capture(command);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) {
    // curl -sS always explains itself; a silent end (a signal) still needs a message.
    if (output->stderr.empty()) return std::unexpected(fmt::format("curl exited with status {}", output->exit_code));
    return std::unexpected(std::move(output->stderr));
  }
  auto write_out = parse_curl_write_out(output->stdout, request.url);
  if (!write_out) return std::unexpected(write_out.error());
  auto header_text = base::read_text_file(files.headers);
  if (!header_text) return std::unexpected(header_text.error());
  auto body = base::read_file_bytes(files.body);
  if (!body) return std::unexpected(body.error());
  OciHttpResponse response;
  response.body = std::move(*body);
  response.headers = parse_response_headers(*header_text);
  response.status = write_out->status;
  response.effective_url = std::move(write_out->effective_url);
  response.redirected = write_out->redirected;
  return response;
}

std::expected<RegistryResponse, std::string> run_curl_request_following_redirects(std::string url,
                                                                                  HttpHeaders headers) {
  auto response = run_curl_request({std::move(url), std::move(headers), std::nullopt, true});
  if (!response) return std::unexpected(response.error());
  return RegistryResponse{std::move(response->body), std::move(response->headers), response->status};
}

}  // namespace davuriderivo::oci
