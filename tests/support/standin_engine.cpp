// Recording stand-in for a container engine or compose client, for tests where the exact
// argument vector is the point. Each call appends one JSON line to $DAVURIDERIVO_STANDIN_LOG:
//   {"program", "args", "cwd", "env", "files", "rule", "stdin"}
// and answers from the rules in $DAVURIDERIVO_STANDIN_RULES, a JSON array of
//   {"args": [prefix...], "stdout": "", "stderr": "", "status": 0, "times": n, "read_stdin": false}
// The first rule whose "args" start the call's arguments and whose "times" is not used up answers;
// without a match the call prints nothing and exits 0. Files named after -f/--file are copied into
// the log because callers often delete them (generated Dockerfiles, compose override files) as soon
// as the call returns.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string read_all(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool read_file(const std::string& path, std::string& content) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content = read_all(in);
  return true;
}

bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  if (prefix.size() > args.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (args[i] != prefix[i]) return false;
  }
  return true;
}

// Which calls so far a rule has answered, counted from the log (the log is the only state).
int times_answered(const std::string& log_text, int rule) {
  int count = 0;
  std::istringstream lines(log_text);
  for (std::string line; std::getline(lines, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded() && entry.value("rule", -1) == rule) ++count;
  }
  return count;
}

void record_env(nlohmann::json& env, const std::string& name) {
  if (const char* value = std::getenv(name.c_str())) env[name] = value;
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_path = std::getenv("DAVURIDERIVO_STANDIN_LOG");
  const char* rules_path = std::getenv("DAVURIDERIVO_STANDIN_RULES");
  std::vector<std::string> args(argv + 1, argv + argc);

  nlohmann::json call;
  call["program"] = argv[0];
  call["args"] = args;
  char cwd[4096];
  call["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";

  nlohmann::json env = nlohmann::json::object();
  for (const char* name : {"COLUMNS", "LINES", "DOCKER_BUILDKIT"}) record_env(env, name);
  if (const char* extra = std::getenv("DAVURIDERIVO_STANDIN_RECORD_ENV")) {
    std::istringstream names(extra);
    for (std::string name; std::getline(names, name, ',');) {
      if (!name.empty()) record_env(env, name);
    }
  }
  call["env"] = env;

  nlohmann::json files = nlohmann::json::object();
  for (size_t i = 0; i < args.size(); ++i) {
    std::string path;
    if ((args[i] == "-f" || args[i] == "--file") && i + 1 < args.size()) {
      path = args[i + 1];
    } else if (args[i].starts_with("--file=")) {
      path = args[i].substr(7);
    }
    std::string content;
    if (!path.empty() && read_file(path, content)) files[path] = content;
  }
  call["files"] = files;

  // Hold the log locked while matching and appending so concurrent calls count "times" exactly.
  int log_fd = -1;
  std::string log_text;
  if (log_path != nullptr) {
    log_fd = open(log_path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      std::perror(log_path);
      return 125;
    }
    flock(log_fd, LOCK_EX);
    read_file(log_path, log_text);
  }

  nlohmann::json answer = nlohmann::json::object();
  int matched = -1;
  if (rules_path != nullptr) {
    std::ifstream in(rules_path);
    auto rules = nlohmann::json::parse(in, nullptr, false);
    if (rules.is_discarded() || !rules.is_array()) {
      std::cerr << "stand-in engine: rules file " << rules_path << " is not a JSON array\n";
      return 125;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto& rule = rules[i];
      if (!starts_with(args, rule.value("args", std::vector<std::string>{}))) continue;
      if (rule.contains("times") && times_answered(log_text, static_cast<int>(i)) >= rule["times"].get<int>()) {
        continue;
      }
      answer = rule;
      matched = static_cast<int>(i);
      break;
    }
  }
  call["rule"] = matched;
  if (answer.value("read_stdin", false)) {
    // Another call may run while this one waits for its input: do not hold the log meanwhile.
    if (log_fd >= 0) flock(log_fd, LOCK_UN);
    call["stdin"] = read_all(std::cin);
    if (log_fd >= 0) flock(log_fd, LOCK_EX);
  }

  if (log_fd >= 0) {
    std::string line = call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (write(log_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::perror(log_path);
      return 125;
    }
    close(log_fd);
  }

  std::cout << answer.value("stdout", "");
  std::cerr << answer.value("stderr", "");
  return answer.value("status", 0);
}
