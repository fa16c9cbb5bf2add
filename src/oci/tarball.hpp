#pragma once
// Feature archives at an http(s) address (direct-tarball Features). The download takes the road of
// every registry request (oci/transport.hpp): no personal .curlrc, no URL globbing, redirects as
// the registry road follows them, the body capped and streamed into a private tracked file that
// is hashed as it arrives. Credentials written into the URL travel in the request's private header
// file and are shown as "***" in every message. Resolution reads the metadata from that file and
// staging unpacks the same file, so both come from one download.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "oci/blob_file.hpp"
#include "oci/tar.hpp"

namespace davuriderivo::oci {

/// The most bytes a Feature archive may have: 512 MiB. Published Features are scripts of a few KiB,
/// some with a bundled tool of tens of MiB; the cap leaves room for those that carry a whole
/// toolchain, and stops an endless or hostile answer long before it fills the disk.
inline constexpr std::uint64_t kMaxFeatureTarballBytes = std::uint64_t{512} * 1024 * 1024;

/// Downloads the archive at `url` into a BlobFile of at most `max_bytes`, with the digest of its
/// bytes. A user part in the URL ("user:password@") is sent as a Basic Authorization header and
/// never given to curl. Fails "Failed to fetch direct tarball {url}: {reason}", the URL shown by
/// redact_url_password; the reason is curl's own message, "curl: (22) The requested URL returned
/// error: {status}" for a status of 400 or more, "The Feature archive is larger than {cap}", or
/// the start or scratch-file error text.
std::expected<BlobFile, std::string> fetch_feature_tarball(std::string_view url,
                                                           std::uint64_t max_bytes = kMaxFeatureTarballBytes);

/// The tar entries of a downloaded archive, read from its file as they are asked for (gzip-decoded
/// when its bytes begin with the gzip magic). Fails with the OS error text of opening the file.
std::expected<TarReader, std::string> open_feature_tarball(const BlobFile& archive);

}  // namespace davuriderivo::oci
