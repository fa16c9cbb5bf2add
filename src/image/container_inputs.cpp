/*
 * Answers two questions that need the container engine, what environment an image has and whether
 * GPUs should be requested, and substitutes variables in text. A caller can first ask whether
 * containerEnv mentions a variable at all, and only then read the image environment, which may
 * pull the image. The resulting map is what expand_env_references looks names up in.
 */
#include "image/container_inputs.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/jsonc.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "engine/engine.hpp"
#include "image/uid_update.hpp"

namespace davuriderivo::image {

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

bool container_env_needs_image_env(const nlohmann::json& config) {
  const auto& env = base::member_or_null(config, "containerEnv");
  if (!env.is_object()) return false;
  for (const auto& [name, value] : env.items()) {
    // Values that are not strings cannot hold a reference and are passed over.
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    // Looks at each "$" in turn, so in "$5 $HOME" the first is rejected for its digit and the
    // second gives true.
    for (std::size_t pos = text.find('$'); pos != std::string::npos; pos = text.find('$', pos + 1)) {
      if (pos + 1 >= text.size()) break;
      const char next = text[pos + 1];
      if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == '{') {
        return true;
      }
    }
  }
  return false;
}

std::expected<ImageEnv, std::string> parse_image_env_output(std::string_view output) {
  const auto document = base::parse_json(base::trim_ascii_white_space(output));
  if (!document) return std::unexpected(document.error());
  // The engine prints null for an image that defines no environment; that is an empty map, not an
  // error.
  if (document->is_null()) return ImageEnv{};
  if (!document->is_array()) return std::unexpected(std::string("expected a list of strings"));
  std::vector<std::string> assignments;
  for (const auto& item : *document) {
    if (!item.is_string()) return std::unexpected(std::string("expected a list of strings"));
    assignments.push_back(item.get<std::string>());
  }
  return base::parse_env_assignments(assignments);
}

std::expected<ImageEnv, std::string> read_image_env(const engine::Client& client, const std::string& image) {
  const std::vector<std::string> inspect = {"image", "inspect", "--format", "{{json .Config.Env}}", image};
  auto output = client.run(inspect);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) {
    auto failure = base::process_failure_text(*output);
    // Only a missing image leads to a pull; any other inspect failure is returned as it is.
    if (!is_missing_image_error(failure)) return std::unexpected(std::move(failure));
    if (auto pulled = client.run_checked({"pull", image}); !pulled) {
      return std::unexpected(pulled.error());
    }
    auto again = client.run_checked(inspect);
    if (!again) return std::unexpected(again.error());
    // From here on the second inspect stands in for the first, so both paths share the parsing
    // below.
    output = std::move(again);
  }
  auto env = parse_image_env_output(output->stdout);
  if (!env) {
    return std::unexpected(fmt::format("Failed to parse environment from image {}: {}", image, env.error()));
  }
  return env;
}

std::expected<bool, std::string> should_request_gpus(const nlohmann::json& config, const engine::Client& client,
                                                     options::GpuAvailability availability) {
  const auto& requirements = base::member_or_null(config, "hostRequirements");
  if (!requirements.is_object()) return false;
  const auto gpu = requirements.find("gpu");
  // Anything but false counts as a request, including an object or a text such as "optional".
  if (gpu == requirements.end() || (gpu->is_boolean() && !gpu->get<bool>())) return false;

  if (availability == options::GpuAvailability::All) return true;
  if (availability == options::GpuAvailability::None) return false;
  const auto output = client.run({"info", "-f", "{{.Runtimes.nvidia}}"});
  if (!output) return std::unexpected(output.error());
  // An engine that runs but rejects the query means no GPUs; only a command that could not be run
  // is an error.
  if (output->exit_code != 0) return false;
  return output->stdout.find("nvidia-container-runtime") != std::string::npos;
}

// Works in one pass from left to right, and inserted values are not scanned again. With A=1,
// "${A}-$B" gives "1-$B".
std::string expand_env_references(std::string_view text, const ImageEnv& vars) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i++];
      continue;
    }
    std::string_view name;
    std::size_t end = 0;  // one past the whole reference
    if (text[i + 1] == '{') {
      const auto close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is copied, so later references are still found.
        out += '$';
        ++i;
        continue;
      }
      name = text.substr(i + 2, close - i - 2);
      end = close + 1;
    } else {
      // The name runs as far as it can: "$HOMEdir" looks up HOMEdir, not HOME. If no name
      // character follows, end is still past the "$", so the loop moves on.
      end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      name = text.substr(i + 1, end - i - 1);
    }
    if (const auto it = vars.find(std::string(name)); it != vars.end()) {
      out += it->second;
    } else {
      out += text.substr(i, end - i);
    }
    i = end;
  }
  return out;
}

}  // namespace davuriderivo::image
