/*
 * Decides the option values, the replaced text and the omitted paths for a Template's files. The
 * map is built first, with arguments over defaults, and substitution then looks names up in it
 * during a single pass. The omit check is independent of both and works on one relative path at a
 * time.
 */
#include "commands/collections/templates_apply_rules.hpp"

#include <algorithm>

#include "base/jsonc.hpp"

namespace davuriderivo::commands::collections {

namespace {

using nlohmann::json;

constexpr std::string_view kPlaceholderMarker = "${templateOption:";

}  // namespace

json build_template_option_map(const json& metadata, const json& template_args) {
  json map = json::object();
  const json& options = base::member_or_null(metadata, "options");
  if (options.is_object()) {
    // An option without a "default" gets no entry, so its placeholder stays in the text unless an
    // argument supplies it.
    for (const auto& [name, option] : options.items()) {
      if (const json* value = base::find_member(option, "default")) map[name] = *value;
    }
  }
  if (template_args.is_object()) {
    for (const auto& [name, value] : template_args.items()) map[name] = value;
  }
  return map;
}

std::string substitute_template_options(std::string_view text, const json& option_map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t marker = text.find(kPlaceholderMarker, pos);
    if (marker == std::string_view::npos) break;
    const std::size_t name_start = marker + kPlaceholderMarker.size();
    const std::size_t close = text.find('}', name_start);
    // Without a "}" after this marker, no later marker can be closed either, so the scan ends.
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, marker - pos));
    const std::string_view name = text.substr(name_start, close - name_start);
    if (const json* value = base::find_member(option_map, name)) {
      out += value->is_string() ? value->get_ref<const std::string&>() : base::to_compact_json(*value);
    } else {
      out.append(text.substr(marker, close + 1 - marker));
    }
    // The scan resumes in the source text after the "}", so placeholders inside an inserted value
    // are not expanded.
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

bool is_omitted_template_path(std::string_view relative_path, const std::vector<std::string>& omit_paths) {
  std::string path(relative_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  for (const std::string& entry : omit_paths) {
    if (entry.ends_with("/*")) {
      const std::string_view folder = std::string_view(entry).substr(0, entry.size() - 2);
      if (path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/')) {
        return true;
      }
    } else if (path == entry) {
      return true;
    }
  }
  return false;
}

}  // namespace davuriderivo::commands::collections
