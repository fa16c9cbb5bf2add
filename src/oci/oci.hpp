#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::oci {

/// The global OCI auth options of the running command: the `--allow-cross-origin-auth-host`
/// values as written, in command-line order, and whether `--oci-auth-hardening` is in force.
struct OciAuthOptions {
  std::vector<std::string> allow_cross_origin_auth_hosts;
  bool oci_auth_hardening = false;
};

/// The running command's auth diagnostic flags, and whether its JSON result reports them.
struct OciAuthDiagnostics {
  bool auth_lookup_would_be_blocked = false;
  bool registry_redirect_would_prevent_credential_forwarding = false;
  bool auth_server_redirect = false;
  bool report = false;
};

/// The diagnostics a registry request can raise; the values are the flags' numbers.
enum class OciAuthDiagnosticKind {
  AuthLookupWouldBeBlocked = 0,
  RegistryRedirectWouldPreventCredentialForwarding = 1,
  AuthServerRedirect = 2,
};

/// Puts the options into this thread's slot; returns what the slot held before
/// (an empty list and false when nothing was installed).
OciAuthOptions install_oci_auth_options(OciAuthOptions options);

/// Puts options saved by `install_oci_auth_options` back, dropping the command's own.
void restore_oci_auth_options(OciAuthOptions saved);

/// A copy of this thread's installed options; never changes the slot.
OciAuthOptions snapshot_oci_auth_options();

/// Replaces this thread's diagnostics record; returns the record it held before.
OciAuthDiagnostics exchange_oci_auth_diagnostics(OciAuthDiagnostics diagnostics);

/// A copy of this thread's diagnostics record.
OciAuthDiagnostics snapshot_oci_auth_diagnostics();

/// Records a diagnostic: marks the diagnostics reportable and, the first time the kind is raised
/// in the command, writes "[httpOci] OCI auth diagnostics: <notice>" to standard error.
void report_oci_auth_diagnostic(OciAuthDiagnosticKind kind);

/// Makes the running command's JSON result carry "ociAuthDiagnostics".
void mark_oci_auth_diagnostics_reportable();

/// The three diagnostic flags as a JSON object, or nothing when they are not to be reported.
std::optional<nlohmann::json> build_oci_auth_diagnostics_json();

/// Sets the member "ociAuthDiagnostics" of an object result when the diagnostics are reportable;
/// any other result is left unchanged.
void attach_oci_auth_diagnostics(nlohmann::json& result);

/// A host authority, normalised: host lower-cased, the port only when it differs from the default.
struct ParsedAuthority {
  std::string authority;
  std::string host;
};

/// Reads a host authority ("host", "host:port", "[v6]:port"); fails "Invalid authority: {}".
std::expected<ParsedAuthority, std::string> parse_authority(std::string_view text,
                                                            std::optional<std::uint16_t> default_port);

/// Registries whose token service lives on another host, as "<registry-host>=<auth-host>": the hub
/// aliases with the hub's token service, then the default registry with its auth service. The
/// command's --allow-cross-origin-auth-host entries are read after these.
inline constexpr std::array<std::string_view, 5> kBuiltinCrossOriginAuthHosts = {
    "docker.io=auth.docker.io",
    "index.docker.io=auth.docker.io",
    "registry-1.docker.io=auth.docker.io",
    "registry.hub.docker.com=auth.docker.io",
    "registry.davuriderivo.dev=auth.davuriderivo.dev",
};

/// Registry authority to the auth authorities allowed to serve it.
using CrossOriginAuthHosts = std::map<std::string, std::set<std::string>>;

/// Reads "<registry-host>=<auth-host>" entries (port 443 when none is written); fails
/// "Invalid cross-origin auth host '{}'. Expected '<registry-host>=<auth-host>'." at the first bad one.
std::expected<CrossOriginAuthHosts, std::string> parse_cross_origin_auth_hosts(const std::vector<std::string>& entries);

}  // namespace davuriderivo::oci
