#pragma once
// Built-in catalogue artifacts: Features of the default Features namespace and of the test
// namespace are made in memory, with no registry, as the artifact a registry would have served.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oci/artifact.hpp"
#include "oci/reference.hpp"

namespace davuriderivo::oci {

/// One published version of a catalogue Feature: (version text, manifest digest).
using CatalogueVersion = std::pair<std::string, std::string>;

/// The install script of every synthesized Feature but common-utils (18 bytes).
inline constexpr std::string_view kPlainInstallScript = "#!/bin/sh\nset -eu\n";

/// The install script of the synthesized common-utils Feature (428 bytes): creates the user named
/// by USERNAME when it is set, not "none" and unknown, ignoring every failure.
inline constexpr std::string_view kUserInstallScript =
    "#!/bin/sh\n"
    "set -eu\n"
    "\n"
    "username=\"${USERNAME:-}\"\n"
    "if [ -n \"$username\" ] && [ \"$username\" != \"none\" ] && ! id -u \"$username\" >/dev/null 2>&1; then\n"
    "    if command -v useradd >/dev/null 2>&1; then\n"
    "        useradd -m \"$username\" >/dev/null 2>&1 || true\n"
    "    elif command -v adduser >/dev/null 2>&1; then\n"
    "        adduser -D \"$username\" >/dev/null 2>&1 || adduser --disabled-password --gecos \"\" \"$username\" "
    ">/dev/null 2>&1 || true\n"
    "    fi\n"
    "fi\n";

/// The built-in versions of a resource (matched whole, byte for byte), in catalogue order; empty
/// for a resource the catalogue lists no versions for.
std::vector<CatalogueVersion> list_catalogue_versions(std::string_view resource);

/// The artifact the catalogue makes for a reference under the default Features namespace or the
/// test namespace: metadata, install script and a manifest describing them, with the version and
/// digest the catalogue gives it. No answer (the registry is asked) for other resources and for
/// repositories the catalogue has no document for. Fails "OCI registry manifest digest mismatch
/// for {}: expected {}, got {}" when the reference pins another digest than the artifact's.
std::expected<std::optional<OciFeatureArtifact>, std::string> synthesize_catalogue_artifact(
    const OciReference& reference);

}  // namespace davuriderivo::oci
