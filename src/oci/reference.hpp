#pragma once
// OCI references: how a Feature text names a registry, a repository and a tag or digest.

#include <optional>
#include <string>
#include <string_view>

namespace davuriderivo::oci {

/// A parsed OCI reference. `resource` is lower-cased and always holds a "/"; it is `registry`,
/// "/" and `repository`. Tag and digest keep the caller's case and are never both present.
struct OciReference {
  std::string reference;
  std::string resource;
  std::string registry;
  std::string repository;
  std::optional<std::string> tag;
  std::optional<std::string> digest;
};

/// Whether the text before its first "/" names a registry host: it holds "." or ":" or is exactly
/// "localhost". A text without "/" has no host.
bool has_registry_host(std::string_view text);

/// Whether a Feature text is fetched as an OCI reference: no http://, https:// or file:// prefix,
/// and a registry host once the tag or digest is stripped.
bool looks_like_oci_reference(std::string_view text);

/// Parses any text; one without a registry host lands in the default Features namespace.
OciReference parse_oci_reference(std::string_view text);

}  // namespace davuriderivo::oci
