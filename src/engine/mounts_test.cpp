/*
 * Pins the splitting rules, both output forms, the refusal texts and the two path predicates
 * through tables of inputs and expected results. The conversion tests go through the public entry
 * point, so they exercise the slot filling and cross-checks in the unnamed namespace as well. Each
 * loop prints the input of a failing row, which makes a new rule a matter of adding a row.
 */
#include "engine/mounts.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::engine {
namespace {

using Strings = std::vector<std::string>;

// Compares whole option lists, so the number and position of empty options count as much as their
// text. A leading or inner comma leaves an empty entry, while one trailing comma does not.
TEST(MountSpecSplit, QuotesCommasAndEmptyOptions) {
  struct Case {
    std::string spec;
    Strings options;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"type=bind, source=/a ,target=/b", {"type=bind", "source=/a", "target=/b"}},
      {"a,b,", {"a", "b"}},
      {",a", {"", "a"}},
      {"a,,b", {"a", "", "b"}},
      {",", {""}},
      {"source=\"/a,b\",target=/c", {"source=\"/a,b\"", "target=/c"}},
      // An unclosed quote swallows the rest, commas and all.
      {"type=bind,source=\"/a,target=/b,", {"type=bind", "source=\"/a,target=/b,"}},
      // A whole option in quotes, as quote_mount_field writes it, is read without them.
      {"type=bind,\"source=/p/N,readonly\",target=/w", {"type=bind", "source=/p/N,readonly", "target=/w"}},
      {"\"source=/a\"\"b\", \"target=/c\"", {"source=/a\"b", "target=/c"}},
      // Not one quoted field: a lone quote inside stays as written.
      {"x,\"source=/a\"b\"", {"x", "\"source=/a\"b\""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_mount_spec_options(c.spec), c.options) << c.spec;
  }
}

// The text holds external=true and whatever, both of which the short form refuses, so equality
// here shows that this path neither checks nor rewrites options.
TEST(MountConversion, OtherEnginesGetTheTextUnchanged) {
  const std::string spec = "type=bind,source=/a,target=/b,external=true,whatever";
  EXPECT_EQ(convert_mount_to_engine_args(spec, false), (Strings{"--mount", spec}));
}

// Covers accepted mounts, with aliases, repeated equal flags and quoted values among them.
TEST(MountConversion, WslcShortForm) {
  struct Case {
    std::string spec;
    std::string volume;
  };
  // The row with cached, rshared and ro=true gives its options in a different order from the
  // expected ro,cached,rshared, which fixes the output order. The row with readonly=false expects
  // no suffix at all. In the last row the commas belong to the paths, since each option is one
  // quoted field.
  const std::vector<Case> cases = {
      {"type=bind,source=/home/u/app,target=/workspaces/app,readonly", "/home/u/app:/workspaces/app:ro"},
      {"type=volume,source=cache,target=/cache,volume-nocopy", "cache:/cache:nocopy"},
      {"type=volume,target=/data", "/data"},
      {"type=bind,source=/a,target=/b,consistency=cached,bind-propagation=rshared,ro=true", "/a:/b:ro,cached,rshared"},
      {"type=bind,source=\\\\server\\share,target=/s", "\\\\server\\share:/s"},
      {"type=bind,source=C:\\src,target=/s", "C:\\src:/s"},
      {"type=bind,source=/a,target=/b,ro,readonly", "/a:/b:ro"},
      {"type=bind,src=\"/a b\",dst= /b ,readonly=false", "/a b:/b"},
      {"type=volume,source=v,target=/v,nocopy=true,volume-nocopy", "v:/v:nocopy"},
      {"type=bind,source=/a,target=/b,bind.propagation=slave,consistency=delegated", "/a:/b:delegated,slave"},
      {"type=bind,\"source=/p/N,readonly\",\"target=/w/N,readonly\"", "/p/N,readonly:/w/N,readonly"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_mount_to_engine_args(c.spec, true), (Strings{"-v", c.volume})) << c.spec;
  }
}

// Every row but those about blank text or a bad option is refused by a check that runs after all
// options are stored, so the order of checks decides which reason appears when several could.
TEST(MountConversion, WslcRefusalsNameTheReasonThenTheMount) {
  struct Case {
    std::string spec;
    std::string reason;
  };
  // An unclosed quote takes the following options with it: in source="/a,target=/c the target is
  // swallowed, yet the quote is reported and not the missing target, because options are applied
  // before the slots are checked. For repeated flags the later spelling is the one named, so
  // ro,readonly=false expects readonly.
  const std::vector<Case> cases = {
      {"   ", "contains an empty option"},
      {"type=bind,source=/a,target=/c,", "contains an empty option"},
      {"type=bind,source=/a,target=/c, , ", "contains an empty option"},
      {"type=bind,,source=/a,target=/c", "contains an empty option"},
      {"type=bind,source=/a,target=/c,external=true", "option external is not supported by -v"},
      {"type=bind,source=/a,target=/c,shared", "option shared is not supported by -v"},
      {"type=bind,source=,target=/c", "option source has an invalid value"},
      {"type=bind,source=\"\",target=/c", "option source has an invalid value"},
      {"type=bind,source=/a\"b,target=/c", "option source has an invalid value"},
      {"type=bind,source=\"/a,target=/c", "option source contains unmatched quotes"},
      {"type=bind,target=/c,source=/a\"", "option source contains unmatched quotes"},
      {"type=bind,target=/c,source=\"", "option source contains unmatched quotes"},
      {"type=bind,source=\",target=/c", "option source contains unmatched quotes"},
      {"type=bind,source=/a,target=/c,ro=yes", "option ro requires true or false"},
      {"type=bind,source=/a,target=/c,consistency=fast", "consistency value fast is not supported by -v"},
      {"type=bind,source=/a,target=/c,bind-propagation=up", "bind propagation value up is not supported by -v"},
      {"type=bind,source=/a,src=/b,target=/c", "conflicting values were provided for src"},
      {"type=bind,source=/a,target=/c,ro,readonly=false", "conflicting values were provided for readonly"},
      {"type=bind,source=/a,target=/c,ro=false,ro", "conflicting values were provided for ro"},
      {"source=/a,target=/c", "is missing the mount type"},
      {"type=tmpfs,target=/t", "mount type tmpfs is not supported by -v"},
      {"type=bind,source=/a", "is missing the target"},
      {"type=bind,source=/a,target=/c:d", "target paths containing ':' are ambiguous in -v syntax"},
      {"type=bind,target=/c", "bind mounts require a source"},
      {"type=bind,source=src,target=/x", "bind mount sources must be unambiguous absolute paths for -v"},
      {"type=bind,source=/a:b,target=/x", "bind mount sources must be unambiguous absolute paths for -v"},
      {"type=bind,source=C:/a:b,target=/x", "bind mount sources must be unambiguous absolute paths for -v"},
      {"type=volume,source=./data,target=/d", "volume sources that look like paths would become bind mounts with -v"},
      {"type=volume,source=a\\b,target=/d", "volume sources that look like paths would become bind mounts with -v"},
      {"type=volume,source=v,target=/d,bind-propagation=rshared", "bind propagation is only valid for bind mounts"},
      {"type=bind,source=/a,target=/d,volume-nocopy", "volume-nocopy is only valid for volume mounts"},
  };
  for (const auto& c : cases) {
    const auto result = convert_mount_to_engine_args(c.spec, true);
    // Must be an ASSERT, since reading error() from a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(result.has_value()) << c.spec;
    // The full message is compared, including the untrimmed input at its end, so changing the
    // prefix or the separators breaks every row.
    EXPECT_EQ(result.error(), "WSLc cannot represent mount with -v: " + c.reason + ": " + c.spec);
  }
}

// Runs both predicates over the same paths to show that they are independent.
TEST(MountConversion, HostPathTests) {
  struct Case {
    std::string path;
    bool absolute;
    bool drive_colon_only;
  };
  // /a:b is absolute but has a stray colon, while rel is the reverse. C: and 1:/x fail both, the
  // first for lack of a separator and the second because a digit is no drive letter.
  const std::vector<Case> cases = {
      {"", false, true},     {"/a", true, true},      {"\\\\srv\\x", true, true}, {"C:\\x", true, true},
      {"c:/x", true, true},  {"C:", false, false},    {"1:/x", false, false},     {"rel", false, true},
      {"/a:b", true, false}, {"C:/a:b", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_host_path(c.path), c.absolute) << c.path;
    EXPECT_EQ(has_only_drive_letter_colon(c.path), c.drive_colon_only) << c.path;
  }
}

}  // namespace
}  // namespace davuriderivo::engine
