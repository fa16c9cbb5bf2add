// Compose files are repository content: the YAML reader and the readers of the project (name,
// service entry, version line, command words) must take any text without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/compose/project.hpp"
#include "image/compose/yaml.hpp"

namespace compose = davuriderivo::image::compose;

namespace {

// Touches every node, so a malformed tree would show up under the sanitizers.
void walk(const compose::YamlNode& node, int depth) {
  if (depth > 200) return;
  (void)compose::yaml_scalar_to_string(node);
  (void)compose::split_compose_command(node);
  if (node.kind == compose::YamlKind::Mapping) (void)compose::read_build_args_map(node);
  for (const auto& item : node.items) walk(*item, depth + 1);
  for (const auto& [key, value] : node.entries) {
    walk(*key, depth + 1);
    walk(*value, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto document = compose::parse_yaml(text); document && *document) walk(**document, 0);

  compose::ComposeFileSet files({"/fuzz/docker-compose.yml"}, {std::string(text)});
  (void)compose::read_compose_service_info(files, "app");
  (void)compose::read_compose_version_line(files);
  (void)compose::resolve_compose_project_name(files);
  (void)compose::interpolate_compose_value(text);
  (void)compose::sanitize_compose_project_name(text);
  return 0;
}
