#include "oci/transport.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::oci {
namespace {

// curl's own refusal of a body past --max-filesize.
constexpr int kCurlFileSizeExceeded = 63;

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

std::unexpected<std::string> os_failure(int error_number) { return std::unexpected(base::os_error_text(error_number)); }

// Makes the request's private folder and in it the empty response files and the body FIFO.
std::expected<void, std::string> create_response_files(CurlScratchFiles& files) {
  auto folder = base::create_temp_dir("davuriderivo-oci");
  if (!folder) return std::unexpected(folder.error());
  files.folder = *folder;
  assign_curl_scratch_paths(files, *folder);
  if (auto made = write_private_file(files.headers, {}); !made) return made;
  if (auto made = write_private_file(files.body, {}); !made) return made;
  return base::create_temp_fifo_at(files.body_pipe);
}

std::string too_large_message(const OciHttpRequest& request) {
  const std::string subject =
      request.limit.subject.empty() ? fmt::format("The answer from {}", request.url) : request.limit.subject;
  return fmt::format("{} is larger than {}", subject, base::format_byte_count(request.limit.max_bytes));
}

// Copies the body that curl writes into the FIFO to the body file, at most the limit. One byte
// more and it closes the FIFO: curl's next write fails, so a body of unknown length that never
// ends stops at the cap at once.
class BodyPump {
 public:
  BodyPump() = default;
  BodyPump(const BodyPump&) = delete;
  BodyPump& operator=(const BodyPump&) = delete;
  ~BodyPump() { (void)finish(); }

  // Opens both files before curl starts, the FIFO's read end without blocking, so that curl's open
  // of the other end never waits.
  // With `hash`, the bytes kept are hashed as they are copied.
  std::expected<void, std::string> start(const CurlScratchFiles& files, std::uint64_t limit, bool hash) {
    limit_ = limit;
    if (hash) hash_.emplace();
    fifo_.reset(::open(files.body_pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fifo_) return os_failure(errno);
    file_.reset(::open(files.body.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file_) return os_failure(errno);
    auto stop = base::open_pipe();
    if (!stop) return os_failure(stop.error());
    stop_ = std::move(*stop);
    try {
      thread_ = std::thread([this] { copy(); });
    } catch (const std::system_error& error) {
      return os_failure(error.code().value());
    }
    return {};
  }

  // Once curl has ended: takes what is left in the FIFO and stops. True when the body passed the
  // limit; fails with the read or write error of the copy.
  std::expected<bool, std::string> finish() {
    if (thread_.joinable()) {
      const char byte = 0;
      while (::write(stop_.write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    for (base::UniqueFd* fd : {&fifo_, &file_, &stop_.read, &stop_.write}) fd->reset();
    if (error_) return std::unexpected(*error_);
    return too_large_;
  }

  // After finish: the bytes kept.
  std::uint64_t kept() const { return kept_; }
  // After finish, when started with `hash`: "sha256:<hex>" of the bytes kept.
  std::string digest() { return "sha256:" + hash_->finish_hex(); }

 private:
  void copy() {
    if (!copy_until_done()) {
      // Past the limit or failing: curl's next write fails, which ends its transfer.
      fifo_.reset();
    }
  }

  // False when the copy must end before curl does.
  bool copy_until_done() {
    std::array<char, 65536> buffer{};
    bool stopping = false;
    while (true) {
      if (!stopping) {
        std::array<pollfd, 2> fds{{{fifo_.get(), POLLIN, 0}, {stop_.read.get(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
          if (errno == EINTR) continue;
          error_ = base::os_error_text(errno);
          return false;
        }
        stopping = fds[1].revents != 0;
        if (!stopping && fds[0].revents == 0) continue;
      }
      const ssize_t n = ::read(fifo_.get(), buffer.data(), buffer.size());
      if (n > 0) {
        if (!keep(buffer.data(), static_cast<std::size_t>(n))) return false;
        continue;
      }
      if (n < 0 && (errno == EINTR || (errno == EAGAIN && !stopping))) continue;
      if (n < 0 && errno != EAGAIN) {
        error_ = base::os_error_text(errno);
        return false;
      }
      // The end: curl closed its end, or it has ended and everything it wrote is taken.
      return true;
    }
  }

  bool keep(const char* data, std::size_t size) {
    if (size > limit_ - kept_) {
      too_large_ = true;
      // What was kept is of no use now.
      [[maybe_unused]] const int ignored = ::ftruncate(file_.get(), 0);
      return false;
    }
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(file_.get(), data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = base::os_error_text(errno);
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    if (hash_) hash_->update(std::string_view(data, size));
    kept_ += size;
    return true;
  }

  std::uint64_t limit_ = 0;
  std::uint64_t kept_ = 0;
  base::UniqueFd fifo_;
  base::UniqueFd file_;
  base::PipeFds stop_;
  bool too_large_ = false;
  std::optional<base::Sha256> hash_;
  std::optional<std::string> error_;
  std::thread thread_;
};

// Hands the body file over as a BlobFile that owns the request's folder; the rest of the scratch
// files go now.
BlobFile keep_body_file(CurlScratchFiles& files, std::uint64_t size, std::string digest) {
  for (const std::string* path : {&files.headers, &files.body_pipe, &files.request_headers, &files.request_body}) {
    if (!path->empty()) base::remove_temp_path(*path);
  }
  BlobFile blob(std::exchange(files.folder, std::string()), files.body);
  blob.seal(size, std::move(digest));
  return blob;
}

}  // namespace

CurlScratchFiles::~CurlScratchFiles() { remove_curl_scratch_files(*this); }

void assign_curl_scratch_paths(CurlScratchFiles& files, std::string_view folder) {
  files.headers = base::join_path(folder, "headers");
  files.body = base::join_path(folder, "body");
  files.body_pipe = base::join_path(folder, "body-pipe");
  files.request_headers = base::join_path(folder, "request-headers");
  files.request_body = base::join_path(folder, "request-body");
}

std::expected<void, std::string> write_private_file(const std::string& path, std::string_view bytes) {
  return base::create_temp_file_at(path, bytes);
}

void remove_curl_scratch_files(const CurlScratchFiles& files) {
  if (files.folder.empty()) return;
  for (const std::string* path :
       {&files.headers, &files.body, &files.body_pipe, &files.request_headers, &files.request_body}) {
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
  std::vector<std::string> args{"-q",
                                "-sS",
                                "--globoff",
                                "--max-time",
                                "30",
                                "--max-filesize",
                                std::to_string(request.limit.max_bytes),
                                "-D",
                                files.headers,
                                "-o",
                                files.body_pipe,
                                "-w",
                                std::string(kWriteOut)};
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
  const bool to_file = request.delivery == BodyDelivery::File;
  BodyPump pump;
  if (auto started = pump.start(files, request.limit.max_bytes, to_file); !started) {
    return std::unexpected(started.error());
  }
  base::ProcessCommand command;
  command.program = "curl";
  command.args = build_curl_args(request, files);
  // Info: no command line is ever printed for a request, whatever the log level.
  command.trace = base::TraceLevel::Info;
  auto output = base::run_process_capture(command);
  const auto pumped = pump.finish();
  if (!output) return std::unexpected(output.error());
  if (!pumped) return std::unexpected(pumped.error());
  if (*pumped || output->exit_code == kCurlFileSizeExceeded) return std::unexpected(too_large_message(request));
  if (output->exit_code != 0) {
    // curl -sS always explains itself; a silent end (a signal) still needs a message.
    if (output->stderr.empty()) return std::unexpected(fmt::format("curl exited with status {}", output->exit_code));
    return std::unexpected(std::move(output->stderr));
  }
  auto write_out = parse_curl_write_out(output->stdout, request.url);
  if (!write_out) return std::unexpected(write_out.error());
  auto header_text = base::read_text_file(files.headers);
  if (!header_text) return std::unexpected(header_text.error());
  OciHttpResponse response;
  if (to_file) {
    response.body_file = keep_body_file(files, pump.kept(), pump.digest());
  } else {
    auto body = base::read_file_bytes(files.body);
    if (!body) return std::unexpected(body.error());
    response.body = std::move(*body);
  }
  response.headers = parse_response_headers(*header_text);
  response.status = write_out->status;
  response.effective_url = std::move(write_out->effective_url);
  response.redirected = write_out->redirected;
  return response;
}

std::expected<RegistryResponse, std::string> run_curl_request_following_redirects(std::string url, HttpHeaders headers,
                                                                                  BodyLimit limit,
                                                                                  BodyDelivery delivery) {
  auto response =
      run_curl_request({std::move(url), std::move(headers), std::nullopt, true, std::move(limit), delivery});
  if (!response) return std::unexpected(response.error());
  return RegistryResponse{std::move(response->body), std::move(response->body_file), std::move(response->headers),
                          response->status};
}

}  // namespace davuriderivo::oci
