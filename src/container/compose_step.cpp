/*
 * Brings a compose service up and turns the outcome into a container id or an error text. Creating
 * and reusing share up_and_find_running, which runs compose up and then looks for the running
 * container. When there is none, the report built from compose's output and the service's logs
 * becomes the error. Reuse then compares the id it got with the one it was given to decide whether
 * the caller's mode still holds.
 */
#include "container/compose_step.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace davuriderivo::container {

namespace {

// Compose up, then the service's running container; when none runs, fails with the report of
// what compose and the service's logs said.
std::expected<std::string, std::string> up_and_find_running(const image::compose::ComposeProject& project,
                                                            const ContainerRunRequest& request,
                                                            const options::ConfigRequest& config_request,
                                                            bool no_recreate) {
  auto output = image::compose::compose_up(project, request.configuration, config_request.id_labels, request.mounts,
                                           request.client, request.options, request.container_workspace_folder,
                                           request.image_name, no_recreate);
  if (!output) return std::unexpected(output.error());
  // With false the lookup accepts just a running container. An empty result is not an error of the
  // lookup: compose reported success but the service is not up, and the report below explains it.
  auto running = image::compose::find_compose_service_container(project, request.client, false);
  if (!running) return std::unexpected(running.error());
  if (*running) return std::move(**running);
  auto report = report_compose_up_failure(project, request.client, *output);
  if (!report) return std::unexpected(report.error());
  // The report was built successfully, yet for the caller it is the failure, so it moves from the
  // value side to the error side.
  return std::unexpected(std::move(*report));
}

}  // namespace

void append_diagnostic_section(std::string& report, std::string_view title, std::string_view text) {
  // Trimming comes before measuring, so surrounding blank space does not use up the limit, and a
  // text of blanks adds no title.
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  if (trimmed.empty()) return;
  report += fmt::format("\n\n{}:\n", title);
  // A text of exactly 16384 bytes is kept whole. A longer one may keep a little less than that,
  // because the cut does not split a character; the note names the limit, not the bytes kept.
  if (trimmed.size() > kDiagnosticSectionLimit) {
    report += fmt::format("{}\n... truncated compose diagnostic output after {} bytes ...",
                          base::utf8_prefix(trimmed, kDiagnosticSectionLimit), kDiagnosticSectionLimit);
  } else {
    report += trimmed;
  }
}

std::expected<std::string, std::string> report_compose_up_failure(const image::compose::ComposeProject& project,
                                                                  const engine::Client& client,
                                                                  const image::compose::ComposeUpOutput& output) {
  // With true stopped containers count too, which separates a service that started and exited from
  // one that was not created.
  auto any = image::compose::find_compose_service_container(project, client, true);
  if (!any) return std::unexpected(any.error());
  std::string report =
      *any ? fmt::format(
                 "Dev container service '{}' for compose project '{}' was created but is not running (container {}).",
                 output.service, output.project_name, **any)
           : fmt::format("Dev container service '{}' for compose project '{}' was not found after compose up.",
                         output.service, output.project_name);
  append_diagnostic_section(report, "Compose up stdout", output.stdout);
  append_diagnostic_section(report, "Compose up stderr", output.stderr);
  auto logs = image::compose::compose_logs(project, client);
  // Logs that cannot be fetched do not fail the report: the reason becomes a section of its own,
  // and compose's output collected above is kept.
  if (!logs) {
    append_diagnostic_section(report, "Compose logs unavailable", logs.error());
    return report;
  }
  append_diagnostic_section(report, "Compose logs stdout", logs->stdout);
  append_diagnostic_section(report, "Compose logs stderr", logs->stderr);
  // Blank output adds no section, so without this line a failed logs command would leave no trace
  // in the report.
  if (logs->exit_code != 0 && base::trim_unicode_white_space(logs->stdout).empty() &&
      base::trim_unicode_white_space(logs->stderr).empty()) {
    report += fmt::format("\nCompose logs exited with status {} without output.", logs->exit_code);
  }
  return report;
}

std::expected<EnsuredContainer, std::string> compose_up_and_find_container(
    const image::compose::ComposeProject& project, const ContainerRunRequest& request,
    const options::ConfigRequest& config_request) {
  // false lets compose recreate a container whose configuration changed.
  auto running = up_and_find_running(project, request, config_request, false);
  if (!running) return std::unexpected(running.error());
  return EnsuredContainer{std::move(*running), std::nullopt, LifecycleMode::Created};
}

std::expected<EnsuredContainer, std::string> reuse_compose_container(const image::compose::ComposeProject& project,
                                                                     const ContainerRunRequest& request,
                                                                     const options::ConfigRequest& config_request,
                                                                     const std::string& container_id,
                                                                     LifecycleMode mode) {
  auto running = up_and_find_running(project, request, config_request, true);
  if (!running) return std::unexpected(running.error());
  // Compose may have put another container in place of the found one. The caller's mode described
  // the old one, so the new one counts as Created and is not inspected.
  if (*running != container_id) return EnsuredContainer{std::move(*running), std::nullopt, LifecycleMode::Created};
  auto labels = inspect_found_container(request.client, container_id, request.configuration.workspace_folder,
                                        request.configuration.config_path);
  if (!labels) return std::unexpected(labels.error());
  return EnsuredContainer{container_id, std::move(*labels), mode};
}

}  // namespace davuriderivo::container
