/*
 * Checks the label selection on hand-made inspect documents, without an engine. Each table row
 * changes one condition of the accepted case and is compared with the whole optional result.
 */
#include "container/found_container.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::container {
namespace {

using config::IdLabels;
using nlohmann::json;

const std::filesystem::path kFolder = "/w/app";
const std::filesystem::path kConfig = "/w/app/davuriderivo.json";

// Wraps the labels the way an inspect answer does: an array whose single object holds Config,
// which holds Labels.
json inspected_with_labels(const json& labels) { return json::array({{{"Config", {{"Labels", labels}}}}}); }

TEST(FoundContainer, LabelsItGivesTheConfiguration) {
  // The expected result has one entry even where the container carries a second, unusable label,
  // because the selection builds a new set and does not copy the container's.
  const IdLabels local_only = {{"davuriderivo.local_folder", "/w/app"}};
  struct Case {
    std::string name;
    json document;
    OptionalPath folder;
    OptionalPath config;
    std::optional<IdLabels> labels;
  };
  // The two rows with a string configuration label differ only in its path, which shows that its
  // presence decides and not its value. The last row stores the number 1 there and still gets the
  // local-folder label.
  const std::vector<Case> cases = {
      {"local folder only", inspected_with_labels({{"davuriderivo.local_folder", "/w/app"}}), kFolder, kConfig,
       local_only},
      {"config label present",
       inspected_with_labels(
           {{"davuriderivo.local_folder", "/w/app"}, {"davuriderivo.config_file", "/w/app/davuriderivo.json"}}),
       kFolder, kConfig, std::nullopt},
      {"other config label",
       inspected_with_labels(
           {{"davuriderivo.local_folder", "/w/app"}, {"davuriderivo.config_file", "/elsewhere.json"}}),
       kFolder, kConfig, std::nullopt},
      {"other folder", inspected_with_labels({{"davuriderivo.local_folder", "/w/other"}}), kFolder, kConfig,
       std::nullopt},
      {"no config path", inspected_with_labels({{"davuriderivo.local_folder", "/w/app"}}), kFolder, std::nullopt,
       std::nullopt},
      {"no labels", json::array({{{"Config", json::object()}}}), kFolder, kConfig, std::nullopt},
      {"empty document", json::array(), kFolder, kConfig, std::nullopt},
      {"non-string config label counts as absent",
       inspected_with_labels({{"davuriderivo.local_folder", "/w/app"}, {"davuriderivo.config_file", 1}}), kFolder,
       kConfig, local_only},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, as the loop gives all rows the same source line.
    EXPECT_EQ(select_found_container_labels(c.document, c.folder, c.config), c.labels) << c.name;
  }
}

}  // namespace
}  // namespace davuriderivo::container
