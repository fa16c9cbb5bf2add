#include "image/features_dockerfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/process.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::image {
namespace {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

TEST(FeaturesDockerfile, ShellQuotingAndAssignments) {
  EXPECT_EQ(quote_shell_word(""), "''");
  EXPECT_EQ(quote_shell_word("it's"), R"('it'"'"'s')");
  EXPECT_EQ(quote_shell_word("$HOME `x` \"y\"\n"), "'$HOME `x` \"y\"\n'");
  EXPECT_EQ(format_install_env_assignment("VERSION", "lts"), "VERSION='lts'");
  EXPECT_EQ(format_install_env(EnvPairs{{"A", "1"}, {"B", ""}, {"C", "x y"}}), "A='1' B='' C='x y'");
  EXPECT_EQ(format_install_env({}), "");
}

TEST(FeaturesDockerfile, FolderSlugs) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"My Feature!!", "My-Feature"},
      {"--a--", "a"},
      {"a - b", "a---b"},
      {"???", std::nullopt},
      {"", std::nullopt},
      {"my_feature", "my_feature"},
      {"\u00fcber-caf\u00e9", "ber-caf"},
      {"a\u00fc\u00fcb", "a-b"},
      {"Go1.22", "Go1-22"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(slugify_folder_name(text), expected) << text;
  EXPECT_EQ(slugify_or_fallback(std::string("node"), "feature"), "node");
  EXPECT_EQ(slugify_or_fallback(std::string(".."), "feature"), "feature");
  EXPECT_EQ(slugify_or_fallback(std::nullopt, "tarball-feature"), "tarball-feature");
}

TEST(FeaturesDockerfile, StagedFeaturePlaces) {
  const auto staged = make_staged_feature(3, "go", "/tmp/ctx", EnvPairs{{"VERSION", "1.22"}});
  EXPECT_EQ(staged.folder_name, "feature-3-go");
  EXPECT_EQ(staged.host_folder, "/tmp/ctx/feature-3-go");
  EXPECT_EQ(staged.container_folder, "/tmp/davuriderivo-features/feature-3-go");
  EXPECT_EQ(staged.install_env, "VERSION='1.22'");
  EXPECT_EQ(staged.install_setup, "");
  // A value with a line break is made by printf, so that the RUN line stays one line.
  const auto lines = make_staged_feature(0, "go", "/tmp/ctx", EnvPairs{{"A", "a"}, {"B", "1\n2%"}});
  EXPECT_EQ(lines.install_env, R"(A='a' B="${davuriderivo_value_1%.}")");
  EXPECT_EQ(lines.install_setup, R"x(davuriderivo_value_1="$(printf '1\n2%%.')")x");
}

TEST(FeaturesDockerfile, WholeTextWithAndWithoutTheSyntaxDirective) {
  const std::vector<StagedFeature> features = {
      make_staged_feature(0, "node", "/ctx", EnvPairs{{"VERSION", "lts"}}),
      make_staged_feature(1, "node", "/ctx", {}),
  };
  const std::string body =
      "FROM base:1\n"
      "COPY feature-0-node /tmp/davuriderivo-features/feature-0-node\n"
      "RUN cd /tmp/davuriderivo-features/feature-0-node && /bin/sh -lc "
      "'chmod +x install.sh && VERSION='\"'\"'lts'\"'\"' ./install.sh'\n"
      "COPY feature-1-node /tmp/davuriderivo-features/feature-1-node\n"
      "RUN cd /tmp/davuriderivo-features/feature-1-node && /bin/sh -lc 'chmod +x install.sh && ./install.sh'\n";
  EXPECT_EQ(generate_features_dockerfile("base:1", features, false, ""), "# syntax=docker/dockerfile:1.4\n" + body);
  EXPECT_EQ(generate_features_dockerfile("base:1", features, true, ""), body);
  EXPECT_EQ(generate_features_dockerfile("base:1", {}, false, ""), "# syntax=docker/dockerfile:1.4\nFROM base:1\n");
}

// Installs need root: a base whose configured user is another gets "USER root" after FROM and its
// own user back, as the image had it, as the last line. A root user in any spelling changes nothing.
TEST(FeaturesDockerfile, NonRootBaseUserIsSwitchedForTheInstallsAndRestored) {
  const std::vector<StagedFeature> features = {make_staged_feature(0, "node", "/ctx", {})};
  const std::string lines =
      "COPY feature-0-node /tmp/davuriderivo-features/feature-0-node\n"
      "RUN cd /tmp/davuriderivo-features/feature-0-node && /bin/sh -lc 'chmod +x install.sh && ./install.sh'\n";
  for (const char* user : {"", "root", "0", "root:root", "0:0", "root:wheel", "0:1000"}) {
    EXPECT_EQ(generate_features_dockerfile("base:1", features, false, user),
              "# syntax=docker/dockerfile:1.4\nFROM base:1\n" + lines)
        << user;
  }
  // The Dockerfile reads quotes, "$" and "\" in a USER value, so those are escaped to keep it the
  // image's own.
  const std::vector<std::pair<std::string, std::string>> restored = {
      {"app", "USER app"},
      {"1000", "USER 1000"},
      {"1000:1000", "USER 1000:1000"},
      {"app:staff", "USER app:staff"},
      {"rooty", "USER rooty"},
      {"1:0", "USER 1:0"},
      {"host$", R"(USER host\$)"},
      {R"(a'b"c\d e)", R"(USER a\'b\"c\\d\ e)"},
  };
  for (const auto& [user, last] : restored) {
    EXPECT_EQ(generate_features_dockerfile("base:1", features, true, user),
              "FROM base:1\nUSER root\n" + lines + last + "\n")
        << user;
  }
}

// Every install.sh is told whom it installs for: the users as quoted words, their homes looked up
// when the line runs. The rest of the line is as without users.
TEST(FeaturesDockerfile, RunLinesTellTheUsers) {
  const std::vector<StagedFeature> features = {make_staged_feature(0, "node", "/ctx", EnvPairs{{"VERSION", "lts"}}),
                                               make_staged_feature(1, "x", "/ctx", {})};
  const std::string home =
      "davuriderivo_home() { if [ -r /etc/passwd ]; then while IFS=: read -r n x u x x h x; do "
      "if [ \"$n\" = \"$1\" ] || [ \"$u\" = \"$1\" ]; then printf %s \"$h\"; return; fi; done < /etc/passwd; fi; "
      "case \"$1\" in root|0) printf /root;; esac; }";
  const std::string users =
      "_REMOTE_USER='dvuser' _REMOTE_USER_HOME=\"$(davuriderivo_home 'dvuser')\" _CONTAINER_USER='app' "
      "_CONTAINER_USER_HOME=\"$(davuriderivo_home 'app')\"";
  EXPECT_EQ(format_install_users_setup({.container_user = "app", .remote_user = "dvuser"}), home);
  EXPECT_EQ(format_install_users_env({.container_user = "app", .remote_user = "dvuser"}), users);
  EXPECT_EQ(generate_features_dockerfile("base:1", features, true, "app", {{"app", "dvuser"}}),
            "FROM base:1\nUSER root\n"
            "COPY feature-0-node /tmp/davuriderivo-features/feature-0-node\n"
            "RUN cd /tmp/davuriderivo-features/feature-0-node && /bin/sh -lc " +
                quote_shell_word("chmod +x install.sh && " + home + " && " + users + " VERSION='lts' ./install.sh") +
                "\n"
                "COPY feature-1-x /tmp/davuriderivo-features/feature-1-x\n"
                "RUN cd /tmp/davuriderivo-features/feature-1-x && /bin/sh -lc " +
                quote_shell_word("chmod +x install.sh && " + home + " && " + users + " ./install.sh") + "\nUSER app\n");
  // A user with a line break is made by printf, as an option value is, before the function.
  EXPECT_EQ(format_install_users_setup({.container_user = "root", .remote_user = "a\nb"}),
            "davuriderivo_remote_user=\"$(printf 'a\\nb.')\" && " + home);
  EXPECT_EQ(format_install_users_env({.container_user = "root", .remote_user = "a\nb"}),
            "_REMOTE_USER=\"${davuriderivo_remote_user%.}\" _REMOTE_USER_HOME=\"$(davuriderivo_home "
            "\"${davuriderivo_remote_user%.}\")\" _CONTAINER_USER='root' _CONTAINER_USER_HOME=\"$(davuriderivo_home "
            "'root')\"");
}

// Replayed the way the engine runs the RUN line, with a passwd file of the test's own in place of
// the image's: install.sh sees each user as given and its home from that file.
TEST(FeaturesDockerfile, InstallScriptSeesTheUsersAndTheirHomes) {
  testbed::TempDir folder;
  folder.write("install.sh",
               "#!/bin/sh\nprintf '%s|%s|%s|%s|%s' \"$_REMOTE_USER\" \"$_REMOTE_USER_HOME\" \"$_CONTAINER_USER\" "
               "\"$_CONTAINER_USER_HOME\" \"$V\"\n");
  const std::string passwd_with_root =
      "root:x:0:0:root:/root:/bin/sh\ndvuser:x:1000:1000::/home/dvuser:/bin/bash\n"
      "dv:x:1001:1001::/home/dv:/bin/sh\nq'u\"o:x:1002:1002::/home/q u:/bin/sh\n";
  // No root line, and the last line without its line break.
  const std::string passwd_without_root = "app:x:1000:1000:App:/srv/app:/bin/sh\nlast:x:7:7::/l:/bin/sh";
  struct Case {
    std::optional<std::string> passwd;  // none: the image has no passwd file
    FeatureInstallUsers users;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {passwd_with_root, {"root", "dvuser"}, "dvuser|/home/dvuser|root|/root|it's"},
      {passwd_with_root, {"1000", "dv"}, "dv|/home/dv|1000|/home/dvuser|it's"},
      {passwd_with_root, {"0", "q'u\"o"}, "q'u\"o|/home/q u|0|/root|it's"},
      {passwd_with_root, {"root", "nobody-here"}, "nobody-here||root|/root|it's"},
      {passwd_with_root, {"root", "$(id)"}, "$(id)||root|/root|it's"},
      {passwd_with_root, {"root", "a\nb\n"}, "a\nb\n||root|/root|it's"},
      {passwd_without_root, {"root", "app"}, "app|/srv/app|root|/root|it's"},
      {passwd_without_root, {"0", "last"}, "last||0|/root|it's"},
      {std::nullopt, {"root", "dvuser"}, "dvuser||root|/root|it's"},
  };
  for (const auto& c : cases) {
    const std::string passwd = (folder.path() / "passwd").string();
    std::filesystem::remove(passwd);
    if (c.passwd) folder.write("passwd", *c.passwd);
    std::string run = format_feature_run_line(make_staged_feature(0, "f", "/ctx", EnvPairs{{"V", "it's"}}), c.users);
    EXPECT_EQ(run.find_first_of("\n\r"), std::string::npos) << run;
    for (std::size_t at = run.find("/etc/passwd"); at != std::string::npos; at = run.find("/etc/passwd", at)) {
      run.replace(at, std::string_view("/etc/passwd").size(), passwd);
    }
    const std::string prefix = "RUN cd /tmp/davuriderivo-features/feature-0-f && /bin/sh -lc ";
    ASSERT_TRUE(run.starts_with(prefix)) << run;
    base::ProcessCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", "cd \"$1\" && /bin/sh -lc " + run.substr(prefix.size()), "sh", folder.path().string()};
    auto output = base::run_process_capture(command);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->exit_code, 0) << output->stderr;
    EXPECT_EQ(output->stdout, c.seen) << run;
  }
}

// The value is quoted once for the assignment and once more for `sh -lc`: replayed by a shell
// the way the engine runs a RUN line, install.sh must see the value exactly as the option gave it.
// A line break would end the RUN instruction, so the line must hold none; each shell a base image
// may bring as /bin/sh replays it.
TEST(FeaturesDockerfile, ValuesReachTheScriptUnchangedOnOneLine) {
  testbed::TempDir folder;
  folder.write("install.sh", "#!/bin/sh\nprintf '%s' \"$V\"\n");
  const std::string container_cd = "RUN cd /tmp/davuriderivo-features/feature-0-f && ";
  const std::string inner_shell = "/bin/sh -lc ";
  const std::vector<std::string> values = {"it's",
                                           "a'b'c",
                                           "$(id) `id` \"q\" \\ ;&|",
                                           "",
                                           "'",
                                           "two\nlines",
                                           "line1\nRUN echo INJECTED > /injected\nline3",
                                           "trailing\n",
                                           "\n",
                                           "\n\n\n",
                                           "crlf\r\nline\r\n",
                                           "\r",
                                           "lone\rreturn",
                                           "back\\slash\n\\n\\",
                                           "100%\n%s %d %%",
                                           "it's\n\"q\" '",
                                           "$(touch /x)\n`id` ${V}",
                                           "\\\n\\",
                                           "tab\there\n",
                                           "caf\u00e9\n\u00fcber\n",
                                           "-v\nx",
                                           "-n\n",
                                           "--\n-",
                                           "\\055\n\\c"};
  // The others without -l: a login bash reads a slow profile, and quoting is not what it changes.
  std::vector<std::string> shells = {"/bin/sh -lc"};
  if (std::filesystem::exists("/bin/bash")) shells.push_back("/bin/bash -c");
  if (std::filesystem::exists("/bin/busybox")) shells.push_back("/bin/busybox sh -c");
  for (const auto& value : values) {
    const std::string run =
        format_feature_run_line(make_staged_feature(0, "f", "/ctx", EnvPairs{{"V", value}}), FeatureInstallUsers{});
    EXPECT_EQ(run.find_first_of("\n\r"), std::string::npos) << run;
    ASSERT_TRUE(run.starts_with(container_cd + inner_shell)) << run;
    for (const auto& shell : shells) {
      base::ProcessCommand command;
      command.program = "/bin/sh";
      command.args = {"-c", "cd \"$1\" && " + shell + " " + run.substr(container_cd.size() + inner_shell.size()), "sh",
                      folder.path().string()};
      auto output = base::run_process_capture(command);
      ASSERT_TRUE(output.has_value()) << output.error();
      EXPECT_EQ(output->exit_code, 0) << shell << ": " << output->stderr;
      EXPECT_EQ(output->stdout, value) << shell << ": " << run;
    }
  }
}

}  // namespace
}  // namespace davuriderivo::image
