#include "options/args.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "base/utf8.hpp"
#include "options/cli.hpp"

namespace davuriderivo::options {
namespace {

// Number of words before the first "--".
std::size_t scan_end(const Args& args) {
  return static_cast<std::size_t>(std::find(args.begin(), args.end(), "--") - args.begin());
}

bool contains(const std::vector<std::string>& choices, std::string_view value) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// An optional sign, then digits with optional fraction and exponent, or inf/infinity/nan.
bool is_float_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string rest = base::ascii_lower(text.substr(i));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  const auto digits = [&](std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - start;
  };
  std::size_t mantissa = digits(i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits(i) == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<std::string> get_option_value(const Args& args, std::string_view name) {
  const std::size_t end = scan_end(args);
  for (std::size_t i = 0; i + 1 < end; ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::vector<std::string> get_option_values(const Args& args, std::string_view name) {
  const std::size_t end = scan_end(args);
  std::vector<std::string> values;
  for (std::size_t i = 0; i < end;) {
    if (args[i] == name && i + 1 < end) {
      values.push_back(args[i + 1]);
      i += 2;
    } else {
      ++i;
    }
  }
  return values;
}

bool has_flag(const Args& args, std::string_view name) {
  const std::size_t end = scan_end(args);
  return std::find(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(end), name) !=
         args.begin() + static_cast<std::ptrdiff_t>(end);
}

bool get_bool_option(const Args& args, std::string_view name, bool default_value) {
  const std::size_t end = scan_end(args);
  for (std::size_t i = 0; i < end; ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= end) return true;
    return parse_bool_word(args[i + 1]) != false;
  }
  return default_value;
}

std::optional<std::string> check_option_values_present(const Args& args, const std::vector<std::string>& names) {
  const std::size_t end = scan_end(args);
  for (std::size_t i = 0; i < end; ++i) {
    if (!contains(names, args[i])) continue;
    if (i + 1 >= end || (args[i + 1].size() >= 2 && args[i + 1].starts_with("--"))) {
      return fmt::format("Missing value for option: {}", args[i]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_choice_option(const Args& args, std::string_view name,
                                                  const std::vector<std::string>& choices) {
  if (auto missing = check_option_values_present(args, {std::string(name)})) return missing;
  for (const std::string& value : get_option_values(args, name)) {
    if (!contains(choices, value)) {
      return fmt::format("Invalid value for option {}: {}. Expected one of: {}", name, value, fmt::join(choices, ", "));
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_number_option(const Args& args, std::string_view name) {
  if (auto missing = check_option_values_present(args, {std::string(name)})) return missing;
  for (const std::string& value : get_option_values(args, name)) {
    if (!is_float_text(value)) return fmt::format("Invalid value for option {}: {}. Expected a number.", name, value);
  }
  return std::nullopt;
}

std::optional<std::string> check_options_together(const Args& args, std::string_view a, std::string_view b) {
  if (has_flag(args, a) != has_flag(args, b)) return fmt::format("Options {} and {} must be used together.", a, b);
  return std::nullopt;
}

std::optional<std::string> read_env_option(std::string_view variable) {
  const char* raw = std::getenv(std::string(variable).c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view value = raw;
  if (!base::is_valid_utf8(value)) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> get_option_or_env(const Args& args, std::string_view name, std::string_view variable) {
  if (auto value = get_option_value(args, name)) return value;
  return read_env_option(variable);
}

std::expected<std::optional<std::string>, std::string> get_choice_option_or_env(
    const Args& args, std::string_view name, std::string_view variable, const std::vector<std::string>& choices) {
  if (auto value = get_option_value(args, name)) return value;
  auto value = read_env_option(variable);
  if (!value || contains(choices, *value)) return value;
  return std::unexpected(fmt::format(
      "Invalid value for environment variable {0}: {1}. Expected one of: {2}. {0} supplies a default for {3}.",
      variable, *value, fmt::join(choices, ", "), name));
}

std::expected<bool, std::string> get_bool_option_or_env(const Args& args, std::string_view name,
                                                        std::string_view variable, bool default_value) {
  if (has_flag(args, name)) return get_bool_option(args, name, default_value);
  const auto value = read_env_option(variable);
  if (!value) return default_value;
  if (const auto parsed = parse_bool_word(base::ascii_lower(*value))) return *parsed;
  return std::unexpected(fmt::format(
      "Invalid value for environment variable {0}: {1}. Expected one of: true, false, 1, 0, yes, no, on, off. "
      "{0} supplies a default for {2}.",
      variable, *value, name));
}

std::vector<std::string> collect_option_value_run(const Args& args, std::string_view name) {
  const std::size_t end = scan_end(args);
  std::vector<std::string> values;
  for (std::size_t i = 0; i < end;) {
    if (args[i] == name && i + 1 < end) {
      std::size_t j = i + 1;
      while (j < end && !args[j].starts_with("-")) values.push_back(args[j++]);
      i = j;
    } else {
      ++i;
    }
  }
  return values;
}

std::expected<std::vector<std::string>, std::string> get_json_array_option(const Args& args, std::string_view name) {
  const auto value = get_option_value(args, name);
  if (!value) return std::vector<std::string>{};
  auto parsed = base::parse_jsonc(*value);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(fmt::format("{} must be a JSON array", name));
  std::vector<std::string> items;
  items.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::unexpected(fmt::format("{} entries must be strings", name));
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::optional<std::string> get_user_data_folder(const Args& args) {
  return get_option_or_env(args, "--user-data-folder", kEnvUserDataFolder);
}

}  // namespace davuriderivo::options
