/*
 * Builds the words of a container listing and picks one container from the text it prints. The two
 * depend on each other: the format puts the id before the state, and the parser splits each line
 * at its first blank.
 */
#include "engine/container_listing.hpp"

#include "base/utf8.hpp"

namespace davuriderivo::engine {

std::vector<std::string> build_state_listing_args(const std::vector<std::string>& label_filters) {
  std::vector<std::string> words = {"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.State}}"};
  for (const auto& filter : label_filters) {
    words.emplace_back("--filter");
    words.push_back("label=" + filter);
  }
  return words;
}

bool is_listed_without_all(std::string_view state) {
  return state == "running" || state == "paused" || state == "restarting";
}

std::optional<ListedContainer> choose_listed_container(std::string_view listing) {
  std::optional<ListedContainer> first;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    const std::string_view line = base::trim_unicode_white_space(listing.substr(0, end));
    // Without the npos case, `end + 1` would wrap to 0 and the last line would be read forever.
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.empty()) continue;
    const auto blank = line.find_first_of(" \t");
    const std::string_view id = line.substr(0, blank);
    const std::string_view state =
        blank == std::string_view::npos ? std::string_view() : base::trim_unicode_white_space(line.substr(blank));
    // A running container ends the search at once, while a stopped one is only remembered, and
    // only the first.
    if (is_listed_without_all(state)) return ListedContainer{std::string(id), true};
    if (!first) first = ListedContainer{std::string(id), false};
  }
  return first;
}

}  // namespace davuriderivo::engine
