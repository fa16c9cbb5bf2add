/*
 * Applies a Template to a workspace and returns the JSON value the command reports. apply_template
 * wraps apply_requested_template, which reads the options and picks one of four roads: a folder
 * named on the command line, an OCI layout layer, a catalogue source folder, or a configuration
 * generated here. The folder and catalogue roads share stage_template_source and
 * copy_template_files, both built on TemplateTreeCopier, while the layer road hands its writing to
 * write_layer_template_files. Options, metadata and digests are checked before the first write to
 * the workspace, because files already copied are not rolled back. Features go in last, since they
 * are merged into the configuration file that the copy has just brought. Errors travel as strings
 * in std::expected, and the interrupt flag is polled between steps.
 */
#include "commands/collections/templates_apply.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/env.hpp"
#include "base/folder_walk.hpp"
#include "base/interrupt.hpp"
#include "base/jsonc.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"
#include "commands/collections/kind.hpp"
#include "commands/collections/templates_apply_layer.hpp"
#include "config/config_resolution.hpp"
#include "oci/blob_file.hpp"
#include "oci/url.hpp"
#include "options/cli.hpp"

namespace davuriderivo::commands::collections {

namespace {

using nlohmann::json;

// Read from the target folder for the result's id, and left out of the workspace at the top level
// of the copied root. A file of the same name deeper in the tree is copied like any other.
constexpr std::string_view kTemplateMetadataFile = "davuriderivo-template.json";

// What a failure of the Template copy calls the file or folder it names.
constexpr std::string_view kTemplateFile = "Template file";
constexpr std::string_view kTemplateFolder = "Template folder";

// `reason` is either an errno value or the error of a base call, hence the `auto` parameter. The
// std::unexpected result converts to whichever std::expected with a string error the caller
// returns.
std::unexpected<std::string> cannot_read(std::string_view what, const std::string& path, const auto& reason) {
  return std::unexpected(base::file_read_error_text(what, path, reason));
}

// A failed write names its destination; a write that an interrupt stopped keeps its message, the
// one line an interrupted command ends with.
std::expected<void, std::string> named_write(std::expected<void, std::string> written, std::string_view what,
                                             const std::string& path) {
  // The interrupt test must come before the wrapping: otherwise the interrupted message would end
  // up inside a "cannot write" text.
  if (written || base::interrupted()) return written;
  return std::unexpected(base::file_write_error_text(what, path, written.error()));
}

// Success is judged by the error code alone, because create_directories returns false without an
// error when the folder already exists. An existing workspace is therefore accepted and its other
// files stay.
std::expected<void, std::string> create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(base::os_error_text(error.value()));
  return {};
}

// Copies a Template tree. Symbolic links are followed only while they stay inside the root,
// and a link back to a folder being copied is refused (base::ConfinedFolderWalk), so a hostile
// Template can neither pull in files from elsewhere on the host nor make the copy run forever.
// Without an option map the copy is byte for byte (staging); with one, UTF-8 files get their
// placeholders replaced.
class TemplateTreeCopier {
 public:
  // Both pointers are borrowed and must outlive the copier; a null `omit_paths` omits nothing.
  // `real_root` is expected with its links already resolved, as both callers do through
  // base::real_path, since links are judged against it.
  TemplateTreeCopier(std::string real_root, const json* option_map, const std::vector<std::string>* omit_paths)
      : walk_(std::move(real_root)), option_map_(option_map), omit_paths_(omit_paths) {}

  // Copies what is inside `source`, not the folder itself, so relative paths start at the entry
  // name: "src/a.txt" under the root is known as "a.txt" when `source` is that "src" folder. The
  // first failure ends the copy and leaves earlier files in place. It also skips walk_.leave(), so
  // a copier is used for one copy and then dropped.
  std::expected<void, std::string> copy_children(const std::string& source, const std::string& destination,
                                                 bool skip_metadata_file) {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) return cannot_read(kTemplateFolder, source, errno);
    // The root is entered before its entries are looked at, so that a link inside the tree
    // pointing back to the root counts as a loop too.
    walk_.enter(info);
    auto names = base::list_folder_names(source);
    if (!names) return cannot_read(kTemplateFolder, source, names.error());
    for (const std::string& name : *names) {
      // Tested here and not in copy_tree, which limits the skip to the top level.
      if (skip_metadata_file && name == kTemplateMetadataFile) continue;
      auto copied = copy_tree(base::join_path(source, name), base::join_path(destination, name), name);
      if (!copied) return copied;
    }
    walk_.leave();
    return {};
  }

 private:
  // Copies one entry and, for a folder, calls itself for the children. `relative` is the path
  // below the root; it is matched against the omitted paths and shown in the refusals, while
  // `source` and `destination` are used for the file access.
  std::expected<void, std::string> copy_tree(const std::string& source, const std::string& destination,
                                             std::string relative) {
    // Omitted paths are compared with "/" as separator, so an entry named "a\b" is matched as
    // "a/b". The names on disk keep their backslash, since `source` and `destination` are not
    // changed.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // Comes before the entry is examined: an omitted folder is not descended into, and an omitted
    // link or device that would otherwise be refused does not fail the copy.
    if (omit_paths_ != nullptr && is_omitted_template_path(relative, *omit_paths_)) return {};
    // After a signal no further file is started: what was written stays whole, and the command ends.
    if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));

    // The walk resolves the entry and reports whether following it is allowed; its `refusal` has
    // to be checked before the content is read.
    auto entry = walk_.look(source);
    if (!entry) return cannot_read(kTemplateFile, source, entry.error());
    if (entry->refusal == base::WalkRefusal::LinkOutside) {
      return std::unexpected(fmt::format("{}: symbolic link points outside the Template folder", relative));
    }
    const struct stat& info = entry->info;
    if (S_ISDIR(info.st_mode)) {
      // A loop matters for folders alone, where descending would not end.
      if (entry->refusal == base::WalkRefusal::LinkLoop) {
        return std::unexpected(fmt::format("{}: symbolic link loop can not be copied", relative));
      }
      // The folder is made before its children, whose files need it as parent. This also carries
      // empty folders over to the destination.
      if (auto made = named_write(create_folders(destination), kTemplateFolder, destination); !made) return made;
      // From here until leave() this folder counts as being copied, so a link below it that leads
      // back here is recognised. Once it has been left, another link to the same folder is no
      // longer a loop and gets its own copy.
      walk_.enter(info);
      auto names = base::list_folder_names(entry->path);
      if (!names) return cannot_read(kTemplateFolder, source, names.error());
      for (const std::string& name : *names) {
        // The source side continues from the path the walk reported, while the destination and
        // `relative` keep the entry's own name. For a child "a.md" of "docs" the relative path
        // becomes "docs/a.md", even when "docs" is a link to a folder of another name.
        auto copied =
            copy_tree(base::join_path(entry->path, name), base::join_path(destination, name), relative + "/" + name);
        if (!copied) return copied;
      }
      walk_.leave();
      return {};
    }
    if (!S_ISREG(info.st_mode)) {
      // Reading a pipe or a device could block or never end.
      return std::unexpected(fmt::format("{}: not a regular file or folder", relative));
    }

    // The error already names the file, because the role was passed along, so it is returned
    // without going through cannot_read.
    const auto bytes = base::read_file_bytes(source, kTemplateFile);
    if (!bytes) return std::unexpected(bytes.error());
    // Valid UTF-8 is the test for text. Bytes that fail it are treated as binary and go to the
    // copy below, so a placeholder inside such a file stays as it is.
    if (option_map_ != nullptr && base::is_valid_utf8(*bytes)) {
      return named_write(base::replace_file_atomically(destination, substitute_template_options(*bytes, *option_map_)),
                         kTemplateFile, destination);
    }
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits: a mode of 0100755 is passed on as 0755. A script that takes this road therefore
    // stays executable.
    return named_write(base::replace_file_atomically(destination, *bytes, info.st_mode & 07777, true), kTemplateFile,
                       destination);
  }

  // Holds the root and the folders now being copied, so each enter() on the successful path needs
  // its leave().
  base::ConfinedFolderWalk walk_;
  const json* option_map_;
  const std::vector<std::string>* omit_paths_;
};

// The Template folder's own files sit in its "src" folder; say which folder is missing rather than
// leave the bare OS error.
std::expected<void, std::string> check_template_source_folder(const std::string& source) {
  // stat follows links, so "src" may itself be a link to a folder. A plain file named "src" gives
  // no OS error here, and ENOTDIR is supplied to word that case like the others.
  struct stat info {};
  int error = 0;
  if (::stat(source.c_str(), &info) != 0) {
    error = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    error = ENOTDIR;
  }
  if (error == 0) return {};
  return std::unexpected(
      fmt::format("Cannot read the Template source folder {}: {}", source, base::os_error_text(error)));
}

// A POSIX path can hold any bytes but "/" and NUL, whereas nlohmann::json by default throws when
// it dumps a string that is not UTF-8. Checking here turns that into an ordinary error.
std::expected<std::string, std::string> utf8_text(const std::string& path) {
  if (!base::is_valid_utf8(path)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  return path;
}

// Runs after the files were written, so a workspace path refused here still has the Template in
// it. The id is copied with whatever JSON type the metadata gives it, and "unknown" stands in when
// it is absent.
std::expected<json, std::string> applied_result(const json& metadata, const std::string& workspace) {
  const auto applied_to = utf8_text(workspace);
  if (!applied_to) return std::unexpected(applied_to.error());
  const json* id = base::find_member(metadata, "id");
  return json{{"outcome", "success"}, {"id", id != nullptr ? *id : json("unknown")}, {"appliedTo", *applied_to}};
}

// Adds the `--features` array to the configuration the Template brought.
std::expected<void, std::string> merge_features_into_applied_config(const std::string& workspace,
                                                                    const json& features) {
  // The search must follow the copy, because the configuration is normally one of the files just
  // written. A workspace that already had one can satisfy it as well.
  const auto found = config::find_default_config_file(workspace);
  if (!found) return std::unexpected(std::string("Applied template is missing a dev container config"));
  const std::string config_path = found->string();
  const auto text = base::read_text_file(config_path, "configuration file");
  if (!text) return std::unexpected(text.error());
  auto config = base::parse_jsonc(*text);
  if (!config) return std::unexpected(config.error());
  // Needed before the lookup below: operator[] with a string key throws on an array, a string or a
  // number.
  if (!config->is_object()) return std::unexpected(std::string("Applied template config must be a JSON object"));
  // For a missing key operator[] inserts null, so an absent "features" and an explicit null are
  // handled alike and both become an empty object. The reference points into `config`, which is
  // how the merge reaches the value written at the end.
  json& features_object = (*config)["features"];
  if (features_object.is_null()) features_object = json::object();
  if (!features_object.is_object()) {
    return std::unexpected(std::string("Applied template features must be a JSON object"));
  }
  merge_template_features(features_object, features);
  // The text is produced from the parsed value, so comments and the layout of the Template's file
  // are not kept. Without Features to add this function is not called and the file stays as it was
  // copied.
  return base::replace_file_atomically(config_path, base::to_pretty_json(*config));
}

// Writes the generated configuration of a built-in Template.
std::expected<json, std::string> write_generated_config(const std::string& workspace, const json& config) {
  // The folder is created when needed and an existing configuration file in it is replaced. The
  // path in the result is relative to the workspace and therefore the same for every workspace.
  const std::string folder = base::join_path(workspace, ".davuriderivo");
  if (auto made = create_folders(folder); !made) return std::unexpected(made.error());
  if (auto written =
          base::replace_file_atomically(base::join_path(folder, "davuriderivo.json"), base::to_pretty_json(config));
      !written) {
    return std::unexpected(written.error());
  }
  return json{{"files", json::array({"./.davuriderivo/davuriderivo.json"})}};
}

// Returns a found member unchanged, whatever its JSON type, so callers must not count on getting
// the type of their fallback.
json member_or(const json& object, std::string_view key, json fallback) {
  const json* found = base::find_member(object, key);
  if (found != nullptr) return *found;
  return fallback;
}

// A new private staging folder in `tmp_dir`, else in the system temporary folder, made with the
// tracked creator so an interrupted command removes it too.
std::expected<std::string, std::string> create_staging_folder(const std::optional<std::string>& tmp_dir) {
  const std::string parent = tmp_dir.value_or(base::temp_dir());
  return base::create_unique_dir([&] { return base::join_path(parent, make_template_staging_name()); });
}

// Features merge into the applied configuration, then the applied result.
std::expected<json, std::string> finish_applied_template(const json& metadata, const std::string& workspace,
                                                         const json& features) {
  // Anything but a non-empty array skips the merge, and with it the demand for a configuration
  // file: a Template without one still succeeds when no Features are given.
  if (features.is_array() && !features.empty()) {
    if (base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
    if (auto merged = merge_features_into_applied_config(workspace, features); !merged) {
      return std::unexpected(merged.error());
    }
  }
  return applied_result(metadata, workspace);
}

// The layer is copied out of the layout and compared with its descriptor's digest before anything
// reads it, so a blob replaced in a cloned layout never reaches the workspace. Its files go straight
// into the workspace; the staging folder is still made (and removed) where the layer used to be
// unpacked, so a --tmp-dir that cannot hold one fails as before and a refused entry is named below it.
std::expected<json, std::string> apply_layer_template(const json& metadata,
                                                      const catalogue::LocalLayoutTemplate& layout,
                                                      const std::string& workspace, const json& template_args,
                                                      const json& features, const std::vector<std::string>& omit_paths,
                                                      const std::optional<std::string>& tmp_dir) {
  // Both optionals are dereferenced without a test, so the caller must have checked them, as
  // apply_requested_template does. From here on the private copy is read and not the file in the
  // layout, which could still change after the digest was compared.
  const auto layer = oci::copy_to_blob_file(layout.layer_path->string(), *layout.layer_size);
  if (!layer) return std::unexpected(layer.error());
  if (auto verified = oci::compare_digest(layout.layer_digest, layer->digest(), "Template layer"); !verified) {
    return std::unexpected(verified.error());
  }
  const auto staging_folder = create_staging_folder(tmp_dir);
  if (!staging_folder) return std::unexpected(staging_folder.error());
  // Takes charge of the folder right after it was made, so each later return, failed or not, goes
  // through its destructor.
  const StagedTemplate staging(*staging_folder, true);
  if (auto written = write_layer_template_files(layer->path(), staging.root(), workspace,
                                                build_template_option_map(metadata, template_args), omit_paths);
      !written) {
    return std::unexpected(written.error());
  }
  return finish_applied_template(metadata, workspace, features);
}

// The road without `--template-id`. Neither `--template-args` nor `--features` is read here, and
// the result is built directly without the Features merge.
std::expected<json, std::string> apply_local_folder_template(const options::Args& words,
                                                             const std::vector<std::string>& omit_paths,
                                                             const std::optional<std::string>& tmp_dir) {
  const auto positionals = options::extract_positional_args("templates apply", words);
  if (positionals.empty()) return std::unexpected(std::string("templates apply requires <target>"));
  const std::string& target = positionals.front();
  const auto workspace = resolve_apply_workspace_folder(words);
  if (!workspace) return std::unexpected(workspace.error());
  // The metadata and the "src" folder are both checked before staging, so a target that is not a
  // Template folder leaves the workspace untouched.
  const auto metadata = base::read_json_file(target, std::string(kTemplateMetadataFile), metadata_role(kTemplateKind));
  if (!metadata) return std::unexpected(metadata.error());
  const std::string source = base::join_path(target, "src");
  if (auto readable = check_template_source_folder(source); !readable) return std::unexpected(readable.error());
  const auto root = stage_template_source(source, tmp_dir);
  if (!root) return std::unexpected(root.error());
  // The option map is empty but not null, so UTF-8 files still pass through the substitution and
  // are written without their source permission bits.
  if (auto copied = copy_template_files(root->root(), *workspace, json::object(), omit_paths); !copied) {
    return std::unexpected(copied.error());
  }
  return applied_result(*metadata, *workspace);
}

}  // namespace

std::expected<std::string, std::string> resolve_apply_workspace_folder(const options::Args& words) {
  if (auto value = options::get_option_value(words, "--workspace-folder")) return *value;
  std::error_code error;
  auto current = std::filesystem::current_path(error);
  if (error) return std::unexpected(std::string("Unable to determine workspace folder"));
  return current.string();
}

// The default covers an absent option, not a malformed one, which fails. The JSON type is not
// checked: `--features {}` parses, and the object is then ignored by the code that expects an
// array.
std::expected<json, std::string> parse_json_option(const options::Args& words, std::string_view name,
                                                   json default_value) {
  const auto value = options::get_option_value(words, name);
  if (!value) return default_value;
  return base::parse_jsonc(*value);
}

std::string make_template_staging_name() { return base::make_temp_name("davuriderivo-template"); }

// The moved-from object gives up its claim, leaving exactly one owner to remove the folder.
// Without the exchange, the temporary left behind when stage_template_source returns would delete
// the folder that its caller is about to read.
StagedTemplate::StagedTemplate(StagedTemplate&& other) noexcept
    : root_(std::move(other.root_)), staged_(std::exchange(other.staged_, false)) {}

StagedTemplate::~StagedTemplate() {
  // Removing a large staging folder can outlast the grace an interrupted command has to return, and
  // the interrupt's cleanup would no longer know it: it stays tracked for that cleanup instead.
  if (staged_ && !base::interrupted()) base::remove_temp_path(root_);
}

// Links are followed during this copy, so the staging folder ends up with plain files and folders,
// and the later copy into the workspace reads from that.
std::expected<StagedTemplate, std::string> stage_template_source(const std::string& source,
                                                                 const std::optional<std::string>& tmp_dir) {
  if (!tmp_dir) return StagedTemplate(source, false);
  const auto staging = create_staging_folder(tmp_dir);
  if (!staging) return std::unexpected(staging.error());
  // Created before the copy starts, so that a copy failing halfway removes the partly filled
  // folder on return.
  StagedTemplate staged(*staging, true);
  const auto real_root = base::real_path(source);
  if (!real_root) return cannot_read(kTemplateFolder, source, real_root.error());
  // The null pointers and the `false` below make this a complete copy, metadata file included.
  // Placeholders, omitted paths and the metadata file are dealt with in the second copy, which
  // applies whether or not a staging folder is used.
  TemplateTreeCopier copier(*real_root, nullptr, nullptr);
  if (auto copied = copier.copy_children(source, *staging, false); !copied) return std::unexpected(copied.error());
  return staged;
}

// The second stage of both folder roads, reading from the staging folder or directly from the
// source. The copier borrows `option_map` and `omit_paths`, which is sound because it does not
// outlive this call.
std::expected<void, std::string> copy_template_files(const std::string& root, const std::string& workspace,
                                                     const json& option_map,
                                                     const std::vector<std::string>& omit_paths) {
  if (auto made = named_write(create_folders(workspace), "workspace folder", workspace); !made) return made;
  // `root` may be reached through a link, so its resolved form is what links are confined to,
  // while the copy still starts from the path as given.
  const auto real_root = base::real_path(root);
  if (!real_root) return cannot_read(kTemplateFolder, root, real_root.error());
  TemplateTreeCopier copier(*real_root, &option_map, &omit_paths);
  return copier.copy_children(root, workspace, true);
}

// `features_object` must be an object or null, since operator[] throws on other types. Options are
// replaced whole and the last entry wins: `[{"id":"a","options":{"x":1}},{"id":"a"}]` leaves
// `{"a":{}}`.
void merge_template_features(json& features_object, const json& features) {
  if (!features.is_array()) return;
  for (const json& feature : features) {
    const auto id = base::string_member(feature, "id");
    if (!id) continue;
    features_object[*id] = member_or(feature, "options", json::object());
  }
}

// `staged` has to live until the copy is done, because its destructor removes the folder that the
// copy reads from.
std::expected<json, std::string> apply_local_template(const json& metadata, const std::string& root,
                                                      const std::string& workspace, const json& template_args,
                                                      const json& features, const std::vector<std::string>& omit_paths,
                                                      const std::optional<std::string>& tmp_dir) {
  const json option_map = build_template_option_map(metadata, template_args);
  const auto staged = stage_template_source(root, tmp_dir);
  if (!staged) return std::unexpected(staged.error());
  if (auto copied = copy_template_files(staged->root(), workspace, option_map, omit_paths); !copied) {
    return std::unexpected(copied.error());
  }
  return finish_applied_template(metadata, workspace, features);
}

// Copies no files. The Features are collected in a separate object first, so that the key
// "features" is left out of the configuration when none were usable.
std::expected<json, std::string> write_builtin_template(const json& metadata, const std::string& workspace,
                                                        const json& features) {
  json config{{"name", member_or(metadata, "name", "Published Template")}, {"image", kDefaultTestBaseImage}};
  json features_object = json::object();
  merge_template_features(features_object, features);
  if (!features_object.empty()) config["features"] = std::move(features_object);
  return write_generated_config(workspace, config);
}

std::expected<json, std::string> write_docker_from_docker_template(const json& metadata, const std::string& workspace,
                                                                   const json& template_args, const json& features) {
  // A given argument keeps its JSON type while the fallbacks are strings: `{"moby": false}` writes
  // the boolean false, and leaving it out writes the string "true".
  const auto arg = [&](std::string_view name, std::string_view fallback) {
    return member_or(template_args, name, json(fallback));
  };
  // nlohmann::json reads a braced list as an object when each element is a pair whose first part
  // is a string. An element of another shape would turn the whole list into an array.
  json features_object{
      {fmt::format("{}/common-utils:1", base::kDefaultFeaturesNamespace),
       {{"installZsh", arg("installZsh", "true")}, {"upgradePackages", arg("upgradePackages", "false")}}},
      {fmt::format("{}/docker-from-docker:1", base::kDefaultFeaturesNamespace),
       {{"version", arg("dockerVersion", "latest")},
        {"moby", arg("moby", "true")},
        {"enableNonRootDocker", arg("enableNonRootDocker", "true")}}},
  };
  // Merging after the defaults lets a given Feature with the same id replace the built-in entry
  // along with its options. The version is part of the key, so "common-utils:2" would be added
  // beside "common-utils:1" and not replace it.
  merge_template_features(features_object, features);
  const json config{{"name", member_or(metadata, "name", "Docker from Docker")},
                    {"image", kDefaultTestBaseImage},
                    {"features", std::move(features_object)}};
  return write_generated_config(workspace, config);
}

namespace {

// The Template a reference names in the workspace's layout, its manifest compared with the digest
// that named it before anything of it is used; none when the layout holds no such Template.
std::expected<std::optional<catalogue::LocalLayoutTemplate>, std::string> read_verified_layout_template(
    std::string_view reference, const std::string& workspace) {
  // A manifest that can't be read counts as absent, which sends the caller on to the catalogue. A
  // digest mismatch is an error instead, so an altered layout does not silently fall back to
  // another source.
  const auto manifest = catalogue::read_local_layout_manifest(reference, std::filesystem::path(workspace));
  if (!manifest) return std::nullopt;
  if (auto verified = oci::verify_digest(manifest->digest, manifest->bytes, "OCI layout manifest"); !verified) {
    return std::unexpected(verified.error());
  }
  return catalogue::parse_local_layout_template(*manifest);
}

// Chooses the road. The order is layout first, then the generated docker-from-docker
// configuration, then a catalogue source folder, and last the generic configuration for a known
// Template with no source folder.
std::expected<json, std::string> apply_requested_template(const options::Args& words) {
  const auto omit_paths = options::get_json_array_option(words, "--omit-paths");
  if (!omit_paths) return std::unexpected(omit_paths.error());
  const auto tmp_dir = options::get_option_value(words, "--tmp-dir");
  const auto template_id = options::get_option_value(words, "--template-id");
  if (!template_id) return apply_local_folder_template(words, *omit_paths, tmp_dir);

  const auto workspace = resolve_apply_workspace_folder(words);
  if (!workspace) return std::unexpected(workspace.error());
  // The layout is read once: what it holds is also the catalogue's first answer.
  const auto found = read_verified_layout_template(*template_id, *workspace);
  if (!found) return std::unexpected(found.error());
  const std::optional<catalogue::LocalLayoutTemplate>& layout = *found;
  std::optional<json> metadata;
  if (layout) {
    metadata = layout->metadata;
  } else {
    metadata = catalogue::lookup_catalogue_template(*template_id, std::nullopt);
  }
  if (!metadata) return std::unexpected(fmt::format("Unknown published template: {}", *template_id));
  // Both JSON options are parsed before a road is taken, so a typing error in either fails while
  // the workspace is still unchanged.
  const auto template_args = parse_json_option(words, "--template-args", json::object());
  if (!template_args) return std::unexpected(template_args.error());
  const auto features = parse_json_option(words, "--features", json::array());
  if (!features) return std::unexpected(features.error());

  if (layout) {
    // The metadata can be present while the layer's path or size is not. These two tests establish
    // what apply_layer_template relies on when it dereferences them.
    if (!layout->layer_path) {
      return std::unexpected(fmt::format("Published template OCI manifest is missing a layer: {}", *template_id));
    }
    if (!layout->layer_size) {
      return std::unexpected(
          fmt::format("Published template OCI layer descriptor is missing a size: {}", *template_id));
    }
    return apply_layer_template(*metadata, *layout, *workspace, *template_args, *features, *omit_paths, tmp_dir);
  }
  // The repository is taken out of the reference so that the comparison and the source lookup do
  // not depend on how the rest of the reference is written.
  const std::string repository = catalogue::extract_reference_repository(*template_id);
  if (repository == fmt::format("{}/davuriderivos/templates/docker-from-docker", base::kDefaultRegistryHost)) {
    return write_docker_from_docker_template(*metadata, *workspace, *template_args, *features);
  }
  if (const auto source = catalogue::locate_catalogue_template_source(repository)) {
    return apply_local_template(*metadata, source->string(), *workspace, *template_args, *features, *omit_paths,
                                tmp_dir);
  }
  return write_builtin_template(*metadata, *workspace, *features);
}

}  // namespace

// The extra test turns a success into the interrupted message and nothing else: a failure keeps
// its own text even when a signal came as well. Files already written stay in the workspace in
// both cases.
std::expected<json, std::string> apply_template(const options::Args& words) {
  auto applied = apply_requested_template(words);
  // A signal may have come after the last file: the command was still interrupted.
  if (applied && base::interrupted()) return std::unexpected(std::string(base::kInterruptedMessage));
  return applied;
}

}  // namespace davuriderivo::commands::collections
