/*
 * Builds the text of a Dockerfile that installs features on top of a base image.
 * make_staged_feature fixes a feature's folder names and its environment assignments;
 * generate_features_dockerfile then writes one COPY and one RUN line for each staged feature, in
 * the order given. It works on strings alone: no folder is created here, so the caller must fill
 * `host_folder` before a build can copy it.
 */
#include "build/features_dockerfile.hpp"

#include <fmt/format.h>

#include "base/paths.hpp"

namespace davuriderivo::build {

namespace {

bool is_slug_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string quote_shell_word(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, a double-quoted
      // ' added and a new part opened: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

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
  // "My App (v2)" has become "My-App-v2-" here; the outer dashes go, leaving "My-App-v2". Text
  // with nothing but dashes left has no slug.
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string slugify_or_fallback(const std::optional<std::string>& text, std::string_view fallback) {
  if (text) {
    // Text that is present but has no slug also falls through to the fallback, which is used as it
    // stands.
    if (auto slug = slugify_folder_name(*text)) return *slug;
  }
  return std::string(fallback);
}

std::string format_install_env(const std::vector<std::pair<std::string, std::string>>& option_env) {
  std::string env;
  for (const auto& [name, value] : option_env) {
    if (!env.empty()) env += ' ';
    env += format_install_env_assignment(name, value);
  }
  return env;
}

StagedFeature make_staged_feature(std::size_t index, std::string_view slug, std::string_view context,
                                  const std::vector<std::pair<std::string, std::string>>& option_env) {
  StagedFeature staged;
  // The index keeps features with the same slug in separate folders, as long as callers give each
  // its own index.
  staged.folder_name = fmt::format("feature-{}-{}", index, slug);
  staged.host_folder = base::join_path(context, staged.folder_name);
  staged.container_folder = fmt::format("{}/{}", kContainerFeaturesFolder, staged.folder_name);
  staged.install_env = format_install_env(option_env);
  return staged;
}

std::string format_feature_run_line(const StagedFeature& feature) {
  const std::string command = feature.install_env.empty()
                                  ? std::string("chmod +x install.sh && ./install.sh")
                                  : fmt::format("chmod +x install.sh && {} ./install.sh", feature.install_env);
  // The whole command is quoted a second time for /bin/sh -lc, so the quotes around the option
  // values survive the outer shell and are undone by the inner one.
  return fmt::format("RUN cd {} && /bin/sh -lc {}", feature.container_folder, quote_shell_word(command));
}

std::string generate_features_dockerfile(std::string_view base_image, const std::vector<StagedFeature>& features,
                                         bool omit_syntax_directive) {
  std::string text;
  // A syntax directive counts only at the very top of a Dockerfile, so it goes before FROM.
  if (!omit_syntax_directive) {
    text += kFeaturesSyntaxDirective;
    text += '\n';
  }
  text += fmt::format("FROM {}\n", base_image);
  for (const auto& feature : features) {
    // The source is the bare folder name because COPY reads relative to the build context, where
    // `host_folder` lies.
    text += fmt::format("COPY {} {}\n", feature.folder_name, feature.container_folder);
    text += format_feature_run_line(feature);
    text += '\n';
  }
  return text;
}

}  // namespace davuriderivo::build
