/*
 * Checks the conversion of mounts to compose volume entries with tables of inputs and expected
 * JSON, one table each for option text, single option values and mount objects. Further checks
 * cover the order in which build_override_volumes joins its two sources, its failure on an invalid
 * option, and the gathering of named volumes.
 */
#include "image/compose/override_mounts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace davuriderivo::image::compose {
namespace {

using nlohmann::json;

TEST(OverrideVolumes, MountTextBecomesALongSyntaxEntry) {
  struct Case {
    std::string mount;
    std::optional<json> entry;
  };
  // The cases cover aliases (`src`, `dst`), a comma inside quotes, dotted keys and a repeated key,
  // where the last `target` wins. `external=maybe` is no boolean and leaves no trace, and a mount
  // without a target gives no entry.
  const std::vector<Case> cases = {
      {"type=volume,source=cache,target=/cache,external=true",
       json{{"source", "cache"}, {"target", "/cache"}, {"type", "volume"}, {"volume", {{"external", true}}}}},
      {"type=bind,src=\"/a,b\",dst=/b,ro",
       json{{"read_only", true}, {"source", "/a,b"}, {"target", "/b"}, {"type", "bind"}}},
      {"target=/b,readonly=true,consistency=cached,bind-propagation=rshared",
       json{{"bind", {{"propagation", "rshared"}}},
            {"consistency", "cached"},
            {"readonly", true},
            {"target", "/b"},
            {"type", "bind"}}},
      {"type=volume,target=/d,volume-nocopy=true,a.b=1,x=\"07\",external=maybe",
       json{{"a", {{"b", 1}}}, {"target", "/d"}, {"type", "volume"}, {"volume", {{"nocopy", true}}}, {"x", 7}}},
      {"source=/a,target=/x,target=/y,bare", json{{"source", "/a"}, {"target", "/y"}, {"type", "bind"}}},
      {"type=volume,source=cache", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(build_compose_volume_entry(c.mount), c.entry) << c.mount;
}

TEST(OverrideVolumes, OptionValuesAreTypedLikeJson) {
  struct Case {
    std::string text;
    json value;
  };
  // Each fallback step has a case: quotes removed before typing, a plus sign accepted, an integer
  // beyond 64 bits read as a double, and texts that look like numbers but stay strings.
  const std::vector<Case> cases = {
      {"true", true},
      {"\"false\"", false},
      {"-12", -12},
      {"+5", 5},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"99999999999999999999", 1e20},
      {"inf", "inf"},
      {"NaN", "NaN"},
      {"", ""},
      {"+-1", "+-1"},
      {"0x10", "0x10"},
      {"\"a b\"", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mount_option_value(c.text), c.value) << c.text;
}

TEST(OverrideVolumes, MountObjectsAndOrder) {
  struct Case {
    json mount;
    std::optional<json> entry;
  };
  // In the second case `readonly` is found before `readOnly`, so its false decides and no
  // `read_only` is written. The `volume: 3` case shows a plain value replacing the object that
  // `external` had created.
  const std::vector<Case> cases = {
      {json{{"source", "/a"}, {"target", "/b"}, {"readOnly", true}},
       json{{"read_only", true}, {"source", "/a"}, {"target", "/b"}, {"type", "bind"}}},
      {json{{"source", "/a"}, {"target", "/b"}, {"readonly", false}, {"readOnly", true}},
       json{{"source", "/a"}, {"target", "/b"}, {"type", "bind"}}},
      {json{{"type", "volume"}, {"src", "v"}, {"dst", "/v"}, {"external", true}, {"volume", {{"nocopy", true}}}},
       json{{"source", "v"}, {"target", "/v"}, {"type", "volume"}, {"volume", {{"external", true}, {"nocopy", true}}}}},
      {json{{"type", ""}, {"target", "/t"}, {"external", true}, {"volume", 3}, {"bind-propagation", "x"}},
       json{{"bind-propagation", "x"}, {"target", "/t"}, {"type", ""}, {"volume", 3}}},
      {json{{"source", 1}, {"destination", "/d"}}, json{{"target", "/d"}, {"type", "bind"}}},
      {json{{"source", "/a"}}, std::nullopt},
      {json{{"target", 3}}, std::nullopt},
      {json(3), std::nullopt},
      {json("type=bind,source=/s,target=/t"), json{{"source", "/s"}, {"target", "/t"}, {"type", "bind"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_mount_object(c.mount), c.entry) << c.mount.dump();

  // The number 5 in the middle gives no entry, so three results remain: two from the configuration
  // and then the one from the option.
  const json config = {{"mounts", {"type=bind,source=/one,target=/1", 5, {{"source", "/two"}, {"target", "/2"}}}}};
  auto entries = build_override_volumes(config, {.mounts = {"type=volume,source=three,target=/3"}});
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0]["target"], "/1");
  EXPECT_EQ((*entries)[1]["target"], "/2");
  EXPECT_EQ((*entries)[2]["target"], "/3");
  // The bind option names no source and is expected to fail validation, which discards the
  // configuration's entries too.
  EXPECT_FALSE(build_override_volumes(config, {.mounts = {"type=bind,target=/x"}}));
}

TEST(OverrideVolumes, NamedVolumesKeepFirstAppearanceAndOrTheirExternalFlags) {
  // "cache" appears twice and only its second entry is external, so the result shows both the kept
  // position and the or-ed flag. The bind entry and the two volumes without a usable source must
  // not show up.
  const std::vector<json> entries = {
      {{"type", "volume"}, {"source", "cache"}, {"target", "/a"}},
      {{"type", "bind"}, {"source", "/host"}, {"target", "/b"}},
      {{"type", "volume"}, {"target", "/anonymous"}},
      {{"type", "volume"}, {"source", ""}, {"target", "/empty"}},
      {{"type", "volume"}, {"source", "data"}, {"target", "/c"}},
      {{"type", "volume"}, {"source", "cache"}, {"target", "/d"}, {"volume", {{"external", true}}}},
  };
  EXPECT_EQ(collect_named_volumes(entries), (std::vector<NamedVolume>{{"cache", true}, {"data", false}}));
}

}  // namespace
}  // namespace davuriderivo::image::compose
