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

}  // namespace

std::string quote_shell_word(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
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
    env += has_line_break(value) ? fmt::format("{}=\"${{{}%.}}\"", name, line_break_value_name(i))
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
    setup +=
        fmt::format("{}=\"$(printf {})\"", line_break_value_name(i), quote_shell_word(line_break_value_format(value)));
  }
  return setup;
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

std::string format_feature_run_line(const StagedFeature& feature) {
  std::string command = "chmod +x install.sh && ";
  if (!feature.install_setup.empty()) command += feature.install_setup + " && ";
  command +=
      feature.install_env.empty() ? std::string("./install.sh") : fmt::format("{} ./install.sh", feature.install_env);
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
                                         bool omit_syntax_directive, std::string_view base_user) {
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
    text += format_feature_run_line(feature);
    text += '\n';
  }
  if (switch_user) text += fmt::format("USER {}\n", format_dockerfile_user(base_user));
  return text;
}

}  // namespace davuriderivo::image
