#pragma once
// The Bearer token flow: reads a registry's challenge, decides whether the token service it names
// may be trusted, asks that service for a token (a refresh-token form POST, or a GET with optional
// Basic credentials) and reads the token out of its JSON answer.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oci/oci.hpp"
#include "oci/transport.hpp"

namespace davuriderivo::oci {

/// The parameters of a Bearer challenge, names as written (compared exactly), values unquoted; a
/// repeated name keeps its last value.
using AuthChallengeParams = std::map<std::string, std::string>;

/// Reads "Bearer k=v, k2=\"v2\"" (the scheme word in any case, then one space). Fails
/// "Unsupported OCI auth challenge: {}" for another scheme or no space.
std::expected<AuthChallengeParams, std::string> parse_bearer_challenge(std::string_view challenge);

/// Whether a token realm may receive credentials for the challenged URL: on the same authority
/// over https (or http on localhost), or over https to an auth host that the built-in pairs or the
/// command's --allow-cross-origin-auth-host entries map the registry to.
bool is_trusted_realm(std::string_view realm, std::string_view challenged_url, const OciAuthOptions& options);

/// The GET URL of a token service: the realm without fragment, its own query pieces kept except
/// service and scope, then "service=" and "scope=" with encoded values. Fails with the realm's
/// `parse_url` error.
std::expected<std::string, std::string> build_token_url(std::string_view realm, std::string_view service,
                                                        std::string_view scope);

/// The refresh-token form body: client_id, grant_type, service, scope and refresh_token, "&"-joined.
std::string build_token_form(std::string_view service, std::string_view scope, std::string_view refresh_token);

/// Asks the challenge's token service for a token for `registry` and returns it. Credentials (the
/// Basic value or the identity token) are sent only when `credentials_allowed`; a rejected
/// credentialed request is repeated once anonymously. An untrusted realm and a followed token
/// redirect are recorded as diagnostics. Fails with the challenge errors, "Registry '{}' requested
/// authentication from untrusted realm '{}'.{}" (hardening), the realm's `parse_url` error, "OCI
/// token service redirected a hardened authentication request for {}", "OCI token service returned
/// invalid JSON: {}", "OCI token service response did not include a token", "OCI token service
/// returned HTTP {} for {}", "OCI token service answer for {} is larger than 4 MiB", or another
/// transport error.
std::expected<std::string, std::string> fetch_bearer_token(std::string_view registry, std::string_view challenged_url,
                                                           std::string_view challenge,
                                                           const std::optional<std::string>& basic_value,
                                                           const std::optional<std::string>& identity_token,
                                                           bool credentials_allowed);

/// The token in a token service's answer: the first non-empty text of "token" and "access_token"
/// in a 2xx JSON body. Fails with the redirect (under hardening), HTTP status, invalid JSON and
/// missing token texts of `fetch_bearer_token`.
std::expected<std::string, std::string> read_token_answer(const OciHttpResponse& response, std::string_view registry,
                                                          bool hardening);

/// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", every other
/// byte as "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

/// "name=value" for each pair, the value form-encoded and the name as written.
std::vector<std::string> form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

/// False for a realm query piece whose form-decoded name is "service" or "scope".
bool is_kept_realm_query_pair(std::string_view piece);

/// " Use '--allow-cross-origin-auth-host {registry}={realm}' to trust this registry-to-auth-host
/// mapping." (starts with a space).
std::string format_cross_origin_hint(std::string_view registry_authority, std::string_view realm_authority);

}  // namespace davuriderivo::oci
