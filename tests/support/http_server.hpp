#pragma once
// A scripted HTTP/1.1 server for registry and token-service tests: it listens on 127.0.0.1 at a
// free port, answers each request with what the test's handler returns, records every request,
// and stops when destroyed. Tests name it "localhost:<port>", the one host spoken to over http.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace davuriderivo::testbed {

/// One received request; header names are lower-cased.
struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;
  std::string body;
  /// The header's value, or "" when it was not sent.
  std::string header(const std::string& lower_name) const;
};

/// A body that never ends: the reply's body sent again and again, `pause` between pieces, until the
/// client hangs up or the server stops; chunked, or after "Content-Length: <content_length>" when
/// that is given.
struct EndlessBody {
  std::optional<std::uint64_t> content_length;
  std::chrono::milliseconds pause{0};
};

/// One answer: status, headers in order, body (Content-Length is added), or a body without end,
/// or the content of the file `body_file`, sent piece by piece (a body too large to hold).
struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<EndlessBody> endless;
  std::optional<std::string> body_file;
};

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  /// Starts listening at once; a failure to bind aborts the test run. Without a handler every
  /// request gets 404 until `set_handler` is called.
  explicit ScriptedHttpServer(Handler handler = {});
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  /// Replaces the handler (it runs on the server's thread).
  void set_handler(Handler handler);
  std::uint16_t port() const { return port_; }
  /// "localhost:<port>".
  std::string authority() const;
  /// "http://localhost:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  /// Every request received so far, in order.
  std::vector<ReceivedRequest> requests() const;

 private:
  void serve();
  void answer(int connection);
  void send_endless(int connection, const std::string& head, const ScriptedReply& reply);
  void send_file(int connection, std::string head, const std::string& path);
  bool send_unless_stopped(int connection, const std::string& data);

  base::UniqueFd listener_;
  base::PipeFds stop_pipe_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<ReceivedRequest> requests_;
  std::thread thread_;
};

}  // namespace davuriderivo::testbed
