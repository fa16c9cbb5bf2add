// `${...}` variables are written in configurations: one substitution pass over any text must end
// and never crash, with and without the container's environment.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/substitution.hpp"

namespace config = davuriderivo::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  config::SubstitutionContext context;
  context.local_workspace_folder = "/work/space";
  context.container_workspace_folder = "/workspaces/space";
  context.local_env = {{"HOME", "/root"}, {"PATH", "/usr/bin"}, {"EMPTY", ""}};
  context.id_labels = {{"davuriderivo.local_folder", "/work/space"}};
  const davuriderivo::base::EnvMap container_env = {{"PATH", "/bin"}, {"USER", "dev"}};
  (void)config::substitute_variables_in_string(text, &context, &container_env);
  (void)config::substitute_variables_in_string(text, &context, nullptr);
  (void)config::substitute_variables_in_string(text, nullptr, &container_env);
  (void)config::last_path_component(text);
  return 0;
}
