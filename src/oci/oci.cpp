/*
 * Keeps the OCI auth options and diagnostics of the current thread, and parses registry and auth
 * host names into one normal form. Callers swap options or diagnostics in and keep the returned
 * value to put back later. Reported diagnostics set flags that gather until the record is
 * exchanged, and attach_oci_auth_diagnostics copies them into a JSON result. The cross-origin host
 * parser builds on parse_authority, so different spellings of a host share one key.
 */
#include "oci/oci.hpp"

#include <fmt/format.h>

#include "base/output.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::oci {

// The last built-in pair is the default registry's.
static_assert(kBuiltinCrossOriginAuthHosts.back().starts_with(base::kDefaultRegistryHost));

namespace {

// The auth state belongs to the command running on this thread; lifecycle threads never touch it.
thread_local OciAuthOptions current_options;
// Its flags also decide whether a notice is printed, so exchanging the record lets each notice
// appear again.
thread_local OciAuthDiagnostics current_diagnostics;

// Independent of the locale, and defined for negative char values, unlike std::isspace.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_host_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

// Gives nothing for empty text, a sign or other non-digit, or a value above 65535. Leading zeros
// are accepted, so "0443" gives 443.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so the value never exceeds 655359 and long input cannot overflow.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The caller keeps the returned options and hands them to restore_oci_auth_options. The old value
// must be moved out before the new one overwrites it.
OciAuthOptions install_oci_auth_options(OciAuthOptions options) {
  OciAuthOptions previous = std::move(current_options);
  current_options = std::move(options);
  return previous;
}

void restore_oci_auth_options(OciAuthOptions saved) { current_options = std::move(saved); }

// A copy, which later installs do not change.
OciAuthOptions snapshot_oci_auth_options() { return current_options; }

OciAuthDiagnostics exchange_oci_auth_diagnostics(OciAuthDiagnostics diagnostics) {
  OciAuthDiagnostics previous = current_diagnostics;
  current_diagnostics = diagnostics;
  return previous;
}

OciAuthDiagnostics snapshot_oci_auth_diagnostics() { return current_diagnostics; }

void report_oci_auth_diagnostic(OciAuthDiagnosticKind kind) {
  // Set before the early return below, so a repeated kind still makes the diagnostics reportable.
  current_diagnostics.report = true;
  bool* flag = nullptr;
  std::string_view notice;
  switch (kind) {
    case OciAuthDiagnosticKind::AuthLookupWouldBeBlocked:
      flag = &current_diagnostics.auth_lookup_would_be_blocked;
      notice = "Authentication lookup would be blocked by OCI auth hardening.";
      break;
    case OciAuthDiagnosticKind::RegistryRedirectWouldPreventCredentialForwarding:
      flag = &current_diagnostics.registry_redirect_would_prevent_credential_forwarding;
      notice = "A registry redirect would prevent forwarding registry credentials with OCI auth hardening.";
      break;
    case OciAuthDiagnosticKind::AuthServerRedirect:
      flag = &current_diagnostics.auth_server_redirect;
      notice = "Authentication server redirected a token request.";
      break;
  }
  // Each notice is written once per diagnostics record; a kind outside the enumeration leaves the
  // pointer null and prints nothing.
  if (flag == nullptr || *flag) return;
  *flag = true;
  base::write_stderr_line(fmt::format("[httpOci] OCI auth diagnostics: {}", notice));
}

// Makes the JSON appear even when all three flags are false.
void mark_oci_auth_diagnostics_reportable() { current_diagnostics.report = true; }

std::optional<nlohmann::json> build_oci_auth_diagnostics_json() {
  if (!current_diagnostics.report) return std::nullopt;
  return nlohmann::json{
      {"authLookupWouldBeBlocked", current_diagnostics.auth_lookup_would_be_blocked},
      {"registryRedirectWouldPreventCredentialForwarding",
       current_diagnostics.registry_redirect_would_prevent_credential_forwarding},
      {"authServerRedirect", current_diagnostics.auth_server_redirect},
  };
}

void attach_oci_auth_diagnostics(nlohmann::json& result) {
  // Indexing a JSON array or string by key would throw, so anything but an object is left as it
  // is.
  if (!result.is_object()) return;
  if (auto diagnostics = build_oci_auth_diagnostics_json()) result["ociAuthDiagnostics"] = std::move(*diagnostics);
}

// Lower-cases the host and leaves out the default port. With default 443, "Example.com:443" gives
// the authority "example.com" and "Example.com:5000" gives "example.com:5000"; `host` is
// "example.com" both times.
std::expected<ParsedAuthority, std::string> parse_authority(std::string_view text,
                                                            std::optional<std::uint16_t> default_port) {
  const auto invalid = [&] { return std::unexpected(fmt::format("Invalid authority: {}", text)); };
  if (text.empty()) return invalid();
  for (char c : text) {
    if (is_ascii_space(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return invalid();
  }
  // Every character that is not ASCII fails the host and port checks below, so Unicode
  // white space needs no check of its own.
  std::string host;
  // No value means there was no colon. An empty value means a colon with nothing after it, as in
  // "host:", which parse_port refuses.
  std::optional<std::string_view> port_text;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close == 0) return invalid();
    const auto inside = text.substr(1, close - 1);
    for (char c : inside) {
      if (!is_hex_digit(c) && c != '.' && c != ':') return invalid();
    }
    host = "[" + base::ascii_lower(inside) + "]";
    const auto rest = text.substr(close + 1);
    // After the bracket only ":port" may follow, so "[::1]x" is invalid.
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid();
      port_text = rest.substr(1);
    }
  } else {
    const auto colon = text.find(':');
    // A second colon is refused, so an IPv6 address must be given in brackets.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) return invalid();
    const auto name = text.substr(0, colon);
    if (name.empty()) return invalid();
    for (char c : name) {
      if (!is_host_char(c)) return invalid();
    }
    host = base::ascii_lower(name);
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
  }
  std::optional<std::uint16_t> port;
  if (port_text) {
    port = parse_port(*port_text);
    if (!port) return invalid();
  }
  ParsedAuthority parsed;
  // Without a default port, a given port is always kept. This line must read `host` before the
  // next one moves it away.
  parsed.authority = (port && port != default_port) ? fmt::format("{}:{}", host, *port) : host;
  parsed.host = std::move(host);
  return parsed;
}

// The first bad entry fails the whole call. Entries for the same registry add to one set of auth
// hosts.
std::expected<CrossOriginAuthHosts, std::string> parse_cross_origin_auth_hosts(
    const std::vector<std::string>& entries) {
  CrossOriginAuthHosts hosts;
  for (const auto& entry : entries) {
    const auto invalid = [&] {
      return std::unexpected(
          fmt::format("Invalid cross-origin auth host '{}'. Expected '<registry-host>=<auth-host>'.", entry));
    };
    const auto equals = entry.find('=');
    if (equals == std::string::npos) return invalid();
    const std::string_view registry_part = std::string_view(entry).substr(0, equals);
    const std::string_view auth_part = std::string_view(entry).substr(equals + 1);
    if (registry_part.empty() || auth_part.empty() || auth_part.find('=') != std::string_view::npos) return invalid();
    // Both sides use 443 as the default, so "example.com:443=auth.example.com" and
    // "example.com=auth.example.com" give the same pair.
    auto registry = parse_authority(registry_part, 443);
    auto auth = parse_authority(auth_part, 443);
    if (!registry || !auth) return invalid();
    hosts[registry->authority].insert(auth->authority);
  }
  return hosts;
}

}  // namespace davuriderivo::oci
