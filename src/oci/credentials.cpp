/*
 * Turns environment variables, the engine client's config.json and the output of helper programs
 * into values for registry authorization. lookup_registry_credentials drives the search: a source
 * that returns an empty optional passes the turn to the next one, while a returned value ends the
 * search even if both of its fields are empty. User and password pairs from the different sources
 * meet in format_basic_authorization, whereas identity tokens are handed on as they are. The token
 * rule comes last and therefore returns plain credentials, possibly empty.
 */
#include "oci/credentials.hpp"

#include <cstdlib>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::oci {

// The site whose tokens GITHUB_TOKEN holds is the code-hosting site.
static_assert(base::is_joined(base::kHostingSiteBase, {"https://", kExpectedGithubHost}));

namespace {

// A character's position is its 6-bit value, so encoding indexes this table and decoding searches
// it.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An unset variable and one that is not valid UTF-8 look the same to callers. A variable set to
// nothing gives an empty string, which callers judge for themselves.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Gives 0 for "A" and 63 for "/". "=" and white space are not in the alphabet and give -1, which
// is how decode_base64 rejects them in the wrong place.
int base64_value(char c) {
  const auto position = kBase64Alphabet.find(c);
  return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

// The pointer refers into the given JSON value and lasts only as long as that value stays alive
// and unchanged. A non-object, a missing key and a member of another type all give null.
const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A user without a secret, or the reverse, makes no header. The result is still a found answer, so
// a helper that prints "{}" ends the lookup without credentials.
RegistryCredentials from_helper_answer(const CredentialHelperAnswer& answer) {
  RegistryCredentials credentials;
  if (answer.username && answer.secret) {
    credentials.basic_authorization = format_basic_authorization(*answer.username, *answer.secret);
  }
  credentials.identity_token = answer.identity_token;
  return credentials;
}

// Reads comma-separated "host|user|password" entries, and the first usable match wins. For r2, the
// text "r2||p,r2|u2|p:2" skips the first entry because its user is empty and takes u2 with "p:2".
// Nothing is trimmed, so " r2" with a leading space does not match r2.
std::optional<RegistryCredentials> from_environment_entries(std::string_view registry) {
  const auto value = unicode_env("DAVURIDERIVOS_OCI_AUTH");
  if (!value) return std::nullopt;
  std::string_view rest = *value;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    const auto first = entry.find('|');
    // When there is no first bar, npos is passed along. Adding 1 to it would wrap to 0 and start
    // the search at the beginning again.
    const auto second = first == std::string_view::npos ? first : entry.find('|', first + 1);
    // Exactly two bars are required, so a password that contains a bar makes its entry unusable.
    if (second != std::string_view::npos && entry.find('|', second + 1) == std::string_view::npos) {
      const std::string_view host = entry.substr(0, first);
      const std::string_view user = entry.substr(first + 1, second - first - 1);
      const std::string_view password = entry.substr(second + 1);
      if (host == registry && !host.empty() && !user.empty() && !password.empty()) {
        return RegistryCredentials{format_basic_authorization(user, password), std::nullopt};
      }
    }
    // This test must come before the prefix is removed: npos + 1 wraps to 0, nothing would be cut
    // off and the loop would not end.
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<nlohmann::json> read_engine_config() {
  std::string path;
  // A DOCKER_CONFIG that is set wins even when it is empty or its folder has no config.json. HOME
  // is not tried afterwards in those cases.
  if (const auto docker_config = unicode_env("DOCKER_CONFIG")) {
    path = base::join_path(*docker_config, "config.json");
  } else if (const char* home = std::getenv("HOME")) {
    path = base::join_path(base::join_path(home, ".docker"), "config.json");
  } else {
    return std::nullopt;
  }
  const auto text = base::read_text_file(path);
  if (!text) return std::nullopt;
  auto document = base::parse_json(*text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// A helper named for this registry goes first. If it gives no answer, the general store helper is
// asked before the stored entries get their turn.
std::optional<RegistryCredentials> from_helpers(const nlohmann::json& document, std::string_view registry) {
  if (const auto helpers = document.find("credHelpers"); helpers != document.end()) {
    if (const std::string* name = string_member(*helpers, registry)) {
      if (const auto answer = run_credential_helper(*name, registry)) return from_helper_answer(*answer);
    }
  }
  if (const std::string* store = string_member(document, "credsStore")) {
    if (const auto answer = run_credential_helper(*store, registry)) return from_helper_answer(*answer);
  }
  return std::nullopt;
}

RegistryCredentials from_token_rule(std::string_view registry) {
  if (registry != base::kDefaultRegistryHost) return {};
  const auto host = unicode_env("GITHUB_HOST");
  // An empty GITHUB_HOST counts as unset. Another host means the token belongs to a different
  // site, so it is not sent to the default registry.
  if (host && !host->empty() && *host != kExpectedGithubHost) return {};
  const auto token = unicode_env("GITHUB_TOKEN");
  if (!token || token->empty()) return {};
  return {format_basic_authorization("x-access-token", *token), std::nullopt};
}

}  // namespace

// Three bytes become four characters. For "a:" the group is 0x613a00, whose 6-bit parts 24, 19 and
// 40 give "YTo", and "=" fills the fourth place.
std::string format_basic_authorization(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  std::string encoded = "Basic ";
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    const std::size_t count = std::min<std::size_t>(3, plain.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      // Without the cast, a byte such as 0xff could be sign-extended and overwrite the bits of the
      // bytes before it.
      if (k < count) group |= static_cast<unsigned char>(plain[i + k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of count bytes fills count + 1 characters: one byte gives two characters and "==",
      // two bytes give three and "=".
      encoded.push_back(k <= count ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
  }
  return encoded;
}

// Empty text is valid and gives an empty string. For "YTp=" the group ends in the byte 0x40, which
// the padding would drop, so the text is refused although its length and characters are
// acceptable.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t padding = 0;
    // Padding is recognized only at the end of the last group. An "=" elsewhere goes through
    // base64_value and fails, as in "Og==Og==" or "Y=o=".
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      group <<= 6;
      // The shift has already been made, so a padded place adds six zero bits and the other bits
      // stay aligned.
      if (k >= 4 - padding) continue;
      const int value = base64_value(text[i + k]);
      if (value < 0) return std::nullopt;
      group |= static_cast<std::uint32_t>(value);
    }
    // Canonical padding: the bits that the padding drops must be zero.
    if ((padding == 1 && (group & 0xff) != 0) || (padding == 2 && (group & 0xffff) != 0)) return std::nullopt;
    for (std::size_t k = 0; k < 3 - padding; ++k) out.push_back(static_cast<char>((group >> (16 - 8 * k)) & 0xff));
  }
  return out;
}

std::optional<RegistryCredentials> find_stored_credentials(const nlohmann::json& document, std::string_view registry) {
  const auto auths = document.find("auths");
  if (auths == document.end() || !auths->is_object()) return std::nullopt;
  const std::string keys[] = {std::string(registry), "https://" + std::string(registry),
                              "https://" + std::string(registry) + "/v1/"};
  // An entry that exists but holds nothing usable does not stop the search. The next spelling of
  // the key is still tried.
  for (const std::string& key : keys) {
    const auto entry = auths->find(key);
    if (entry == auths->end()) continue;
    // An identity token hides an "auth" in the same entry, and the Basic value then stays empty.
    if (const std::string* token = string_member(*entry, "identitytoken")) {
      return RegistryCredentials{std::nullopt, *token};
    }
    if (const std::string* auth = string_member(*entry, "auth")) {
      // An "auth" that cannot be decoded, is not UTF-8 or has no colon is passed over, and the
      // entry's "username" and "password" get their chance.
      const auto decoded = decode_base64(*auth);
      if (decoded && base::is_valid_utf8(*decoded)) {
        // The first colon separates the two parts, so "user:pa:ss" means the user "user" and the
        // password "pa:ss".
        const auto colon = decoded->find(':');
        if (colon != std::string::npos) {
          return RegistryCredentials{format_basic_authorization(decoded->substr(0, colon), decoded->substr(colon + 1)),
                                     std::nullopt};
        }
      }
    }
    const std::string* user = string_member(*entry, "username");
    const std::string* password = string_member(*entry, "password");
    if (user != nullptr && password != nullptr) {
      return RegistryCredentials{format_basic_authorization(*user, *password), std::nullopt};
    }
  }
  return std::nullopt;
}

std::optional<CredentialHelperAnswer> run_credential_helper(std::string_view name, std::string_view registry) {
  // The name comes from a config file; with a "/" it would name an arbitrary program path.
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  // The registry text reaches the helper through a temporary file used as its standard input,
  // exactly as given and without a line feed.
  auto input = base::create_temp_file("davuriderivo-credential-helper", std::nullopt, registry);
  if (!input) return std::nullopt;
  base::ProcessCommand command;
  command.program = "docker-credential-" + std::string(name);
  command.args = {"get"};
  command.trace = base::TraceLevel::Info;
  command.stdin_path = *input;
  auto output = base::run_process_capture(command);
  ::unlink(input->c_str());
  // The temporary file is already gone here, whether or not the helper could start. A non-zero
  // exit discards the output even if it is valid JSON.
  if (!output || output->exit_code != 0) return std::nullopt;
  return parse_credential_helper_answer(output->stdout);
}

// JSON that is not an object still counts as an answer, with its three fields empty. Only text
// that cannot be parsed gives none.
std::optional<CredentialHelperAnswer> parse_credential_helper_answer(std::string_view text) {
  const auto answer = base::parse_json(text);
  if (!answer) return std::nullopt;
  const std::string* username = string_member(*answer, "Username");
  const std::string* secret = string_member(*answer, "Secret");
  CredentialHelperAnswer parsed;
  // With this user the secret is an identity token, not a password. It must not reach the user and
  // secret fields, or it would be sent as a Basic value.
  if (username != nullptr && *username == "<token>") {
    if (secret != nullptr) parsed.identity_token = *secret;
    return parsed;
  }
  if (username != nullptr) parsed.username = *username;
  if (secret != nullptr) parsed.secret = *secret;
  return parsed;
}

RegistryCredentials lookup_registry_credentials(std::string_view registry) {
  if (auto found = from_environment_entries(registry)) return std::move(*found);
  // The file is read only after the environment entries gave nothing. A document that is not an
  // object is skipped, and the token rule still applies.
  if (const auto document = read_engine_config(); document && document->is_object()) {
    if (auto found = from_helpers(*document, registry)) return std::move(*found);
    if (auto found = find_stored_credentials(*document, registry)) return std::move(*found);
  }
  return from_token_rule(registry);
}

}  // namespace davuriderivo::oci
