#pragma once
// The compose half of the container step of `up`: compose creates the development container as
// the configuration's service, and it is found again by its compose labels. When compose reports
// success but the container is not running, a report with compose's output and the service's
// logs becomes the error.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "container/engine_run.hpp"
#include "container/found_container.hpp"
#include "engine/engine.hpp"
#include "image/compose/compose.hpp"
#include "options/config_request.hpp"

namespace davuriderivo::container {

/// The most bytes of one section's text that a failure report keeps.
inline constexpr std::size_t kDiagnosticSectionLimit = 16384;

/// Compose `up` of the project (its override with the configuration request's id labels), then
/// its running service container: that id, no labels, mode Created. Fails with the compose or
/// lookup error, or the failure report when none runs.
std::expected<EnsuredContainer, std::string> compose_up_and_find_container(
    const image::compose::ComposeProject& project, const ContainerRunRequest& request,
    const options::ConfigRequest& config_request);

/// Compose `up --no-recreate`, then the running service container: the found one keeps `mode` and
/// gets inspect_found_container's labels; another id is reported as Created without labels.
/// Fails as compose_up_and_find_container, or with the inspect error.
std::expected<EnsuredContainer, std::string> reuse_compose_container(const image::compose::ComposeProject& project,
                                                                     const ContainerRunRequest& request,
                                                                     const options::ConfigRequest& config_request,
                                                                     const std::string& container_id,
                                                                     LifecycleMode mode);

/// The report of a compose `up` whose service is not running: which of not found or created but
/// stopped, compose up's output and the service's logs. Fails with the lookup error.
std::expected<std::string, std::string> report_compose_up_failure(const image::compose::ComposeProject& project,
                                                                  const engine::Client& client,
                                                                  const image::compose::ComposeUpOutput& output);

/// Appends "\n\n{title}:\n{text}" with the text trimmed and cut to kDiagnosticSectionLimit bytes on
/// a character boundary (a note says so); nothing when the trimmed text is empty.
void append_diagnostic_section(std::string& report, std::string_view title, std::string_view text);

}  // namespace davuriderivo::container
