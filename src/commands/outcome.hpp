#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

// The one shape of a command word's handler: `CommandOutcome handle_<word>(const options::Args&)`.

namespace davuriderivo::commands {

/// A result for the dispatcher to print: the JSON value (compact, on standard output, status 0) or
/// the error text (on standard error, status 1).
using CommandResult = std::expected<nlohmann::json, std::string>;

/// The exit status of a command that has printed its own output and errors.
struct ExitStatus {
  int code = 0;
};

/// What every handler returns: a result for the dispatcher to print, or the exit status of a
/// command that printed its own output. Made implicitly from either, so a handler returns its JSON
/// value, `std::unexpected(message)` or `ExitStatus{status}`.
class CommandOutcome {
 public:
  CommandOutcome(nlohmann::json result) : outcome_(CommandResult(std::move(result))) {}
  CommandOutcome(std::unexpected<std::string> error) : outcome_(CommandResult(std::move(error))) {}
  CommandOutcome(CommandResult result) : outcome_(std::move(result)) {}
  CommandOutcome(ExitStatus status) : outcome_(status) {}

  /// The exit status of a command that printed its own output; none when there is a result to print.
  std::optional<int> printed_status() const {
    if (const auto* status = std::get_if<ExitStatus>(&outcome_)) return status->code;
    return std::nullopt;
  }

  /// The result for the dispatcher to print; null for a command that printed its own output.
  CommandResult* result_to_print() { return std::get_if<CommandResult>(&outcome_); }

 private:
  std::variant<CommandResult, ExitStatus> outcome_;
};

}  // namespace davuriderivo::commands
