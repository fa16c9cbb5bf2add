/*
 * Finds the compose files behind a configuration, works out the project name and reads what the
 * files say about one service. load_compose_project drives it: collect the paths, wrap them in a
 * ComposeFileSet, resolve the name, then read the service and the version line. The set is shared
 * by all these steps and keeps each text and parsed document after first use, failures included.
 * Later files override earlier ones, so the service is read from first to last and a project name
 * is searched from last to first.
 */
#include "image/compose/project.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::image::compose {

namespace {

// The "=" belongs to the key, so a prefix test cannot match a longer variable name such as
// COMPOSE_FILE_X.
constexpr std::string_view kComposeFileKey = "COMPOSE_FILE=";
constexpr std::string_view kProjectNameKey = "COMPOSE_PROJECT_NAME=";

// The variable's value when it is set to valid UTF-8 text.
std::optional<std::string> environment_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Text that is not valid UTF-8 counts as unset. A variable set to nothing still gives an empty
  // string, a difference lookup_compose_variable depends on.
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string_view trim(std::string_view text) { return base::trim_unicode_white_space(text); }

// Lines split at "\n", a trailing "\r" removed from each.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the given text, which must outlive them. The result has at least one
  // line, and text ending in a line break gives an empty last one.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The trimmed, non-empty value of the first `KEY=` line of an env file (lines trimmed first).
std::optional<std::string> find_env_file_value(std::string_view text, std::string_view key) {
  for (const auto raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (!line.starts_with(key)) continue;
    const std::string_view value = trim(line.substr(key.size()));
    // An empty value does not end the search: after `COMPOSE_FILE=`, a later `COMPOSE_FILE=a.yml`
    // is still found.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string folder_text(const std::filesystem::path& folder) { return folder.string(); }

// The folder's own name as text; none when it has none or it is not valid UTF-8.
std::optional<std::string> folder_name(const std::filesystem::path& folder) {
  std::string name = folder.filename().string();
  if (name.empty() || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The project name the folder of the first compose file gives.
std::string project_name_from_folder(const std::filesystem::path& first_file) {
  // "../docker-compose.yml" beside the configuration is common: the folder is the one the compose
  // client itself would name the project after, not a literal "..".
  const std::filesystem::path folder = first_file.lexically_normal().parent_path();
  const auto name = folder_name(folder);
  if (name && *name == ".davuriderivo") {
    // The configuration folder's own name would be the same for every project, so the parent's
    // name is put in front: /work/app/.davuriderivo/compose.yml gives `app_davuriderivo`.
    return folder_name(folder.parent_path()).value_or("davuriderivo") + "_davuriderivo";
  }
  return name.value_or("davuriderivo");
}

// Plain range checks keep the result independent of the locale. A digit may continue a name but
// not start it, which is why "$1" is left alone during interpolation.
bool is_ascii_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_name_char(char c) { return is_ascii_name_start(c) || (c >= '0' && c <= '9'); }

std::string strip_outer(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return std::string(text);
}

// Appends the code point as UTF-8.
void append_utf8(std::string& out, std::string_view text, std::size_t pos, std::size_t length) {
  out.append(text.substr(pos, length));
}

// Gives null when `services` or the service itself is missing or no mapping, looking through YAML
// tags at each level. The pointer leads into the document and is valid only as long as that lives.
const YamlNode* service_entry(const YamlNode& document, const std::string& service) {
  const YamlNode* services = yaml_mapping_get(document, "services");
  if (services == nullptr || look_through_tags(*services).kind != YamlKind::Mapping) return nullptr;
  const YamlNode* entry = yaml_mapping_get(*services, service);
  if (entry == nullptr || look_through_tags(*entry).kind != YamlKind::Mapping) return nullptr;
  return &look_through_tags(*entry);
}

ComposeBuildInfo read_build_mapping(const YamlNode& build, const std::string& default_context) {
  ComposeBuildInfo info;
  // The default is set first and replaced only by a readable string, so a `context` of another
  // type leaves it in place. The other members follow the same pattern.
  info.context = default_context;
  if (const YamlNode* context = yaml_mapping_get(build, "context")) {
    if (auto text = yaml_string(*context)) info.context = *text;
  }
  if (const YamlNode* dockerfile = yaml_mapping_get(build, "dockerfile")) {
    if (auto text = yaml_string(*dockerfile)) info.dockerfile = *text;
  }
  if (const YamlNode* target = yaml_mapping_get(build, "target")) {
    if (auto text = yaml_string(*target)) info.target = *text;
  }
  if (const YamlNode* args = yaml_mapping_get(build, "args")) {
    if (look_through_tags(*args).kind == YamlKind::Mapping) info.args = read_build_args_map(look_through_tags(*args));
  }
  return info;
}

}  // namespace

bool is_compose_configuration(const nlohmann::json& config) {
  // The type check comes first because member lookups make sense only on an object. The file key
  // alone is not enough: without a string `service` the configuration is not treated as compose.
  if (!config.is_object() || !config.contains("dockerComposeFile")) return false;
  auto service = config.find("service");
  return service != config.end() && service->is_string();
}

std::optional<std::vector<std::string>> split_compose_file_list(const std::optional<std::string>& list,
                                                                const std::filesystem::path& base_folder) {
  // No list in, no list out, so a caller can try the environment variable and then the env file in
  // the same way.
  if (!list) return std::nullopt;
  const std::string base = folder_text(base_folder);
  std::vector<std::string> files;
  std::size_t start = 0;
  for (;;) {
    const auto end = list->find(':', start);
    const std::string piece = list->substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Relative pieces are resolved against the given folder: "a.yml:b.yml" with base /work gives
    // /work/a.yml and /work/b.yml.
    files.push_back(piece.empty() ? base : base::absolutize_path(base, piece));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (files.empty()) return std::nullopt;
  return files;
}

std::expected<std::vector<std::string>, std::string> collect_compose_files(
    const nlohmann::json& config, const std::filesystem::path& config_folder,
    const std::filesystem::path& workspace_folder) {
  const nlohmann::json* value = base::find_member(config, "dockerComposeFile");
  if (value == nullptr) return std::unexpected(std::string("Compose configuration must define dockerComposeFile"));
  const std::string folder = folder_text(config_folder);
  if (value->is_string()) return std::vector<std::string>{base::absolutize_path(folder, value->get<std::string>())};
  if (!value->is_array()) return std::unexpected(std::string("dockerComposeFile must be a string or array of strings"));
  if (!value->empty()) {
    std::vector<std::string> files;
    for (const auto& entry : *value) {
      // One entry that is no string fails the whole list; it is not skipped.
      if (!entry.is_string()) return std::unexpected(std::string("dockerComposeFile entries must be strings"));
      files.push_back(base::absolutize_path(folder, entry.get<std::string>()));
    }
    return files;
  }

  // An empty list leaves the choice to what compose itself would read in the workspace.
  if (auto listed = split_compose_file_list(environment_text("COMPOSE_FILE"), workspace_folder)) return *listed;
  const std::string workspace = folder_text(workspace_folder);
  // An env file that cannot be read is no error at this point, and the search goes on to the
  // default file names.
  if (auto env_text = base::read_text_file(base::join_path(workspace, ".env"))) {
    if (auto listed = split_compose_file_list(find_env_file_value(*env_text, kComposeFileKey), workspace_folder))
      return *listed;
  }
  // The main file is listed without a check, so its absence shows up only when it is read. The
  // override file is optional and is added just when it exists; the error code keeps a failed
  // check from throwing.
  std::vector<std::string> files{base::join_path(workspace, "docker-compose.yml")};
  const std::string override_file = base::join_path(workspace, "docker-compose.override.yml");
  std::error_code error;
  if (std::filesystem::is_regular_file(override_file, error)) files.push_back(override_file);
  return files;
}

// The sizes come from `files_` because the parameter has already been moved from. The class must
// therefore declare `files_` before the other two members.
ComposeFileSet::ComposeFileSet(std::vector<std::string> files)
    : files_(std::move(files)), texts_(files_.size()), documents_(files_.size()) {}

ComposeFileSet::ComposeFileSet(std::vector<std::string> files, std::vector<std::string> texts)
    : ComposeFileSet(std::move(files)) {
  // Given texts fill the cache, so those files are not read from disk. If fewer texts than files
  // are given, the rest are read on demand; surplus texts are ignored.
  for (std::size_t i = 0; i < texts_.size() && i < texts.size(); ++i) texts_[i] = std::move(texts[i]);
}

const std::expected<std::string, std::string>& ComposeFileSet::text(std::size_t index) {
  // A failed read is stored too and is not tried again. The index is not checked and must be below
  // the number of files.
  if (!texts_[index]) texts_[index] = base::read_text_file(files_[index], "compose file");
  return *texts_[index];
}

const std::expected<YamlValue, std::string>& ComposeFileSet::document(std::size_t index) {
  if (!documents_[index]) {
    const auto& text = this->text(index);
    if (!text) {
      // A read error is copied into the document slot, so callers of document() need to check only
      // one result for both reading and parsing.
      documents_[index] = std::unexpected(text.error());
    } else {
      documents_[index] = parse_yaml(*text);
    }
  }
  return *documents_[index];
}

std::expected<std::string, std::string> resolve_compose_project_name(ComposeFileSet& files) {
  // A value made up of white space only counts as unset, and the search moves on.
  if (auto name = environment_text("COMPOSE_PROJECT_NAME"); name && !trim(*name).empty()) {
    return sanitize_compose_project_name(*name);
  }
  // A first file without a folder part is refused along with an empty list, since the steps below
  // look in that folder.
  if (files.files().empty() || !std::filesystem::path(files.files().front()).has_parent_path()) {
    return std::unexpected(std::string("Compose configuration must define at least one compose file"));
  }
  const std::filesystem::path first(files.files().front());
  const std::filesystem::path env_path = first.parent_path() / ".env";
  std::error_code error;
  // A missing env file clears the error code and is skipped. If the check itself fails, the read
  // is still tried, so that the problem is reported instead of passed over.
  if (std::filesystem::exists(env_path, error) || error) {
    auto env_text = base::read_text_file(env_path.string(), "compose .env file");
    if (!env_text) return std::unexpected(env_text.error());
    if (auto name = find_env_file_value(*env_text, kProjectNameKey)) return sanitize_compose_project_name(*name);
  }
  // Counts down from the last file; testing before the decrement makes index 0 the final one and
  // keeps the unsigned counter from wrapping within the loop.
  for (std::size_t i = files.files().size(); i-- > 0;) {
    const auto& text = files.text(i);
    if (!text) return std::unexpected(text.error());
    for (const auto line : split_lines(*text)) {
      // This scans lines without parsing the YAML. `name:` has to start at the first column, so
      // indented names inside services do not match.
      if (line.empty() || line.front() == ' ' || line.front() == '\t' || !line.starts_with("name:")) continue;
      const std::string_view rest = trim(line.substr(5));
      if (rest.empty()) continue;
      // Variables are filled in before the name is reduced: `name: ${APP:-Demo}` gives `demo` when
      // APP is unset or empty.
      return sanitize_compose_project_name(interpolate_compose_value(rest));
    }
  }
  return sanitize_compose_project_name(project_name_from_folder(first));
}

std::string interpolate_compose_value(std::string_view text) {
  // Double quotes are removed first and then single ones, so a value wrapped in both loses both.
  const std::string value = strip_outer(strip_outer(text, '"'), '\'');
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const char c = value[i];
    // A "$" at the very end has nothing to introduce and is copied as it is.
    if (c != '$' || i + 1 >= value.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = value[i + 1];
    if (next == '$') {
      out += '$';
      // Both signs are consumed together, so "$$HOME" gives the text `$HOME` and not the
      // variable's value.
      i += 2;
    } else if (next == '{') {
      const auto close = value.find('}', i + 2);
      if (close == std::string::npos) {
        // Without a closing brace the rest is copied unchanged and the loop ends.
        out.append(value, i, std::string::npos);
        break;
      }
      // The expression lies between the braces: for `${A}` at i = 0, close is 3, so one character
      // is taken from position 2.
      out += lookup_compose_variable(std::string_view(value).substr(i + 2, close - i - 2));
      i = close + 1;
    } else if (is_ascii_name_start(next)) {
      // Takes the longest run of name characters: "$APP_1-x" looks up APP_1 and continues at "-".
      std::size_t end = i + 1;
      while (end < value.size() && is_ascii_name_char(value[end])) ++end;
      out += lookup_compose_variable(std::string_view(value).substr(i + 1, end - i - 1));
      i = end;
    } else {
      out += '$';
      ++i;
    }
  }
  return out;
}

std::string lookup_compose_variable(std::string_view expression) {
  // ":-" has to be tested before "-", which it contains; otherwise `A:-x` would look up a variable
  // called "A:". With A set but empty, `A:-x` gives "x" while `A-x` gives "".
  if (const auto pos = expression.find(":-"); pos != std::string_view::npos) {
    auto value = environment_text(std::string(expression.substr(0, pos)));
    if (value && !value->empty()) return *value;
    // The default is interpolated as well, so it may hold variables or quotes of its own. It is
    // shorter than the expression, which bounds the recursion.
    return interpolate_compose_value(expression.substr(pos + 2));
  }
  if (const auto pos = expression.find('-'); pos != std::string_view::npos) {
    if (auto value = environment_text(std::string(expression.substr(0, pos)))) return *value;
    return interpolate_compose_value(expression.substr(pos + 1));
  }
  return environment_text(std::string(expression)).value_or("");
}

// Characters outside the permitted set are dropped, not replaced: "My App.v2" becomes "myappv2".
// The result can be empty when nothing permitted is left.
std::string sanitize_compose_project_name(std::string_view text) {
  std::string out;
  for (const char c : base::lowercase_text(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  return out;
}

// No result means the value has an unusable type, and the caller then keeps what an earlier file
// gave. An empty list is a real result and replaces it.
std::optional<std::vector<std::string>> split_compose_command(const YamlNode& value) {
  switch (value.kind) {
    case YamlKind::Null:
      return std::vector<std::string>{};
    case YamlKind::Sequence: {
      std::vector<std::string> words;
      for (const auto& item : value.items) {
        // List items are taken as whole words and not split at spaces; items that are no scalars
        // are left out.
        if (auto text = yaml_scalar_to_string(*item)) words.push_back(std::move(*text));
      }
      return words;
    }
    case YamlKind::String:
      break;
    default:
      return std::nullopt;
  }

  const std::string_view text = value.text;
  std::vector<std::string> words;
  std::string word;
  char open_quote = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto character = base::decode_utf8_at(text, pos);
    // Comparing single bytes works here because every byte of a multi-byte UTF-8 character is
    // above the ASCII range and cannot match a quote or backslash.
    const char c = text[pos];
    if (open_quote == '\'') {
      if (c == '\'') {
        open_quote = 0;
      } else {
        append_utf8(word, text, pos, character.length);
      }
      pos += character.length;
      continue;
    }
    if (c == '\\') {
      pos += 1;
      if (pos < text.size()) {
        const auto escaped = base::decode_utf8_at(text, pos);
        append_utf8(word, text, pos, escaped.length);
        pos += escaped.length;
      }
      continue;
    }
    if (open_quote == '"') {
      if (c == '"') {
        open_quote = 0;
      } else {
        append_utf8(word, text, pos, character.length);
      }
      pos += character.length;
      continue;
    }
    if (c == '\'' || c == '"') {
      // Opening a quote does not end the current word, so `a"b c"d` gives the one word `ab cd`.
      open_quote = c;
    } else if (base::is_unicode_white_space(character.value)) {
      if (!word.empty()) words.push_back(std::move(word));
      // After the move the string's content is unspecified, so it must be cleared before the next
      // word starts.
      word.clear();
    } else {
      append_utf8(word, text, pos, character.length);
    }
    pos += character.length;
  }
  if (open_quote != 0) {
    // An unclosed quote is put back in front of the last word: `echo "a b` gives `echo` and `"a
    // b`.
    words.push_back(std::string(1, open_quote) + word);
  } else if (!word.empty()) {
    words.push_back(std::move(word));
  }
  return words;
}

std::map<std::string, std::string> read_build_args_map(const YamlNode& mapping) {
  std::map<std::string, std::string> args;
  for (const auto& [key, value] : mapping.entries) {
    auto name = yaml_scalar_to_string(*key);
    auto text = yaml_scalar_to_string(*value);
    // A pair is skipped unless both sides are scalars. When a name is repeated, the later value
    // wins.
    if (!name || !text) continue;
    args.insert_or_assign(std::move(*name), std::move(*text));
  }
  return args;
}

std::expected<ComposeServiceInfo, std::string> read_compose_service_info(ComposeFileSet& files,
                                                                         const std::string& service) {
  const auto not_found = [&] {
    return std::unexpected(fmt::format("Unable to locate compose service `{}` in compose configuration", service));
  };
  if (files.files().empty()) return not_found();
  const std::filesystem::path first_folder = std::filesystem::path(files.files().front()).parent_path();
  // Every file's build uses the first file's folder as its default context, not the folder of the
  // file that declares it.
  const std::string default_context = first_folder.empty() ? "." : config::path_display_text(first_folder);

  ComposeServiceInfo info;
  bool defined = false;
  for (std::size_t i = 0; i < files.files().size(); ++i) {
    const auto& document = files.document(i);
    // A file that cannot be read or parsed fails the call, even if another file defines the
    // service.
    if (!document) return std::unexpected(document.error());
    const YamlNode* entry = service_entry(**document, service);
    if (entry == nullptr) continue;
    defined = true;
    if (const YamlNode* build = yaml_mapping_get(*entry, "build")) {
      // Stays true once set, even when a later file's `build` has an unusable type and clears the
      // details below.
      info.declares_build = true;
      if (build->kind == YamlKind::Mapping) {
        // A later build mapping replaces the earlier one as a whole, arguments included; the two
        // are not merged.
        info.build = read_build_mapping(*build, default_context);
      } else if (build->kind == YamlKind::String) {
        // The short form names only the context, so the Dockerfile gets its usual name and there
        // is no target or argument.
        info.build = ComposeBuildInfo{build->text, "Dockerfile", std::nullopt, {}};
      } else {
        info.build.reset();
      }
    }
    if (const YamlNode* image = yaml_mapping_get(*entry, "image")) {
      if (auto text = yaml_string(*image)) info.image = *text;
    }
    if (const YamlNode* user = yaml_mapping_get(*entry, "user")) {
      if (auto text = yaml_string(*user)) info.user = *text;
    }
    if (const YamlNode* entrypoint = yaml_mapping_get(*entry, "entrypoint")) {
      if (auto words = split_compose_command(*entrypoint)) info.entrypoint = std::move(*words);
    }
    if (const YamlNode* command = yaml_mapping_get(*entry, "command")) {
      if (auto words = split_compose_command(*command)) info.command = std::move(*words);
    }
  }
  // The flag, not the content, decides: a service with an empty mapping is found, although all its
  // fields stay unset.
  if (!defined) return not_found();
  return info;
}

std::expected<std::string, std::string> read_compose_version_line(ComposeFileSet& files) {
  if (files.files().empty()) return std::string();
  const auto& text = files.text(0);
  if (!text) return std::unexpected(text.error());
  for (const auto line : split_lines(*text)) {
    const std::string_view trimmed = trim(line);
    // Only the first file is asked for its version. The blank line is part of the result, so the
    // text can go straight in front of what follows; without a version the result is empty.
    if (trimmed.starts_with("version:")) return fmt::format("{}\n\n", trimmed);
  }
  return std::string();
}

std::expected<std::optional<ComposeProject>, std::string> load_compose_project(const config::ResolvedConfig& config) {
  // A configuration that does not use compose is a success with an empty optional, which callers
  // must tell apart from an error.
  if (!is_compose_configuration(config.config)) return std::optional<ComposeProject>{};
  const std::filesystem::path config_folder =
      config.config_path.has_parent_path() ? config.config_path.parent_path() : config.workspace_folder;
  auto files = collect_compose_files(config.config, config_folder, config.workspace_folder);
  if (!files) return std::unexpected(files.error());

  ComposeProject project;
  project.service = config.config.at("service").get<std::string>();
  // The list is copied here because the next line moves it into the set.
  project.compose_files = *files;
  ComposeFileSet set(std::move(*files));
  auto name = resolve_compose_project_name(set);
  if (!name) return std::unexpected(name.error());
  project.project_name = std::move(*name);
  auto info = read_compose_service_info(set, project.service);
  if (!info) return std::unexpected(info.error());
  project.service_info = std::move(*info);
  // Either condition is enough, so a service whose `build` could not be understood still counts as
  // one that builds.
  project.builds = project.service_info.build.has_value() || project.service_info.declares_build;
  // Every file has been read and parsed by now, so neither of these reads a file again.
  project.version_line = read_compose_version_line(set).value_or("");
  // The dereference holds because read_compose_service_info has gone through every document and
  // returned early on the first failure.
  for (std::size_t i = 0; i < set.files().size(); ++i) project.documents.push_back(*set.document(i));
  return std::optional<ComposeProject>(std::move(project));
}

}  // namespace davuriderivo::image::compose
