/*
 * Runs one thread that waits on the listening socket and a stop pipe, and serves connections one
 * after another: read the request, record it, ask the handler, send the reply, close. The mutex
 * covers the handler and the request list, which the test's threads share with the server's. The
 * byte written to the stop pipe is never read back, so the pipe stays readable and ends the accept
 * loop as well as an endless or file reply in progress.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace davuriderivo::testbed {
namespace {

// Bounds both the header search and the body read. The size is tested before each read, so the
// data can pass it by a little less than one buffer.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // A character other than a blank exists here, so the second search succeeds: " a b " gives first
  // 1, last 3 and a length of 3.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, a client that hung up would raise SIGPIPE and by default end the whole
    // test process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string ReceivedRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  const auto fail = [](int error) {
    std::fprintf(stderr, "scripted HTTP server: %s\n", std::strerror(error));
    std::abort();
  };
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int listener = listener_.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // The chain stops at the first call that fails, so errno still belongs to that call.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail(errno);
  }
  auto stop_pipe = base::open_pipe();
  if (!stop_pipe) fail(stop_pipe.error());
  stop_pipe_ = std::move(*stop_pipe);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the listener and the stop pipe at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  const char byte = 0;
  (void)!::write(stop_pipe_.write.get(), &byte, 1);
  // The thread uses the members, so it must have ended before they are destroyed.
  thread_.join();
}

// A request whose handler was already copied in answer() is still served by the old one.
void ScriptedHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string ScriptedHttpServer::authority() const { return "localhost:" + std::to_string(port_); }

std::string ScriptedHttpServer::url(const std::string& path) const { return "http://" + authority() + path; }

std::vector<ReceivedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::serve() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_pipe_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listener, so a connection still waiting at shutdown is not accepted.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const base::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    answer(connection.get());
  }
}

// One request per connection: the reply says "Connection: close".
void ScriptedHttpServer::answer(int connection) {
  // Five seconds for each receive, not for the whole request; a client silent that long before its
  // headers end is dropped without a reply or a record.
  timeval timeout{5, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  // Searches all the data again after each read, since the blank line may be split between two
  // reads.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxRequestBytes) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (header_end == std::string::npos) return;
  ReceivedRequest request;
  const std::string head = data.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = request_line.substr(0, first_space);
  // For "GET /v2/ HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from 4.
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    // Only the first colon splits, so a value such as "localhost:80" stays whole. A repeated
    // header keeps its last value.
    if (colon != std::string::npos) request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  // The reads above may have taken in part of the body already; it starts after the four bytes of
  // the blank line.
  request.body = data.substr(header_end + 4);
  // A missing header gives "", which parses as 0, and no more is read.
  const std::size_t content_length = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
  while (request.body.size() < content_length && request.body.size() < kMaxRequestBytes) {
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    // A body cut short is still recorded and answered with what arrived.
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Copied so that the handler runs without the lock: it may call requests() or set_handler(),
    // which would otherwise deadlock. Its own request is already in the list by then.
    handler = handler_;
  }
  const ScriptedReply reply = handler ? handler(request) : ScriptedReply{404, {}, "no handler", std::nullopt};
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  // An endless body wins over a file, and a file over the plain body. Each path adds its own
  // length or framing and ends the headers.
  if (reply.endless) {
    send_endless(connection, response, reply);
    return;
  }
  if (reply.body_file) {
    send_file(connection, std::move(response), *reply.body_file);
    return;
  }
  response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  // A HEAD reply keeps the length of the body it leaves out.
  if (request.method != "HEAD") response += reply.body;
  write_all(connection, response);
}

void ScriptedHttpServer::send_endless(int connection, const std::string& head, const ScriptedReply& reply) {
  const EndlessBody& endless = *reply.endless;
  const std::string piece = reply.body.empty() ? std::string("x") : reply.body;
  std::string response = head;
  if (endless.content_length) {
    response += "Content-Length: " + std::to_string(*endless.content_length) + "\r\n";
  } else {
    response += "Transfer-Encoding: chunked\r\n";
  }
  response += "Connection: close\r\n\r\n";
  if (!send_unless_stopped(connection, response)) return;
  char size[32];
  // Chunk sizes are hexadecimal: a piece of 26 bytes is preceded by "1a".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  // With a content length the pieces go out bare, and sending goes on even after that many bytes.
  const std::string framed = endless.content_length ? piece : size + piece + "\r\n";
  while (true) {
    pollfd stop{stop_pipe_.read.get(), POLLIN, 0};
    // The pause is the poll's timeout, so a stop cuts it short; a pause of 0 only checks the pipe.
    if (::poll(&stop, 1, static_cast<int>(endless.pause.count())) != 0) return;
    if (!send_unless_stopped(connection, framed)) return;
  }
}

void ScriptedHttpServer::send_file(int connection, std::string head, const std::string& path) {
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // A file that cannot be opened closes the connection without any reply.
  if (!file || ::fstat(file.get(), &info) != 0) return;
  head += "Content-Length: " + std::to_string(info.st_size) + "\r\nConnection: close\r\n\r\n";
  if (!send_unless_stopped(connection, head)) return;
  // Reads 65536 bytes at a time, so memory use does not grow with the file.
  std::string piece(1 << 16, '\0');
  for (ssize_t n; (n = ::read(file.get(), piece.data(), piece.size())) > 0;) {
    if (!send_unless_stopped(connection, piece.substr(0, static_cast<std::size_t>(n)))) return;
  }
}

// False when the client has gone or the server is stopping.
bool ScriptedHttpServer::send_unless_stopped(int connection, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    pollfd fds[2] = {{connection, POLLOUT, 0}, {stop_pipe_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    // A writable socket may have room for only part of the data. MSG_DONTWAIT sends what fits and
    // returns to the poll, where a blocking send would wait without watching the stop pipe.
    const ssize_t n = ::send(connection, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace davuriderivo::testbed
