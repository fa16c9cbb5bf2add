/*
 * Sends registry GETs and turns the answers into blob files and tag lists. Both fetch functions
 * build a /v2/ URL and hand it to send_authenticated_request, which reads the challenge of a 401
 * or 403 and makes at most one authenticated retry. Whether credentials may be used depends on the
 * thread's installed auth options and on the URL that finally answered, so the options must be in
 * place before a call. HTTP statuses come back as answers, and the fetch functions turn those
 * other than 200 into errors.
 */
#include "oci/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "oci/bearer.hpp"
#include "oci/credentials.hpp"
#include "oci/oci.hpp"
#include "oci/url.hpp"

namespace davuriderivo::oci {
namespace {

constexpr std::string_view kBlobAccept =
    "application/octet-stream, application/vnd.davuriderivos.layer.v1+tar, "
    "application/vnd.davuriderivos.layer.v1+tar+gzip";

// Drops `effective_url`, which only the challenge step needs. The body file is moved, so its
// ownership passes to the result.
RegistryResponse reduce(OciHttpResponse response) {
  return {std::move(response.body), std::move(response.body_file), std::move(response.headers), response.status};
}

// The format puts nothing between the base URL and "v2", so the base must bring its own slash.
// Repository team/tool with path tags/list ends in v2/team/tool/tags/list.
std::string repository_url(const OciReference& reference, std::string_view path) {
  return fmt::format("{}v2/{}/{}", registry_base_url(reference.registry), reference.repository, path);
}

}  // namespace

bool keep_request_header(std::string_view name, bool hardening, bool same_origin) {
  return !(hardening && !same_origin && base::ascii_lower(name) == "authorization");
}

HttpHeaders filter_forwarded_headers(const HttpHeaders& headers, bool hardening, bool same_origin) {
  HttpHeaders kept;
  for (const auto& header : headers) {
    if (keep_request_header(header.first, hardening, same_origin)) kept.push_back(header);
  }
  return kept;
}

// Steps by code point, not by byte, so that white space of several bytes also bounds the word.
// `start` doubles as the sign that the word has begun. The result is a view into `challenge` and
// must not outlive it; text of white space alone gives an empty view.
std::string_view challenge_scheme_word(std::string_view challenge) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < challenge.size()) {
    const auto character = base::decode_utf8_at(challenge, pos);
    const bool space = base::is_unicode_white_space(character.value);
    if (start == std::string_view::npos) {
      if (!space) start = pos;
    } else if (space) {
      return challenge.substr(start, pos - start);
    }
    pos += character.length;
  }
  return start == std::string_view::npos ? std::string_view() : challenge.substr(start);
}

std::expected<RegistryResponse, std::string> send_authenticated_request(std::string_view registry, std::string_view url,
                                                                        const HttpHeaders& headers,
                                                                        const BodyLimit& limit, BodyDelivery delivery) {
  // Marked before anything can fail, so the record is reportable even when the request fails or
  // meets no challenge.
  mark_oci_auth_diagnostics_reportable();
  const bool hardening = snapshot_oci_auth_options().oci_auth_hardening;
  const bool same_origin_request = is_same_registry_origin(url, registry);
  const HttpHeaders first_headers = filter_forwarded_headers(headers, hardening, same_origin_request);
  auto first = run_curl_request({std::string(url), first_headers, std::nullopt, true, limit, delivery});
  if (!first) return std::unexpected(first.error());
  if (first->status != 401 && first->status != 403) return reduce(std::move(*first));

  const bool same_origin_effective = is_same_registry_origin(first->effective_url, registry);
  // Raised with hardening on or off, and even when no challenge header follows. With hardening off
  // it is only a notice, and credentials may still be used.
  if (!(same_origin_request && same_origin_effective)) {
    report_oci_auth_diagnostic(OciAuthDiagnosticKind::RegistryRedirectWouldPreventCredentialForwarding);
  }
  const auto challenge_it = first->headers.find("www-authenticate");
  if (challenge_it == first->headers.end()) return reduce(std::move(*first));
  const std::string challenge = challenge_it->second;
  // Both origins count: a URL that starts at the registry but is redirected to another host fails
  // the second test. Under hardening, a Basic challenge then ends with the first answer, while a
  // Bearer challenge goes on without stored credentials.
  const bool credentials_allowed = !hardening || (same_origin_request && same_origin_effective);

  const std::string_view scheme = challenge_scheme_word(challenge);
  if (scheme.size() == 5 && base::ascii_lower(scheme) == "basic") {
    if (!credentials_allowed) return reduce(std::move(*first));
    const RegistryCredentials credentials = lookup_registry_credentials(registry);
    // An identity token alone answers only a token service, never a Basic challenge.
    if (!credentials.basic_authorization) return reduce(std::move(*first));
    // Built from the filtered `first_headers`, not from `headers`, so a caller's Authorization
    // header removed from the first request cannot return on the retry.
    HttpHeaders retry_headers = first_headers;
    retry_headers.emplace_back("Authorization", *credentials.basic_authorization);
    // The answer to the retry is final: another 401 goes back to the caller as a status and starts
    // no new round.
    return run_curl_request_following_redirects(std::string(url), std::move(retry_headers), limit, delivery);
  }

  // Any scheme but Basic comes here, an empty word included. The credentials stay empty when they
  // are not allowed, and fetch_bearer_token is told so as well.
  RegistryCredentials credentials;
  if (credentials_allowed) credentials = lookup_registry_credentials(registry);
  const auto token = fetch_bearer_token(registry, first->effective_url, challenge, credentials.basic_authorization,
                                        credentials.identity_token, credentials_allowed);
  if (!token) return std::unexpected(token.error());
  HttpHeaders retry_headers = first_headers;
  retry_headers.emplace_back("Authorization", "Bearer " + *token);
  auto second = run_curl_request({std::string(url), std::move(retry_headers), std::nullopt, true, limit, delivery});
  if (!second) return std::unexpected(second.error());
  return reduce(std::move(*second));
}

std::expected<BlobFile, std::string> fetch_blob(const OciReference& reference, std::string_view digest,
                                                std::uint64_t size) {
  const std::string url = repository_url(reference, fmt::format("blobs/{}", digest));
  const std::string subject = fmt::format("OCI registry blob {} of {}", digest, reference.reference);
  // For a 100-byte descriptor the transfer limit is max(100, 4 MiB) = 4 MiB, so a 101-byte body
  // still arrives and is refused by the size check below. For a 5 MiB descriptor both limits are 5
  // MiB.
  auto response = send_authenticated_request(reference.registry, url, {{"Accept", std::string(kBlobAccept)}},
                                             {std::max(size, base::kMaxOciDocumentBytes), subject}, BodyDelivery::File);
  if (!response) return std::unexpected(response.error());
  // The status is tested before the size, because the body of an error answer may well be longer
  // than a small blob's descriptor allows.
  if (response->status != 200) {
    return std::unexpected(fmt::format("OCI registry returned HTTP {} for blob {}", response->status, digest));
  }
  // `body_file` is read without a test because File delivery was requested above. A body shorter
  // than `size` passes; the caller's digest comparison has to catch it.
  if (response->body_file->size() > size) {
    return std::unexpected(fmt::format("{} is larger than {}", subject, base::format_byte_count(size)));
  }
  return std::move(*response->body_file);
}

std::expected<std::vector<std::string>, std::string> fetch_tag_list(const OciReference& reference) {
  auto response =
      send_authenticated_request(reference.registry, repository_url(reference, "tags/list"), {},
                                 {.subject = fmt::format("OCI registry tag list for {}", reference.resource)});
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected(
        fmt::format("OCI registry returned HTTP {} for tag list {}", response->status, reference.resource));
  }
  const auto document = base::parse_json(response->body);
  if (!document) {
    return std::unexpected(
        fmt::format("OCI registry returned an invalid tag list for {}: {}", reference.resource, document.error()));
  }
  std::vector<std::string> tags;
  // Text that is not JSON was an error above, but JSON without a `tags` array is an empty list:
  // {}, [] and {"tags": null} all give no tags. Elements that are not strings are skipped, so
  // ["1", 2] gives one tag.
  if (!document->is_object()) return tags;
  const auto list = document->find("tags");
  if (list == document->end() || !list->is_array()) return tags;
  for (const auto& tag : *list) {
    if (tag.is_string()) tags.push_back(tag.get<std::string>());
  }
  return tags;
}

}  // namespace davuriderivo::oci
