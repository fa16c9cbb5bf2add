#pragma once
// Registry requests: every manifest, tag-list and blob request is sent anonymously first and, when
// the registry challenges it, repeated once with Basic credentials or a Bearer token, under the
// running command's OCI auth hardening rules.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "oci/reference.hpp"
#include "oci/transport.hpp"

namespace davuriderivo::oci {

/// Sends a GET to `url` for the registry authority `registry` (as written in the reference),
/// following redirects, and answers a 401/403 challenge once; every answer's body is held to
/// `limit` (a token answer to the document cap) and goes where `delivery` says (a token answer
/// always to memory). Under hardening, credentials and caller Authorization headers never leave
/// the registry's origin. A non-2xx status is returned, not failed; fails with transport (the
/// limit's among them), credential or token-flow errors.
std::expected<RegistryResponse, std::string> send_authenticated_request(std::string_view registry, std::string_view url,
                                                                        const HttpHeaders& headers,
                                                                        const BodyLimit& limit = {},
                                                                        BodyDelivery delivery = BodyDelivery::Memory);

/// A blob of the reference's repository, downloaded into a private file and hashed on the way, but
/// not verified: the caller compares its digest before reading it. It may be no larger than `size`,
/// its descriptor's; curl may write the larger of that and the document cap, so an error answer
/// still fits. Fails "OCI registry returned HTTP {} for blob {}" for any status but 200, or "OCI
/// registry blob {} of {} is larger than {}" (digest, reference, the cap).
std::expected<BlobFile, std::string> fetch_blob(const OciReference& reference, std::string_view digest,
                                                std::uint64_t size);

/// The string tags of the reference's repository, one page, in the registry's order, an answer of
/// at most the document cap. Fails "OCI registry tag list for {} is larger than 4 MiB", "OCI
/// registry returned HTTP {} for tag list {}" or "OCI registry returned an invalid tag list
/// for {}: {}".
std::expected<std::vector<std::string>, std::string> fetch_tag_list(const OciReference& reference);

/// False for an Authorization header (any case) when hardening is on and the URL leaves the origin.
bool keep_request_header(std::string_view name, bool hardening, bool same_origin);

/// The headers, in order, that `keep_request_header` keeps.
HttpHeaders filter_forwarded_headers(const HttpHeaders& headers, bool hardening, bool same_origin);

/// The scheme word of a challenge: its first run of non-white-space characters.
std::string_view challenge_scheme_word(std::string_view challenge);

}  // namespace davuriderivo::oci
