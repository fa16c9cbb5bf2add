#pragma once
// OCI references: how a Feature text names a registry, a repository and a tag or digest. The text
// is classified once (catalogue/reference.hpp); the registry client reads the value's first six
// members.

#include <string_view>

#include "catalogue/reference.hpp"

namespace davuriderivo::oci {

/// A parsed OCI reference. `resource` is lower-cased and always holds a "/"; it is `registry`,
/// "/" and `repository`. Tag and digest keep the caller's case and are never both present as
/// parsed. It is the classified reference itself, so the catalogue and resolution read the same
/// value.
using OciReference = catalogue::Reference;

/// Whether a Feature text is fetched as an OCI reference: no http://, https:// or file:// prefix,
/// and a registry host once the tag or digest is stripped.
bool looks_like_oci_reference(std::string_view text);

/// Parses any text; one without a registry host lands in the default Features namespace.
OciReference parse_oci_reference(std::string_view text);

}  // namespace davuriderivo::oci
