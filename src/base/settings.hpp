#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace davuriderivo::base {

// The system has no configuration file of its own. These fixed values are the only domain
// knowledge in base: where the system's own Features and Templates are published, and the cap of
// an OCI document. Their lowest reader is the catalogue, which sits below the OCI client; the
// layers above read them too. Every other fixed setting lives with the layer that reads it.

/// Host of the default registry (lower case); the default Features namespace lives below it.
inline constexpr std::string_view kDefaultRegistryHost = "registry.davuriderivo.dev";

/// The default Features namespace: the default registry host followed by "/davuriderivos/features".
inline constexpr std::string_view kDefaultFeaturesNamespace = "registry.davuriderivo.dev/davuriderivos/features";

/// The test namespace: one path segment under the default registry host that holds the fixture
/// Features; also the account name in the catalogue's hosting-site addresses.
inline constexpr std::string_view kTestNamespace = "davuriderivo-fixtures";

/// The test namespace as a repository prefix: the default registry host, "/" and the test namespace.
inline constexpr std::string_view kTestNamespacePath = "registry.davuriderivo.dev/davuriderivo-fixtures";

/// Scheme and host of the code-hosting site, with no trailing "/".
inline constexpr std::string_view kHostingSiteBase = "https://code.davuriderivo.dev";

/// The size caps of what the OCI client reads, here so there is one place to look. Every JSON
/// document read from a local OCI layout or a registry (an index, a manifest, a config, a tag list,
/// a token answer) may hold at most this many bytes: 4 MiB, what registries themselves accept for
/// a manifest. A blob may be no larger than the size its descriptor gives. Layout files are read
/// with base::read_regular_file under these caps, and curl may write no more of a registry's
/// answer (oci/transport.hpp: BodyLimit), so the temporary folder never holds more either.
inline constexpr std::uint64_t kMaxOciDocumentBytes = std::uint64_t{4} * 1024 * 1024;

/// True when `whole` is exactly the pieces one after another: for static checks that a composite
/// setting stays in step with its parts (views, since a constant-evaluated std::string is not
/// available with every compiler the tree is built with).
constexpr bool is_joined(std::string_view whole, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (!whole.starts_with(piece)) return false;
    whole.remove_prefix(piece.size());
  }
  return whole.empty();
}

}  // namespace davuriderivo::base
