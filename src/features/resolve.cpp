#include "features/resolve.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/jsonc.hpp"
#include "features/control.hpp"
#include "features/identity.hpp"
#include "features/lockfile.hpp"

namespace davuriderivo::features {

using nlohmann::json;

namespace {

bool is_installed(const ResolvedFeature& feature, const std::vector<FeatureNode>& installed) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const FeatureNode& node) { return compare_features(node.feature, feature) == 0; });
}

bool is_matched_by_installed(const ResolvedFeature& target, const std::vector<FeatureNode>& installed) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const FeatureNode& node) { return match_feature_reference(node.feature, target); });
}

bool is_ready(const FeatureNode& node, const std::vector<FeatureNode>& installed) {
  for (const FeatureDependency& dependency : node.depends_on) {
    if (!is_installed(dependency.feature, installed)) return false;
  }
  for (const FeatureDependency& after : node.installs_after) {
    if (!is_matched_by_installed(after.feature, installed)) return false;
  }
  return true;
}

// compare_features is no strict weak ordering (the tag step is skipped when one side has none), so
// std::sort could misbehave; an insertion sort only ever asks "is this one less than that one".
void stable_sort_features(std::vector<std::size_t>& indices, const std::vector<FeatureNode>& nodes) {
  for (std::size_t i = 1; i < indices.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && compare_features(nodes[indices[i]].feature, nodes[indices[j - 1]].feature) < 0) --j;
    if (j == i) continue;
    const std::size_t moving = indices[i];
    indices.erase(indices.begin() + static_cast<std::ptrdiff_t>(i));
    indices.insert(indices.begin() + static_cast<std::ptrdiff_t>(j), moving);
  }
}

// The nodes by kind and identity text. A Feature equal to a node (compare_features) and a target
// that a node answers (match_feature_reference) both share that node's kind and one identity
// text, so a lookup compares only the nodes under those keys instead of every node.
class NodeIndex {
 public:
  void add(std::size_t index, const ResolvedFeature& feature) {
    by_identity_[key(feature.identity.kind, feature.identity.text)].push_back(index);
  }

  // The indices, ascending, of the nodes whose Feature is equal to `feature`.
  std::vector<std::size_t> equal_to(const std::vector<FeatureNode>& nodes, const ResolvedFeature& feature) const {
    std::vector<std::size_t> equal;
    if (auto found = by_identity_.find(key(feature.identity.kind, feature.identity.text));
        found != by_identity_.end()) {
      for (std::size_t i : found->second) {
        if (compare_features(nodes[i].feature, feature) == 0) equal.push_back(i);
      }
    }
    return equal;
  }

  // The indices, ascending, of the nodes that answer `target`.
  std::vector<std::size_t> matched_by(const ResolvedFeature& target) const {
    std::vector<std::size_t> matched;
    for (const std::string& text : matched_identity_texts(target)) {
      if (auto found = by_identity_.find(key(target.identity.kind, text)); found != by_identity_.end()) {
        matched.insert(matched.end(), found->second.begin(), found->second.end());
      }
    }
    std::sort(matched.begin(), matched.end());
    matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    return matched;
  }

 private:
  static std::string key(FeatureSourceKind kind, const std::string& text) {
    std::string joined(1, static_cast<char>(kind));
    joined += text;
    return joined;
  }

  std::unordered_map<std::string, std::vector<std::size_t>> by_identity_;
};

json build_feature_set(const ResolvedFeature& feature) {
  return json{
      {"features", json::array({build_feature_entry_json(feature.metadata, feature.option_values, feature.options)})},
      {"internalVersion", "2"},
      {"sourceInformation", feature.source_information},
  };
}

std::filesystem::path relative_reference_base(const std::filesystem::path& workspace_folder,
                                              const std::filesystem::path& config_path) {
  std::filesystem::path parent = config_path.parent_path();
  return parent.empty() ? workspace_folder : parent;
}

// Where one resolution fetches from: the folder relative references start at, the workspace
// (its local OCI layouts) and the lockfile that pins what is fetched.
struct FetchContext {
  std::filesystem::path base_folder;
  const std::filesystem::path& workspace_folder;
  const std::optional<Lockfile>& lockfile;
};

// The Features of a resolution, in the order they were found, and their index.
struct FeatureGraph {
  std::vector<FeatureNode> nodes;
  NodeIndex index;
};

std::expected<void, std::string> fetch_requests(const std::vector<FeatureRequest>& requests,
                                                const FetchContext& context, std::vector<FeatureDependency>& into) {
  for (const FeatureRequest& request : requests) {
    auto dependency = resolve_feature_request(request, context.base_folder, context.workspace_folder, context.lockfile);
    if (!dependency) return std::unexpected(dependency.error());
    into.push_back(std::move(*dependency));
  }
  return {};
}

// The asked-for Features and every Feature their dependsOn pulls in, first in, first out, each
// Feature once; a node's dependsOn and installsAfter targets are fetched with it.
std::expected<FeatureGraph, std::string> fetch_feature_graph(const json& requested, const FetchContext& context) {
  // A queued dependency carries the Feature already fetched for its parent, so it is not fetched
  // a second time when it leaves the queue.
  struct Queued {
    FeatureRequest request;
    std::optional<ResolvedFeature> fetched;
  };
  std::deque<Queued> queue;
  for (const auto& [reference, options] : requested.items()) queue.push_back({{reference, options}, std::nullopt});
  FeatureGraph graph;
  while (!queue.empty()) {
    Queued item = std::move(queue.front());
    queue.pop_front();
    if (!item.fetched) {
      auto feature = fetch_feature(item.request.reference, item.request.options, context.base_folder,
                                   context.workspace_folder, context.lockfile);
      if (!feature) return std::unexpected(feature.error());
      item.fetched = std::move(*feature);
    }
    // A Feature already in the list is not queued again, so a dependency cycle ends here. Its
    // dependencies are those of the equal Feature in the list, fetched already.
    if (!graph.index.equal_to(graph.nodes, *item.fetched).empty()) continue;
    FeatureNode node{std::move(*item.fetched), {}, {}, 0};
    if (auto fetched = fetch_requests(node.feature.depends_on, context, node.depends_on); !fetched) {
      return std::unexpected(fetched.error());
    }
    if (auto fetched = fetch_requests(node.feature.installs_after, context, node.installs_after); !fetched) {
      return std::unexpected(fetched.error());
    }
    for (const FeatureDependency& dependency : node.depends_on)
      queue.push_back({dependency.request, dependency.feature});
    graph.index.add(graph.nodes.size(), node.feature);
    graph.nodes.push_back(std::move(node));
  }
  return graph;
}

// The configuration's overrideFeatureInstallOrder: of N string entries the first gives the nodes it
// names priority N, the last 1; a node named twice keeps the higher.
std::expected<void, std::string> apply_override_order(const json& config, const FetchContext& context,
                                                      FeatureGraph& graph) {
  const json* order = base::find_member(config, "overrideFeatureInstallOrder");
  if (order == nullptr || !order->is_array()) return {};
  std::vector<std::string> entries;
  for (const json& entry : *order) {
    if (entry.is_string()) entries.push_back(entry.get<std::string>());
  }
  const std::uint64_t count = entries.size();
  for (std::size_t i = entries.size(); i-- > 0;) {
    auto target = resolve_feature_request({entries[i], json::object()}, context.base_folder, context.workspace_folder,
                                          context.lockfile);
    if (!target) return std::unexpected(target.error());
    for (std::size_t n : graph.index.matched_by(target->feature)) {
      graph.nodes[n].install_priority = std::max<std::uint64_t>(graph.nodes[n].install_priority, count - i);
    }
  }
  return {};
}

// As prune_installs_after, through the index.
void prune_absent_installs_after(FeatureGraph& graph) {
  for (FeatureNode& node : graph.nodes) {
    std::erase_if(node.installs_after,
                  [&](const FeatureDependency& after) { return graph.index.matched_by(after.feature).empty(); });
  }
}

// What the installed Features give, in install order, with the advisories that apply to them.
std::expected<FeatureResolution, std::string> build_resolution(std::vector<FeatureNode> installed,
                                                               const std::optional<std::string>& user_data_folder) {
  FeatureResolution resolution;
  json feature_sets = json::array();
  std::vector<AdvisoryCandidate> candidates;
  for (FeatureNode& node : installed) {
    ResolvedFeature& feature = node.feature;
    feature_sets.push_back(build_feature_set(feature));
    if (feature.metadata_entry.is_object() && !feature.metadata_entry.empty()) {
      resolution.metadata_entries.push_back(feature.metadata_entry);
    }
    if (feature.identity.kind == FeatureSourceKind::Oci) {
      if (auto version = base::string_member(feature.metadata, "version")) {
        candidates.emplace_back(std::string(feature.reference.base()), *version);
      }
    }
    resolution.install_order.push_back(feature.user_reference);
    resolution.resolved_features.emplace_back(feature.resolved_reference, feature.options);
    if (feature.lock_record) resolution.lock_records.push_back(*feature.lock_record);
    resolution.install_features.push_back({std::move(feature.source), std::move(feature.option_env)});
  }
  resolution.features_configuration = json{{"featureSets", std::move(feature_sets)}};

  auto advisories = collect_feature_advisories(user_data_folder, candidates);
  if (!advisories) return std::unexpected(advisories.error());
  resolution.feature_advisories = std::move(*advisories);
  return resolution;
}

}  // namespace

std::expected<json, std::string> collect_requested_features(const options::FeaturesRequest& request,
                                                            const json& config) {
  json requested = json::object();
  if (const json* features = base::find_member(config, "features"); features && features->is_object()) {
    requested = *features;
  }
  auto additional = options::read_additional_features(request);
  if (!additional) return std::unexpected(additional.error());
  if (*additional) {
    for (auto& [reference, options] : (*additional)->items()) requested[reference] = std::move(options);
  }
  return requested;
}

std::optional<FeatureNode> find_next_ready_feature(const std::vector<FeatureNode>& remaining,
                                                   const std::vector<FeatureNode>& installed) {
  for (const FeatureNode& node : remaining) {
    if (is_ready(node, installed)) return node;
  }
  return std::nullopt;
}

std::vector<FeatureNode> remove_installed_features(std::vector<FeatureNode> remaining,
                                                   const std::vector<FeatureNode>& installed_now) {
  std::erase_if(remaining, [&](const FeatureNode& node) { return is_installed(node.feature, installed_now); });
  return remaining;
}

std::vector<FeatureDependency> prune_installs_after(std::vector<FeatureDependency> installs_after,
                                                    const std::vector<FeatureNode>& nodes) {
  std::erase_if(installs_after,
                [&](const FeatureDependency& after) { return !is_matched_by_installed(after.feature, nodes); });
  return installs_after;
}

std::expected<std::vector<FeatureNode>, std::string> compute_install_order(std::vector<FeatureNode> nodes) {
  const std::size_t count = nodes.size();
  NodeIndex index;
  for (std::size_t i = 0; i < count; ++i) index.add(i, nodes[i].feature);

  // Each dependsOn and installsAfter entry is a condition, met once one of the nodes it accepts
  // is installed; a node is ready when none of its conditions is unmet. So each pass only visits
  // the nodes installed in it and the conditions they meet, instead of testing every remaining
  // node against every installed one.
  std::vector<std::size_t> condition_owner;
  std::vector<std::vector<std::size_t>> conditions_met_by(count);
  std::vector<std::size_t> unmet(count, 0);
  auto add_condition = [&](std::size_t owner, const std::vector<std::size_t>& accepted) {
    const std::size_t condition = condition_owner.size();
    condition_owner.push_back(owner);
    ++unmet[owner];
    for (std::size_t i : accepted) conditions_met_by[i].push_back(condition);
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (const FeatureDependency& dependency : nodes[i].depends_on) {
      add_condition(i, index.equal_to(nodes, dependency.feature));
    }
    for (const FeatureDependency& after : nodes[i].installs_after) add_condition(i, index.matched_by(after.feature));
  }
  std::vector<bool> met(condition_owner.size(), false);

  // The ready nodes still remaining, by priority, each set in list order.
  std::map<std::uint64_t, std::set<std::size_t>> ready;
  for (std::size_t i = 0; i < count; ++i) {
    if (unmet[i] == 0) ready[nodes[i].install_priority].insert(i);
  }
  std::vector<bool> remaining(count, true);
  std::size_t remaining_count = count;
  std::vector<std::size_t> order;
  order.reserve(count);
  while (remaining_count > 0) {
    if (ready.empty()) {
      std::vector<std::string> names;
      for (std::size_t i = 0; i < count; ++i) {
        if (remaining[i]) names.push_back(nodes[i].feature.user_reference);
      }
      return std::unexpected(fmt::format("Circular feature dependency detected: {}", fmt::join(names, ", ")));
    }
    auto highest = ready.extract(std::prev(ready.end()));
    std::vector<std::size_t> kept(highest.mapped().begin(), highest.mapped().end());
    // Every remaining node equal to a kept one leaves with it, ready or not.
    for (std::size_t k : kept) {
      std::vector<std::size_t> leaving = index.equal_to(nodes, nodes[k].feature);
      leaving.push_back(k);
      for (std::size_t i : leaving) {
        if (!remaining[i]) continue;
        remaining[i] = false;
        --remaining_count;
        if (unmet[i] != 0) continue;
        if (auto waiting = ready.find(nodes[i].install_priority); waiting != ready.end()) {
          waiting->second.erase(i);
          if (waiting->second.empty()) ready.erase(waiting);
        }
      }
    }
    stable_sort_features(kept, nodes);
    order.insert(order.end(), kept.begin(), kept.end());
    // Met only after the pass is chosen: a node made ready here waits for the next pass.
    for (std::size_t k : kept) {
      for (std::size_t condition : conditions_met_by[k]) {
        if (met[condition]) continue;
        met[condition] = true;
        const std::size_t owner = condition_owner[condition];
        if (--unmet[owner] == 0 && remaining[owner]) ready[nodes[owner].install_priority].insert(owner);
      }
    }
  }

  std::vector<FeatureNode> installed;
  installed.reserve(count);
  for (std::size_t i : order) installed.push_back(std::move(nodes[i]));
  return installed;
}

std::expected<std::optional<FeatureResolution>, std::string> resolve_features(
    const options::FeaturesRequest& features_request, const std::filesystem::path& workspace_folder,
    const std::filesystem::path& config_path, const json& config, const std::optional<Lockfile>& lockfile) {
  auto requested = collect_requested_features(features_request, config);
  if (!requested) return std::unexpected(requested.error());
  if (requested->empty()) return std::optional<FeatureResolution>{};
  if (auto allowed = check_disallowed_features(features_request.user_data_folder, *requested); !allowed)
    return std::unexpected(allowed.error());

  const FetchContext context{relative_reference_base(workspace_folder, config_path), workspace_folder, lockfile};
  // Every edge to a Feature asks for it again; the first fetch answers them all.
  const FeatureFetchMemoScope one_fetch_per_reference;
  auto graph = fetch_feature_graph(*requested, context);
  if (!graph) return std::unexpected(graph.error());
  if (auto raised = apply_override_order(config, context, *graph); !raised) return std::unexpected(raised.error());
  prune_absent_installs_after(*graph);

  auto installed = compute_install_order(std::move(graph->nodes));
  if (!installed) return std::unexpected(installed.error());
  return build_resolution(std::move(*installed), features_request.user_data_folder);
}

std::expected<std::optional<FeatureResolution>, std::string> resolve_features_with_lockfile(
    const options::FeaturesRequest& features_request, const std::filesystem::path& workspace_folder,
    const std::filesystem::path& config_path, const json& config) {
  auto lockfile = load_lockfile_state(features_request.lockfile, config_path);
  if (!lockfile) return std::unexpected(lockfile.error());
  return resolve_features(features_request, workspace_folder, config_path, config, *lockfile);
}

}  // namespace davuriderivo::features
