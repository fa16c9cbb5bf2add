/*
 * Settles the environment, above all HOME, for commands run in a container, and turns it into
 * words for the engine's exec call. The remote environment comes from the options and
 * configuration; if it lacks HOME, the container is inspected, the user's passwd entry is looked
 * up by a shell script, and a candidate home may be tested for writing. The builders and parsers
 * for those scripts are separate functions that make no engine call themselves. The last two
 * functions run on the finished environment: first its "-e" words are made, then they are placed
 * before the container id.
 */
#include "container/command_env.hpp"

#include <fmt/format.h>
#include <array>
#include <cstdint>

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/shell_word.hpp"
#include "base/side_task.hpp"
#include "base/utf8.hpp"
#include "config/remote.hpp"
#include "container/inspect.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::container {

namespace {

// Trims Unicode white space; reports whether white space remains inside. A malformed sequence
// reads as U+FFFD, so it is never white space.
std::string_view trim_unicode(std::string_view text, bool& inner_space) {
  // `first` is where the first visible character starts and `end` is just past the last one. The
  // result is a view into the input, so it lives only as long as that text.
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  bool space_seen_after_first = false;
  inner_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto [c, length] = base::decode_utf8_at(text, pos);
    if (base::is_unicode_white_space(c)) {
      if (first != std::string_view::npos) space_seen_after_first = true;
    } else {
      if (first == std::string_view::npos) first = pos;
      // A space counts as inner only once a visible character follows it: "a " leaves the flag
      // false, "a b" sets it.
      if (space_seen_after_first) inner_space = true;
      end = pos + length;
    }
    pos += length;
  }
  if (first == std::string_view::npos) return {};
  return text.substr(first, end - first);
}

// The HOME probe's words write a quote as '\'' rather than the '"'"' of the other scripts: the
// shell reads both alike, but these words reach the engine as they always have, byte for byte.
constexpr base::InnerQuote kProbeQuote = base::InnerQuote::Backslashed;

// Backslash before every character an extended regular expression gives a meaning to.
std::string escape_for_grep(std::string_view value) {
  static constexpr std::string_view kSpecial = "$()*+.?[\\]^{|}";
  std::string out;
  for (const char c : value) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// A final newline adds no empty line, but empty lines between others are kept: "a\r\n\nb" gives
// "a", "" and "b".
std::vector<std::string> split_output_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) {
      // The last line has no newline and is taken as it stands, including a "\r" at its end.
      lines.emplace_back(output.substr(start));
      break;
    }
    auto line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Returns the first line that is a single word once trimmed, passing over blank lines and lines of
// several words. The caller's span moves past the returned line, so another call continues after
// it; with no match the span ends up empty.
std::optional<std::string> find_first_matching_line(std::span<const std::string>& remaining) {
  while (!remaining.empty()) {
    const std::string& line = remaining.front();
    remaining = remaining.subspan(1);
    bool inner_space = false;
    const auto trimmed = trim_unicode(line, inner_space);
    if (!trimmed.empty() && !inner_space) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string quote_shell_word(std::string_view value) { return base::quote_shell_word(value, kProbeQuote); }

std::optional<PasswdEntry> parse_passwd_output(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  // Only the first line is read, even when the lookup matched several accounts.
  auto line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bool inner_space = false;
  line = trim_unicode(line, inner_space);
  if (line.empty()) return std::nullopt;

  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const auto colon = line.find(':', start);
    // Without a further colon the count is npos, which makes substr take the rest of the line.
    fields.emplace_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const auto field = [&](std::size_t index) { return index < fields.size() ? fields[index] : std::string(); };
  // For "dev:x:1000:1000:Dev User:/home/dev:/bin/sh" this picks dev, 1000, 1000, /home/dev and
  // /bin/sh, leaving out the password and comment fields. A line with too few fields yields empty
  // strings for the rest.
  return PasswdEntry{field(0), field(2), field(3), field(5), field(6)};
}

// The configured user wins over the image's, and root stands in when neither is set. A group is
// cut off, so "1000:1000" becomes "1000"; an empty name and "0" both become "root".
std::string select_lookup_user(const nlohmann::json& config, const std::optional<std::string>& image_user) {
  std::string user = config::find_configured_user(config).value_or(image_user.value_or("root"));
  user = user.substr(0, user.find(':'));
  if (user.empty() || user == "0") return "root";
  return user;
}

// getent receives the plain name, grep the escaped one. grep also runs when getent is present but
// finds nothing, and its second alternative matches the third field, so a numeric user such as
// "1000" is found by uid. The closing `|| true` lets an unknown account end as empty output
// instead of a failed command.
std::string build_account_lookup_script(std::string_view user) {
  const std::string literal = base::escape_in_single_quotes(user, kProbeQuote);
  const std::string pattern = base::escape_in_single_quotes(escape_for_grep(user), kProbeQuote);
  // The name alternative must end at its ":", or "dev" would match an earlier "devops:" line.
  return fmt::format(
      " (command -v getent >/dev/null 2>&1 && getent passwd '{}' || grep -E "
      "'^{}:|^[^:]*:[^:]*:{}:' /etc/passwd || true)",
      literal, pattern, pattern);
}

std::optional<std::string> find_candidate_home(const nlohmann::json& config,
                                               const std::vector<std::string>& container_env) {
  base::EnvMap env;
  if (config.is_object()) {
    if (const auto it = config.find("containerEnv"); it != config.end()) {
      env = base::env_map_from_string_members(*it);
    }
  }
  // The container's actual variables go in second and replace configured ones of the same name. A
  // HOME of /a in `containerEnv` and /b in the container gives /b, and an empty final value counts
  // as no candidate.
  for (auto& [name, value] : base::parse_env_assignments(container_env)) {
    env.insert_or_assign(name, value);
  }
  const auto home = env.find("HOME");
  if (home == env.end() || home->second.empty()) return std::nullopt;
  return home->second;
}

// A path that does not exist passes the test; only an existing path without write permission fails
// it.
std::string build_writability_test(std::string_view path) {
  const std::string word = quote_shell_word(path);
  return fmt::format("[ ! -e {} ] || [ -w {} ]", word, word);
}

// The candidate is taken without calling `writable` when it equals the account's home or the
// account has uid 0, which saves an exec. Otherwise the test decides, and its error is passed on.
// A refused or absent candidate gives way to the account's home, or to /root when there is no
// entry.
std::expected<std::string, std::string> decide_home(
    const std::optional<std::string>& candidate, const std::optional<PasswdEntry>& entry,
    const std::function<std::expected<bool, std::string>(const std::string&)>& writable) {
  if (candidate) {
    if (entry && (entry->home == *candidate || entry->uid == "0")) return *candidate;
    const auto passed = writable(*candidate);
    if (!passed) return std::unexpected(passed.error());
    if (*passed) return *candidate;
  }
  return entry ? entry->home : std::string("/root");
}

std::expected<ContainerCommandEnv, std::string> resolve_container_command_env(
    const options::RemoteEnvOptions& remote_env, const engine::Client& client, const nlohmann::json& config,
    const std::string& container_id) {
  return add_remote_user_home(config::resolve_remote_env(remote_env, &config), client, config, container_id);
}

std::expected<ContainerCommandEnv, std::string> add_remote_user_home(ContainerCommandEnv env,
                                                                     const engine::Client& client,
                                                                     const nlohmann::json& config,
                                                                     const std::string& container_id,
                                                                     const std::optional<std::string>& known_user) {
  // A HOME that is already set is final, and no engine call is made.
  if (env.contains("HOME")) return env;

  using Lookup = std::expected<base::ProcessOutput, std::string>;
  const auto look_up = [&client, &container_id](const std::string& user) -> Lookup {
    return client.run_checked({"exec", "-i", container_id, "/bin/sh", "-lc", build_account_lookup_script(user)});
  };
  // A configured user, or a Config.User known without the inspect, lets the account lookup run
  // beside the inspect (which stays on this thread, where its memo is).
  std::optional<std::string> early_user;
  if (config::find_configured_user(config) || known_user) early_user = select_lookup_user(config, known_user);
  std::optional<base::SideTask<Lookup>> aside;
  // The task keeps its own copy of the user but refers to `look_up`, which must therefore outlive
  // it.
  if (early_user) aside.emplace([&look_up, user = *early_user] { return look_up(user); });
  const auto document = inspect_container(client, container_id);
  if (!document) return std::unexpected(document.error());
  const InspectedRuntime info = read_inspected_runtime(*document);

  // A configured user gives the same answer as before, so the two can differ only when
  // `known_user` disagrees with the inspected one. Groups are cut off on both sides: "1000" and
  // "1000:1000" need no second lookup.
  const std::string user = select_lookup_user(config, info.user);
  std::optional<Lookup> lookup;
  if (aside) {
    lookup = aside->take();
    // The inspect has the last word: an account it contradicts is looked up again.
    if (*early_user != user) lookup.reset();
  }
  if (!lookup) lookup = look_up(user);
  // The early lookup's error counts only if its user was the right one, since the reset above
  // discards a failed result too.
  if (!*lookup) return std::unexpected(lookup->error());
  const auto entry = parse_passwd_output((*lookup)->stdout);

  const auto writable = [&](const std::string& path) -> std::expected<bool, std::string> {
    std::vector<std::string> words = {"exec", "-i"};
    // The test must run as the user the commands will use. The configured value is passed whole,
    // group included, unlike in the account lookup.
    if (auto configured = config::find_configured_user(config)) {
      words.emplace_back("--user");
      words.push_back(std::move(*configured));
    }
    words.insert(words.end(), {container_id, "/bin/sh", "-lc", build_writability_test(path)});
    // A non-zero exit code is an answer here, "not writable", so it must not be turned into an
    // error. Only a failure to run the test is one.
    const auto tested = client.run(words);
    if (!tested) return std::unexpected(tested.error());
    return tested->exit_code == 0;
  };
  auto home = decide_home(find_candidate_home(config, info.env), entry, writable);
  if (!home) return std::unexpected(home.error());
  env.insert_or_assign("HOME", std::move(*home));
  return env;
}

// A variable passed as a bare "-e NAME" takes its value from the engine client's own environment.
// The caller must therefore start the client with `child_env`, or those variables would not reach
// the command. The others are written out as NAME=value.
ContainerEnvArgs build_container_env_args(const ContainerCommandEnv& env) {
  ContainerEnvArgs out;
  for (const auto& [name, value] : env) {
    out.args.emplace_back("-e");
    if (engine::passes_in_client_environment(name, value)) {
      out.args.push_back(name);
      out.child_env.emplace(name, value);
    } else {
      out.args.push_back(name + "=" + value);
    }
  }
  return out;
}

// The container id comes last because exec reads everything after it as the command, so the caller
// can append the command's words directly. Without a configured user no "--user" is given and the
// engine picks its default.
std::vector<std::string> exec_target_words(const nlohmann::json& config, const ContainerEnvArgs& env,
                                           std::string_view workdir, std::string_view container_id) {
  std::vector<std::string> words = {"--workdir", std::string(workdir)};
  if (auto user = config::find_configured_user(config)) {
    words.push_back("--user");
    words.push_back(std::move(*user));
  }
  words.insert(words.end(), env.args.begin(), env.args.end());
  words.emplace_back(container_id);
  return words;
}

}  // namespace davuriderivo::container
