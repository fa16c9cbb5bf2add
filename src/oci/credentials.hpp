#pragma once
// Registry credentials for a challenged request: DAVURIDERIVOS_OCI_AUTH, the engine client's
// config.json with its credential helpers and stored entries, and GITHUB_TOKEN for the default
// registry. Nothing is cached: every lookup reads the sources again.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace davuriderivo::oci {

/// Host name of the code-hosting site whose tokens GITHUB_TOKEN holds: the default registry accepts
/// them unless GITHUB_HOST names another site.
inline constexpr std::string_view kExpectedGithubHost = "code.davuriderivo.dev";

/// A ready "Basic ..." header value, a refresh token for a token service, both or neither.
struct RegistryCredentials {
  std::optional<std::string> basic_authorization;
  std::optional<std::string> identity_token;
};

/// What a credential helper answered: a user name and secret, or (for the user "<token>") an
/// identity token alone.
struct CredentialHelperAnswer {
  std::optional<std::string> username;
  std::optional<std::string> secret;
  std::optional<std::string> identity_token;
};

/// The credentials for a registry authority as written in the reference; the first source that
/// gives something wins. Never fails: an unusable source simply gives nothing.
RegistryCredentials lookup_registry_credentials(std::string_view registry);

/// Runs "docker-credential-<name> get" with the registry text on standard input (standard error
/// dropped) and reads its JSON answer. None when the helper cannot start, exits non-zero, answers
/// with something that is not JSON, or its name holds "/" (a name must never select a path).
std::optional<CredentialHelperAnswer> run_credential_helper(std::string_view name, std::string_view registry);

/// What an engine client's config.json document stores for a registry under "auths", tried under
/// the registry text, "https://" and it, and that and "/v1/": an "identitytoken", else an "auth"
/// of base64 "<user>:<password>", else "username" and "password". None when no entry gives any.
std::optional<RegistryCredentials> find_stored_credentials(const nlohmann::json& document, std::string_view registry);

/// Reads a credential helper's JSON answer ("Username" and "Secret", any of them missing). None
/// for a text that is not JSON.
std::optional<CredentialHelperAnswer> parse_credential_helper_answer(std::string_view text);

/// "Basic " and the padded standard base64 of "<user>:<password>".
std::string format_basic_authorization(std::string_view user, std::string_view password);

/// The strict inverse of standard padded base64 (canonical padding, no white space); none for
/// anything else.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace davuriderivo::oci
