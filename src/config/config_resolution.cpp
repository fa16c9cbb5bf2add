/*
 * Settles which configuration file and workspace folder a request means, reads the document and
 * substitutes the variables in it. The loading functions start from one shared lookup, which
 * yields both paths and the override file, if any. With an override the content comes from that
 * file, while the reported config path remains that of the regular configuration. Default labels
 * are computed from the two paths and feed the substitution, whose container folder has to be
 * known before the whole document is processed. Errors keep a kind, so that a file that was not
 * found can be told from other failures.
 */
#include "config/config_resolution.hpp"

#include <unistd.h>

#include <system_error>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "config/mounts.hpp"
#include "config/substitution.hpp"
#include "config/workspace.hpp"

namespace davuriderivo::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFolderName = ".davuriderivo";

// Resolves symbolic links and relative parts. fs::canonical fails for a path that does not exist,
// and the path then comes back exactly as given, so callers can't take the result as proof of
// existence.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The error_code overload does not throw; a missing or unreadable path simply counts as "no file".
// Symbolic links to regular files are accepted.
bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<fs::path, std::string> current_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::unexpected(base::os_error_text(ec.value()));
  return cwd;
}

// The location together with the override file, so one call chain locates only once.
struct Located {
  ConfigLocation location;
  std::optional<fs::path> override_path;
};

ConfigError other_error(std::string message) { return ConfigError{ConfigErrorKind::Other, std::move(message)}; }

// Works in two rounds: a preliminary folder serves to find the file, then the final workspace
// folder is chosen, which may in turn depend on the file found.
std::expected<Located, ConfigError> locate(const options::ConfigRequest& request) {
  if (request.missing_value) return std::unexpected(other_error(*request.missing_value));
  const auto& workspace_arg = request.workspace_folder;
  const auto& config_arg = request.config;
  auto override_path = resolve_override_config_path(request);
  if (!override_path) return std::unexpected(other_error(std::move(override_path.error())));

  fs::path preliminary;
  std::optional<fs::path> explicit_config;
  if (config_arg) explicit_config = fs::path(*config_arg);
  if (workspace_arg) {
    // A relative --config stays relative here and is joined to this folder further down. With
    // workspace folder "/w", "a.json" means "/w/a.json"; without that option it is taken from the
    // current directory.
    preliminary = fs::path(*workspace_arg);
  } else {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(other_error("Unable to determine workspace folder"));
    if (explicit_config) {
      // Relative to the current directory; joined once here so the lookup below does not join it
      // to the derived folder a second time.
      explicit_config = fs::path(base::absolutize_path(cwd->native(), explicit_config->native()));
      preliminary = derive_workspace_folder_from_config_path(*explicit_config);
    } else if (*override_path) {
      preliminary = derive_workspace_folder_from_config_path(**override_path);
    } else {
      preliminary = *cwd;
    }
  }

  fs::path config_path;
  // With an override the regular configuration file need not exist. Its path is built without a
  // check and serves as the reported location, while the content is read from the override.
  if (*override_path) {
    config_path = canonical_or_same(build_config_file_path(preliminary, explicit_config));
  } else {
    auto found = find_config_file(preliminary, explicit_config);
    if (!found) return std::unexpected(found.error());
    config_path = std::move(*found);
  }

  fs::path workspace_folder;
  // An explicit workspace folder wins. With neither --config nor an override, the searched folder
  // is used; otherwise the folder is derived from --config first and from the override only when
  // --config is absent.
  if (workspace_arg) {
    workspace_folder = canonical_or_same(fs::path(*workspace_arg));
  } else if (!config_arg && !*override_path) {
    workspace_folder = canonical_or_same(preliminary);
  } else if (config_arg) {
    // Derived from the canonical path, so a --config that is a symbolic link to an existing file
    // yields the folder of the link's target.
    workspace_folder = derive_workspace_folder_from_config_path(config_path);
  } else {
    workspace_folder = derive_workspace_folder_from_config_path(**override_path);
  }
  return Located{ConfigLocation{std::move(workspace_folder), std::move(config_path)}, std::move(*override_path)};
}

// The container workspace folder that `${containerWorkspaceFolder}` stands for while loading.
std::string substitution_container_folder(const nlohmann::json& config, const SubstitutionContext& context,
                                          const fs::path& workspace_folder,
                                          const options::WorkspaceMountOptions& mount_options) {
  if (config.is_object()) {
    if (auto it = config.find("workspaceFolder"); it != config.end() && it->is_string()) {
      // The context has no container folder yet, since this function is what computes it; only the
      // other fields are available to this string and to the mount below.
      return substitute_variables_in_string(it->get_ref<const std::string&>(), &context, nullptr);
    }
    if (auto it = config.find("workspaceMount"); it != config.end() && it->is_string()) {
      auto mount = substitute_variables_in_string(it->get_ref<const std::string&>(), &context, nullptr);
      // A mount without a readable target falls through. The "workspaceMount" test below then
      // rules out "/", and the folder is derived from the local workspace.
      if (auto target = read_mount_target(mount)) return *target;
    }
    const auto service = config.find("service");
    // The two contains() tests are not redundant: a "workspaceFolder" that is not a string gets
    // past the branches above, yet still prevents "/".
    if (config.contains("dockerComposeFile") && service != config.end() && service->is_string() &&
        !config.contains("workspaceFolder") && !config.contains("workspaceMount")) {
      return "/";
    }
  }
  return derive_workspace_mount(workspace_folder, mount_options).container_workspace_folder;
}

// `default_labels` are the location's, computed once by the caller.
nlohmann::json substitute_parsed(const options::ConfigRequest& request, const ConfigLocation& location,
                                 nlohmann::json parsed, const std::optional<IdLabels>& id_labels,
                                 const std::vector<LabelPair>& default_labels) {
  // Labels passed in by the caller replace those collected from the request and the defaults; the
  // two sets are not merged.
  SubstitutionContext context{
      .local_workspace_folder = location.workspace_folder,
      .container_workspace_folder = std::nullopt,
      .local_env = read_host_environment(),
      .id_labels = id_labels ? *id_labels : collect_id_labels(request.id_labels, default_labels),
  };
  // A second step, because the folder may itself contain variables that need the context's other
  // fields. It must precede the substitution of the document, which uses the finished context.
  context.container_workspace_folder =
      substitution_container_folder(parsed, context, location.workspace_folder, request.workspace_mount);
  return apply_local_substitution(context, std::move(parsed));
}

// The record of a loaded configuration substituted: the one computation of its default labels
// serves the substitution and every later reader of the record.
ResolvedConfig substitute_into_record(const options::ConfigRequest& request, ConfigLocation location,
                                      nlohmann::json parsed, const std::optional<IdLabels>& id_labels) {
  // The labels and the substitution both read `location`, so they have to come before its paths
  // are moved into the record.
  auto default_labels = build_default_id_labels(location.workspace_folder, location.config_path);
  auto config = substitute_parsed(request, location, std::move(parsed), id_labels, default_labels);
  return ResolvedConfig{
      .workspace_folder = std::move(location.workspace_folder),
      .config_path = std::move(location.config_path),
      .config = std::move(config),
      .default_id_labels = std::move(default_labels),
  };
}

// The file whose content is the configuration's: the override file when one is given.
const fs::path& content_file(const Located& located) {
  // Returns a reference into `located`, valid only as long as that object lives and its paths have
  // not been moved out.
  return located.override_path ? *located.override_path : located.location.config_path;
}

// What content_file is read as, for a message that names it.
std::string_view content_file_role(const Located& located) {
  return located.override_path ? "override configuration file" : "configuration file";
}

// Only a command that rewrites the file keeps its text; the others read it in pieces.
enum class KeepText { No, Yes };

// Shared by the variant that keeps the file's text and the one that tolerates an absent file;
// `keep` decides whether config_text is filled or left empty.
std::expected<ResolvedConfigFile, ConfigError> resolve_with_text(const options::ConfigRequest& request,
                                                                 const std::optional<IdLabels>& id_labels,
                                                                 KeepText keep) {
  auto located = locate(request);
  if (!located) return std::unexpected(located.error());
  // Refers into `located`, so it may be used only until the paths are moved into the result below.
  const fs::path& file = content_file(*located);
  std::string text;
  std::expected<nlohmann::json, std::string> parsed;
  // The text is read once and parsed from that same string, so config_text and config describe the
  // same content even if the file changes on disk meanwhile.
  if (keep == KeepText::Yes) {
    auto read = base::read_text_file(file.string(), content_file_role(*located));
    if (!read) return std::unexpected(other_error(std::move(read.error())));
    text = std::move(*read);
    parsed = base::parse_jsonc(text);
  } else {
    parsed = base::read_jsonc_file(file.string(), content_file_role(*located));
  }
  // Read and parse failures get the kind Other, so resolve_optional_configuration never treats a
  // broken file as an absent one.
  if (!parsed) return std::unexpected(other_error(std::move(parsed.error())));
  const auto default_labels =
      build_default_id_labels(located->location.workspace_folder, located->location.config_path);
  auto config = substitute_parsed(request, located->location, std::move(*parsed), id_labels, default_labels);
  return ResolvedConfigFile{
      .workspace_folder = std::move(located->location.workspace_folder),
      .config_path = std::move(located->location.config_path),
      .config_text = std::move(text),
      .config = std::move(config),
  };
}

}  // namespace

// Stops before reading the content, so a file that does not parse is no error here. An override
// must still exist, although its path is left out of the result.
std::expected<ConfigLocation, ConfigError> locate_configuration(const options::ConfigRequest& request) {
  auto located = locate(request);
  if (!located) return std::unexpected(located.error());
  return std::move(located->location);
}

std::expected<std::optional<fs::path>, std::string> resolve_override_config_path(
    const options::ConfigRequest& request) {
  // An empty optional inside a successful result means that no override was asked for; an override
  // that can't be found is an error instead.
  if (!request.override_config) return std::optional<fs::path>{};
  fs::path path(*request.override_config);
  // Relative to the current directory even when a workspace folder is given, unlike --config.
  if (path.is_relative()) {
    auto cwd = current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    path = fs::path(base::absolutize_path(cwd->native(), path.native()));
  }
  if (!regular_file_exists(path)) {
    return std::unexpected("Unable to locate an override dev container config at " + path_display_text(path));
  }
  return std::optional<fs::path>(canonical_or_same(path));
}

// Takes the parent of the innermost configuration folder on the path, or else the file's own
// directory. "/w/.davuriderivo/sub/davuriderivo.json" gives "/w", and so does
// "/w/.davuriderivo.json", because names are compared as whole components.
fs::path derive_workspace_folder_from_config_path(const fs::path& path) {
  // Components as the walk over the path's ancestors sees them: "." and empty pieces dropped.
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part.native() == ".") continue;
    parts.push_back(part);
  }
  const auto join = [&](std::size_t count) {
    fs::path joined;
    for (std::size_t i = 0; i < count; ++i) joined /= parts[i];
    return joined;
  };
  // Runs from the last component to the first, so the innermost match wins; the test decrements
  // the unsigned index only after comparing it, which keeps index 0 included and ends the loop
  // cleanly.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i].native() == kConfigFolderName) return canonical_or_same(join(i));
  }
  // An empty path and the bare root have no last component to drop, so they stand for themselves.
  if (parts.empty() || (parts.size() == 1 && path.has_root_directory())) return canonical_or_same(path);
  return canonical_or_same(join(parts.size() - 1));
}

// The order is the precedence: when both files exist, the one inside the configuration folder is
// used.
std::optional<fs::path> find_default_config_file(const fs::path& workspace_folder) {
  fs::path candidate = workspace_folder / kConfigFolderName / "davuriderivo.json";
  if (regular_file_exists(candidate)) return candidate;
  candidate = workspace_folder / ".davuriderivo.json";
  if (regular_file_exists(candidate)) return candidate;
  return std::nullopt;
}

std::expected<fs::path, ConfigError> find_config_file(const fs::path& workspace_folder,
                                                      const std::optional<fs::path>& explicit_config) {
  // The one place in this code that produces the kind NotFound, on which
  // resolve_optional_configuration depends.
  const auto not_found = [](const fs::path& candidate) {
    return std::unexpected(ConfigError{ConfigErrorKind::NotFound,
                                       "Unable to locate a dev container config at " + path_display_text(candidate)});
  };
  if (!explicit_config) {
    if (auto found = find_default_config_file(workspace_folder)) return canonical_or_same(*found);
    // Two places were tried, but the message names only the second.
    return not_found(workspace_folder / ".davuriderivo.json");
  }
  // An explicit path gets no fallback to the default names. One that is already absolute, as when
  // locate joined it to the current directory, is not joined to the folder again.
  const fs::path candidate(base::absolutize_path(workspace_folder.native(), explicit_config->native()));
  if (!regular_file_exists(candidate)) return not_found(candidate);
  return canonical_or_same(candidate);
}

// Only composes the path and checks nothing on disk; without an explicit path it names the file in
// the configuration folder, even if only the other default file exists.
fs::path build_config_file_path(const fs::path& workspace_folder, const std::optional<fs::path>& explicit_config) {
  if (explicit_config) return fs::path(base::absolutize_path(workspace_folder.native(), explicit_config->native()));
  return workspace_folder / kConfigFolderName / "davuriderivo.json";
}

// Returns the document as parsed, with its variables still in place; substitute_configuration
// completes it, and the caller can inspect the document or determine labels in between.
std::expected<LoadedConfig, ConfigError> load_configuration(const options::ConfigRequest& request) {
  auto located = locate(request);
  if (!located) return std::unexpected(located.error());
  auto parsed = base::read_jsonc_file(content_file(*located).string(), content_file_role(*located));
  if (!parsed) return std::unexpected(other_error(std::move(parsed.error())));
  return LoadedConfig{std::move(located->location), std::move(*parsed)};
}

ResolvedConfig substitute_configuration(const options::ConfigRequest& request, LoadedConfig loaded,
                                        const std::optional<IdLabels>& id_labels) {
  return substitute_into_record(request, std::move(loaded.location), std::move(loaded.document), id_labels);
}

std::expected<ResolvedConfig, ConfigError> resolve_configuration(const options::ConfigRequest& request,
                                                                 const std::optional<IdLabels>& id_labels) {
  auto loaded = load_configuration(request);
  if (!loaded) return std::unexpected(loaded.error());
  return substitute_into_record(request, std::move(loaded->location), std::move(loaded->document), id_labels);
}

// Passes no labels, so they are collected from the request and the defaults. This is the entry
// point for a command that edits the file, as it fills config_text.
std::expected<ResolvedConfigFile, ConfigError> resolve_configuration_with_text(const options::ConfigRequest& request) {
  return resolve_with_text(request, std::nullopt, KeepText::Yes);
}

std::expected<std::optional<ResolvedConfigFile>, ConfigError> resolve_optional_configuration(
    const options::ConfigRequest& request) {
  auto resolved = resolve_with_text(request, std::nullopt, KeepText::No);
  if (resolved) return std::optional<ResolvedConfigFile>(std::move(*resolved));
  // Absence is accepted only for a request that names a container and neither a configuration nor
  // a workspace folder. A missing override file still fails, because its error has the kind Other.
  const bool absent_is_fine = request.container_id.has_value() && !request.config.has_value() &&
                              !request.workspace_folder.has_value() &&
                              resolved.error().kind == ConfigErrorKind::NotFound;
  if (absent_is_fine) return std::optional<ResolvedConfigFile>{};
  return std::unexpected(resolved.error());
}

// A given folder that does not exist is returned unchanged rather than refused; an error can come
// only from looking up the current directory.
std::expected<fs::path, std::string> resolve_workspace_folder_arg(const options::ConfigRequest& request) {
  if (request.workspace_folder) return canonical_or_same(fs::path(*request.workspace_folder));
  return current_directory();
}

base::EnvMap read_host_environment() {
  base::EnvMap env;
  // `environ` ends with a null pointer and can itself be null once the environment has been
  // cleared, hence both tests.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // Values can end up in the JSON document, and nlohmann::json by default throws when it
    // serializes invalid UTF-8, so such entries are left out whole.
    if (!base::is_valid_utf8(text)) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

}  // namespace davuriderivo::config
