#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/collections/templates_apply_rules.hpp"
#include "options/args.hpp"

// templates apply: copies a Template's files into a workspace with `${templateOption:NAME}`
// placeholders replaced, and adds Features to the configuration it brings. The Template comes
// from a local OCI layout of the workspace (its layer's files written straight into the workspace,
// see templates_apply_layer.hpp), the source folder of a built-in example Template, a folder named
// on the command line, or one of the two Templates whose configuration is generated here.

namespace davuriderivo::commands::collections {

/// The command: reads the words after "templates apply", chooses the road and applies the
/// Template. Returns {"appliedTo", "id", "outcome"} or, for a generated Template, {"files"};
/// fails with the first error message (files copied before it stay). A layout Template's manifest
/// and layer are compared with the digests that name them before anything is written ("OCI layout
/// manifest digest mismatch: ...", "Template layer digest mismatch: ..."); a folder Template
/// without its "src" folder fails "Cannot read the Template source folder {}: {}". Every staging
/// folder is removed when the command ends; after a signal no further file is started and the
/// command fails with base::kInterruptedMessage.
std::expected<nlohmann::json, std::string> apply_template(const options::Args& words);

/// `--workspace-folder` as written, else the current folder; fails "Unable to determine
/// workspace folder".
std::expected<std::string, std::string> resolve_apply_workspace_folder(const options::Args& words);

/// The option's value read as JSON with comments; `default_value` when the option is absent.
/// Fails with the parser's message.
std::expected<nlohmann::json, std::string> parse_json_option(const options::Args& words, std::string_view name,
                                                             nlohmann::json default_value);

/// A staging folder's name, "davuriderivo-template-<pid>-<nanoseconds>-<counter>" (base::make_temp_name).
std::string make_template_staging_name();

/// The root a Template is copied from: a staging folder of its own, removed (with everything in it)
/// when this is destroyed, or the source folder itself, which stays. After a signal the staging
/// folder is left to the interrupt's cleanup, which removes it once the command has returned.
class StagedTemplate {
 public:
  /// Takes `root`; removes it when destroyed only when `staged`.
  StagedTemplate(std::string root, bool staged) : root_(std::move(root)), staged_(staged) {}
  StagedTemplate(StagedTemplate&& other) noexcept;
  StagedTemplate& operator=(StagedTemplate&&) = delete;
  StagedTemplate(const StagedTemplate&) = delete;
  StagedTemplate& operator=(const StagedTemplate&) = delete;
  ~StagedTemplate();

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  bool staged_;
};

/// With `tmp_dir`, copies the folder into a new private staging folder inside it (made with its
/// parents by the tracked temporary creator, so an interrupt removes it too) and returns that;
/// without, returns the folder unchanged. Fails like copy_template_files.
std::expected<StagedTemplate, std::string> stage_template_source(const std::string& source,
                                                                 const std::optional<std::string>& tmp_dir);

/// Copies the entries of `root` (but a top-level "davuriderivo-template.json") into `workspace`,
/// made first with its parents. UTF-8 files are written with placeholders replaced (the source's
/// permission bits are not kept), other files byte for byte with their permission bits; every
/// file is replaced atomically. Symbolic links are followed only inside `root`. Fails with
/// "Cannot read the Template file {path}: ..." ("Template folder" for a folder; the source path),
/// "Cannot write the Template file {path}: ..." ("Template folder", "workspace folder"; the
/// destination path), "{}: symbolic link points outside the Template folder", "{}: symbolic link
/// loop can not be copied" or "{}: not a regular file or folder" (the relative path), or
/// base::kInterruptedMessage, unchanged.
std::expected<void, std::string> copy_template_files(const std::string& root, const std::string& workspace,
                                                     const nlohmann::json& option_map,
                                                     const std::vector<std::string>& omit_paths);

/// Adds the Features of a `--features` array (objects with a string "id"; "options" or {})
/// to a "features" object, replacing entries of the same id; other elements are skipped.
void merge_template_features(nlohmann::json& features_object, const nlohmann::json& features);

/// The catalogue-source road once the root is known: option map, staging, copy, Features merge
/// into the applied configuration (the workspace's configuration file as the configuration locator
/// finds it), the applied result.
std::expected<nlohmann::json, std::string> apply_local_template(const nlohmann::json& metadata, const std::string& root,
                                                                const std::string& workspace,
                                                                const nlohmann::json& template_args,
                                                                const nlohmann::json& features,
                                                                const std::vector<std::string>& omit_paths,
                                                                const std::optional<std::string>& tmp_dir);

/// The generic built-in Template: writes workspace/.davuriderivo/davuriderivo.json with the
/// metadata's name (default "Published Template"), the default image and the given Features.
std::expected<nlohmann::json, std::string> write_builtin_template(const nlohmann::json& metadata,
                                                                  const std::string& workspace,
                                                                  const nlohmann::json& features);

/// The built-in docker-from-docker Template: the common-utils and docker-from-docker Features with
/// values from `template_args` (defaults "true", "false", "latest", "true", "true"), then the
/// given Features, written as write_builtin_template does.
std::expected<nlohmann::json, std::string> write_docker_from_docker_template(const nlohmann::json& metadata,
                                                                             const std::string& workspace,
                                                                             const nlohmann::json& template_args,
                                                                             const nlohmann::json& features);

}  // namespace davuriderivo::commands::collections
