#pragma once
// The listing that finds a workspace's container in one engine call: every container with the
// label filters, whatever its state, each with its state, so that the caller tells the ones the
// engine's plain `ps` lists (running, paused, restarting) from stopped ones without a second call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace davuriderivo::engine {

/// A container of a state listing.
struct ListedContainer {
  std::string id;
  /// Listed by the engine's plain `ps` too: its state is running, paused or restarting.
  bool running = false;
};

/// The `ps` words of the state listing: "ps", "-a", "--no-trunc" (full ids, as `run` prints
/// them), "--format", "{{.ID}} {{.State}}", then "--filter" "label=<f>" for each label filter.
std::vector<std::string> build_state_listing_args(const std::vector<std::string>& label_filters);

/// True for a state the engine's `ps` without -a lists: "running", "paused", "restarting".
bool is_listed_without_all(std::string_view state);

/// The container a lookup that prefers running ones takes from a state listing: the first listed
/// that runs, else the first listed; none when none is. A line is the id, white space and the
/// state; blank lines are skipped, and a line without a state counts as stopped.
std::optional<ListedContainer> choose_listed_container(std::string_view listing);

}  // namespace davuriderivo::engine
