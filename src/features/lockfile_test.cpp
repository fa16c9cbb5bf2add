/*
 * Tests lockfile handling from the text outward: the exact written form, the strict reader, the
 * path beside a configuration, reading from disk, building the expected lockfile from records, and
 * finally the checks before and after a build. Writer and reader are held together by a round trip
 * over one sample lockfile, while the expected-lockfile tests feed hand-made records and JSON
 * straight in, so no Feature is fetched. Tests that need files work in a temporary folder of their
 * own. The later checks build on the earlier pieces: they derive an expected lockfile, then
 * compare it with the stored one or write it out.
 */
#include "features/lockfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::features {
namespace {

// Has no depends_on, so its entry is written without a "dependsOn" member; the exact-text test
// relies on that.
const LockfileEntry kPlain{"1.2.3", "r.dev/x/a@sha256:aa", "sha256:aa", std::nullopt};

// Covers the three states of depends_on: absent, empty and filled. The entries go in as b, a, then
// the capital R one, which is not the order expected in the output, so a writer that followed
// insertion order would fail the exact-text test.
Lockfile sample_lockfile() {
  Lockfile lockfile;
  lockfile.features["r.dev/x/b:1"] = {"1.0.0", "r.dev/x/b@sha256:bb", "sha256:bb", std::vector<std::string>{}};
  lockfile.features["r.dev/x/a:1"] = kPlain;
  lockfile.features["R.dev/x/c"] = {"2.0.0", "R.dev/x/c@sha256:cc", "sha256:cc",
                                    std::vector<std::string>{"r.dev/x/a:1", "r.dev/x/b:1"}};
  return lockfile;
}

TEST(LockfileText, IsExactTwoSpaceJsonWithDeclaredMemberOrderAndOneNewline) {
  auto text = format_lockfile_text(sample_lockfile());
  ASSERT_TRUE(text) << text.error();
  // Keys in byte order ("R" before "r"); dependsOn absent, empty inline, and one item per line.
  EXPECT_EQ(*text, R"({
  "features": {
    "R.dev/x/c": {
      "version": "2.0.0",
      "resolved": "R.dev/x/c@sha256:cc",
      "integrity": "sha256:cc",
      "dependsOn": [
        "r.dev/x/a:1",
        "r.dev/x/b:1"
      ]
    },
    "r.dev/x/a:1": {
      "version": "1.2.3",
      "resolved": "r.dev/x/a@sha256:aa",
      "integrity": "sha256:aa"
    },
    "r.dev/x/b:1": {
      "version": "1.0.0",
      "resolved": "r.dev/x/b@sha256:bb",
      "integrity": "sha256:bb",
      "dependsOn": []
    }
  }
}
)");
  // An empty map stays inline as {}, and the missing newline at the end is what sets this function
  // apart from format_lockfile_text.
  EXPECT_EQ(format_lockfile_json(Lockfile{}), "{\n  \"features\": {}\n}");

  // The byte 0xff can occur nowhere in UTF-8, so the writer has to return an error here instead of
  // text.
  Lockfile bad;
  bad.features["k"] = {"\xff", "r", "i", std::nullopt};
  EXPECT_FALSE(format_lockfile_json(bad));
}

// The generic value holds its objects in nlohmann::json's sorted maps, so "dependsOn" comes first
// and "version" last, unlike the declared order of the written file. An absent dependsOn is left
// out here too, and an empty one stays [].
TEST(LockfileText, GenericValueSortsEntryMembers) {
  EXPECT_EQ(base::to_compact_json(serialize_lockfile_value(sample_lockfile())),
            R"({"features":{"R.dev/x/c":{"dependsOn":["r.dev/x/a:1","r.dev/x/b:1"],"integrity":"sha256:cc",)"
            R"("resolved":"R.dev/x/c@sha256:cc","version":"2.0.0"},"r.dev/x/a:1":{"integrity":"sha256:aa",)"
            R"("resolved":"r.dev/x/a@sha256:aa","version":"1.2.3"},"r.dev/x/b:1":{"dependsOn":[],)"
            R"("integrity":"sha256:bb","resolved":"r.dev/x/b@sha256:bb","version":"1.0.0"}}})");
}

// The round trip compares whole structs, so it would catch an empty dependsOn that came back as
// absent, or the reverse.
TEST(LockfileReader, ReadsWhatTheWriterWritesAndIgnoresUnknownMembers) {
  const Lockfile lockfile = sample_lockfile();
  auto round = parse_lockfile(*format_lockfile_text(lockfile));
  ASSERT_TRUE(round) << round.error();
  EXPECT_EQ(*round, lockfile);

  // Unknown members are placed at the top level and inside an entry, and they reuse the names
  // "features" and "version" at deeper levels: these must not count as duplicates or be
  // type-checked. The first "k" has a null dependsOn, but the later "k" replaces that entry as a
  // whole.
  auto loose = parse_lockfile(R"({"extra":{"features":1,"deep":[{"version":[]}]},"features":{
      "k":{"integrity":"i","note":{"a":[1,null]},"resolved":"r","dependsOn":null,"version":"v"},
      "d":{"version":"v","resolved":"r","integrity":"i","dependsOn":[]},
      "k":{"version":"v2","resolved":"r2","integrity":"i2"}}} )");
  ASSERT_TRUE(loose) << loose.error();
  Lockfile expected;
  expected.features["k"] = {"v2", "r2", "i2", std::nullopt};  // the last of a repeated key wins
  expected.features["d"] = {"v", "r", "i", std::vector<std::string>{}};
  EXPECT_EQ(*loose, expected);
}

// Expected texts are prefixes, so a case may leave out the position or the tail of a parser
// message; the loop then checks separately that some position is present.
TEST(LockfileReader, StrictErrorsNameTheFieldAndPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"features":{},"features":{}})", "duplicate field `features` at line 1 column 25"},
      {"{\"features\":{\"k\":{\"version\":\"1\",\n\"version\":\"2\"}}}",
       "duplicate field `version` at line 2 column 9"},
      {R"({"features":{"k":{"version":"1","resolved":"r","dependsOn":[],"dependsOn":[]}}})",
       "duplicate field `dependsOn`"},
      {R"({"features":{"k":{"version":"1","resolved":"r"}}})", "missing field `integrity`"},
      {R"({"features":{"k":{}}})", "missing field `version`"},
      {R"({"other":{}})", "missing field `features` at line 1 column 12"},
      {R"([])", "invalid type: sequence, expected struct Lockfile"},
      {R"({"features":null})", "invalid type: null, expected a map"},
      {R"({"features":{"k":"x"}})", "invalid type: string \"x\", expected struct LockfileEntry"},
      {R"({"features":{"k":{"version":1}}})", "invalid type: integer `1`, expected a string"},
      {R"({"features":{"k":{"version":"1","dependsOn":"a"}}})", "invalid type: string \"a\", expected a sequence"},
      {R"({"features":{"k":{"version":"1","dependsOn":[true]}}})", "invalid type: boolean `true`, expected a string"},
      {R"({"features":{}} x)", "syntax error while parsing value - invalid literal"},
      {R"({"features":{},})", "syntax error while parsing object key"},
      {"{\"features\":{} // c\n}", "syntax error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lockfile(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_TRUE(parsed.error().starts_with(c.expected)) << c.text << "\n" << parsed.error();
    EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
  }
}

// Only the first character of the file name decides the dot, so "/w/.hidden" gives a dotted
// lockfile, while a dotted folder with a plain file name does not. Paths without a file name ("/"
// and the empty path) get the plain name, and a name that is not UTF-8 must not make the function
// throw.
TEST(LockfilePath, SitsBesideTheConfigurationAndFollowsItsDot) {
  struct Case {
    std::string config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/w/.davuriderivo.json", "/w/.davuriderivo-lock.json"},
      {"/w/.davuriderivo/davuriderivo.json", "/w/.davuriderivo/davuriderivo-lock.json"},
      {"/w/custom.jsonc", "/w/davuriderivo-lock.json"},
      {"/w/.hidden", "/w/.davuriderivo-lock.json"},
      {"davuriderivo.json", "davuriderivo-lock.json"},
      {"/", "/davuriderivo-lock.json"},
      {"", "davuriderivo-lock.json"},
      {"/w/\xff.json", "/w/davuriderivo-lock.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(derive_lockfile_path(c.config).string(), c.expected) << c.config;
}

// Separates the two outcomes callers must tell apart: a successful result holding no lockfile, and
// an error. That is why each success is asserted first and has_value() is looked at afterwards.
TEST(LockfileRead, MissingOrBlankIsNoneAndOtherFaultsFail) {
  testbed::TempDir dir;
  auto missing = read_lockfile(dir.path() / "absent.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  dir.write("blank.json", " \n\t\xe2\x80\x83\n");  // U+2003 counts as white space
  auto blank = read_lockfile(dir.path() / "blank.json");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());

  // Writing a file inside it makes "folder" a directory, so reading it as a file has to give the
  // EISDIR text.
  dir.write("folder/x", "");
  auto folder = read_lockfile(dir.path() / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), base::file_read_error_text("lockfile", (dir.path() / "folder").string(), EISDIR));

  // 0xe9 opens a three-byte UTF-8 sequence, but a quote follows it, so decoding fails before the
  // JSON is looked at.
  dir.write("latin1.json", "{\"features\":{\"\xe9\":{}}}");
  auto latin1 = read_lockfile(dir.path() / "latin1.json");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error(), "stream did not contain valid UTF-8");

  // The state that pins resolution: none with --no-lockfile even when the file is broken.
  dir.write("davuriderivo-lock.json", "{");
  // The configuration file itself is never created: its path only serves to find the lockfile in
  // the same folder.
  const auto config = dir.path() / "davuriderivo.json";
  auto skipped = load_lockfile_state({.no_lockfile = true}, config);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->has_value());
  EXPECT_FALSE(load_lockfile_state({}, config));
  // The flags are checked before --no-lockfile switches the reading off, so the clash is reported
  // instead of passing as "none".
  EXPECT_EQ(load_lockfile_state({.no_lockfile = true, .frozen_lockfile = true}, config).error(),
            "--no-lockfile and --frozen-lockfile are mutually exclusive.");
}

// The five records cover each way a key can be judged: "cfg" is configured, "extra" is only added,
// "both" is configured and added, and "dep" is in neither list and is kept as a dependency. The
// second "cfg" record must replace the first in full, including its depends_on.
TEST(ExpectedLockfile, KeepsConfiguredAndDependencyKeysAndDropsAdditionalOnlyOnes) {
  const auto config = nlohmann::json::parse(R"({"features":{"cfg":{},"both":{}}})");
  const std::vector<FeatureLockRecord> records = {
      {"cfg", "1.0.0", "r1", "i1", std::nullopt},
      {"extra", "1.0.0", "r2", "i2", std::nullopt},
      {"both", "1.0.0", "r3", "i3", std::nullopt},
      {"dep", "1.0.0", "r4", "i4", std::vector<std::string>{}},
      {"cfg", "1.1.0", "r5", "i5", std::vector<std::string>{"dep"}},
  };
  // The comment and the trailing comma show that the added Features are read as JSON with
  // comments, unlike the strict lockfile text.
  const options::FeaturesRequest request = {.additional_features = R"({"extra":{}, "both":{}, /* c */ })"};
  auto lockfile = build_expected_lockfile(request, config, records);
  ASSERT_TRUE(lockfile) << lockfile.error();
  Lockfile expected;
  expected.features["cfg"] = {"1.1.0", "r5", "i5", std::vector<std::string>{"dep"}};
  expected.features["both"] = {"1.0.0", "r3", "i3", std::nullopt};
  expected.features["dep"] = {"1.0.0", "r4", "i4", std::vector<std::string>{}};
  EXPECT_EQ(*lockfile, expected);

  // Without a features object every additional key is additional-only.
  auto no_features = build_expected_lockfile(request, nlohmann::json::object(), records);
  ASSERT_TRUE(no_features);
  EXPECT_EQ(no_features->features.size(), 2u);  // cfg and dep

  EXPECT_EQ(build_expected_lockfile({.additional_features = "[]"}, config, records).error(),
            "--additional-features must be a JSON object");
  // Text that does not parse at all fails as well, apart from the wrong-type case above.
  EXPECT_FALSE(build_expected_lockfile({.additional_features = "{"}, config, records));
  // Without added Features every key is kept.
  EXPECT_EQ(build_expected_lockfile({}, config, records)->features.size(), 4u);
}

// Each test gets a fresh fixture and so an empty folder. The configuration and its single record
// agree with each other, so the expected lockfile has one entry unless a test passes other values.
// The configuration is handed over as JSON and its file never written.
class LockfileChecks : public ::testing::Test {
 protected:
  std::filesystem::path config_path() const { return dir_.path() / "davuriderivo.json"; }
  std::filesystem::path lock_path() const { return dir_.path() / "davuriderivo-lock.json"; }
  void write_lock(const std::string& text) const { dir_.write("davuriderivo-lock.json", text); }
  std::optional<std::string> lock_text() const { return dir_.read("davuriderivo-lock.json"); }

  const nlohmann::json config_ = nlohmann::json::parse(R"({"features":{"r.dev/x/a:1":{}}})");
  const std::vector<FeatureLockRecord> records_ = {
      {"r.dev/x/a:1", "1.2.3", "r.dev/x/a@sha256:aa", "sha256:aa", std::nullopt}};
  testbed::TempDir dir_;
};

TEST_F(LockfileChecks, FrozenComparisonLooksAtValuesOnly) {
  // A missing file and a blank one end in the same message, since both load as no lockfile.
  const options::FeaturesRequest frozen = {.lockfile = {.frozen_lockfile = true}};
  EXPECT_EQ(check_frozen_lockfile(frozen, config_path(), config_, records_).error(), "Lockfile does not exist.");
  write_lock("\n");
  EXPECT_EQ(check_frozen_lockfile(frozen, config_path(), config_, records_).error(), "Lockfile does not exist.");

  // Other layout, other member order, an extra member and a null dependsOn still match.
  write_lock(R"({"features":{"r.dev/x/a:1":{"integrity":"sha256:aa","dependsOn":null,"x":1,)"
             R"("resolved":"r.dev/x/a@sha256:aa","version":"1.2.3"}},"more":true})");
  EXPECT_TRUE(check_frozen_lockfile(frozen, config_path(), config_, records_));
  EXPECT_TRUE(
      check_or_write_lockfile({.lockfile = {.experimental_frozen_lockfile = true}}, config_path(), config_, records_));

  const std::string out_of_date =
      "Lockfile at " + lock_path().string() + " is out of date for the current feature configuration";
  // All three strings match the record; only the empty dependsOn differs from the absent one, and
  // that is enough to be out of date.
  write_lock(R"({"features":{"r.dev/x/a:1":{"version":"1.2.3","resolved":"r.dev/x/a@sha256:aa",)"
             R"("integrity":"sha256:aa","dependsOn":[]}}})");
  EXPECT_EQ(check_frozen_lockfile(frozen, config_path(), config_, records_).error(), out_of_date);
  write_lock(R"({"features":{}})");
  EXPECT_EQ(check_or_write_lockfile(frozen, config_path(), config_, records_).error(), out_of_date);
  EXPECT_EQ(lock_text(), R"({"features":{}})");  // frozen mode never writes
}

TEST_F(LockfileChecks, UnreadableLockfileFailsEvenOutsideFrozenModeUnlessDisabled) {
  // The text is cut off after the colon, so any attempt to read it fails; success further down
  // therefore proves that the file was not read.
  write_lock("{\"features\":");
  EXPECT_FALSE(check_frozen_lockfile({}, config_path(), config_, records_));
  EXPECT_FALSE(check_or_write_lockfile({}, config_path(), config_, records_));
  const options::FeaturesRequest off = {.lockfile = {.no_lockfile = true}};
  EXPECT_TRUE(check_frozen_lockfile(off, config_path(), config_, records_));
  EXPECT_TRUE(check_or_write_lockfile(off, config_path(), config_, records_));
  // With the lockfile off, the step after the build leaves even a broken file as it was.
  EXPECT_EQ(lock_text(), "{\"features\":");
  EXPECT_EQ(check_or_write_lockfile({.lockfile = {.no_lockfile = true, .experimental_lockfile = true}}, config_path(),
                                    config_, records_)
                .error(),
            "--no-lockfile and --experimental-lockfile are mutually exclusive.");
  // Outside frozen mode a missing file is fine before the build.
  std::filesystem::remove(lock_path());
  EXPECT_TRUE(check_frozen_lockfile({}, config_path(), config_, records_));
}

TEST_F(LockfileChecks, WriteReplacesTheFileEveryTimeThroughALink) {
  ASSERT_TRUE(check_or_write_lockfile({}, config_path(), config_, records_));
  // The expected text comes from the builder and the formatter, so this test covers the writing
  // alone; the text itself is pinned by the tests above.
  const std::string expected = *format_lockfile_text(*build_expected_lockfile({}, config_, records_));
  EXPECT_EQ(lock_text(), expected);

  // A blank file is replaced; a linked lockfile is written where the link points.
  dir_.write("store/lock.json", "  ");
  // The first write left a regular file here, and create_symlink fails when the name is taken. The
  // link's target is relative, so it resolves against the folder holding the link.
  std::filesystem::remove(lock_path());
  std::filesystem::create_symlink("store/lock.json", lock_path());
  ::chmod((dir_.path() / "store" / "lock.json").c_str(), 0604);
  ASSERT_TRUE(check_or_write_lockfile({}, config_path(), config_, records_));
  EXPECT_TRUE(std::filesystem::is_symlink(lock_path()));
  EXPECT_EQ(dir_.read("store/lock.json"), expected);
  // Mode 0604 is one that usual umasks would not give a new file, so finding it again shows that
  // the replacement took over the old file's permissions. The mask 07777 drops the file type bits
  // from st_mode.
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "store" / "lock.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);

  // An empty configuration without records writes an empty lockfile: the entry stored before is
  // not carried over.
  ASSERT_TRUE(check_or_write_lockfile({}, config_path(), nlohmann::json::object(), {}));
  EXPECT_EQ(dir_.read("store/lock.json"), "{\n  \"features\": {}\n}\n");
}

}  // namespace
}  // namespace davuriderivo::features
