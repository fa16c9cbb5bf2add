#pragma once
// Registry URLs and origins (where credentials may travel, which scheme a registry is spoken to
// with) and the digest check of every manifest and blob.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace davuriderivo::oci {

/// The four registry host names of the public container hub; requests to any of them count as one
/// registry origin.
inline constexpr std::array<std::string_view, 4> kPublicHubAliases = {
    "docker.io", "index.docker.io", "registry-1.docker.io", "registry.hub.docker.com"};

/// An http or https URL reduced to its origin: lower-cased scheme, normalised authority (without
/// the scheme's default port) and host.
struct ParsedUrl {
  std::string scheme;
  std::string authority;
  std::string host;
};

/// Reads the scheme and authority of an URL; fails "Invalid URL: {}" without "://",
/// "Invalid URL scheme: {}" for a scheme other than http/https, or "Invalid authority: {}".
std::expected<ParsedUrl, std::string> parse_url(std::string_view url);

/// "http" for a registry whose host is localhost (any case, any port), "https" for every other
/// registry, 127.0.0.1 and unparsable texts included.
std::string choose_registry_scheme(std::string_view registry);

/// Whether an URL lies on the registry's own origin (same scheme and authority); any two hosts of
/// the public hub count as one origin over https. False when either side does not parse.
bool is_same_registry_origin(std::string_view url, std::string_view registry);

/// The base URL of a registry: its scheme, "://", the registry text and "/".
std::string registry_base_url(std::string_view registry);

/// An URL with the user part of its authority taken out, and what that part held (percent-decoded):
/// credentials that must reach the server in a header, never on a command line.
struct UrlCredentials {
  std::string url;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

/// Splits "scheme://user:password@host/..." into the URL without "user:password@" and the two
/// texts (the authority ends at the first "/", "?" or "#"; its user part at its last "@"; the
/// password, present only after a ":", at the first ":"). An URL without a user part comes back
/// as it is, with neither.
UrlCredentials split_url_credentials(std::string_view url);

/// The URL as every message shows it: the password of its user part, if any, as "***".
std::string redact_url_password(std::string_view url);

/// Succeeds when `expected` is exactly "sha256:" and the bytes' hex digest; fails
/// "{what} digest mismatch: expected {expected}, got {actual}".
std::expected<void, std::string> verify_digest(std::string_view expected, std::string_view bytes,
                                               std::string_view what);

/// Succeeds when `expected` is exactly `actual`, the "sha256:" digest taken of a blob as it was
/// written; fails as verify_digest.
std::expected<void, std::string> compare_digest(std::string_view expected, std::string_view actual,
                                                std::string_view what);

/// The absolute URL a Location header value points to, resolved against the URL it answered
/// (absolute, scheme-relative, path-absolute or path-relative forms).
std::string resolve_location(std::string_view base_url, std::string_view location);

}  // namespace davuriderivo::oci
