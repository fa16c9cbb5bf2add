/*
 * Tests how Features are staged and how the image on top of them is built, with real temporary
 * folders and an engine that answers from a callback. One group calls the staging functions
 * directly and compares the resulting files, modes, warnings and error texts. The
 * FeaturesLayerBuild group runs build_features_image from staging to cleanup, with TMPDIR pointing
 * at a folder of its own. The callback sees the engine's words while the build context still
 * exists, so it has to copy the Dockerfile and the listing out there; once the call returns the
 * context is gone, which expect_nothing_left checks. Expected Dockerfiles are put together by
 * feature_lines from the install users and the two Features of the fixture.
 */
#include "image/features_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "catalogue/catalogue.hpp"
#include "engine/engine.hpp"
#include "oci/blob_file.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image {
namespace {

namespace fs = std::filesystem;
using testbed::ScopedEnv;
using testbed::sorted_listing;
using testbed::TempDir;

// Makes an OCI Feature without options. The version is fixed at ":1", so a resource
// "ghcr.io/o/r/gone" shows up in messages as "ghcr.io/o/r/gone:1".
features::InstallFeature oci_feature(std::string resource, nlohmann::json metadata, oci::FeatureLayerSource layer) {
  oci::OciFeatureArtifact artifact;
  // Built before the next line moves `resource` away; the other way round the reference could be
  // left as just ":1".
  artifact.reference = resource + ":1";
  artifact.resource = std::move(resource);
  artifact.metadata = std::move(metadata);
  artifact.layer = std::move(layer);
  return {features::OciSource{std::move(artifact)}, {}};
}

TEST(FeaturesLayer, FolderSlugsByKindOfSource) {
  const std::vector<std::pair<features::FeatureSource, std::string>> cases = {
      {features::FilePathSource{"/w/.davuriderivo/go"}, "go"},
      {features::FilePathSource{"/w/My Feature/"}, "My-Feature"},
      {features::FilePathSource{"/w/tools/."}, "tools"},
      {features::FilePathSource{"/w/tools/.."}, "feature"},
      {features::FilePathSource{"/w/\xff"}, "feature"},
      {oci_feature("ghcr.io/o/r/my_feature", {}, oci::Missing{}).source, "my_feature"},
      {oci_feature("ghcr.io/o/r/\xc3\xa9", {{"id", "Real Id"}}, oci::Missing{}).source, "Real-Id"},
      {oci_feature("ghcr.io/o/r/???", {{"id", "!"}}, oci::Missing{}).source, "published-feature"},
      {features::DirectTarballSource{"https://h/x/davuriderivo-feature-A.tgz"}, "davuriderivo-feature-a-tgz"},
      {features::DirectTarballSource{"https://h/x/"}, "tarball-feature"},
      {features::GithubRepoSource{"owner/repo/Feature@2"}, "feature"},
      {features::GithubRepoSource{"owner/repo/@@"}, "github-feature"},
  };
  for (const auto& [source, slug] : cases) EXPECT_EQ(derive_feature_folder_slug(source), slug);
}

// Each source goes to its own folder below "ctx", which nothing creates beforehand:
// stage_feature_folder has to make the missing parents itself.
TEST(FeaturesLayer, StagesEachKindWithAnInstallScript) {
  TempDir dir;
  dir.write("own/install.sh", "echo own\n");
  // An unusual mode on purpose: 0750 can only reappear on the staged script if the copy carries
  // the source's permissions over, since a newly written file would not come out with it.
  fs::permissions(dir.path() / "own/install.sh", fs::perms(0750));
  dir.write("own/davuriderivo-feature.json", "{}");
  dir.write("own/lib/helper.sh", "helper\n");
  dir.write("bare/davuriderivo-feature.json", "{}");
  const std::string stub(kInstallScriptStub);

  // A local folder keeps its own install.sh; one without gets the stub.
  auto own = dir.path() / "ctx/feature-0-own";
  ASSERT_TRUE(stage_feature_folder({features::FilePathSource{(dir.path() / "own").string()}, {}}, own.string()));
  EXPECT_EQ(sorted_listing(own),
            (std::vector<std::string>{"davuriderivo-feature.json", "install.sh", "lib", "lib/helper.sh"}));
  EXPECT_EQ(testbed::read_file(own / "install.sh"), "echo own\n");
  EXPECT_EQ(fs::status(own / "install.sh").permissions() & fs::perms::mask, fs::perms(0750));
  auto bare = dir.path() / "ctx/feature-1-bare";
  ASSERT_TRUE(stage_feature_folder({features::FilePathSource{(dir.path() / "bare").string()}, {}}, bare.string()));
  EXPECT_EQ(testbed::read_file(bare / "install.sh"), stub);

  // The built-in catalogue's tarball Features and the repository form install only the stub.
  auto tarball = dir.path() / "ctx/feature-2-a";
  // No archive is given, so the built-in document for this address is what gets staged.
  ASSERT_TRUE(stage_feature_folder(
      {features::DirectTarballSource{std::string(catalogue::kCatalogueTarballFeatureA)}, {}}, tarball.string()));
  // Compared as exact text, so the two-space indent and the absence of a final newline are part of
  // what is checked.
  EXPECT_EQ(testbed::read_file(tarball / "davuriderivo-feature.json"),
            catalogue::lookup_catalogue_tarball_feature(catalogue::kCatalogueTarballFeatureA)->dump(2));
  EXPECT_EQ(testbed::read_file(tarball / "install.sh"), stub);
  auto catalogue = dir.path() / "ctx/feature-4-thing";
  ASSERT_TRUE(stage_feature_folder({features::GithubRepoSource{"owner/features/thing"}, {}}, catalogue.string()));
  EXPECT_EQ(testbed::read_file(catalogue / "davuriderivo-feature.json"),
            catalogue::lookup_catalogue_feature("owner/features/thing")->dump(2));

  // A catalogue-made OCI Feature brings its own script.
  auto synthesized = dir.path() / "ctx/feature-5-py";
  // The script text held by the Synthesized layer becomes install.sh, so the stub must not replace
  // it.
  ASSERT_TRUE(stage_feature_folder(oci_feature("ghcr.io/o/r/py", {{"id", "py"}}, oci::Synthesized{"echo py\n"}),
                                   synthesized.string()));
  EXPECT_EQ(testbed::read_file(synthesized / "install.sh"), "echo py\n");

  // The repository form outside the catalogue names nothing to install: it fails, naming it.
  EXPECT_EQ(stage_feature_folder({features::GithubRepoSource{"owner/repo/My Tool@1"}, {}},
                                 (dir.path() / "ctx/feature-3-tool").string()),
            std::unexpected(std::string(
                "Feature owner/repo/My Tool@1 cannot be installed: a reference of the repository form "
                "(owner/repo/feature) names no source to fetch it from. Use an OCI reference "
                "(registry/namespace/feature:version), a tarball URL (https://.../feature.tgz) or a local folder "
                "(./feature).")));
  // The failure comes before the destination is created, so no empty folder is left in the
  // context.
  EXPECT_FALSE(fs::exists(dir.path() / "ctx/feature-3-tool"));

  // Neither an archive nor a catalogue entry exists for this address, which leaves nothing to
  // stage.
  const std::string unknown = "https://h/x/other.tgz";
  EXPECT_EQ(stage_feature_folder({features::DirectTarballSource{unknown}, {}}, (dir.path() / "ctx/x").string()),
            std::unexpected("Unknown direct tarball feature: " + unknown));
  EXPECT_EQ(
      stage_feature_folder(oci_feature("ghcr.io/o/r/gone", {}, oci::Missing{}), (dir.path() / "y").string()),
      std::unexpected(std::string("OCI Feature ghcr.io/o/r/gone:1 does not include a davuriderivo Feature layer")));
}

// What the catalogue stages from its metadata alone installs none of the Feature's own software:
// one warning line each says so, naming it.
TEST(FeaturesLayer, CatalogueOnlyFeaturesAreNamedInAWarning) {
  // Each case is staged into a numbered folder of its own ("0", "1", "2"), so no case finds files
  // of an earlier one.
  TempDir dir;
  const std::vector<std::pair<features::InstallFeature, std::string>> cases = {
      {{features::DirectTarballSource{std::string(catalogue::kCatalogueTarballFeatureA)}, {}},
       std::string(catalogue::kCatalogueTarballFeatureA)},
      {{features::GithubRepoSource{"owner/features/thing"}, {}}, "owner/features/thing"},
      {oci_feature("ghcr.io/o/r/py", {{"id", "py"}}, oci::Synthesized{"echo py\n"}), "ghcr.io/o/r/py:1"},
  };
  int index = 0;
  for (const auto& [feature, name] : cases) {
    // The capture surrounds just the staging call and is taken back before the ASSERT below, which
    // would otherwise leave the test with standard error still captured.
    testing::internal::CaptureStderr();
    const auto staged = stage_feature_folder(feature, (dir.path() / std::to_string(index++)).string());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(staged.has_value()) << staged.error();
    // Equality rather than a search: a second warning line or any other output would fail here.
    // The OCI Feature is named by its full reference with the version, the others by the address
    // or reference they were given.
    EXPECT_EQ(err, "Warning: Feature " + name +
                       " is staged from the built-in catalogue's metadata alone: nothing of its own is installed.\n");
  }
  // The counterpart: a Feature with files of its own is staged without a word on standard error.
  dir.write("own/davuriderivo-feature.json", "{}");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(
      stage_feature_folder({features::FilePathSource{(dir.path() / "own").string()}, {}}, (dir.path() / "x").string()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A downloaded tarball is unpacked as an OCI layer is: its own files, modes masked, unsafe paths
// refused.
TEST(FeaturesLayer, ADownloadedTarballIsUnpackedFromItsArchive) {
  // The archives are built in the test and turned into a blob file, the form in which a downloaded
  // tarball reaches the staging.
  TempDir dir;
  const auto archive_of = [&](const std::string& name, const std::string& tar) {
    dir.write(name, oci::fixture::gzip(tar + oci::fixture::end()));
    auto blob = oci::copy_to_blob_file((dir.path() / name).string(), 1 << 20);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a lambda that returns one.
    EXPECT_TRUE(blob.has_value()) << blob.error();
    return std::make_shared<const oci::BlobFile>(std::move(*blob));
  };
  const std::string url = "https://h/x/davuriderivo-feature-own.tgz";
  // The entry names start with "./", yet the files must land directly in the staged folder. The
  // script is stored with mode 04755, that is 0755 plus the set-user-ID bit.
  const features::InstallFeature own{
      features::DirectTarballSource{
          url, archive_of("own.tgz", oci::fixture::folder("./") +
                                         oci::fixture::file("./davuriderivo-feature.json", R"({"id": "own"})") +
                                         oci::fixture::file("./install.sh", "echo own\n", "0004755") +
                                         oci::fixture::file("./lib/x", "x"))},
      {}};
  const auto staged = dir.path() / "ctx/feature-0-own";
  ASSERT_EQ(stage_feature_folder(own, staged.string()), (std::expected<void, std::string>{}));
  EXPECT_EQ(sorted_listing(staged),
            (std::vector<std::string>{"davuriderivo-feature.json", "install.sh", "lib", "lib/x"}));
  EXPECT_EQ(testbed::read_file(staged / "install.sh"), "echo own\n");
  // 04755 in the archive becomes 0755 on disk: the permission bits stay and the set-user-ID bit is
  // masked off.
  EXPECT_EQ(testbed::mode_of(staged / "install.sh"), 0755u);

  // Unpacked into "ctx/feature-1-own", the entry "../x" would resolve to "ctx/x", a neighbour of
  // the staged folder. That is the path looked for after the refusal.
  const features::InstallFeature climbing{
      features::DirectTarballSource{url, archive_of("climbing.tgz", oci::fixture::file("../x", "x"))}, {}};
  EXPECT_EQ(stage_feature_folder(climbing, (dir.path() / "ctx/feature-1-own").string()),
            std::unexpected(std::string("OCI Feature layer contains unsafe archive path: ../x")));
  EXPECT_FALSE(fs::exists(dir.path() / "ctx/x"));
}

// A local Feature folder comes from a cloned repository: a link leaving it or an entry that is
// no file is refused at once, naming it, and nothing is opened that could block.
TEST(FeaturesLayer, ALocalFolderKeepsItsLinksInsideAndHoldsOnlyFiles) {
  // Three folders each get an entry named "stolen" of a different kind, so the expected messages
  // differ only in the folder and the reason.
  TempDir dir;
  // Lies beside the Feature folders, not in them, so a copy that followed the link would carry
  // this text into the context.
  dir.write("secret", "key material");
  // Writes the two files before returning the path, so the folder exists by the time the caller
  // adds "stolen" to it.
  const auto folder_with = [&](const std::string& name) {
    dir.write(name + "/davuriderivo-feature.json", "{}");
    dir.write(name + "/install.sh", "cat stolen\n");
    return dir.path() / name;
  };
  fs::create_symlink(dir.path() / "secret", folder_with("file-link") / "stolen");
  // Points at the parent of the Feature folder itself; following it would pull in the secret and
  // all the sibling folders, this one included.
  fs::create_directory_symlink(dir.path(), folder_with("folder-link") / "stolen");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The staging
  // must therefore look at the kind of the entry before opening it.
  ASSERT_EQ(::mkfifo((folder_with("fifo") / "stolen").c_str(), 0600), 0);
  for (const std::string name : {"file-link", "folder-link", "fifo"}) {
    const std::string source = (dir.path() / name).string();
    // Both links get the message about pointing outside, which names the link first and then the
    // folder it may not leave. The FIFO is refused for what it is.
    const std::string message = name == "fifo" ? source + "/stolen: not a regular file or folder"
                                               : source + "/stolen: symbolic link points outside " + source;
    const auto started = std::chrono::steady_clock::now();
    // Runs in a child process so that a blocked open can be ended by the alarm: SIGALRM ends a
    // process that does not handle it. The outcome comes back as text, "staged" or the error.
    const auto report = testbed::report_from_child([&] {
      ::alarm(5);  // a blocked open ends the child, not the test run
      const auto staged = stage_feature_folder({features::FilePathSource{source}, {}}, (dir.path() / "ctx").string());
      return staged ? std::string("staged") : staged.error();
    });
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->text, message);
    // One second is far below the five of the alarm, so a refusal that comes only after waiting
    // fails here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << name;
  }
  // Checked after all three attempts, which share the destination "ctx": none of them may have
  // left a "stolen" there.
  EXPECT_EQ(testbed::read_file(dir.path() / "ctx/stolen"), std::nullopt);
}

// A local Feature folder that cannot be copied into the context names the file it met and what it
// is, where the system's text alone would leave the user searching the folder.
TEST(FeaturesLayer, ALocalFolderThatCannotBeReadNamesTheFile) {
  // Each case starts from a complete Feature folder, which `make` then damages in one way.
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // Empty when the folder itself is what cannot be read, so the message then ends in the source
    // path alone.
    std::string failed;  // the path the message names, below the folder
    std::string what;
    std::string reason;
  };
  // The number is the errno value on Linux: 40 is ELOOP here and 2 is ENOENT below.
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string missing = "No such file or directory (os error 2)";
  const std::vector<Case> cases = {
      {"self-link", [](const fs::path& at) { fs::create_symlink("loop", at / "loop"); }, "/loop", "Feature file", loop},
      {"link to a removed folder",
       [](const fs::path& at) {
         // The link has the relative target "lib", which resolves inside the Feature folder.
         // Removing "lib" afterwards leaves it dangling, so the expected error is the missing
         // target and not a link that points outside.
         fs::create_directory(at / "lib");
         fs::create_directory_symlink("lib", at / "shared");
         fs::remove(at / "lib");
       },
       "/shared", "Feature file", missing},
      {"missing folder", [](const fs::path& at) { fs::remove_all(at); }, "", "Feature folder", missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write(c.name + "/davuriderivo-feature.json", "{}");
    dir.write(c.name + "/install.sh", "echo own\n");
    const fs::path source = dir.path() / c.name;
    // Must come after the two writes, since they create the folder; for "missing folder" this step
    // takes it all away again.
    c.make(source);
    const auto staged =
        stage_feature_folder({features::FilePathSource{source.string()}, {}}, (dir.path() / "ctx" / c.name).string());
    ASSERT_FALSE(staged);
    // For "self-link" this reads "Cannot read the Feature file <source>/loop: Too many levels of
    // symbolic links (os error 40)". The path in the message is the one in the source folder, not
    // the one in the context.
    EXPECT_EQ(staged.error(), "Cannot read the " + c.what + " " + source.string() + c.failed + ": " + c.reason);
  }
}

// Starts with an old script and with a link in place of the metadata file, so both files have to
// be replaced and not merely created.
TEST(FeaturesLayer, CatalogueFilesReplaceWhatIsThere) {
  TempDir dir;
  dir.write("f/install.sh", "old\n");
  // The target does not exist. A write that followed the link would create "elsewhere", which
  // makes its absence at the end a proof that the link itself was replaced.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "f/davuriderivo-feature.json");
  // "version" is given before "id" to show that the members are written in sorted order.
  ASSERT_TRUE(write_catalogue_feature_files({{"version", "1"}, {"id", "x"}}, (dir.path() / "f").string()));
  EXPECT_EQ(testbed::read_file(dir.path() / "f/davuriderivo-feature.json"),
            "{\n  \"id\": \"x\",\n  \"version\": \"1\"\n}");
  EXPECT_EQ(testbed::read_file(dir.path() / "f/install.sh"), std::string(kInstallScriptStub));
  // The link was replaced, not written through.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// Redirects TMPDIR to a folder of its own, so that the private build context is created there and
// anything left of it can be seen. The Feature sources live in a second folder, because their
// files would otherwise count as leftovers.
class FeaturesLayerBuild : public testing::Test {
 protected:
  FeaturesLayerBuild() : tmp_env_("TMPDIR", tmp_.path().string()) {
    features_dir_.write("node/davuriderivo-feature.json", "{}");
    features_dir_.write("node/install.sh", "echo node\n");
  }

  // A local Feature with one option, then a catalogue Feature without options. Both have the slug
  // "node", so only the index keeps their staged folders apart: "feature-0-node" and
  // "feature-1-node".
  std::vector<features::InstallFeature> features() const {
    return {{features::FilePathSource{(features_dir_.path() / "node").string()}, {{"VERSION", "lts"}}},
            {features::GithubRepoSource{"owner/features/node"}, {}}};
  }

  // Holds only after build_features_image has returned; during the build the context is still in
  // this folder.
  void expect_nothing_left() const { EXPECT_EQ(sorted_listing(tmp_.path()), std::vector<std::string>{}); }

  // Declared before `tmp_env_`, whose initializer reads its path: members are initialized in the
  // order of declaration and destroyed in reverse, so the folder also outlives the setting that
  // points to it.
  TempDir tmp_;
  TempDir features_dir_;
  ScopedEnv tmp_env_;
};

// A configuration that names no user.
const nlohmann::json kNoUsers = nlohmann::json::object();

// The COPY and RUN lines of features() installed for `users` (the users' part of the line as its
// own test in features_dockerfile_test has it).
std::string feature_lines(const FeatureInstallUsers& users) {
  // The setup is a command of its own, while the users' part stands directly before the options
  // and "./install.sh" with no "&&" between, so that it applies to that one command. The whole
  // text is then quoted as the single word that "-c" takes.
  const std::string told = format_install_users_setup(users) + " && " + format_install_users_env(users);
  return "COPY feature-0-node /tmp/davuriderivo-features/feature-0-node\n"
         "RUN cd /tmp/davuriderivo-features/feature-0-node && /bin/sh -lc " +
         quote_shell_word("chmod +x install.sh && " + told + " VERSION='lts' ./install.sh") +
         "\n"
         "COPY feature-1-node /tmp/davuriderivo-features/feature-1-node\n"
         "RUN cd /tmp/davuriderivo-features/feature-1-node && /bin/sh -lc " +
         quote_shell_word("chmod +x install.sh && " + told + " ./install.sh") + "\n";
}

// The lines of a build for root.
const std::string kFeatureLines = feature_lines({});

// The engine's words for the record: "image inspect" for the inspect of an image, else the first word.
std::string call_name(const std::vector<std::string>& words) {
  // The size is checked first, so a lone "image" falls through to the plain first word.
  if (words.size() > 1 && words[0] == "image") return words[0] + " " + words[1];
  return words.empty() ? std::string() : words[0];
}

// The context no longer exists when build_features_image returns, so the callback records the
// words, the Dockerfile and the listing at the moment of the build.
TEST_F(FeaturesLayerBuild, BuildsTheStagedContextAndRemovesIt) {
  std::vector<std::string> words;
  std::string dockerfile;
  std::vector<std::string> staged;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    // The question for the base image's user gets an empty answer with exit code 0. This counts as
    // root, so the expected Dockerfile has no USER line.
    if (command.args.front() != "build") return base::ProcessOutput{"", "", 0};
    words = command.args;
    // The context folder is the last word of the build command.
    dockerfile = testbed::read_file(command.args.back() + "/Dockerfile").value_or("");
    staged = sorted_listing(command.args.back());
    return base::ProcessOutput{"", "", 0};
  });
  const options::ImageBuildRequest request = {
      .output = "type=tar,dest=x", .platform = "linux/arm64", .omit_syntax_directive = true};
  auto built = build_features_image(request, answer, "base:1", "target:1", features(), true, kNoUsers);
  ASSERT_EQ(built, "target:1");

  ASSERT_FALSE(words.empty());
  // The end of the folder's name differs from run to run, so the context is taken from the
  // recorded words and then used to spell out the full expected command.
  const std::string context = words.back();
  EXPECT_TRUE(context.starts_with(tmp_.path().string() + "/davuriderivo-feature-build-")) << context;
  EXPECT_EQ(words, (std::vector<std::string>{"build", "--tag", "target:1", "--file", context + "/Dockerfile",
                                             "--build-arg", "BUILDKIT_INLINE_CACHE=1", "--platform", "linux/arm64",
                                             "--output", "type=tar,dest=x", "--pull", context}));
  EXPECT_EQ(dockerfile, std::string("FROM base:1\n") + kFeatureLines);
  // The generated Dockerfile sits at the top of the context beside the staged folders, which is
  // why its COPY lines can name them by relative path.
  EXPECT_EQ(staged,
            (std::vector<std::string>{"Dockerfile", "feature-0-node", "feature-0-node/davuriderivo-feature.json",
                                      "feature-0-node/install.sh", "feature-1-node",
                                      "feature-1-node/davuriderivo-feature.json", "feature-1-node/install.sh"}));
  expect_nothing_left();
}

// With no Feature the Dockerfile is the FROM line alone, preceded by the syntax directive because
// the default request does not omit it. The callback need not tell calls apart, since the base's
// user is not asked for.
TEST_F(FeaturesLayerBuild, NoFeatureStillBuildsTheBaseWithTheDirective) {
  std::string dockerfile;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    dockerfile = testbed::read_file(command.args.back() + "/Dockerfile").value_or("");
    return base::ProcessOutput{"", "", 0};
  });
  EXPECT_EQ(build_features_image({}, answer, "base:1", "t", {}, false, kNoUsers), "t");
  EXPECT_EQ(dockerfile, "# syntax=docker/dockerfile:1.4\nFROM base:1\n");
  expect_nothing_left();
}

// Covers three points of failure: the build itself, an engine that cannot be started, and the
// staging. The context folder must be gone after each of them. `calls` runs through all three so
// that the last can show that the engine was not asked.
TEST_F(FeaturesLayerBuild, FailuresLeaveNoContextBehind) {
  int calls = 0;
  {
    const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
      ++calls;
      // The inspect succeeds, so the failure under test can only come from the build.
      if (command.args.front() != "build") return base::ProcessOutput{"root\n", "", 0};
      return base::ProcessOutput{"progress\n", "  no space left  \n", 1};
    });
    // Both streams are trimmed and joined with standard error first: "  no space left  \n" and
    // "progress\n" become "no space left\nprogress".
    EXPECT_EQ(build_features_image({}, answer, "base:1", "t", features(), false, kNoUsers),
              std::unexpected(std::string("no space left\nprogress")));
    expect_nothing_left();
  }
  {
    const testbed::FakeEngine answer(
        [&](const base::ProcessCommand&) -> std::expected<base::ProcessOutput, base::SpawnError> {
          // The return type is spelled out because the lambda returns only an unexpected value,
          // from which the expected type could not be deduced.
          ++calls;
          return std::unexpected(base::SpawnError{ENOENT});
        });
    auto built = build_features_image({}, answer, "base:1", "t", features(), false, kNoUsers);
    ASSERT_FALSE(built.has_value());
    EXPECT_NE(built.error().find("docker"), std::string::npos) << built.error();
    expect_nothing_left();
  }
  // A Feature that cannot be staged stops before the engine is asked.
  const int asked = calls;
  auto staged = features();
  // Added last, so two Features are already staged when this one fails and the cleanup has real
  // files to remove.
  staged.push_back({features::DirectTarballSource{"https://h/unknown.tgz"}, {}});
  const testbed::FakeEngine answer([&](const base::ProcessCommand&) {
    ++calls;
    return base::ProcessOutput{};
  });
  EXPECT_EQ(build_features_image({}, answer, "base:1", "t", staged, false, kNoUsers),
            std::unexpected(std::string("Unknown direct tarball feature: https://h/unknown.tgz")));
  // Unchanged even by an inspect: the staging comes before the first question to the engine.
  EXPECT_EQ(calls, asked);
  expect_nothing_left();
}

// The classic builder prints the install script's own error on standard output and only its
// verdict on standard error: the message carries both, and the cause only once.
TEST_F(FeaturesLayerBuild, AFailedBuildTellsTheInstallScriptsOwnError) {
  const std::string verdict =
      "The command '/bin/sh -c cd /tmp/davuriderivo-features/feature-0-node && ...' returned a non-zero code: 1";
  const std::string cause = "chmod: install.sh: Operation not permitted";
  // In the first case the cause is on standard output only, so that output follows the verdict. In
  // the second the cause is on both streams; standard error already has the line, so it is not
  // added again from standard output.
  const std::vector<std::pair<base::ProcessOutput, std::string>> cases = {
      {{"Step 3/5 : RUN cd /tmp/davuriderivo-features/feature-0-node\n" + cause + "\n", verdict + "\n", 1},
       verdict + "\nStep 3/5 : RUN cd /tmp/davuriderivo-features/feature-0-node\n" + cause},
      {{cause + "\n", cause + "\n" + verdict + "\n", 1}, cause + "\n" + verdict},
  };
  for (const auto& [build_output, expected] : cases) {
    const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
      if (command.args.front() != "build") return base::ProcessOutput{"root\n", "", 0};
      return build_output;
    });
    EXPECT_EQ(build_features_image({}, answer, "base:1", "t", features(), false, kNoUsers), std::unexpected(expected));
    expect_nothing_left();
  }
}

// The installs run as root: a base whose configured user is another gets "USER root" after FROM
// and its own user back as the last line. A base the engine lacks is pulled first (the build
// would pull it anyway), and so is every base under --pull, so the user read is the one built on.
TEST_F(FeaturesLayerBuild, ANonRootBaseUserGetsRootForTheInstallsAndIsRestored) {
  // `user` is what the image is configured with, `held` whether the engine has the image at the
  // start, and `pull` the caller's flag. `calls` is the exact order of engine commands expected
  // from these.
  struct Case {
    std::string user;
    bool held;
    bool pull;
    std::vector<std::string> calls;
    std::string dockerfile;
  };
  const std::string plain = std::string("FROM base:1\n") + kFeatureLines;
  // The second case goes through the full detour: the inspect finds no image, a pull fetches it, a
  // second inspect reads "1000:1000", then the build runs. The installs are told "1000", but the
  // last line restores "USER 1000:1000" with its group. "0:0" is root by number, so no USER lines
  // are added, though the installs are still told "0".
  const std::vector<Case> cases = {
      {"app",
       true,
       false,
       {"image inspect", "build"},
       std::string("FROM base:1\nUSER root\n") + feature_lines({"app", "app"}) + "USER app\n"},
      {"1000:1000",
       false,
       false,
       {"image inspect", "pull", "image inspect", "build"},
       std::string("FROM base:1\nUSER root\n") + feature_lines({"1000", "1000"}) + "USER 1000:1000\n"},
      {"app:staff",
       true,
       true,
       {"pull", "image inspect", "build"},
       std::string("FROM base:1\nUSER root\n") + feature_lines({"app", "app"}) + "USER app:staff\n"},
      {"root", true, true, {"pull", "image inspect", "build"}, plain},
      {"", true, false, {"image inspect", "build"}, plain},
      {"0:0", true, false, {"image inspect", "build"}, "FROM base:1\n" + feature_lines({"0", "0"})},
  };
  const options::ImageBuildRequest omit_syntax{.omit_syntax_directive = true};
  for (const auto& item : cases) {
    std::vector<std::string> calls;
    std::string dockerfile;
    // A copy for this case, because a pull changes it: the inspect after the pull must find the
    // image that the one before it lacked.
    bool held = item.held;
    const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
      calls.push_back(call_name(command.args));
      if (command.args.front() == "pull") {
        held = true;
      } else if (command.args.front() == "image") {
        if (!held) return base::ProcessOutput{"", "Error: No such image: base:1\n", 1};
        // The answer has the user on its first line and the platform on the second. With an empty
        // user the first line is empty, which must be read as no user set and not as
        // "linux/amd64".
        return base::ProcessOutput{item.user + "\nlinux/amd64\n", "", 0};
      } else if (command.args.front() == "build") {
        dockerfile = testbed::read_file(command.args.back() + "/Dockerfile").value_or("");
      }
      return base::ProcessOutput{"", "", 0};
    });
    EXPECT_EQ(build_features_image(omit_syntax, answer, "base:1", "t", features(), item.pull, kNoUsers), "t");
    EXPECT_EQ(calls, item.calls) << item.user;
    EXPECT_EQ(dockerfile, item.dockerfile) << item.user;
  }

  // A base that cannot be pulled fails as its build would, before anything is built.
  std::vector<std::string> calls;
  // The image stays missing because the pull is refused, so the pull's error text is what the
  // caller receives.
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    calls.push_back(call_name(command.args));
    if (command.args.front() == "image") return base::ProcessOutput{"", "Error: No such image: base:1\n", 1};
    return base::ProcessOutput{"", "pull access denied for base\n", 1};
  });
  EXPECT_EQ(build_features_image(omit_syntax, answer, "base:1", "t", features(), false, kNoUsers),
            std::unexpected(std::string("pull access denied for base")));
  // One inspect, one pull and nothing after them: neither a second inspect nor a build follows the
  // refused pull.
  EXPECT_EQ(calls, (std::vector<std::string>{"image inspect", "pull"}));
  expect_nothing_left();
}

// The container user is the configuration's, else the base image's, else root; the remote user is
// the configuration's, else the container user. A group part is no user's.
TEST(FeaturesLayer, InstallUsersFromTheConfigurationAndTheBase) {
  struct Case {
    nlohmann::json config;
    std::string base_user;
    FeatureInstallUsers users;
  };
  // A value that is no string (7, null) or that is empty before its ":" counts as not set, and the
  // next source is tried. With containerUser "", remoteUser ":grp" and the base user ":staff"
  // nothing usable remains, so both users are "root". With containerUser "svc:grp" and remoteUser
  // "dev:grp" the base user "app" is not consulted, giving "svc" and "dev". The last case passes a
  // JSON null in place of an object, which must act like an empty configuration.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), "", {"root", "root"}},
      {nlohmann::json::object(), "root", {"root", "root"}},
      {nlohmann::json::object(), "app:staff", {"app", "app"}},
      {nlohmann::json::object(), "1000:1000", {"1000", "1000"}},
      {{{"remoteUser", "dvuser"}}, "", {"root", "dvuser"}},
      {{{"remoteUser", "dvuser"}}, "app", {"app", "dvuser"}},
      {{{"containerUser", "svc"}}, "app", {"svc", "svc"}},
      {{{"containerUser", "svc:grp"}, {"remoteUser", "dev:grp"}}, "app", {"svc", "dev"}},
      {{{"containerUser", 7}, {"remoteUser", nullptr}}, "app", {"app", "app"}},
      {{{"containerUser", ""}, {"remoteUser", ":grp"}}, ":staff", {"root", "root"}},
      {nullptr, "app", {"app", "app"}},
  };
  for (const auto& c : cases) {
    const auto users = resolve_feature_install_users(c.config, c.base_user);
    EXPECT_EQ(users.container_user, c.users.container_user) << c.config << " " << c.base_user;
    EXPECT_EQ(users.remote_user, c.users.remote_user) << c.config << " " << c.base_user;
  }
}

// The engine's id of the build comes back to a caller that asks for it, read from the --iidfile
// the build was given.
TEST_F(FeaturesLayerBuild, GivesTheIdOfItsOwnBuild) {
  std::vector<std::string> words;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    // Answered before the words are recorded, so `words` holds only those of the build.
    if (command.args.front() == "image") return base::ProcessOutput{"root\nlinux/amd64\n", "", 0};
    words = command.args;
    const auto at = std::find(words.begin(), words.end(), "--iidfile");
    // Plays the engine's part: it writes the id to the path that follows "--iidfile". The final
    // newline must not reach the caller, who expects "sha256:0123".
    if (at != words.end()) std::ofstream(*(at + 1)) << "sha256:0123\n";
    return base::ProcessOutput{"", "", 0};
  });
  const options::ImageBuildRequest omit_syntax{.omit_syntax_directive = true};
  // Starts with a wrong value, so the check shows that the id was really replaced.
  std::string id = "stale";
  EXPECT_EQ(build_features_image(omit_syntax, answer, "base:1", "t", features(), false, kNoUsers, &id), "t");
  EXPECT_EQ(id, "sha256:0123");
  ASSERT_GE(words.size(), 3u);
  // The option, its path and the context are the last three words, so the context stays the final
  // word with the option present.
  EXPECT_EQ(words[words.size() - 3], "--iidfile");
  // Without the caller asking, the build's words are as they were.
  EXPECT_EQ(build_features_image(omit_syntax, answer, "base:1", "t", features(), false, kNoUsers), "t");
  // The second build has overwritten `words` by now, so this looks at the call made without an id
  // to fill in.
  EXPECT_EQ(std::find(words.begin(), words.end(), "--iidfile"), words.end());
  expect_nothing_left();
}

// The configuration's remote user and the base image's user reach every RUN line.
TEST_F(FeaturesLayerBuild, TellsTheConfiguredUsers) {
  std::string dockerfile;
  const testbed::FakeEngine answer([&](const base::ProcessCommand& command) {
    if (command.args.front() == "image") return base::ProcessOutput{"app\nlinux/amd64\n", "", 0};
    dockerfile = testbed::read_file(command.args.back() + "/Dockerfile").value_or("");
    return base::ProcessOutput{"", "", 0};
  });
  const options::ImageBuildRequest omit_syntax{.omit_syntax_directive = true};
  // Only the remote user is configured, so the container user falls back to the base's "app" and
  // the two differ in the RUN lines. Swapped or merged users would show up here.
  EXPECT_EQ(build_features_image(omit_syntax, answer, "base:1", "t", features(), false, {{"remoteUser", "dvuser"}}),
            "t");
  // The last line gives the image back the base's user "app", not the configured remote user,
  // which only the install scripts are told about.
  EXPECT_EQ(dockerfile, "FROM base:1\nUSER root\n" + feature_lines({"app", "dvuser"}) + "USER app\n");
  expect_nothing_left();
}

}  // namespace
}  // namespace davuriderivo::image
