/*
 * Downloads a tar archive from a URL into a file, then opens that file for reading entry by entry.
 * The caller holds the BlobFile between the two calls, because the second one finds the archive by
 * its path.
 */
#include "oci/tarball.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "oci/byte_stream.hpp"
#include "oci/credentials.hpp"
#include "oci/layer.hpp"
#include "oci/transport.hpp"
#include "oci/url.hpp"

namespace davuriderivo::oci {

std::expected<BlobFile, std::string> fetch_feature_tarball(std::string_view url, std::uint64_t max_bytes) {
  const std::string shown = redact_url_password(url);
  // Gives each failure the same wording, with the URL in its redacted form so that its password
  // stays out of the message.
  const auto failed = [&](std::string_view reason) {
    return std::unexpected(
        fmt::format("Failed to fetch direct tarball {}: {}", shown, base::trim_unicode_white_space(reason)));
  };
  UrlCredentials split = split_url_credentials(url);
  HttpHeaders headers;
  // Credentials in the URL travel as a Basic header instead; a user without a password is sent
  // with an empty one.
  if (split.user) {
    headers.emplace_back("Authorization", format_basic_authorization(*split.user, split.password.value_or("")));
  }
  auto response = run_curl_request({std::move(split.url), std::move(headers), std::nullopt, true,
                                    BodyLimit{max_bytes, "The Feature archive"}, BodyDelivery::File});
  if (!response) return failed(response.error());
  // The words curl's own --fail gives an HTTP error, which is what users of tarball Features know.
  if (response->status >= 400) {
    return failed(fmt::format("curl: (22) The requested URL returned error: {}", response->status));
  }
  return std::move(*response->body_file);
}

std::expected<TarReader, std::string> open_feature_tarball(const BlobFile& archive) {
  auto source = FileSource::open(archive.path());
  if (!source) return std::unexpected(source.error());
  return open_layer_reader(std::move(*source), "");
}

}  // namespace davuriderivo::oci
