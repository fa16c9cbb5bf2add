/*
 * Exercises the per-thread auth options and diagnostics, then the parsing of host authorities and
 * of cross-origin auth entries. The state tests share a fixture that scopes the thread's slots, so
 * they can install options and raise diagnostics without disturbing one another. The parsing tests
 * need no such state: they run tables of inputs, comparing good ones with their normal form and
 * bad ones with the exact error text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "oci/oci.hpp"
#include "support/registry_fixture.hpp"

namespace davuriderivo::oci {
namespace {

// Each test leaves this thread's auth state as it found it.
class OciAuthState : public testing::Test {
 private:
  // GoogleTest builds a new fixture object for each test, so this member's constructor and
  // destructor bracket the test body, and a failed ASSERT still reaches the destructor.
  testbed::ScopedOciAuthState auth_state_;
};

TEST_F(OciAuthState, InstallHandsBackThePreviousOptionsAndRestorePutsThemBack) {
  EXPECT_TRUE(snapshot_oci_auth_options().allow_cross_origin_auth_hosts.empty());
  EXPECT_FALSE(snapshot_oci_auth_options().oci_auth_hardening);
  // Installs nest like a stack, and the returned value carries the options that were displaced:
  // {a=b, true} goes in here, comes back from the next install as `inner_saved`, and returns to
  // the slot with the restore.
  OciAuthOptions outer = install_oci_auth_options({{"a=b"}, true});
  EXPECT_TRUE(outer.allow_cross_origin_auth_hosts.empty());
  OciAuthOptions inner_saved = install_oci_auth_options({{"c=d", "e=f"}, false});
  EXPECT_EQ(inner_saved.allow_cross_origin_auth_hosts, std::vector<std::string>{"a=b"});
  EXPECT_EQ(snapshot_oci_auth_options().allow_cross_origin_auth_hosts, (std::vector<std::string>{"c=d", "e=f"}));
  restore_oci_auth_options(std::move(inner_saved));
  EXPECT_TRUE(snapshot_oci_auth_options().oci_auth_hardening);
  EXPECT_EQ(snapshot_oci_auth_options().allow_cross_origin_auth_hosts, std::vector<std::string>{"a=b"});

  // Another thread starts from the defaults.
  OciAuthOptions seen_elsewhere{{"x"}, true};
  // The join comes before `seen_elsewhere` is read, so the lambda's write is complete and its
  // captured reference still valid. The variable starts with non-default values, so the checks
  // pass only if the other thread really overwrote them.
  std::thread([&] { seen_elsewhere = snapshot_oci_auth_options(); }).join();
  EXPECT_TRUE(seen_elsewhere.allow_cross_origin_auth_hosts.empty());
  EXPECT_FALSE(seen_elsewhere.oci_auth_hardening);
}

TEST_F(OciAuthState, EachNoticeIsWrittenOncePerCommand) {
  testing::internal::CaptureStderr();
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthLookupWouldBeBlocked);
  // Four reports of two kinds must give two lines, in the order in which the kinds were first
  // raised.
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthLookupWouldBeBlocked);
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthServerRedirect);
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthServerRedirect);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[httpOci] OCI auth diagnostics: Authentication lookup would be blocked by OCI auth hardening.\n"
            "[httpOci] OCI auth diagnostics: Authentication server redirected a token request.\n");
  // Kinds 0 and 2 were raised, so their flags are set and the flag of kind 1 stays false. `report`
  // is on without a separate call to mark the record.
  const OciAuthDiagnostics now = snapshot_oci_auth_diagnostics();
  EXPECT_TRUE(now.report);
  EXPECT_TRUE(now.auth_lookup_would_be_blocked);
  EXPECT_FALSE(now.registry_redirect_would_prevent_credential_forwarding);
  EXPECT_TRUE(now.auth_server_redirect);

  // A fresh record (the next command) prints the notice again.
  exchange_oci_auth_diagnostics({});
  testing::internal::CaptureStderr();
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::RegistryRedirectWouldPreventCredentialForwarding);
  // This kind was already written in the first half, so its return shows that the once-only rule
  // goes with the record and not with the process or the thread.
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::AuthLookupWouldBeBlocked);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[httpOci] OCI auth diagnostics: A registry redirect would prevent forwarding registry credentials with "
            "OCI auth hardening.\n"
            "[httpOci] OCI auth diagnostics: Authentication lookup would be blocked by OCI auth hardening.\n");
}

TEST_F(OciAuthState, DiagnosticsAttachOnlyToObjectResultsWhenReportable) {
  // The member is there beforehand with another value, so one object shows both outcomes: left at
  // "old" while nothing is reportable, replaced once it is.
  nlohmann::json object = {{"outcome", "success"}, {"ociAuthDiagnostics", "old"}};
  EXPECT_FALSE(build_oci_auth_diagnostics_json());
  attach_oci_auth_diagnostics(object);
  EXPECT_EQ(object["ociAuthDiagnostics"], "old");

  mark_oci_auth_diagnostics_reportable();
  attach_oci_auth_diagnostics(object);
  // Marking raises no flag, so the three values are false. The keys come out in alphabetical order
  // because nlohmann::json keeps object members sorted by default.
  EXPECT_EQ(object.dump(), R"({"ociAuthDiagnostics":{"authLookupWouldBeBlocked":false,"authServerRedirect":false,)"
                           R"("registryRedirectWouldPreventCredentialForwarding":false},"outcome":"success"})");
  // The record is still reportable here, so only the type of the result keeps the member out. Null
  // is the delicate one: operator[] with a key would turn a null value into an object.
  for (nlohmann::json other : {nlohmann::json::array({1}), nlohmann::json("text"), nlohmann::json()}) {
    const nlohmann::json before = other;
    attach_oci_auth_diagnostics(other);
    EXPECT_EQ(other, before);
  }
  testing::internal::CaptureStderr();
  report_oci_auth_diagnostic(OciAuthDiagnosticKind::RegistryRedirectWouldPreventCredentialForwarding);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ((*build_oci_auth_diagnostics_json())["registryRedirectWouldPreventCredentialForwarding"], true);
}

TEST(Authority, NormalisesHostAndDefaultPort) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> default_port;
    std::string authority;
    std::string host;
  };
  // The port is compared as a number and dropped only when it equals the default: ":443" goes when
  // the default is 443 but stays when there is none, and "05000" is written back as 5000. An IPv6
  // host keeps its brackets in both results.
  const std::vector<Case> cases = {
      {"Registry.Example.COM:443", 443, "registry.example.com", "registry.example.com"},
      {"Registry.Example.COM:443", std::nullopt, "registry.example.com:443", "registry.example.com"},
      {"localhost:05000", 443, "localhost:5000", "localhost"},
      {"[::1]:5000", 443, "[::1]:5000", "[::1]"},
      {"[FE80::1]", 443, "[fe80::1]", "[fe80::1]"},
      {"my_host-1.local", std::nullopt, "my_host-1.local", "my_host-1.local"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_authority(c.text, c.default_port);
    // ASSERT leaves the test before the dereferences below, since using the value of a failed
    // expected is undefined. The message, with its error(), is built only on failure.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->authority, c.authority) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
  }
  // 65536 is one past the largest 16-bit port, "a:1:2" shows that colons inside a host need
  // brackets, and the escaped bytes are a UTF-8 letter, so a host outside ASCII is refused, not
  // converted.
  for (std::string bad : {"", "user@host", "a:1:2", "host:", "host:65536", "host:x", "a/b", "a b", "[::1", "[::1]x",
                          "[g::1]", ":80", "h\xc3\xa9st", "a?b", "a#b", "a\\b"}) {
    auto parsed = parse_authority(bad, 443);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), "Invalid authority: " + bad);
  }
}

TEST(CrossOriginAuthHosts, EntriesCollapseByNormalisedAuthority) {
  // The first two entries are one pair after normalising, because 443 is the default on both sides
  // and the set keeps a single auth.example.com. The third adds a second host under the same key;
  // 8443 and 5000 differ from 443 and so remain.
  auto hosts = parse_cross_origin_auth_hosts({"Registry.Example.com:443=auth.example.com",
                                              "registry.example.com=Auth.Example.com:443",
                                              "registry.example.com=other:8443", "localhost:5000=auth.local"});
  ASSERT_TRUE(hosts) << hosts.error();
  const CrossOriginAuthHosts expected = {
      {"registry.example.com", {"auth.example.com", "other:8443"}},
      {"localhost:5000", {"auth.local"}},
  };
  EXPECT_EQ(*hosts, expected);
  // Having no entries is a success with an empty map, so the parser does not add the built-in
  // pairs itself.
  EXPECT_TRUE(parse_cross_origin_auth_hosts({})->empty());
}

TEST(CrossOriginAuthHosts, TheFirstBadEntryIsReportedUnchanged) {
  // The entry under test stands between a good one and another bad one, so parsing must get past
  // the first and stop at the second. The error quotes the whole entry, even when just one side is
  // at fault, as in "a/x=b".
  for (std::string bad : {"a=b=c", "=b", "a=", "a", "a/x=b", "a=b c", ""}) {
    auto hosts = parse_cross_origin_auth_hosts({"ok=fine", bad, "also bad"});
    ASSERT_FALSE(hosts) << bad;
    EXPECT_EQ(hosts.error(), "Invalid cross-origin auth host '" + bad + "'. Expected '<registry-host>=<auth-host>'.");
  }
}

}  // namespace
}  // namespace davuriderivo::oci
