/*
 * Expands `${...}` variables in text and JSON values. The string scanner cuts out each variable
 * and hands its inside to one resolver, where nullopt means "keep the text as written" and an
 * empty string is a real replacement. The pointers given select the phase: a context resolves the
 * host-side kinds, a container environment only `containerEnv`, so the local phase leaves the
 * latter for a second pass over the same value.
 */
#include "config/substitution.hpp"

#include <array>
#include <vector>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::config {

namespace {

using base::EnvMap;

// Returns at least one piece, because the tail is pushed even when empty: "" gives one empty piece
// and "localEnv:" gives two. The views point into `inner`.
std::vector<std::string_view> split_inner(std::string_view inner) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto colon = inner.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(inner.substr(start));
      return pieces;
    }
    pieces.push_back(inner.substr(start, colon - start));
    start = colon + 1;
  }
}

// The fallback serves only a missing name; a variable set to "" yields "". A missing name without
// a fallback also yields "", so the variable vanishes from the text.
std::string lookup_with_default(const EnvMap& env, std::string_view name,
                                const std::optional<std::string_view>& fallback) {
  if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
  return fallback ? std::string(*fallback) : std::string();
}

std::optional<std::string> resolve_variable(std::string_view inner, const SubstitutionContext* context,
                                            const EnvMap* container_env) {
  const auto pieces = split_inner(inner);
  const std::string_view kind = pieces[0];
  std::optional<std::string_view> argument;
  std::optional<std::string_view> fallback;
  if (pieces.size() > 1) argument = pieces[1];
  if (pieces.size() > 2) fallback = pieces[2];

  if (kind == "env" || kind == "localEnv") {
    if (!context || !argument) return std::nullopt;
    return lookup_with_default(context->local_env, *argument, fallback);
  }
  if (kind == "containerEnv") {
    if (!container_env || !argument) return std::nullopt;
    return lookup_with_default(*container_env, *argument, fallback);
  }
  if (!context) return std::nullopt;
  if (kind == "localWorkspaceFolder") {
    return path_display_text(context->local_workspace_folder);
  }
  if (kind == "localWorkspaceFolderBasename") {
    const auto& native = context->local_workspace_folder.native();
    // Without a valid UTF-8 name the whole path is used, not its last part: "/" stays "/".
    if (auto name = last_path_component(native); name && base::is_valid_utf8(*name)) return name;
    return base::to_utf8_lossy(native);
  }
  if (kind == "containerWorkspaceFolder") {
    return context->container_workspace_folder;
  }
  if (kind == "containerWorkspaceFolderBasename") {
    if (!context->container_workspace_folder) return std::nullopt;
    return last_path_component(*context->container_workspace_folder);
  }
  if (kind == "davuriderivoId") {
    // An empty label set would still have a digest, so it is treated as "not known yet" and the
    // variable stays.
    if (context->id_labels.empty()) return std::nullopt;
    return compute_davuriderivo_id(context->id_labels);
  }
  return std::nullopt;
}

// Replaces, in place, every string of the value that holds a variable; keys are left alone.
template <typename Substitute>
void substitute_strings_in_place(nlohmann::json& value, const Substitute& substitute) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    if (text.find("${") != std::string::npos) text = substitute(text);
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) substitute_strings_in_place(element, substitute);
  }
}

// Emits one digit for every five bits, highest first. At most 4 bits are left when a byte arrives,
// and the mask hides older bits still in `buffer`. For 32 bytes, 51 digits use 255 bits; the last
// bit, padded with four zeros, makes the 52nd.
std::string encode_base32hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve((size * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

// True when a string anywhere in `value` holds `needle`.
bool any_string_contains(const nlohmann::json& value, std::string_view needle) {
  if (value.is_string()) return value.get_ref<const std::string&>().find(needle) != std::string::npos;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) {
      if (any_string_contains(element, needle)) return true;
    }
  }
  return false;
}

}  // namespace

// Remembers the last piece that is neither empty nor ".", so "/a/b/." gives "b". A ".." is
// rejected only when it ends up last: "/a/.." gives none, but "../b" gives "b".
std::optional<std::string> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::string substitute_variables_in_string(std::string_view text, const SubstitutionContext* context,
                                           const EnvMap* container_env) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto open = text.find("${", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    // The first "}" closes the variable, so variables do not nest: the inside of
    // `${localEnv:A:${x}}` is `localEnv:A:${x`.
    const auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      return out;
    }
    const auto inner = text.substr(open + 2, close - open - 2);
    if (auto replacement = resolve_variable(inner, context, container_env)) {
      out += *replacement;
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
}

nlohmann::json substitute_local_variables_in_value(const nlohmann::json& value, const SubstitutionContext& context) {
  nlohmann::json out = value;
  substitute_strings_in_place(
      out, [&](const std::string& text) { return substitute_variables_in_string(text, &context, nullptr); });
  return out;
}

nlohmann::json substitute_container_env_in_value(nlohmann::json value, const EnvMap& container_env) {
  substitute_strings_in_place(
      value, [&](const std::string& text) { return substitute_variables_in_string(text, nullptr, &container_env); });
  return value;
}

bool mentions_container_env(const nlohmann::json& value) { return any_string_contains(value, "${containerEnv:"); }

nlohmann::json apply_local_substitution(const SubstitutionContext& context, nlohmann::json value) {
  SubstitutionContext completed = context;
  if (completed.container_workspace_folder) {
    std::string folder = std::move(*completed.container_workspace_folder);
    // Cleared before the call so that a folder naming itself finds no value and keeps that
    // reference as written. Moving the string out is not enough, since the optional would still
    // count as set.
    completed.container_workspace_folder.reset();
    completed.container_workspace_folder = substitute_variables_in_string(folder, &completed, nullptr);
  }
  substitute_strings_in_place(
      value, [&](const std::string& text) { return substitute_variables_in_string(text, &completed, nullptr); });
  return value;
}

// Searches for the bare name, because `${davuriderivoId:fallback}` resolves too. A plain mention
// outside a variable also gives true.
bool names_id_label_variable(const nlohmann::json& value) { return any_string_contains(value, "davuriderivoId"); }

std::string compute_davuriderivo_id(const IdLabels& labels) {
  // The default nlohmann object sorts its keys, so the order of the labels cannot reach the
  // digest.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : labels) object[name] = value;
  const std::string text = base::to_compact_json(object);

  const auto digest = base::compute_sha256(text);
  return encode_base32hex_lower(digest.data(), digest.size());
}

}  // namespace davuriderivo::config
