#include "oci/url.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "oci/oci.hpp"

namespace davuriderivo::oci {
namespace {

bool is_hub_alias(std::string_view authority) {
  return std::find(kPublicHubAliases.begin(), kPublicHubAliases.end(), authority) != kPublicHubAliases.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Where the user part of an URL lies: [start, at) before the "@" at `at`; none without one.
struct UserPart {
  std::size_t start = 0;
  std::size_t at = 0;
};

std::optional<UserPart> find_user_part(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::size_t start = separator + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return UserPart{start, start + at};
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view url) {
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return std::unexpected(fmt::format("Invalid URL: {}", url));
  std::string scheme = base::ascii_lower(url.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("Invalid URL scheme: {}", scheme));
  std::string_view authority = url.substr(separator + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  auto parsed = parse_authority(authority, scheme == "https" ? 443 : 80);
  if (!parsed) return std::unexpected(parsed.error());
  return ParsedUrl{std::move(scheme), std::move(parsed->authority), std::move(parsed->host)};
}

std::string choose_registry_scheme(std::string_view registry) {
  const auto parsed = parse_authority(registry, std::nullopt);
  return parsed && parsed->host == "localhost" ? "http" : "https";
}

std::string registry_base_url(std::string_view registry) {
  return fmt::format("{}://{}/", choose_registry_scheme(registry), registry);
}

bool is_same_registry_origin(std::string_view url, std::string_view registry) {
  const auto target = parse_url(url);
  if (!target) return false;
  const auto base = parse_url(registry_base_url(registry));
  if (!base) return false;
  if (target->scheme == base->scheme && target->authority == base->authority) return true;
  return target->scheme == "https" && base->scheme == "https" && is_hub_alias(target->authority) &&
         is_hub_alias(base->authority);
}

UrlCredentials split_url_credentials(std::string_view url) {
  const auto part = find_user_part(url);
  if (!part) return {std::string(url), std::nullopt, std::nullopt};
  const std::string_view user_part = url.substr(part->start, part->at - part->start);
  UrlCredentials split{fmt::format("{}{}", url.substr(0, part->start), url.substr(part->at + 1)), std::nullopt,
                       std::nullopt};
  const auto colon = user_part.find(':');
  split.user = percent_decode(user_part.substr(0, colon));
  if (colon != std::string_view::npos) split.password = percent_decode(user_part.substr(colon + 1));
  return split;
}

std::string redact_url_password(std::string_view url) {
  const auto part = find_user_part(url);
  if (!part) return std::string(url);
  const auto colon = url.substr(part->start, part->at - part->start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, part->start + colon + 1), url.substr(part->at));
}

std::expected<void, std::string> verify_digest(std::string_view expected, std::string_view bytes,
                                               std::string_view what) {
  return compare_digest(expected, "sha256:" + base::compute_sha256_hex(bytes), what);
}

std::expected<void, std::string> compare_digest(std::string_view expected, std::string_view actual,
                                                std::string_view what) {
  if (expected == actual) return {};
  return std::unexpected(fmt::format("{} digest mismatch: expected {}, got {}", what, expected, actual));
}

std::string resolve_location(std::string_view base_url, std::string_view location) {
  if (location.find("://") != std::string_view::npos) {
    // Only a scheme before the first "/" or "?" makes it absolute.
    const auto separator = location.find("://");
    if (location.substr(0, separator).find_first_of("/?#") == std::string_view::npos) return std::string(location);
  }
  const auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return fmt::format("{}:{}", base_url.substr(0, scheme_end), location);
  const auto authority_end = base_url.find_first_of("/?#", scheme_end + 3);
  const std::string_view origin = base_url.substr(0, authority_end);
  if (location.starts_with('/')) return fmt::format("{}{}", origin, location);
  std::string_view path =
      authority_end == std::string_view::npos ? std::string_view("/") : base_url.substr(authority_end);
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.starts_with('/')) path = "/";
  return fmt::format("{}{}{}", origin, path.substr(0, path.rfind('/') + 1), location);
}

}  // namespace davuriderivo::oci
