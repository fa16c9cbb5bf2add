#include "image/features_dockerfile.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"

namespace davuriderivo::image {

namespace {

bool is_slug_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool has_line_break(std::string_view value) { return value.find_first_of("\n\r") != std::string_view::npos; }

// Lower case, so that no option's variable (upper case) is ever this one.
std::string line_break_value_name(std::size_t index) { return fmt::format("davuriderivo_value_{}", index); }

// The value as a printf format that holds no line break. A leading "-" is written in octal so
// that no printf reads the format as an option; the "." at the end is removed by the assignment.
std::string line_break_value_format(std::string_view value) {
  std::string format;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\n') {
      format += "\\n";
    } else if (c == '\r') {
      format += "\\r";
    } else if (c == '\\') {
      format += "\\\\";
    } else if (c == '%') {
      format += "%%";
    } else if (c == '-' && i == 0) {
      format += "\\055";
    } else {
      format += c;
    }
  }
  format += '.';
  return format;
}

// The variable and the printf command that hold a value with a line break, which a quoted word
// would carry onto a second Dockerfile line.
std::string line_break_value_setup(std::string_view variable, std::string_view value) {
  return fmt::format("{}=\"$(printf {})\"", variable, quote_shell_word(line_break_value_format(value)));
}

std::string line_break_value_word(std::string_view variable) { return fmt::format("\"${{{}%.}}\"", variable); }

// Prints the home of the user named (or numbered) $1 from the passwd file of the image being
// built, which is where an earlier Feature may have made that user. Plain shell: a base image may
// have no getent, awk or cut.
constexpr std::string_view kHomeFunction =
    "davuriderivo_home() { if [ -r /etc/passwd ]; then while IFS=: read -r n x u x x h x; do "
    "if [ \"$n\" = \"$1\" ] || [ \"$u\" = \"$1\" ]; then printf %s \"$h\"; return; fi; done < /etc/passwd; fi; "
    "case \"$1\" in root|0) printf /root;; esac; }";

constexpr std::string_view kRemoteUserVariable = "davuriderivo_remote_user";
constexpr std::string_view kContainerUserVariable = "davuriderivo_container_user";

// The shell word that gives `user` to the assignments.
std::string user_word(std::string_view user, std::string_view variable) {
  return has_line_break(user) ? line_break_value_word(variable) : quote_shell_word(user);
}

}  // namespace

std::string format_install_env_assignment(std::string_view name, std::string_view value) {
  return fmt::format("{}={}", name, quote_shell_word(value));
}

std::optional<std::string> slugify_folder_name(std::string_view text) {
  std::string slug;
  bool in_run = false;
  // Bytes of a multi-byte character are never slug characters, so a non-ASCII character (or a
  // run of them) becomes one "-" like any other run.
  for (const char c : text) {
    if (is_slug_character(c)) {
      slug += c;
      in_run = false;
    } else if (!in_run) {
      slug += '-';
      in_run = true;
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string slugify_or_fallback(const std::optional<std::string>& text, std::string_view fallback) {
  if (text) {
    if (auto slug = slugify_folder_name(*text)) return *slug;
  }
  return std::string(fallback);
}

std::string format_install_env(const std::vector<std::pair<std::string, std::string>>& option_env) {
  std::string env;
  for (std::size_t i = 0; i < option_env.size(); ++i) {
    const auto& [name, value] = option_env[i];
    if (!env.empty()) env += ' ';
    env += has_line_break(value) ? fmt::format("{}={}", name, line_break_value_word(line_break_value_name(i)))
                                 : format_install_env_assignment(name, value);
  }
  return env;
}

std::string format_install_setup(const std::vector<std::pair<std::string, std::string>>& option_env) {
  std::string setup;
  for (std::size_t i = 0; i < option_env.size(); ++i) {
    const std::string& value = option_env[i].second;
    if (!has_line_break(value)) continue;
    if (!setup.empty()) setup += " && ";
    setup += line_break_value_setup(line_break_value_name(i), value);
  }
  return setup;
}

std::string format_install_users_setup(const FeatureInstallUsers& users) {
  std::string setup;
  for (const auto& [user, variable] : {std::pair{std::string_view(users.remote_user), kRemoteUserVariable},
                                       std::pair{std::string_view(users.container_user), kContainerUserVariable}}) {
    if (has_line_break(user)) setup += line_break_value_setup(variable, user) + " && ";
  }
  return setup + std::string(kHomeFunction);
}

std::string format_install_users_env(const FeatureInstallUsers& users) {
  const std::string remote = user_word(users.remote_user, kRemoteUserVariable);
  const std::string container = user_word(users.container_user, kContainerUserVariable);
  return fmt::format(
      "_REMOTE_USER={0} _REMOTE_USER_HOME=\"$(davuriderivo_home {0})\" _CONTAINER_USER={1} "
      "_CONTAINER_USER_HOME=\"$(davuriderivo_home {1})\"",
      remote, container);
}

StagedFeature make_staged_feature(std::size_t index, std::string_view slug, std::string_view context,
                                  const std::vector<std::pair<std::string, std::string>>& option_env) {
  StagedFeature staged;
  staged.folder_name = fmt::format("feature-{}-{}", index, slug);
  staged.host_folder = base::join_path(context, staged.folder_name);
  staged.container_folder = fmt::format("{}/{}", kContainerFeaturesFolder, staged.folder_name);
  staged.install_env = format_install_env(option_env);
  staged.install_setup = format_install_setup(option_env);
  return staged;
}

std::string format_feature_run_line(const StagedFeature& feature, const std::optional<FeatureInstallUsers>& users) {
  std::string command = "chmod +x install.sh && ";
  if (!feature.install_setup.empty()) command += feature.install_setup + " && ";
  if (users) command += format_install_users_setup(*users) + " && " + format_install_users_env(*users) + " ";
  if (!feature.install_env.empty()) command += feature.install_env + " ";
  command += "./install.sh";
  return fmt::format("RUN cd {} && /bin/sh -lc {}", feature.container_folder, quote_shell_word(command));
}

bool is_root_image_user(std::string_view user) {
  const std::string_view name = user.substr(0, user.find(':'));
  return name.empty() || name == "root" || name == "0";
}

std::string format_dockerfile_user(std::string_view user) {
  std::string text;
  for (const char c : user) {
    if (c == '\\' || c == '$' || c == '\'' || c == '"' || c == ' ' || c == '\t') text += '\\';
    text += c;
  }
  return text;
}

std::string generate_features_dockerfile(std::string_view base_image, const std::vector<StagedFeature>& features,
                                         bool omit_syntax_directive, std::string_view base_user,
                                         const std::optional<FeatureInstallUsers>& users) {
  const bool switch_user = !is_root_image_user(base_user);
  std::string text;
  if (!omit_syntax_directive) {
    text += kFeaturesSyntaxDirective;
    text += '\n';
  }
  text += fmt::format("FROM {}\n", base_image);
  if (switch_user) text += "USER root\n";
  for (const auto& feature : features) {
    text += fmt::format("COPY {} {}\n", feature.folder_name, feature.container_folder);
    text += format_feature_run_line(feature, users);
    text += '\n';
  }
  if (switch_user) text += fmt::format("USER {}\n", format_dockerfile_user(base_user));
  return text;
}

}  // namespace davuriderivo::image
