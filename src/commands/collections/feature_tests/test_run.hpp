#pragma once
// The run of `features test`: each planned case gets its workspace and test image, runs its
// script in a throw-away container labelled davuriderivo.is_test_run, and the TEST REPORT and exit
// status say what passed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/collections/feature_tests/materialize.hpp"
#include "commands/collections/feature_tests/plan.hpp"
#include "engine/engine.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands::collections::feature_tests {

/// The label every test container carries.
inline constexpr std::string_view kTestRunLabel = "davuriderivo.is_test_run=true";

/// The whole command on the words after "features test": plans, runs, prints the report (unless
/// --quiet) and returns 0 when every case passed, else 1; an error is printed on standard error
/// (no report) and gives 1.
int run_features_test(const options::Args& words);

/// Runs the cases in order; a case whose script fails is a failed result, anything else that
/// fails ends the run with its message and leaves that case's container, workspace and images.
/// Each base image's user is asked once. A case's container is removed while the next case builds
/// and starts, before its script runs; every removal is done when this returns.
std::expected<std::vector<FeatureTestResult>, std::string> run_feature_tests(const engine::Client& client,
                                                                             const FeatureTestOptions& options,
                                                                             const std::vector<FeatureTestCase>& cases);

/// Engine `build --tag tag --file dockerfile context`; fails with the runner's message or
/// engine::build_failure_text.
std::expected<void, std::string> build_test_image(const engine::Client& client, const std::string& tag,
                                                  const std::string& dockerfile, const std::string& context);

/// The arguments of the engine `run` that starts a test container with the workspace mounted at
/// /workspace (the client's mount words: the "-v" form for a wslc engine) and a keep-alive loop;
/// fails when the mount cannot be written for the engine.
std::expected<std::vector<std::string>, std::string> format_start_test_container_args(const std::string& image,
                                                                                      const std::string& workspace,
                                                                                      const engine::Client& client);

/// Starts the container; returns its id (the trimmed output of `run`) or the failure text.
std::expected<std::string, std::string> start_test_container(const engine::Client& client, const std::string& image,
                                                             const std::string& workspace);

/// The arguments of the engine `exec` that makes /workspace open to every user and runs
/// ./<script name> with bash as `user`, with the environment pairs as -e words.
std::vector<std::string> format_exec_test_script_args(const std::string& container_id,
                                                      const std::optional<std::string>& user, const EnvPairs& env,
                                                      const std::string& script_name);

/// Runs the script on this process's streams; returns its exit status, or the spawn message.
std::expected<std::int32_t, std::string> exec_test_script(const engine::Client& client, const std::string& container_id,
                                                          const std::optional<std::string>& user, const EnvPairs& env,
                                                          const std::string& script_name);

/// Engine `rm -f` of the container; fails with the runner's message or the failure text. One that
/// an interrupt cuts short runs again at the interrupted command's end (base::keep_interrupt_cleanup).
std::expected<void, std::string> remove_test_container(const engine::Client& client, const std::string& container_id);

/// The report text: the TEST REPORT header and one line per result, then the cleanup line unless
/// the containers were preserved; empty when quiet.
std::string format_test_report(const std::vector<FeatureTestResult>& results, const FeatureTestOptions& options);

}  // namespace davuriderivo::commands::collections::feature_tests
