#pragma once
// The Features layer: one image build on top of a base image that copies every requested Feature
// into the image and runs its install.sh, in install order. Each Feature is staged into a private
// build context next to a generated Dockerfile; the context lives for that one build.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "features/resolve.hpp"
#include "image/features_dockerfile.hpp"
#include "options/args.hpp"
#include "options/image_request.hpp"

namespace davuriderivo::image {

/// The folder slug of a Feature (never empty): a local Feature by its folder's last component
/// ("feature"), an OCI Feature by its resource's id, else its metadata id ("published-feature"),
/// a tarball by the address's id ("tarball-feature"), the repository form by the reference's id
/// ("github-feature").
std::string derive_feature_folder_slug(const features::FeatureSource& source);

/// The staging plan of the Feature at `index` (from 0, in install order) in `context`.
StagedFeature plan_staged_feature(std::size_t index, const features::InstallFeature& feature,
                                  const std::string& context);

/// Writes the stub to "install.sh" in `folder` unless a regular file is there already. Fails with
/// the system's error text.
std::expected<void, std::string> ensure_install_script(const std::string& folder);

/// Creates `folder` (with parents) and writes the built-in `document` as davuriderivo-feature.json
/// (two-space indent, sorted members, no final newline) and the stub as install.sh, replacing
/// what is there. Fails with the system's error text.
std::expected<void, std::string> write_catalogue_feature_files(const nlohmann::json& document,
                                                               const std::string& folder);

/// Puts the Feature's files into `host_folder`: a local folder copied (base::copy_dir_recursive:
/// links only inside it, nothing but files and folders), an OCI layer or a downloaded tarball
/// unpacked (oci::extract_feature_layer), a catalogue Feature written from its built-in document
/// with one warning line on standard error naming it; each ends up with an install.sh. Fails
/// with "Unknown direct tarball feature: {}" (a tarball without its archive that the catalogue
/// does not hold), "Feature {} cannot be installed: ..." with the supported forms (the repository
/// form outside the catalogue), or the copy, unpack or write error text.
std::expected<void, std::string> stage_feature_folder(const features::InstallFeature& feature,
                                                      const std::string& host_folder);

/// Stages `features` in install order into `context` (plan_staged_feature, then
/// stage_feature_folder for each); returns their plans. Fails with the first staging failure.
std::expected<std::vector<StagedFeature>, std::string> stage_features(
    const std::vector<features::InstallFeature>& features, const std::string& context);

/// What build_features_image does before the engine is asked, for a caller that runs no image:
/// `features` staged into a private build context of their own (their warnings written, their
/// failures returned), which is then removed. Fails with the staging failure, or after a good
/// staging the removal's.
std::expected<void, std::string> stage_features_without_build(const std::vector<features::InstallFeature>& features);

/// The configured user of the image the Features are installed on, through `image inspect` ("root"
/// when it sets none). The engine pulls the image first when `pull`, and when it does not hold the
/// image, as the build would; an image it still lacks counts as root. Fails with the engine's
/// failure text of the inspect or the pull.
std::expected<std::string, std::string> read_features_base_user(const options::RunOptions& run_options,
                                                                const std::string& base_image, bool pull);

/// Whom the Features of `config` (the configuration as merged) install for: the container user is
/// `containerUser`, else `base_user` (the base image's configured user), else "root"; the remote
/// user is `remoteUser`, else the container user. Only a non-empty string counts, and only the
/// part of it before a ":" (a group is no user). Never fails.
FeatureInstallUsers resolve_feature_install_users(const nlohmann::json& config, std::string_view base_user);

/// Builds `target_image` on top of `base_image` with `features` installed in order; "--pull" is
/// added when `pull`. The installs run as root; a base whose configured user is another keeps it
/// (read_features_base_user, asked only when there are Features). Each install.sh is told the
/// users of resolve_feature_install_users for `config`. With `image_id`, it receives the id of the
/// image this build produced (empty when the engine wrote none). The private build context is
/// removed however the build ends. Returns the target name, or the staging, user, spawn or build
/// failure text (engine::build_failure_text; after a good build, the removal's).
std::expected<std::string, std::string> build_features_image(
    const options::ImageBuildRequest& request, const options::RunOptions& run_options, const std::string& base_image,
    const std::string& target_image, const std::vector<features::InstallFeature>& features, bool pull,
    const nlohmann::json& config, std::string* image_id = nullptr);

}  // namespace davuriderivo::image
