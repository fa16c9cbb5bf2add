/*
 * Turns the argument list into one command run and one exit status. run_main checks the encoding
 * and passes the words to dispatch_command_line, which answers help and version requests, takes
 * the registry auth options out of the words, resolves and validates the command path and calls
 * run_command_handler. That function installs the auth options as shared state, runs the handler
 * from the table and prints its result before the earlier state is put back. Usage errors end in 2
 * and failed results in 1.
 */
#include "app/dispatch.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "app/help_output.hpp"
#include "base/interrupt.hpp"
#include "base/jsonc.hpp"
#include "base/output.hpp"
#include "options/cli.hpp"
#include "options/help.hpp"

// Command handlers: one include per handler module listed in the dispatch table below.
#include "base/utf8.hpp"
#include "commands/build.hpp"
#include "commands/collections/subcommands.hpp"
#include "commands/exec.hpp"
#include "commands/outdated.hpp"
#include "commands/read_configuration.hpp"
#include "commands/run_user_commands.hpp"
#include "commands/set_up.hpp"
#include "commands/up.hpp"
#include "commands/upgrade.hpp"
#include "config/workspace.hpp"

namespace davuriderivo::app {

namespace {

constexpr std::string_view kVersion = DAVURIDERIVO_VERSION;  // project(VERSION) in CMakeLists.txt

// Checked apart from kDispatchTable: a word missing here is refused as "Unsupported command" even
// if the table has a handler for it, so a new command needs both entries and a larger array size.
constexpr std::array<std::string_view, 10> kCommandWords = {"up",
                                                            "set-up",
                                                            "build",
                                                            "exec",
                                                            "upgrade",
                                                            "outdated",
                                                            "features",
                                                            "templates",
                                                            "read-configuration",
                                                            "run-user-commands"};

using CommandHandler = commands::CommandOutcome (*)(const std::vector<std::string>& args);

// One command word and its handler. The handler's outcome is a result the dispatcher prints, or
// the exit status of a command that printed its own output (see commands/outcome.hpp).
// `reports_oci_auth_diagnostics` makes the JSON result always carry "ociAuthDiagnostics".
struct DispatchEntry {
  std::string_view word;
  CommandHandler handler = nullptr;
  bool reports_oci_auth_diagnostics = false;
};

// The dispatch table: one line per command word whose handler exists, for example
//   {.word = "up", .handler = &commands::handle_up, .reports_oci_auth_diagnostics = true},
// A command word without a line ends in the "Unsupported native command path." record.
const std::initializer_list<DispatchEntry> kDispatchTable = {
    {.word = "read-configuration",
     .handler = &commands::handle_read_configuration,
     .reports_oci_auth_diagnostics = true},
    {.word = "exec", .handler = &commands::handle_exec},
    {.word = "up", .handler = &commands::handle_up, .reports_oci_auth_diagnostics = true},
    {.word = "build", .handler = &commands::handle_build, .reports_oci_auth_diagnostics = true},
    {.word = "set-up", .handler = &commands::handle_set_up},
    {.word = "run-user-commands", .handler = &commands::handle_run_user_commands},
    {.word = "outdated", .handler = &commands::handle_outdated},
    {.word = "upgrade", .handler = &commands::handle_upgrade},
    {.word = "features", .handler = &commands::collections::handle_features},
    {.word = "templates", .handler = &commands::collections::handle_templates},
};

// The pointer refers into the static table and stays valid for the whole run. Null makes
// run_command_handler report the command as not handled.
const DispatchEntry* find_dispatch_entry(std::string_view word) {
  for (const auto& command : kDispatchTable) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

void print_version() { base::write_stdout_line(kVersion); }

bool is_command_word(std::string_view word) {
  for (auto known : kCommandWords) {
    if (known == word) return true;
  }
  return false;
}

// Puts the thread's previous OCI auth state back however the command ends.
class OciAuthScopeGuard {
 public:
  explicit OciAuthScopeGuard(OciAuthScope saved) : saved_(std::move(saved)) {}
  // A copied guard would put the saved state back a second time.
  OciAuthScopeGuard(const OciAuthScopeGuard&) = delete;
  OciAuthScopeGuard& operator=(const OciAuthScopeGuard&) = delete;
  ~OciAuthScopeGuard() { end_oci_auth_scope(std::move(saved_)); }

 private:
  OciAuthScope saved_;
};

int run_table_command(const DispatchEntry& command, const std::vector<std::string>& args) {
  // One command asks git for a folder's repository root once, however often it resolves.
  const config::GitRootMemoScope one_git_probe_per_folder;
  // The outcome holds either a status, returned with nothing more printed, or a result.
  // result_to_print is therefore dereferenced only once printed_status has come back empty.
  commands::CommandOutcome outcome = command.handler(args);
  if (const auto status = outcome.printed_status()) return *status;
  CommandResult& result = *outcome.result_to_print();
  if (command.reports_oci_auth_diagnostics) return emit_command_result_with_diagnostics(std::move(result));
  return emit_command_result(std::move(result));
}

}  // namespace

// Walks the words once and sorts them into the auth options and `kept`, which holds the rest in
// order; an error is a usage message. The options may stand before or after the command word: "up
// --oci-auth-hardening false --x" keeps "up --x" and sets hardening to false.
std::expected<GlobalOptions, std::string> extract_global_options(const std::vector<std::string>& words) {
  constexpr std::string_view hardening = "--oci-auth-hardening";
  constexpr std::string_view hosts = "--allow-cross-origin-auth-host";
  const std::string missing_host = fmt::format("Missing value for option: {}", hosts);
  GlobalOptions out;
  // Empty until the option is seen, so that repeating it with the same value passes while true
  // followed by false is an error.
  std::optional<bool> hardening_state;
  bool exec_mode = false;
  const auto set_hardening = [&](bool value) -> std::optional<std::string> {
    if (hardening_state && *hardening_state != value) {
      return std::string("Option --oci-auth-hardening may not be repeated with conflicting values");
    }
    hardening_state = value;
    out.oci_auth.oci_auth_hardening = value;
    return std::nullopt;
  };
  const options::CommandHelp* exec_help = nullptr;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Starts at the current word, so a "--" that ends the scan is itself kept.
    const auto keep_rest = [&] {
      out.kept.insert(out.kept.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    };
    if (word == "--") {
      keep_rest();
      break;
    }
    // For exec, the first word without a dash starts the command to run, and everything from there
    // on is passed through. In "exec ls --oci-auth-hardening" the option belongs to ls and leaves
    // the auth options alone.
    if (exec_mode && (word.empty() || word.front() != '-')) {
      keep_rest();
      break;
    }
    // The length test keeps the index of '=' in range. A longer word that merely begins with the
    // option's name fails the '=' test and is kept like any other word.
    if (word.size() >= hardening.size() + 1 && word.starts_with(hardening) && word[hardening.size()] == '=') {
      const std::string_view value = std::string_view(word).substr(hardening.size() + 1);
      const auto parsed = options::parse_bool_word(value);
      if (!parsed)
        return std::unexpected(
            fmt::format("Invalid value for option --oci-auth-hardening: {}. Expected true or false", value));
      if (auto error = set_hardening(*parsed)) return std::unexpected(*error);
      continue;
    }
    if (word.size() >= hosts.size() + 1 && word.starts_with(hosts) && word[hosts.size()] == '=') {
      const std::string_view value = std::string_view(word).substr(hosts.size() + 1);
      if (value.empty()) return std::unexpected(missing_host);
      out.oci_auth.allow_cross_origin_auth_hosts.emplace_back(value);
      continue;
    }
    if (word == hosts) {
      // A following word with a leading dash counts as another option, not as the host. The '='
      // form above has no such limit and refuses only an empty value.
      if (i + 1 >= words.size() || (!words[i + 1].empty() && words[i + 1].front() == '-')) {
        return std::unexpected(missing_host);
      }
      out.oci_auth.allow_cross_origin_auth_hosts.push_back(words[++i]);
      continue;
    }
    if (word == hardening) {
      bool value = true;
      // The next word is consumed only if it reads as a boolean. In "--oci-auth-hardening up" the
      // value is true and "up" is left for the next round to become the command word.
      if (i + 1 < words.size()) {
        if (auto parsed = options::parse_bool_word(words[i + 1])) {
          value = *parsed;
          ++i;
        }
      }
      if (auto error = set_hardening(value)) return std::unexpected(*error);
      continue;
    }
    // Only the first kept word can switch exec mode on, so "exec" as an argument of another
    // command changes nothing, while auth options may still precede it.
    if (word == "exec" && out.kept.empty()) {
      out.kept.push_back(word);
      exec_mode = true;
      continue;
    }
    out.kept.push_back(word);
    // From here on only exec options matter. A value has to be kept together with its option, or
    // the test for a word without a dash would take it for the command to run. If --opt takes a
    // value, "exec --opt v --oci-auth-hardening ls" keeps "exec --opt v ls" and still turns
    // hardening on.
    if (!exec_mode || word.empty() || word.front() != '-' || word.find('=') != std::string::npos) continue;
    // The metadata is looked up only when an exec option needs it, and then once for the whole
    // scan.
    if (exec_help == nullptr) {
      exec_help = options::find_command_help(options::load_cli_metadata(), "exec");
      if (exec_help == nullptr) return std::unexpected(std::string("internal error: exec command metadata"));
    }
    std::optional<std::string_view> alias;
    if (!word.starts_with("--")) alias = std::string_view(word).substr(1);
    const options::CommandOption* option = options::find_command_option(exec_help->options, word, alias);
    // An unknown option claims no value, so its next word is judged on its own in the next round;
    // "--" is never taken as a value.
    if (option == nullptr || i + 1 >= words.size() || words[i + 1] == "--") continue;
    // An option without a description is treated as a flag. A flag takes the next word only if
    // takes_bool_value accepts it; other options take it whatever it looks like, even with a
    // leading dash.
    const bool flag_like = !option->description || option->description->find("[boolean]") != std::string::npos;
    if (!flag_like || options::takes_bool_value(*option, words[i + 1])) out.kept.push_back(words[++i]);
  }
  return out;
}

int dispatch_command_line(const std::vector<std::string>& args) {
  if (args.empty()) {
    print_root_help();
    return 0;
  }
  if (args.front() == "-h" || args.front() == "--help") {
    print_root_help();
    return 0;
  }
  if (args.front() == "--version") {
    print_version();
    return 0;
  }
  std::string_view log_format = "text";
  std::size_t start = 0;
  // Recognised only as the very first argument. Without a value it is not consumed, and later
  // fails as an unsupported command.
  if (args.front() == "--log-format" && args.size() >= 2) {
    log_format = args[1];
    start = 2;
  }
  if (log_format != "text" && log_format != "json") {
    base::write_stderr_line(fmt::format("Unsupported log format: {}", log_format));
    return 2;
  }
  // Only the log format was given: the help is the same as for an empty command line, but the
  // status is 2 instead of 0.
  if (start >= args.size()) {
    print_root_help();
    return 2;
  }
  auto globals =
      extract_global_options(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(start), args.end()));
  if (!globals) {
    base::write_stderr_line(globals.error());
    return 2;
  }
  // The command word and the spans below refer into this vector, so it must stay unchanged until
  // the end. Moving oci_auth out of globals later does not touch it.
  const std::vector<std::string>& kept = globals->kept;
  if (kept.empty()) {
    print_root_help();
    return 2;
  }
  const std::string& command_word = kept.front();
  // The second test for version and help catches these words when a log format or auth options
  // came before them.
  if (command_word == "--version") {
    print_version();
    return 0;
  }
  if (command_word == "--help" || command_word == "-h") {
    print_root_help();
    return 0;
  }
  if (!is_command_word(command_word)) {
    base::write_stderr_line(fmt::format("Unsupported command: {}", command_word));
    return 2;
  }
  const std::span<const std::string> after_word(kept.begin() + 1, kept.end());
  // `consumed` counts the words after the command word that belong to the path, such as a
  // subcommand. A known word without a path means the word list and the option metadata disagree,
  // hence an internal error and not a usage error.
  const auto command_path = options::resolve_command_path(command_word, after_word);
  if (!command_path) {
    base::write_stderr_line("internal error: known command");
    return 1;
  }
  const auto after_path = after_word.subspan(command_path->consumed);
  if (options::is_help_flag(after_path)) {
    print_command_help(command_path->path);
    return 0;
  }
  if (!after_path.empty() && after_path.front() == "--version") {
    print_version();
    return 0;
  }
  // The handler gets the consumed path words first and then the canonical options. The command
  // word itself is left out, as run_command_handler receives it separately.
  std::vector<std::string> command_args(after_word.begin(),
                                        after_word.begin() + static_cast<std::ptrdiff_t>(command_path->consumed));
  std::vector<std::string> canonical = options::canonicalize_args(command_path->path, after_path);
  command_args.insert(command_args.end(), std::make_move_iterator(canonical.begin()),
                      std::make_move_iterator(canonical.end()));
  // Validation reads the canonical form, so it has to follow canonicalize_args.
  if (print_usage_error(options::validate_args(command_path->path, command_args))) return 2;
  const CommandHandlerOutcome outcome = run_command_handler(command_word, command_args, std::move(globals->oci_auth));
  if (!outcome.not_handled) return outcome.exit_status;
  return report_unsupported_path(log_format, command_word, after_word);
}

// Writes a log record to stdout in the chosen format and the details to stderr. The words are
// those typed after the command word, without the auth options and before canonicalization.
int report_unsupported_path(std::string_view log_format, std::string_view command_word,
                            std::span<const std::string> words) {
  print_log_record(log_format, "Unsupported native command path.");
  base::write_stderr_line(fmt::format("Unsupported native command path: {} {}{}", command_word, fmt::join(words, " "),
                                      handlers_only_enabled() ? " Native-only mode is enabled." : ""));
  return 2;
}

// Both option checks come before the scope begins, so a refused command leaves the thread's auth
// state untouched. The first field of the outcome is not_handled, the second the exit status.
CommandHandlerOutcome run_command_handler(std::string_view command_word, const std::vector<std::string>& args,
                                          oci::OciAuthOptions options) {
  if (!options.oci_auth_hardening && !options.allow_cross_origin_auth_hosts.empty()) {
    base::write_stderr_line("--allow-cross-origin-auth-host requires --oci-auth-hardening.");
    return {false, 2};
  }
  // Only the check matters here; the registry client parses the entries again when it needs them.
  if (auto hosts = oci::parse_cross_origin_auth_hosts(options.allow_cross_origin_auth_hosts); !hosts) {
    base::write_stderr_line(hosts.error());
    return {false, 2};
  }
  // The guard must outlive run_table_command, because the result is printed in there and takes its
  // diagnostics from this scope.
  const OciAuthScopeGuard scope(begin_oci_auth_scope(std::move(options)));
  const DispatchEntry* command = find_dispatch_entry(command_word);
  // The 0 carries no meaning: dispatch_command_line looks at not_handled first and takes its
  // status from report_unsupported_path.
  if (command == nullptr) return {true, 0};
  return {false, run_table_command(*command, args)};
}

int emit_command_result(CommandResult result) {
  // A result reached after a signal is no answer: the interrupt's own line says what happened, and
  // the process ends with 128 + the signal.
  if (base::interrupted()) return 1;
  if (!result) {
    base::write_stderr_line(result.error());
    return 1;
  }
  // Diagnostics become part of the JSON value, so they are attached before the line is written. A
  // failed result prints only its message, on stderr.
  oci::attach_oci_auth_diagnostics(*result);
  base::write_compact_json_line(stdout, *result);
  return 0;
}

int emit_command_result_with_diagnostics(CommandResult result) {
  // The mark has to be set before emit_command_result, which attaches the diagnostics and prints
  // in one go.
  oci::mark_oci_auth_diagnostics_reportable();
  return emit_command_result(std::move(result));
}

// Swaps in the new options and an empty set of diagnostics, so that a command does not report
// those of an earlier one. The returned state must go to end_oci_auth_scope.
OciAuthScope begin_oci_auth_scope(oci::OciAuthOptions options) {
  OciAuthScope saved;
  saved.options = oci::install_oci_auth_options(std::move(options));
  saved.diagnostics = oci::exchange_oci_auth_diagnostics(oci::OciAuthDiagnostics{});
  return saved;
}

void end_oci_auth_scope(OciAuthScope saved) {
  oci::restore_oci_auth_options(std::move(saved.options));
  // The command's own diagnostics come back from this exchange and are dropped; by now they have
  // been printed or are not wanted.
  oci::exchange_oci_auth_diagnostics(saved.diagnostics);
}

// True means that a message was printed and the caller should stop.
bool print_usage_error(const std::optional<std::string>& message) {
  if (!message) return false;
  base::write_stderr_line(*message);
  return true;
}

void print_log_record(std::string_view log_format, std::string_view message) {
  base::write_stdout_line(base::format_log_line(log_format == "json", base::LogLevel::Info, message));
}

// Unset, blank or not UTF-8 counts as off, as do "false", "no" and "0" after trimming and
// lowercasing: " No " is off, "1" is on. In the dispatcher this only adds a sentence to the
// unsupported-path message.
bool handlers_only_enabled() {
  const char* raw = std::getenv("DAVURIDERIVO_NATIVE_ONLY");
  if (raw == nullptr || !base::is_valid_utf8(raw)) return false;
  const std::string value = base::ascii_lower(base::trim_ascii_white_space(raw));
  return !(value.empty() || value == "false" || value == "no" || value == "0");
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args;
  // argc can be 0, and without the test -1 would turn into a huge size.
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // Checked before anything else reads the words. The number in the message is the argv
    // position, so the first argument after the program name is 1.
    if (!base::is_valid_utf8(arg)) {
      base::write_stderr_line(
          fmt::format("Argument {} is not valid UTF-8; davuriderivo only accepts UTF-8 arguments.", i));
      return 2;
    }
    args.emplace_back(arg);
  }
  try {
    // Keeps the status within 0 to 255, the range a POSIX exit status can carry; -1 would become
    // 255.
    return dispatch_command_line(args) & 0xff;
  } catch (const std::exception& error) {
    // Handlers report failures as values; anything thrown is a defect, reported rather than crashing.
    base::write_stderr_line(fmt::format("internal error: {}", error.what()));
    return 1;
  }
}

}  // namespace davuriderivo::app
