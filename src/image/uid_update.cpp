/*
 * Builds a small image on top of a prepared one so that the remote user's UID and GID match the
 * host user's, or hands back the given image when nothing needs changing. Control starts in
 * update_remote_user_uid: it looks for the user in the configuration, asks the engine about the
 * image, reads the host ids, writes a Dockerfile into a temporary folder and runs the build. The
 * other functions are stateless helpers for those steps, passing strings, optionals and one
 * UidBuildRequest between them. Failures travel back as error text in std::expected.
 */
#include "image/uid_update.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "config/remote.hpp"
#include "engine/engine.hpp"
#include "image/build_args.hpp"
#include "image/compose/project.hpp"

namespace davuriderivo::image {

namespace {

// The newline separates user from platform, which is the two-line form
// parse_image_user_and_platform reads. With a variant the second line is, for example,
// "linux/arm64/v8".
constexpr std::string_view kInspectTemplate =
    "{{.Config.User}}\n{{.Os}}/{{.Architecture}}{{if .Variant}}/{{.Variant}}{{end}}";
constexpr std::string_view kInspectTemplateWithoutVariant = "{{.Config.User}}\n{{.Os}}/{{.Architecture}}";
constexpr std::string_view kImagePrefix = "qel";
// Keeps the longest derived name at 4 + 128 + 1 + 64 + 4 = 201 characters: "qel-", the folder,
// "-", the hash and "-uid".
constexpr std::size_t kFolderComponentLimit = 128;

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool path_status_readable(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0;
}

// An empty optional means the image is missing, which the caller handles by pulling; the error
// side is kept for other failures.
std::expected<std::optional<ImageUserAndPlatform>, std::string> inspect_once(const engine::Client& client,
                                                                             const std::string& image,
                                                                             std::string_view format,
                                                                             bool retry_without_variant) {
  auto output = client.run({"image", "inspect", "--format", std::string(format), image});
  if (!output) return std::unexpected(output.error());
  if (output->exit_code == 0) return parse_image_user_and_platform(output->stdout);
  std::string failure = base::process_failure_text(*output);
  // The comparison is lower-cased because engines differ in how they capitalise the message. The
  // retry passes false, so the recursion goes one level deep at most even if the shorter template
  // fails with the same text.
  if (retry_without_variant && base::ascii_lower(failure).find("can't evaluate field variant") != std::string::npos) {
    return inspect_once(client, image, kInspectTemplateWithoutVariant, false);
  }
  if (is_missing_image_error(failure)) return std::optional<ImageUserAndPlatform>{};
  return std::unexpected(std::move(failure));
}

}  // namespace

// An empty `setting` stands for an absent or non-boolean key. It equals neither true nor false, so
// Off yields false and On yields true for it; the string "false" therefore leaves the update on by
// default.
bool uid_update_enabled(options::UidUpdateDefault default_mode, const nlohmann::json& config) {
  std::optional<bool> setting;
  if (config.is_object()) {
    const auto it = config.find("updateRemoteUserUID");
    if (it != config.end() && it->is_boolean()) setting = it->get<bool>();
  }
  if (default_mode == options::UidUpdateDefault::Never) return false;
  if (default_mode == options::UidUpdateDefault::Off) return setting == true;
  return setting != false;
}

std::optional<std::string> find_run_args_user(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto it = config.find("runArgs");
  if (it == config.end() || !it->is_array()) return std::nullopt;
  const auto& words = *it;
  // Walking backwards makes the first hit the last one in the list, and `i-- > 0` ends at once for
  // an empty array. For ["--user", "a", "-u=b"] the word at index 2 matches first and gives "b".
  for (std::size_t i = words.size(); i-- > 0;) {
    if (!words[i].is_string()) continue;
    const auto& word = words[i].get_ref<const std::string&>();
    // A flag with no string after it gives no user, and the search goes on to earlier words:
    // ["--user=c", 5, "-u"] passes over "-u" and 5 and ends with "c".
    if ((word == "--user" || word == "-u") && i + 1 < words.size() && words[i + 1].is_string()) {
      return words[i + 1].get<std::string>();
    }
    // A bare "-u=" returns an empty string rather than nullopt, and is_root_or_numeric_user then
    // treats it as a user not to be changed.
    if (word.starts_with("-u=")) return word.substr(3);
    if (word.starts_with("--user=")) return word.substr(7);
  }
  return std::nullopt;
}

bool is_root_or_numeric_user(std::string_view user) {
  if (user == "root") return true;
  // Empty text skips the loop and so counts as numeric.
  for (const char c : user) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string uid_image_folder_component(const std::filesystem::path& workspace_folder) {
  std::string path = workspace_folder.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name = base::last_component(path);
  // Invalid UTF-8 is turned away before lowercase_text sees the name. The root folder "/" keeps
  // its slash in the loop above and ends up as "workspace" too.
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return "workspace";

  // Engines accept only lower-case letters, digits and a few separators in an image name, so
  // anything else (blanks, other scripts, ":" that would start a tag) becomes one "-".
  std::string out;
  // The loop goes byte by byte, so the bytes of a non-ASCII letter form one run and leave one "-".
  // "Über Straße" becomes "ber-stra-e": the leading run is dropped because `out` is still empty.
  for (const char c : base::lowercase_text(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  // The cut comes before the trim, since cutting can leave a "-" at the end. `out` is pure ASCII
  // here, so no character can be split.
  if (out.size() > kFolderComponentLimit) out.resize(kFolderComponentLimit);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "workspace" : out;
}

std::string derive_uid_base_name(const std::filesystem::path& workspace_folder, const std::string& image) {
  // The hash covers the whole path, so two folders that are both called "demo" in different places
  // get different names.
  const std::string hash = base::compute_sha256_hex(base::to_utf8_lossy(workspace_folder.string()));
  const std::string prefix = fmt::format("{}-{}-{}", kImagePrefix, uid_image_folder_component(workspace_folder), hash);
  // An image already named for this workspace keeps its own suffix: "qel-demo-<hash>-features"
  // stays as it is and later becomes "qel-demo-<hash>-features-uid".
  return image.starts_with(prefix) ? image : prefix;
}

std::string derive_uid_image_name(const std::filesystem::path& workspace_folder, const std::string& image) {
  return fmt::format("{}-uid", derive_uid_base_name(workspace_folder, image));
}

bool is_image_id(std::string_view image) {
  constexpr std::string_view kAlgorithm = "sha256:";
  // The length must be exactly 7 + 64 = 71 characters, so a shortened id is not recognised.
  if (!image.starts_with(kAlgorithm) || image.size() != kAlgorithm.size() + 64) return false;
  return image.substr(kAlgorithm.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

ImageUserAndPlatform parse_image_user_and_platform(std::string_view output) {
  std::vector<std::string_view> lines;
  // Stops after two lines, so further output is ignored. An empty first line is still stored,
  // which keeps the platform in second place when the image sets no user: "\nlinux/amd64\n" gives
  // "" and "linux/amd64".
  for (std::size_t start = 0; start <= output.size() && lines.size() < 2;) {
    const auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The empty rest after a final newline is not a line of its own.
    if (end == std::string_view::npos && line.empty()) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // An image without a configured user runs as root, hence the default that stays when the first
  // line is blank.
  ImageUserAndPlatform result{"root", std::nullopt};
  if (!lines.empty()) {
    const auto user = base::trim_unicode_white_space(lines[0]);
    if (!user.empty()) result.user = std::string(user);
  }
  if (lines.size() > 1) {
    const auto platform = base::trim_unicode_white_space(lines[1]);
    if (!platform.empty()) result.platform = std::string(platform);
  }
  return result;
}

bool is_missing_image_error(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  // Docker reports the first wording and Podman the second.
  return lower.find("no such image") != std::string::npos || lower.find("image not known") != std::string::npos;
}

std::expected<std::string, std::string> run_id_command(const std::string& program, const std::string& flag) {
  base::ProcessCommand command;
  command.program = program;
  command.args = {flag};
  auto output = base::run_process_capture(command);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return std::unexpected(std::string(base::trim_unicode_white_space(output->stderr)));
  // `id` ends its output with a newline, which must go before the number is put into a build
  // argument such as "NEW_UID=1000".
  return std::string(base::trim_unicode_white_space(output->stdout));
}

std::expected<std::optional<ImageUserAndPlatform>, std::string> inspect_image_user_and_platform(
    const engine::Client& client, const std::string& image) {
  return inspect_once(client, image, kInspectTemplate, true);
}

std::string find_id_program() {
  if (path_status_readable("/usr/bin/id")) return "/usr/bin/id";
  if (path_status_readable("/bin/id")) return "/bin/id";
  return "id";
}

// The first sed turns the user's passwd line into assignments that eval runs:
// "dev:x:1000:1000::/home/dev:/bin/sh" gives OLD_UID=1000, OLD_GID=1000 and
// HOME_FOLDER='/home/dev'. The branches then run in order: user not found, ids already equal, UID
// owned by someone else, update. The first three only print a message, and the build still
// succeeds. A GID that is already taken does not stop the update; the old GID is kept and the UID
// alone changes. Root is needed for these edits, so USER is set back to the image's user at the
// end.
std::string update_uid_dockerfile() {
  // The user name comes from the configuration: it is matched only after escaping every
  // character that sed would read as pattern syntax or as the end of the command, and only
  // against the first field of a line. A home folder that does not exist (nobody's
  // /nonexistent) has no owner to change.
  return R"dockerfile(# Generated by davuriderivo: gives the remote user the host user's UID and GID.
# Written afresh for every build; changes to it are not kept.
ARG BASE_IMAGE=placeholder
FROM $BASE_IMAGE

USER root

ARG REMOTE_USER
ARG NEW_UID
ARG NEW_GID
SHELL ["/bin/sh", "-c"]
RUN USER_PATTERN="$(printf '%s\n' "$REMOTE_USER" | sed -e 's/[]\/$*.^[]/\\&/g')"; \
	eval "$(sed -n "s/^${USER_PATTERN}:[^:]*:\([^:]*\):\([^:]*\):[^:]*:\([^:]*\).*/OLD_UID=\1;OLD_GID=\2;HOME_FOLDER='\3'/p" /etc/passwd)"; \
	eval "$(sed -n "s/^\([^:]*\):[^:]*:${NEW_UID}:.*/EXISTING_USER=\1/p" /etc/passwd)"; \
	eval "$(sed -n "s/^\([^:]*\):[^:]*:${NEW_GID}:.*/EXISTING_GROUP=\1/p" /etc/group)"; \
	if [ -z "$OLD_UID" ]; then \
		echo "Remote user not found in /etc/passwd ($REMOTE_USER)."; \
	elif [ "$OLD_UID" = "$NEW_UID" ] && [ "$OLD_GID" = "$NEW_GID" ]; then \
		echo "UIDs and GIDs are the same ($NEW_UID:$NEW_GID)."; \
	elif [ "$OLD_UID" != "$NEW_UID" ] && [ -n "$EXISTING_USER" ]; then \
		echo "User with UID exists ($EXISTING_USER=$NEW_UID)."; \
	else \
		if [ "$OLD_GID" != "$NEW_GID" ] && [ -n "$EXISTING_GROUP" ]; then \
			echo "Group with GID exists ($EXISTING_GROUP=$NEW_GID)."; \
			NEW_GID="$OLD_GID"; \
		fi; \
		echo "Updating UID:GID from $OLD_UID:$OLD_GID to $NEW_UID:$NEW_GID."; \
		sed -i -e "s/^\(${USER_PATTERN}:[^:]*:\)[^:]*:[^:]*/\1${NEW_UID}:${NEW_GID}/" /etc/passwd; \
		if [ "$OLD_GID" != "$NEW_GID" ]; then \
			sed -i -e "s/^\([^:]*:[^:]*:\)${OLD_GID}:/\1${NEW_GID}:/" /etc/group; \
		fi; \
		if [ -e "$HOME_FOLDER" ]; then \
			chown -R "$NEW_UID:$NEW_GID" "$HOME_FOLDER"; \
		fi; \
	fi

ARG IMAGE_USER
USER $IMAGE_USER
)dockerfile";
}

std::vector<std::string> build_uid_update_args(const UidBuildRequest& request) {
  std::vector<std::string> args{"build"};
  if (request.platform) {
    args.push_back("--platform");
    args.push_back(*request.platform);
  }
  // The pairs hold references to the strings in `request`, which outlives the loop, so the values
  // are not copied until they are formatted.
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"BASE_IMAGE", request.base_image},
                                    {"REMOTE_USER", request.remote_user},
                                    {"NEW_UID", request.new_uid},
                                    {"NEW_GID", request.new_gid},
                                    {"IMAGE_USER", request.image_user}}) {
    args.push_back("--build-arg");
    args.push_back(fmt::format("{}={}", name, value));
  }
  // The context folder goes last, as the positional argument of `build`.
  args.insert(args.end(), {"-t", request.image_name, "-f", request.dockerfile_path, request.context_path});
  return args;
}

std::expected<std::string, std::string> update_remote_user_uid(
    const config::ResolvedConfig& config, const engine::Client& client, options::UidUpdateDefault default_mode,
    const std::string& image, const compose::ComposeProject* compose_project, std::optional<std::string>* image_user) {
  const nlohmann::json& json = config.config;
  if (!uid_update_enabled(default_mode, json)) {
    return image;
  }
  // With the On default, uid_update_enabled returns true even for a configuration that is not an
  // object, so this check is still needed before its members are looked up.
  if (!json.is_object()) return image;

  std::optional<std::string> compose_user;
  bool compose_based = compose_project != nullptr;
  // A project the caller has already loaded is used as it is. Otherwise a compose configuration is
  // loaded here, and a load error ends the update before the engine is called for the image.
  if (compose_project) {
    compose_user = compose_project->service_info.user;
  } else if (image::compose::is_compose_configuration(json)) {
    auto project = image::compose::load_compose_project(config);
    if (!project) return std::unexpected(project.error());
    if (*project) compose_user = (*project)->service_info.user;
    compose_based = project->has_value();
  }

  // The order of preference is the configured user, then `runArgs`, then the compose service, and
  // last the image's own user.
  std::optional<std::string> candidate = find_run_args_user(json);
  if (!candidate) candidate = compose_user;

  // A user known before looking at the image decides early, so root and numeric users cost no
  // engine call.
  const std::optional<std::string> configured_user = config::find_configured_user(json);
  const std::optional<std::string> early_user = configured_user ? configured_user : candidate;
  if (early_user && is_root_or_numeric_user(*early_user)) return image;

  auto inspected = inspect_image_user_and_platform(client, image);
  if (!inspected) return std::unexpected(inspected.error());
  if (!*inspected) {
    // Pulling makes sense for an image the configuration names; one missing from a Dockerfile
    // configuration is handed back unchanged.
    if (!base::string_member(json, "image")) return image;
    auto pull = client.run({"pull", image});
    if (!pull) return std::unexpected(pull.error());
    if (pull->exit_code != 0) return std::unexpected(base::process_failure_text(*pull));
    inspected = inspect_image_user_and_platform(client, image);
    if (!inspected) return std::unexpected(inspected.error());
    // Still missing after a successful pull is not treated as an error; the image is returned as
    // it came.
    if (!*inspected) return image;
  }
  // Refers into `inspected`, which must not be assigned again below this line.
  const ImageUserAndPlatform& image_info = **inspected;
  // Set before the root check, so the caller also learns the user when the image is then returned
  // unchanged.
  if (image_user) *image_user = image_info.user;

  const std::string remote_user = early_user.value_or(image_info.user);
  // The check is repeated because the user may have come from the image just now, and that is
  // "root" when the image names none.
  if (is_root_or_numeric_user(remote_user)) return image;

  const std::string image_name = derive_uid_image_name(config.workspace_folder, image);

  const std::string id_program = find_id_program();
  auto uid = run_id_command(id_program, "-u");
  if (!uid) return std::unexpected(uid.error());
  auto gid = run_id_command(id_program, "-g");
  if (!gid) return std::unexpected(gid.error());

  // BuildKit reads FROM as a reference and cannot start from an image id, so a built image's id
  // first gets this workspace's own name, which no other workspace shares.
  std::string base_image = image;
  if (is_image_id(image)) {
    base_image = derive_uid_base_name(config.workspace_folder, image);
    auto tagged = client.run({"tag", image, base_image});
    if (!tagged) return std::unexpected(tagged.error());
    if (tagged->exit_code != 0) return std::unexpected(base::process_failure_text(*tagged));
  }

  auto folder = base::create_temp_dir("davuriderivo-update-uid");
  if (!folder) return std::unexpected(folder.error());
  // Removed however the build ends; a failed removal only leaves a stray folder.
  const base::TempPathGuard remove_folder(*folder);
  const std::string dockerfile = base::join_path(*folder, "updateUID.Dockerfile");
  // The guard already exists at this point, so the folder is removed on this failure as well.
  if (auto written = base::create_file_exclusive(dockerfile, update_uid_dockerfile()); !written) {
    return std::unexpected(written.error());
  }

  // The values are matched to the fields by position, and nearly all are strings, so a swapped
  // pair would still compile. The order must follow UidBuildRequest.
  const UidBuildRequest request{image_info.platform,
                                client.local_image_name(base_image),
                                remote_user,
                                *uid,
                                *gid,
                                image_info.user,
                                image_name,
                                dockerfile,
                                *folder};
  // The engine `run` takes the image by the id of this build; the compose file names its images.
  auto words = build_uid_update_args(request);
  // Extends `words`, so it has to come before the run. The holder stays alive until the function
  // returns, because the id is read after the build.
  const auto id_file = ImageIdFile::add_to_build_if(!compose_based, words);
  if (!id_file) return std::unexpected(id_file.error());
  auto build = client.run(words);
  if (!build) return std::unexpected(build.error());
  if (build->exit_code != 0) return std::unexpected(engine::build_failure_text(*build));
  const std::string id = *id_file ? (*id_file)->read_id() : std::string();
  // An empty id covers both the compose case, where no id file was asked for, and a build that
  // reported none.
  return id.empty() ? image_name : id;
}

}  // namespace davuriderivo::image
