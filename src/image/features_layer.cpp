/*
 * Stages each Feature into its own folder of a temporary build context, writes the generated
 * Dockerfile beside those folders and has the engine build the context. The kind of a Feature's
 * source decides both the slug in its folder name and where its files come from: a local copy, an
 * unpacked OCI layer, an extracted tarball or catalogue metadata. Staging comes first, then the
 * lookup of the base image's user, since the Dockerfile's text needs both results. Failures travel
 * back as text in std::expected, and the guard object that owns the context removes it on the
 * early returns.
 */
#include "image/features_layer.hpp"

#include <filesystem>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/jsonc.hpp"
#include "base/output.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "catalogue/catalogue.hpp"
#include "engine/engine.hpp"
#include "image/build_args.hpp"
#include "image/uid_update.hpp"
#include "oci/layer.hpp"
#include "oci/tarball.hpp"
#include "oci/unpack.hpp"
#include "oci/url.hpp"

namespace davuriderivo::image {

namespace {

// A folder that already exists is no error. The error_code overload turns a filesystem failure
// into returned text instead of an exception.
std::expected<void, std::string> create_folder_with_parents(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(base::os_error_text(error.value()));
  return {};
}

// The last component of a folder path, as a path's own file name: trailing "/" and "." steps do
// not count, and a path ending in ".." (or naming only "/" or ".") has none.
std::optional<std::string> folder_last_component(std::string_view path) {
  // Loops because removing one ending can uncover the other: "./go/./" becomes "./go/.", then
  // "./go", whose last component is "go". The size checks keep "/" and "/." from being cut down to
  // nothing.
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  std::string component = base::last_component(path);
  // A name that is not valid UTF-8 counts as no name, so the caller uses its fallback slug.
  if (component.empty() || component == "." || component == ".." || !base::is_valid_utf8(component))
    return std::nullopt;
  return component;
}

// Removes the build context when the build is done, whatever the outcome; `finish` reports a
// failed removal to the caller that wants to know.
class BuildContext {
 public:
  // Takes over the folder: everything below the path is deleted at the end, so it must be one made
  // for this build.
  explicit BuildContext(std::string path) : path_(std::move(path)) {}
  // After an explicit finish() the path is empty and nothing is left to do. A removal error is
  // dropped here, as a destructor has no way to return it.
  ~BuildContext() {
    if (!path_.empty()) (void)finish();
  }
  // A copy would be a second owner, and the first one destroyed would delete the folder under the
  // other.
  BuildContext(const BuildContext&) = delete;
  BuildContext& operator=(const BuildContext&) = delete;

  const std::string& path() const { return path_; }

  // The path is cleared even when the removal failed, so the destructor does not try again. path()
  // is empty from then on, so read it before this call.
  std::expected<void, std::string> finish() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
    path_.clear();
    if (error) return std::unexpected(base::os_error_text(error.value()));
    return {};
  }

 private:
  std::string path_;
};

// A Feature the built-in catalogue stages from its metadata alone builds and runs, but its own
// software is not in the image: say so, once per Feature staged.
void warn_catalogue_only(std::string_view reference) {
  base::write_stderr_line(fmt::format(
      "Warning: Feature {} is staged from the built-in catalogue's metadata alone: nothing of its own is installed.",
      reference));
}

// The repository form names no place to fetch a Feature from; only the catalogue knows some.
std::string repository_form_unsupported(std::string_view reference) {
  return fmt::format(
      "Feature {} cannot be installed: a reference of the repository form (owner/repo/feature) names no source "
      "to fetch it from. Use an OCI reference (registry/namespace/feature:version), a tarball URL "
      "(https://.../feature.tgz) or a local folder (./feature).",
      reference);
}

}  // namespace

// Slugs need not be unique: the index in the folder name keeps two "node" Features apart as
// feature-0-node and feature-1-node.
std::string derive_feature_folder_slug(const features::FeatureSource& source) {
  return std::visit(
      [](const auto& data) -> std::string {
        using Kind = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<Kind, features::FilePathSource>) {
          return slugify_or_fallback(folder_last_component(data.path), "feature");
        } else if constexpr (std::is_same_v<Kind, features::OciSource>) {
          // The metadata's id is tried only when the resource leaves no usable character; the
          // fixed name is the last resort.
          if (auto slug = slugify_folder_name(catalogue::extract_reference_id(data.artifact.resource))) return *slug;
          if (auto id = base::string_member(data.artifact.metadata, "id")) {
            if (auto slug = slugify_folder_name(*id)) return *slug;
          }
          return "published-feature";
        } else if constexpr (std::is_same_v<Kind, features::DirectTarballSource>) {
          return slugify_or_fallback(catalogue::extract_reference_id(data.url), "tarball-feature");
        } else {
          return slugify_or_fallback(catalogue::extract_reference_id(data.reference), "github-feature");
        }
      },
      source);
}

// Only computes names and texts and touches no file.
StagedFeature plan_staged_feature(std::size_t index, const features::InstallFeature& feature,
                                  const std::string& context) {
  return make_staged_feature(index, derive_feature_folder_slug(feature.source), context, feature.option_env);
}

// An install.sh that is already there is kept. A failed lookup counts as absent and leads to
// writing the stub. The file must exist, because the RUN line makes it executable and runs it, and
// the build would fail without it.
std::expected<void, std::string> ensure_install_script(const std::string& folder) {
  const std::string script = base::join_path(folder, "install.sh");
  std::error_code error;
  if (std::filesystem::is_regular_file(script, error)) return {};
  return base::replace_file_atomically(script, kInstallScriptStub);
}

// The stub holds no command beyond its shell options, so the Feature's RUN line succeeds without
// installing anything.
std::expected<void, std::string> write_catalogue_feature_files(const nlohmann::json& document,
                                                               const std::string& folder) {
  if (auto created = create_folder_with_parents(folder); !created) return created;
  if (auto written = base::replace_file_atomically(base::join_path(folder, "davuriderivo-feature.json"),
                                                   base::to_pretty_json(document));
      !written) {
    return written;
  }
  if (auto written = base::replace_file_atomically(base::join_path(folder, "install.sh"), kInstallScriptStub);
      !written) {
    return written;
  }
  return ensure_install_script(folder);
}

// On failure the folder may be left partly filled; removing it is up to the owner of the context.
std::expected<void, std::string> stage_feature_folder(const features::InstallFeature& feature,
                                                      const std::string& host_folder) {
  return std::visit(
      [&](const auto& data) -> std::expected<void, std::string> {
        using Kind = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<Kind, features::FilePathSource>) {
          if (auto created = create_folder_with_parents(host_folder); !created) return created;
          if (auto copied = base::copy_dir_recursive(data.path, host_folder, "Feature"); !copied) return copied;
          return ensure_install_script(host_folder);
        } else if constexpr (std::is_same_v<Kind, features::OciSource>) {
          if (std::holds_alternative<oci::Synthesized>(data.artifact.layer))
            warn_catalogue_only(data.artifact.reference);
          if (auto unpacked = oci::unpack_oci_feature(data.artifact, host_folder); !unpacked) return unpacked;
          return ensure_install_script(host_folder);
        } else if constexpr (std::is_same_v<Kind, features::DirectTarballSource>) {
          // With an archive at hand its own bytes are extracted and nothing is looked up; without
          // one, only a URL the catalogue knows can be staged.
          if (data.archive) {
            // The archive resolution downloaded, verified and read the metadata from.
            auto reader = oci::open_feature_tarball(*data.archive);
            if (!reader) return std::unexpected(reader.error());
            if (auto unpacked = oci::extract_feature_layer(*reader, host_folder); !unpacked) return unpacked;
            return ensure_install_script(host_folder);
          }
          auto document = catalogue::lookup_catalogue_tarball_feature(data.url);
          if (!document) {
            return std::unexpected(
                fmt::format("Unknown direct tarball feature: {}", oci::redact_url_password(data.url)));
          }
          warn_catalogue_only(data.url);
          return write_catalogue_feature_files(*document, host_folder);
        } else {
          auto document = catalogue::lookup_catalogue_feature(data.reference);
          if (!document) return std::unexpected(repository_form_unsupported(data.reference));
          warn_catalogue_only(data.reference);
          return write_catalogue_feature_files(*document, host_folder);
        }
      },
      feature.source);
}

// Element i of the result belongs to features[i], and i is also the number in its folder name, so
// the order given is the install order. The first failure stops the loop.
std::expected<std::vector<StagedFeature>, std::string> stage_features(
    const std::vector<features::InstallFeature>& features, const std::string& context) {
  std::vector<StagedFeature> staged;
  staged.reserve(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    staged.push_back(plan_staged_feature(i, features[i], context));
    if (auto done = stage_feature_folder(features[i], staged.back().host_folder); !done)
      return std::unexpected(done.error());
  }
  return staged;
}

// Goes through the same copying and unpacking as a real build but never calls the engine. A failed
// removal of the context is reported as an error too.
std::expected<void, std::string> stage_features_without_build(const std::vector<features::InstallFeature>& features) {
  auto created = base::create_temp_dir(kFeatureBuildContextPrefix);
  if (!created) return std::unexpected(created.error());
  BuildContext context(*created);
  if (auto staged = stage_features(features, context.path()); !staged) return std::unexpected(staged.error());
  return context.finish();
}

// With `pull` the base is fetched before it is inspected, so the user read is that of the fresh
// image and not of an older local copy.
std::expected<std::string, std::string> read_features_base_user(const engine::Client& client,
                                                                const std::string& base_image, bool pull) {
  const auto pull_base = [&]() -> std::expected<void, std::string> {
    if (auto pulled = client.run_checked({"pull", base_image}); !pulled) return std::unexpected(pulled.error());
    return {};
  };
  if (pull) {
    if (auto pulled = pull_base(); !pulled) return std::unexpected(pulled.error());
  }
  auto inspected = inspect_image_user_and_platform(client, base_image);
  if (!inspected) return std::unexpected(inspected.error());
  // An empty result without an error leads to one pull and a second look. If `pull` was set, the
  // image has just been fetched and is not fetched again.
  if (!*inspected && !pull) {
    if (auto pulled = pull_base(); !pulled) return std::unexpected(pulled.error());
    inspected = inspect_image_user_and_platform(client, base_image);
    if (!inspected) return std::unexpected(inspected.error());
  }
  // If the second look is empty too, "root" is assumed, which keeps USER lines out of the
  // Dockerfile.
  return *inspected ? (*inspected)->user : std::string("root");
}

// The container user is containerUser, else the base image's user, else root; the remote user is
// remoteUser, else the container user. With base user "app:staff" and neither key set, both become
// "app"; remoteUser "dev" changes only the remote one.
FeatureInstallUsers resolve_feature_install_users(const nlohmann::json& config, std::string_view base_user) {
  // Without a colon, find gives npos and substr keeps the whole text. A value such as ":staff"
  // gives an empty user, which moves on to the next fallback.
  const auto user_part = [](std::string_view user) { return std::string(user.substr(0, user.find(':'))); };
  const auto configured = [&](const char* name) -> std::string {
    const auto value = base::string_member(config, name);
    return value ? user_part(*value) : std::string();
  };
  FeatureInstallUsers users;
  users.container_user = configured("containerUser");
  if (users.container_user.empty()) users.container_user = user_part(base_user);
  if (users.container_user.empty()) users.container_user = "root";
  users.remote_user = configured("remoteUser");
  // Must come after the container user has its final value, since it copies it.
  if (users.remote_user.empty()) users.remote_user = users.container_user;
  return users;
}

// Returns `target_image` on success. `image_id` may be null; when given, it is set only after the
// build and the cleanup have both succeeded.
std::expected<std::string, std::string> build_features_image(
    const options::ImageBuildRequest& request, const engine::Client& client, const std::string& base_image,
    const std::string& target_image, const std::vector<features::InstallFeature>& features, bool pull,
    const nlohmann::json& config, std::string* image_id) {
  // A private folder of our own (0700, made exclusively), so nothing else can plant files in it.
  auto created = base::create_temp_dir(kFeatureBuildContextPrefix);
  if (!created) return std::unexpected(created.error());
  BuildContext context(*created);

  auto staged = stage_features(features, context.path());
  if (!staged) return std::unexpected(staged.error());
  std::string base_user;
  // Without Features nothing is installed, so the base is neither inspected nor pulled here. The
  // empty user left behind counts as root.
  if (!features.empty()) {
    auto user = read_features_base_user(client, base_image, pull);
    if (!user) return std::unexpected(user.error());
    base_user = std::move(*user);
  }
  const std::string dockerfile = base::join_path(context.path(), "Dockerfile");
  // The base user goes in twice: whole, for the USER line that restores it, and cut to its user
  // part for install.sh. "app:staff" ends the Dockerfile as "USER app:staff" while _CONTAINER_USER
  // is 'app'.
  if (auto written = base::create_file_exclusive(
          dockerfile, generate_features_dockerfile(base_image, *staged, request.omit_syntax_directive, base_user,
                                                   resolve_feature_install_users(config, base_user)));
      !written) {
    return std::unexpected(written.error());
  }

  auto words = assemble_engine_build_args(request, target_image, dockerfile, true);
  if (pull) words.push_back("--pull");
  words.push_back(context.path());
  auto id_file = ImageIdFile::add_to_build_if(image_id != nullptr, words);
  if (!id_file) return std::unexpected(id_file.error());
  auto output = client.run(words);
  // Removes the context as soon as the engine returns, but holds the result back so that a build
  // failure is reported first. A failed removal still turns a successful build into an error.
  auto removed = context.finish();
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(engine::build_failure_text(*output));
  if (!removed) return std::unexpected(removed.error());
  if (image_id) *image_id = (*id_file)->read_id();
  return target_image;
}

}  // namespace davuriderivo::image
