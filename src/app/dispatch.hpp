#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/outcome.hpp"
#include "oci/oci.hpp"

namespace davuriderivo::app {

/// A handler's result for the dispatcher to print: a JSON value or an error text.
using commands::CommandResult;

/// Process entry: dispatches the arguments after the program name; returns the exit status.
/// An argument that is not valid UTF-8 is refused with a message and status 2.
int run_main(int argc, char** argv);

/// Runs one command line (the arguments after the program name); returns the exit status:
/// 0 success, 1 a failed command, 2 a usage error.
int dispatch_command_line(const std::vector<std::string>& args);

/// The words left for the command once the global OCI auth options are taken out, and those options.
struct GlobalOptions {
  std::vector<std::string> kept;
  oci::OciAuthOptions oci_auth;
};

/// Takes `--oci-auth-hardening` and `--allow-cross-origin-auth-host` out of the words before the
/// first "--" (for exec, before the command to execute); fails with the usage message.
std::expected<GlobalOptions, std::string> extract_global_options(const std::vector<std::string>& words);

/// Outcome of `run_command_handler`; `exit_status` has no meaning when `not_handled`.
struct CommandHandlerOutcome {
  bool not_handled = false;
  int exit_status = 0;
};

/// Checks and installs the command's OCI auth options, runs the handler of the command word with
/// the canonical `args` (subcommand words first) and restores the previous OCI auth state.
CommandHandlerOutcome run_command_handler(std::string_view command_word, const std::vector<std::string>& args,
                                          oci::OciAuthOptions options);

/// Prints a handler's result: an error text on standard error (status 1), or a JSON value with the
/// OCI auth diagnostics attached, compact on standard output (status 0). Prints nothing once a
/// signal is ending the command (status 1; the process ends with 128 + the signal).
int emit_command_result(CommandResult result);

/// `emit_command_result` for a command whose JSON result always carries "ociAuthDiagnostics".
int emit_command_result_with_diagnostics(CommandResult result);

/// The thread's OCI auth state as it was before a command installed its own.
struct OciAuthScope {
  oci::OciAuthOptions options;
  oci::OciAuthDiagnostics diagnostics;
};

/// Installs the command's options and a cleared diagnostics record; returns what they replaced.
OciAuthScope begin_oci_auth_scope(oci::OciAuthOptions options);

/// Puts the saved OCI auth options and diagnostics back, dropping the command's own.
void end_oci_auth_scope(OciAuthScope saved);

/// What a command word without a handler ends in: the "Unsupported native command path." record
/// on standard output (JSON when the leading log format is "json"), the line naming the command
/// word, its `words` as given and the handlers-only switch on standard error; returns 2.
int report_unsupported_path(std::string_view log_format, std::string_view command_word,
                            std::span<const std::string> words);

/// Writes a present message and "\n" to standard error and returns true; false when there is none.
bool print_usage_error(const std::optional<std::string>& message);

/// Writes one info record of the message to standard output: the JSON log line when the leading
/// log format is exactly "json", else the bare message.
void print_log_record(std::string_view log_format, std::string_view message);

/// Whether the handlers-only switch is on, which report_unsupported_path names: DAVURIDERIVO_NATIVE_ONLY
/// set to something other than empty, "false", "no" or "0" (trimmed, ASCII case-insensitive);
/// unset or not valid UTF-8 is off.
bool handlers_only_enabled();

}  // namespace davuriderivo::app
