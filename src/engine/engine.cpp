#include "engine/engine.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace davuriderivo::engine {
namespace {

std::string last_component(std::string_view program) {
    const auto slash = program.rfind('/');
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

std::string engine_program(const options::Args& options) {
    return options::get_option_or_env(options, "--docker-path", options::kEnvDockerPath).value_or("docker");
}

}  // namespace

base::ProcessCommand build_process_command(const options::Args& options, std::string program, std::vector<std::string> args,
                                     std::optional<std::string> cwd) {
    const options::RunOptions run = options::parse_run_options(options);
    base::ProcessCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.cwd = std::move(cwd);
    command.trace = run.log_level;
    if (run.terminal_columns && run.terminal_rows) {
        command.env.emplace("COLUMNS", *run.terminal_columns);
        command.env.emplace("LINES", *run.terminal_rows);
    }
    return command;
}

void set_buildkit_env(const options::Args& options, const std::vector<std::string>& args, base::ProcessCommand& command) {
    std::size_t i = 0;
    if (i < args.size() && args[i] == "compose") ++i;
    bool build = false;
    if (i < args.size() && args[i] == "build") {
        build = true;
    } else {
        while (i < args.size()) {
            const std::string& arg = args[i];
            if (arg == "-f" || arg == "--project-name") {
                i += 2;
            } else if (arg.empty()) {
                break;
            } else if (arg.starts_with("-")) {
                ++i;
            } else {
                build = arg == "build";
                break;
            }
        }
    }
    if (!build) return;
    const auto mode = options::parse_run_options(options).buildkit;
    if (mode == "auto") {
        command.env.insert_or_assign("DOCKER_BUILDKIT", "1");
    } else if (mode == "never") {
        command.env.insert_or_assign("DOCKER_BUILDKIT", "0");
    }
}

base::ProcessCommand build_engine_command(const options::Args& options, const std::vector<std::string>& args) {
    base::ProcessCommand command = build_process_command(options, engine_program(options), args, std::nullopt);
    set_buildkit_env(options, args, command);
    return command;
}

std::expected<base::ProcessOutput, std::string> run_engine(const options::Args& options, const std::vector<std::string>& args) {
    const base::ProcessCommand command = build_engine_command(options, args);
    auto output = base::spawn_capture(command);
    if (!output) return std::unexpected(spawn_failure_message(options, command.program, output.error()));
    return std::move(*output);
}

std::expected<std::int32_t, std::string> run_engine_status(const options::Args& options, const std::vector<std::string>& args) {
    const base::ProcessCommand command = build_engine_command(options, args);
    auto code = base::spawn_status(command);
    if (!code) return std::unexpected(spawn_failure_message(options, command.program, code.error()));
    return *code;
}

std::expected<base::ProcessOutput, std::string> run_compose(const options::Args& options, const std::vector<std::string>& args) {
    std::string program;
    std::vector<std::string> words;
    if (auto path = options::get_option_or_env(options, "--docker-compose-path", options::kEnvDockerComposePath)) {
        program = std::move(*path);
        words = args;
    } else {
        const std::string engine = engine_program(options);
        const auto probe =
            base::spawn_capture(build_process_command(options, engine, {"compose", "version", "--short"}, std::nullopt));
        if (probe && probe->exit_code == 0) {
            program = engine;
            words.reserve(args.size() + 1);
            words.emplace_back("compose");
            words.insert(words.end(), args.begin(), args.end());
        } else {
            program = "docker-compose";
            words = args;
        }
    }
    base::ProcessCommand command = build_process_command(options, program, std::move(words), std::nullopt);
    set_buildkit_env(options, command.args, command);
    auto output = base::spawn_capture(command);
    if (!output) return std::unexpected(spawn_failure_message(options, command.program, output.error()));
    return std::move(*output);
}

std::string spawn_failure_message(const options::Args& options, std::string_view program, const base::SpawnError& error) {
    if (error.os_error != ENOENT) return error.text();
    const std::string name = base::ascii_lower(last_component(program));
    const auto compose_path = options::get_option_or_env(options, "--docker-compose-path", options::kEnvDockerComposePath);
    if ((compose_path && *compose_path == program) || name == "docker-compose") {
        return fmt::format(
            "Container compose executable not found: {}. Verify --docker-compose-path or "
            "DAVURIDERIVO_DOCKER_COMPOSE_PATH, or install the requested compose CLI.",
            program);
    }
    if (options::get_option_or_env(options, "--docker-path", options::kEnvDockerPath) || name != "docker") {
        return fmt::format(
            "Container engine executable not found: {}. Verify --docker-path or DAVURIDERIVO_DOCKER_PATH, or "
            "install the requested container engine.",
            program);
    }
    return "Container engine executable not found: docker. Install Docker or rerun with --docker-path podman or set "
           "DAVURIDERIVO_DOCKER_PATH=podman.";
}

std::optional<bool> parse_bool_value(std::string_view word) {
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    return std::nullopt;
}

bool pull_always_requested(const std::vector<std::string>& words) {
    constexpr std::string_view kFlag = "--pull-always";
    bool requested = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == kFlag) {
            if (i + 1 < words.size()) {
                if (const auto value = parse_bool_value(words[i + 1])) {
                    requested = *value;
                    ++i;
                    continue;
                }
            }
            requested = true;
        } else if (word.starts_with("--pull-always=")) {
            if (const auto value = parse_bool_value(std::string_view(word).substr(kFlag.size() + 1))) {
                requested = *value;
            }
        }
    }
    return requested;
}

bool engine_is_wslc(const options::Args& options) {
    const auto output = run_engine(options, {"-v"});
    if (!output || output->exit_code != 0) return false;
    return base::ascii_lower(output->stdout).find("wslc") != std::string::npos;
}

}  // namespace davuriderivo::engine
