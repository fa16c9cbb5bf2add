// Registry names come from Feature references and configurations, realms and redirect targets
// from registries: the URL and authority readers, the origin checks and the Location resolver
// must take any text. The first line is also a base URL and the rest a Location answering it.
// Tarball addresses come from configurations: the user part of any text is taken out once and for
// all, and hiding its password is stable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "oci/oci.hpp"
#include "oci/url.hpp"

namespace oci = davuriderivo::oci;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto url = oci::parse_url(text)) {
    // The origin read back from its own text is the same origin.
    const auto again = oci::parse_url(url->scheme + "://" + url->authority + "/");
    if (!again || again->scheme != url->scheme || again->authority != url->authority || again->host != url->host) {
      __builtin_trap();
    }
  }
  for (const std::uint16_t port : {80, 443}) {
    if (const auto authority = oci::parse_authority(text, port)) {
      const auto again = oci::parse_authority(authority->authority, port);
      if (!again || again->authority != authority->authority || again->host != authority->host) __builtin_trap();
    }
  }
  (void)oci::parse_authority(text, std::nullopt);
  const std::string scheme = oci::choose_registry_scheme(text);
  if (scheme != "http" && scheme != "https") __builtin_trap();
  (void)oci::is_same_registry_origin(oci::registry_base_url(text), text);

  const auto newline = text.find('\n');
  const std::string_view first = text.substr(0, newline);
  const std::string_view rest = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  (void)oci::resolve_location(first, rest);
  (void)oci::is_same_registry_origin(rest, first);
  std::vector<std::string> entries;
  for (std::string_view lines = text; !lines.empty();) {
    const auto end = lines.find('\n');
    entries.emplace_back(lines.substr(0, end));
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 1);
  }
  (void)oci::parse_cross_origin_auth_hosts(entries);

  const oci::UrlCredentials split = oci::split_url_credentials(text);
  if (split.password && !split.user) __builtin_trap();
  if (oci::split_url_credentials(split.url).user) __builtin_trap();
  const std::string shown = oci::redact_url_password(text);
  if (oci::redact_url_password(shown) != shown) __builtin_trap();
  return 0;
}
