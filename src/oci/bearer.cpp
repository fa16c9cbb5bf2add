/*
 * Gets a bearer token for a registry that answered with an authentication challenge.
 * fetch_bearer_token parses the challenge, checks whether its realm may be asked on behalf of the
 * challenged URL, sends one request (a form POST with an identity token, otherwise a GET with or
 * without basic credentials) and reads the token from the JSON answer. When a request that carried
 * credentials is refused, it asks once more without them. The hardening option makes an unlisted
 * realm and any redirect an error; otherwise both are reported as diagnostics and the exchange
 * goes on.
 */
#include "oci/bearer.hpp"

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/utf8.hpp"
#include "oci/transport.hpp"
#include "oci/url.hpp"

namespace davuriderivo::oci {
namespace {

constexpr std::string_view kUserAgent = "davuriderivo";
// Counts redirects, not requests: hops 0 to 9 may be followed, and the answer to the eleventh
// request is returned whatever its status.
constexpr int kMaxTokenRedirects = 10;

// Cuts at commas outside double quotes; inside quotes a backslash escapes the next character.
std::vector<std::string_view> split_challenge_params(std::string_view text) {
  // The parts are views into `text` and are valid only as long as it is. For
  // realm="r",scope="a:pull,push" there are two parts, because the second comma lies inside
  // quotes.
  std::vector<std::string_view> parts;
  bool quoted = false;
  bool escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Tested before the quote itself, so that an escaped quote does not end the quoted text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part has no comma after it. Empty text gives one empty part, which the parser skips
  // for want of an equals sign.
  parts.push_back(text.substr(start));
  return parts;
}

std::string unquote(std::string_view value) {
  // A single quote mark both starts and ends with a quote, so the length is checked first. A value
  // not wrapped in quotes is returned as it is.
  if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return std::string(value);
  const std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // The backslash is dropped and the character after it kept; a backslash at the very end has
    // nothing to escape and stays.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out.push_back(inner[i]);
  }
  return out;
}

// Gives -1 for a character that is no hex digit, which form_decode uses to tell a real escape from
// a stray percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, a slash. An incomplete or malformed escape such as
      // "%4" or "%zz" falls through to the branch below and stays literal.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Escapes can spell bytes that are not valid UTF-8, so the result is made valid text before it
  // is compared.
  return base::to_utf8_lossy(bytes);
}

// Both sides as the cross-origin map keys them: default port 443.
std::optional<std::string> cross_origin_key(const ParsedUrl& url) {
  auto normalised = parse_authority(url.authority, 443);
  if (!normalised) return std::nullopt;
  return std::move(normalised->authority);
}

bool is_cross_origin_pair(const ParsedUrl& challenged, const ParsedUrl& realm, const OciAuthOptions& options) {
  // Built-in pairs and the user's own are parsed as one list. If that parse fails no pair counts,
  // the built-in ones included.
  std::vector<std::string> entries(kBuiltinCrossOriginAuthHosts.begin(), kBuiltinCrossOriginAuthHosts.end());
  entries.insert(entries.end(), options.allow_cross_origin_auth_hosts.begin(),
                 options.allow_cross_origin_auth_hosts.end());
  const auto pairs = parse_cross_origin_auth_hosts(entries);
  if (!pairs) return false;
  const auto registry_key = cross_origin_key(challenged);
  const auto realm_key = cross_origin_key(realm);
  if (!registry_key || !realm_key) return false;
  // The mapping has a direction: it says which realm hosts a registry may name, and the reverse is
  // not implied.
  const auto it = pairs->find(*registry_key);
  return it != pairs->end() && it->second.contains(*realm_key);
}

bool is_redirect_status(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_origin(std::string_view a, std::string_view b) {
  // A URL that does not parse counts as another origin.
  const auto pa = parse_url(a);
  const auto pb = parse_url(b);
  return pa && pb && pa->scheme == pb->scheme && pa->authority == pb->authority;
}

// The refresh-token POST. curl would re-send the body (the refresh token) to wherever a redirect
// points, so redirects are followed here, and only while they stay on the realm's own origin;
// a redirect elsewhere is the answer. 301, 302 and 303 turn the request into a GET, as curl does.
std::expected<OciHttpResponse, std::string> post_token_form(std::string realm, std::string body, bool follow,
                                                            const BodyLimit& limit) {
  const HttpHeaders headers{{"User-Agent", std::string(kUserAgent)},
                            {"Content-Type", "application/x-www-form-urlencoded"}};
  std::string url = std::move(realm);
  bool redirected = false;
  for (int hop = 0;; ++hop) {
    // The body is copied on each round because a 307 or 308 sends it again. The `false` keeps the
    // transport from following redirects on its own.
    auto response = run_curl_request({url, headers, body, false, limit});
    if (!response) return response;
    response->redirected = redirected;
    if (!follow || !is_redirect_status(response->status) || hop >= kMaxTokenRedirects) return response;
    const auto location = response->headers.find("location");
    if (location == response->headers.end()) return response;
    // The location may be relative, so it is resolved against the URL that was just asked.
    std::string target = resolve_location(url, location->second);
    // Comparing with the current URL is enough to stay on the realm's origin, since each earlier
    // hop passed the same test.
    if (!same_origin(url, target)) return response;
    redirected = true;
    // These two statuses keep the method and the body, so the loop posts the same form to the new
    // address.
    if (response->status == 307 || response->status == 308) {
      url = std::move(target);
      continue;
    }
    // The GET carries neither the form nor its content type, so no refresh token goes with it and
    // the transport may follow further redirects itself.
    auto followed =
        run_curl_request({std::move(target), {{"User-Agent", std::string(kUserAgent)}}, std::nullopt, true, limit});
    // A redirect has already happened here, even if this last request met none.
    if (followed) followed->redirected = true;
    return followed;
  }
}

}  // namespace

std::expected<std::string, std::string> read_token_answer(const OciHttpResponse& response, std::string_view registry,
                                                          bool hardening) {
  // Under hardening redirects are not followed, so a 3xx arrives here as the final answer and gets
  // its own message before the general status check.
  if (hardening && response.status >= 300 && response.status <= 399) {
    return std::unexpected(
        fmt::format("OCI token service redirected a hardened authentication request for {}", registry));
  }
  if (response.status < 200 || response.status > 299) {
    return std::unexpected(fmt::format("OCI token service returned HTTP {} for {}", response.status, registry));
  }
  const auto document = base::parse_json(response.body);
  if (!document) return std::unexpected(fmt::format("OCI token service returned invalid JSON: {}", document.error()));
  // "token" wins when both are present. A value that is empty or not a string is passed over, so
  // the other name still gets its chance.
  for (const char* key : {"token", "access_token"}) {
    if (!document->is_object()) break;
    const auto it = document->find(key);
    if (it != document->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::unexpected(std::string("OCI token service response did not include a token"));
}

std::expected<AuthChallengeParams, std::string> parse_bearer_challenge(std::string_view challenge) {
  const auto space = challenge.find(' ');
  // The scheme name is compared without regard to case. A challenge without a space has no
  // parameters and is refused as unsupported.
  if (space == std::string_view::npos || base::ascii_lower(challenge.substr(0, space)) != "bearer") {
    return std::unexpected(fmt::format("Unsupported OCI auth challenge: {}", challenge));
  }
  AuthChallengeParams params;
  for (const std::string_view part : split_challenge_params(challenge.substr(space + 1))) {
    const auto equals = part.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(base::trim_unicode_white_space(part.substr(0, equals)));
    // The cut is at the first equals sign, so the value may contain more of them. Trimming comes
    // before unquoting, which needs the quote marks at both ends and keeps spaces inside them. A
    // repeated name keeps its last value.
    params[std::move(name)] = unquote(base::trim_unicode_white_space(part.substr(equals + 1)));
  }
  return params;
}

// A realm on the challenged authority itself passes over https, or over http when the host is
// localhost. A realm anywhere else needs both https and a listed pair. If either URL can not be
// parsed the answer is no.
bool is_trusted_realm(std::string_view realm, std::string_view challenged_url, const OciAuthOptions& options) {
  const auto parsed_realm = parse_url(realm);
  const auto challenged = parse_url(challenged_url);
  if (!parsed_realm || !challenged) return false;
  if (parsed_realm->authority == challenged->authority &&
      (parsed_realm->scheme == "https" || (parsed_realm->scheme == "http" && parsed_realm->host == "localhost"))) {
    return true;
  }
  return parsed_realm->scheme == "https" && is_cross_origin_pair(*challenged, *parsed_realm, options);
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte above 0x7F would be negative and not
    // format as two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A scope "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull". A tilde is escaped too,
      // as form encoding does, unlike usual URL escaping.
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::vector<std::string> form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  // Only values are encoded, so callers must pass names that need no escaping.
  for (const auto& [name, value] : pairs) out.push_back(name + "=" + form_urlencode(value));
  return out;
}

bool is_kept_realm_query_pair(std::string_view piece) {
  // The name is decoded before the comparison, so "s%63ope=x" is recognised as a scope. A piece
  // without an equals sign is all name.
  const std::string name = form_decode(piece.substr(0, piece.find('=')));
  return name != "service" && name != "scope";
}

std::string format_cross_origin_hint(std::string_view registry_authority, std::string_view realm_authority) {
  // The text starts with a space because it is appended directly to a finished sentence.
  return fmt::format(" Use '--allow-cross-origin-auth-host {}={}' to trust this registry-to-auth-host mapping.",
                     registry_authority, realm_authority);
}

std::expected<std::string, std::string> build_token_url(std::string_view realm, std::string_view service,
                                                        std::string_view scope) {
  // Parsing only validates the realm here; the pieces below are cut from the original text.
  if (auto parsed = parse_url(realm); !parsed) return std::unexpected(parsed.error());
  // The fragment goes first, because a question mark behind '#' does not start a query.
  const std::string_view without_fragment = realm.substr(0, realm.find('#'));
  const auto question = without_fragment.find('?');
  const std::string_view base = without_fragment.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : without_fragment.substr(question + 1);
  std::vector<std::string> pieces;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Kept pieces are copied as written, without encoding them again. Empty ones, as between the
    // ampersands of "a=1&&b=2", disappear.
    if (!piece.empty() && is_kept_realm_query_pair(piece)) pieces.emplace_back(piece);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // The realm's own service and scope were dropped above, so each appears once. A query
  // "x=1&scope=old" with service "s" and scope "p" becomes "x=1&service=s&scope=p".
  pieces.push_back("service=" + form_urlencode(service));
  pieces.push_back("scope=" + form_urlencode(scope));
  return fmt::format("{}?{}", base, fmt::join(pieces, "&"));
}

std::string build_token_form(std::string_view service, std::string_view scope, std::string_view refresh_token) {
  const auto pairs = form_encode_pairs({{"client_id", "davuriderivo"},
                                        {"grant_type", "refresh_token"},
                                        {"service", std::string(service)},
                                        {"scope", std::string(scope)},
                                        {"refresh_token", std::string(refresh_token)}});
  return fmt::format("{}", fmt::join(pairs, "&"));
}

std::expected<std::string, std::string> fetch_bearer_token(std::string_view registry, std::string_view challenged_url,
                                                           std::string_view challenge,
                                                           const std::optional<std::string>& basic_value,
                                                           const std::optional<std::string>& identity_token,
                                                           bool credentials_allowed) {
  auto params = parse_bearer_challenge(challenge);
  if (!params) return std::unexpected(params.error());
  const std::string_view parameter_text = challenge.substr(challenge.find(' ') + 1);
  const auto realm_it = params->find("realm");
  if (realm_it == params->end()) {
    return std::unexpected(fmt::format("OCI auth challenge is missing a realm: {}", parameter_text));
  }
  const std::string realm = realm_it->second;
  const auto service_it = params->find("service");
  // A challenge that names no service is answered with the registry's name, and one without a
  // scope with an empty scope, which is still sent.
  const std::string service = service_it != params->end() ? service_it->second : std::string(registry);
  const auto scope_it = params->find("scope");
  const std::string scope = scope_it != params->end() ? scope_it->second : std::string();

  // One snapshot serves the trust check and the redirect policy, so a change of options in between
  // can not mix two settings.
  const auto options = snapshot_oci_auth_options();
  const bool hardening = options.oci_auth_hardening;
  if (!is_trusted_realm(realm, challenged_url, options)) {
    // Reported in both modes; only hardening turns it into a refusal.
    report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthLookupWouldBeBlocked);
    if (hardening) {
      const auto challenged = parse_url(challenged_url);
      const std::string registry_authority = challenged ? challenged->authority : std::string(registry);
      const auto parsed_realm = parse_url(realm);
      // Suggested only for an https realm, since is_trusted_realm accepts no listed pair over http
      // and the option would not help.
      const std::string hint = parsed_realm && parsed_realm->scheme == "https"
                                   ? format_cross_origin_hint(registry_authority, parsed_realm->authority)
                                   : std::string();
      return std::unexpected(fmt::format("Registry '{}' requested authentication from untrusted realm '{}'.{}",
                                         registry_authority, realm, hint));
    }
  }

  const auto token_url = build_token_url(realm, service, scope);
  if (!token_url) return std::unexpected(token_url.error());
  const bool follow = !hardening;
  const HttpHeaders anonymous{{"User-Agent", std::string(kUserAgent)}};
  const BodyLimit limit{.subject = fmt::format("OCI token service answer for {}", registry)};
  bool carried_credentials = false;
  std::expected<OciHttpResponse, std::string> response;
  // An identity token takes precedence over basic credentials, and neither is sent unless
  // credentials_allowed is set.
  if (identity_token && credentials_allowed) {
    carried_credentials = true;
    // The form goes to the realm as it was given, not to token_url, because service and scope
    // travel in the body.
    response = post_token_form(realm, build_token_form(service, scope, *identity_token), follow, limit);
  } else {
    HttpHeaders headers = anonymous;
    if (credentials_allowed && basic_value) {
      carried_credentials = true;
      headers.emplace_back("Authorization", *basic_value);
    }
    response = run_curl_request({*token_url, std::move(headers), std::nullopt, follow, limit});
  }
  if (!response) return std::unexpected(response.error());
  // Reported before the retry below replaces the response, or the redirect of the first request
  // would go unnoticed.
  if (response->redirected) {
    report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthServerRedirect);
  }
  // Refused credentials do not rule out an anonymous token, so the service is asked once more by a
  // plain GET. A request that carried none is not repeated, as it would only be the same request
  // again.
  if (carried_credentials && (response->status == 401 || response->status == 403)) {
    response = run_curl_request({*token_url, anonymous, std::nullopt, follow, limit});
    if (!response) return std::unexpected(response.error());
    if (response->redirected) {
      report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthServerRedirect);
    }
  }
  return read_token_answer(*response, registry, hardening);
}

}  // namespace davuriderivo::oci
