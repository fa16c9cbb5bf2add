// The registry client's auth branches against scripted registries and token services on
// 127.0.0.1: challenges, Basic and Bearer retries, hardening, redirects and diagnostics.

#include <gtest/gtest.h>

#include "oci/credentials.hpp"
#include "oci/oci.hpp"
#include "oci/registry.hpp"
#include "support/http_server.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

using testbed::ReceivedRequest;
using testbed::ScopedEnv;
using testbed::ScriptedHttpServer;
using testbed::ScriptedReply;

// Tests compare this with the whole captured stderr, so equality proves both that the notice came
// once and that nothing else was written.
constexpr const char* kBlockedNotice =
    "[httpOci] OCI auth diagnostics: Authentication lookup would be blocked by OCI auth hardening.\n";
constexpr const char* kRegistryRedirectNotice =
    "[httpOci] OCI auth diagnostics: A registry redirect would prevent forwarding registry credentials with OCI "
    "auth hardening.\n";
constexpr const char* kAuthRedirectNotice =
    "[httpOci] OCI auth diagnostics: Authentication server redirected a token request.\n";

// The body is sent as given, valid JSON or not. One token test relies on that to send a broken
// body under a JSON content type.
ScriptedReply json_reply(const std::string& body) { return {200, {{"Content-Type", "application/json"}}, body}; }
// The status can be changed because a 403 that carries this header must be answered like a 401;
// the Bearer test below passes 403.
ScriptedReply challenge(const std::string& value, int status = 401) {
  return {status, {{"WWW-Authenticate", value}}, ""};
}
// The location goes out untouched, so a path such as "/token2?moved=1" stays on the same server
// while a full URL can lead to the other one.
ScriptedReply redirect(int status, const std::string& location) { return {status, {{"Location", location}}, ""}; }

// Each test runs as one command: fresh auth state, no credentials but those it sets.
class OciAuth : public testbed::OciCommandTest {
 protected:
  // Turns hardening on for the requests that follow. With no entries, no registry is mapped to a
  // foreign auth host, which is the state the refusal tests need.
  void harden(std::vector<std::string> entries = {}) { install_oci_auth_options({std::move(entries), true}); }
  // Swaps in empty diagnostics and drops the old ones, so a notice that was already written can be
  // written again. It leaves hardening and credentials alone; tests call harden() separately.
  void new_command() { exchange_oci_auth_diagnostics({}); }
  OciAuthDiagnostics diagnostics() const { return snapshot_oci_auth_diagnostics(); }
  // Joins the three parts with '|' and does no escaping, so keep that character out of them.
  // Calling it again in a test changes the credentials for later requests, as the Basic test does
  // to go from a right password to a wrong one.
  void credentials_for(const std::string& registry, const std::string& user, const std::string& password) {
    env_.emplace_back(std::make_unique<ScopedEnv>("DAVURIDERIVOS_OCI_AUTH", registry + "|" + user + "|" + password));
  }
  // Supplies an identity token in place of a user and password, which makes the client POST to the
  // token service. The values are pasted into the JSON unescaped, so they must not contain quotes
  // or backslashes.
  void identity_token_for(const std::string& registry, const std::string& token) {
    config_dir_.write("config.json", R"({"auths": {")" + registry + R"(": {"identitytoken": ")" + token + R"("}}})");
  }

  // Two servers on one address differ by port, and that is enough to make them two origins. In
  // several tests this one also plays the token service, which makes the realm the registry's own.
  ScriptedHttpServer registry_;
  ScriptedHttpServer other_;

 private:
  // The guards are kept here so that a setting outlives credentials_for(); a local guard would end
  // with the call, before any request is sent.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The tag is fixed at 1.0.0 because the callers fetch blobs and tag lists, whose URLs carry the
// repository but no tag.
OciReference reference_on(const ScriptedHttpServer& server, const std::string& repository) {
  return parse_oci_reference(server.authority() + "/" + repository + ":1.0.0");
}

TEST_F(OciAuth, AnAnswerThatIsNotChallengedReturnsAtOnce) {
  // Credentials are configured on purpose: the empty authorization header checked below then shows
  // that they are held back until a server asks for them.
  credentials_for(registry_.authority(), "u", "p");
  registry_.set_handler([](const ReceivedRequest& r) {
    if (r.target.find("/blobs/") != std::string::npos) return ScriptedReply{404, {}, "{}"};
    return json_reply(R"({"ok": true})");
  });
  testing::internal::CaptureStderr();
  const auto response =
      send_authenticated_request(registry_.authority(), registry_.url("/v2/a/manifests/1.0.0"), {{"Accept", "x/y"}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok": true})");
  // The server sent "Content-Type", yet the lookup uses lower case: response header names reach
  // the caller lowercased.
  EXPECT_EQ(response->headers.at("content-type"), "application/json");
  // fetch_blob turns a status it cannot use into an error text, whereas send_authenticated_request
  // hands the response itself back, whatever its status.
  EXPECT_EQ(fetch_blob(reference_on(registry_, "a"), "sha256:abc", 1).error(),
            "OCI registry returned HTTP 404 for blob sha256:abc");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  const auto requests = registry_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("accept"), "x/y");
  EXPECT_EQ(requests[0].header("authorization"), "");
  EXPECT_EQ(requests[1].target, "/v2/a/blobs/sha256:abc");
  EXPECT_EQ(requests[1].header("accept"),
            "application/octet-stream, application/vnd.davuriderivos.layer.v1+tar, "
            "application/vnd.davuriderivos.layer.v1+tar+gzip");
  // The report flag is set even though nothing noteworthy happened; the three flags after it tell
  // whether anything did.
  const auto flags = diagnostics();
  EXPECT_TRUE(flags.report);
  EXPECT_FALSE(flags.auth_lookup_would_be_blocked || flags.registry_redirect_would_prevent_credential_forwarding ||
               flags.auth_server_redirect);
}

TEST_F(OciAuth, ABasicChallengeIsAnsweredOnceWithCredentials) {
  const std::string good = format_basic_authorization("u", "p");
  registry_.set_handler([&](const ReceivedRequest& r) {
    // The scheme is in capitals to show that it is matched without regard to case. Any request
    // without the right header lands here, the one with the wrong password included.
    if (r.header("authorization") != good) return challenge("BASIC realm=\"registry\"");
    // Matches the target without a query only, so the redirected request for "?page=2" falls
    // through to the JSON reply instead of being redirected again.
    if (r.target == "/v2/team/a/tags/list") return redirect(302, "/v2/team/a/tags/list?page=2");
    // The number 5 is not a string and must be dropped from the list without failing the whole
    // answer.
    return json_reply(R"({"name": "team/a", "tags": ["1.0.0", 5, "latest"]})");
  });
  const OciReference reference = reference_on(registry_, "team/a");

  // Without credentials the 401 stands and no token service is asked.
  EXPECT_EQ(fetch_tag_list(reference).error(),
            "OCI registry returned HTTP 401 for tag list " + registry_.authority() + "/team/a");
  // One request means that a Basic challenge without matching credentials is not retried.
  EXPECT_EQ(registry_.requests().size(), 1u);

  credentials_for(registry_.authority(), "u", "p");
  const auto tags = fetch_tag_list(reference);
  ASSERT_TRUE(tags) << tags.error();
  EXPECT_EQ(*tags, (std::vector<std::string>{"1.0.0", "latest"}));
  auto requests = registry_.requests();
  // One request is left from the fetch without credentials and three come from this one, so index
  // 1 is the anonymous try, 2 the retry and 3 the redirected request. The last must have carried
  // the credentials too, or the server would have challenged it.
  ASSERT_EQ(requests.size(), 4u) << "anonymous, retry, followed redirect";
  EXPECT_EQ(requests[1].header("authorization"), "");
  EXPECT_EQ(requests[2].header("authorization"), good);
  EXPECT_EQ(requests[3].target, "/v2/team/a/tags/list?page=2");

  // The retry is the only one: its 401 goes back to the caller.
  credentials_for(registry_.authority(), "u", "wrong");
  EXPECT_EQ(fetch_tag_list(reference).error(),
            "OCI registry returned HTTP 401 for tag list " + registry_.authority() + "/team/a");
  // The four earlier requests plus an anonymous try and one retry make 6. A client that kept
  // answering the challenge would go past that.
  EXPECT_EQ(registry_.requests().size(), 6u);
  // The redirect seen above stayed on the registry's own origin, so it does not count as one that
  // would hold credentials back.
  EXPECT_FALSE(diagnostics().registry_redirect_would_prevent_credential_forwarding);
}

TEST_F(OciAuth, ABearerChallengeFetchesATokenFromTheRegistrysOwnRealm) {
  credentials_for(registry_.authority(), "u", "p");
  const std::string realm = registry_.url("/token");
  registry_.set_handler([&](const ReceivedRequest& r) {
    // The token path is tested before the authorization header, because the token request carries
    // Basic credentials and would otherwise be answered with the challenge.
    if (r.target.starts_with("/token")) return json_reply(R"({"token": "T1", "expires_in": 300})");
    if (r.header("authorization") == "Bearer T1") return json_reply("{}");
    // The space in the service and the colon and slash in the scope are there to exercise the
    // query encoding checked below. The 403 shows that the header, and not just a 401, starts the
    // token exchange.
    return challenge("Bearer realm=\"" + realm + "\",service=\"reg service\",scope=\"repository:a/b:pull\"", 403);
  });
  const auto response =
      send_authenticated_request(registry_.authority(), registry_.url("/v2/a/b/manifests/1"), {{"Accept", "m"}});
  ASSERT_TRUE(response) << response.error();
  // A 200 can only come from the branch for "Bearer T1", so it also proves that the retry carried
  // the fetched token.
  EXPECT_EQ(response->status, 200);
  const auto requests = registry_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "GET");
  // Form encoding at work: the space becomes '+', ':' becomes %3A and '/' becomes %2F. Service and
  // scope are taken from the challenge.
  EXPECT_EQ(requests[1].target, "/token?service=reg+service&scope=repository%3Aa%2Fb%3Apull");
  EXPECT_EQ(requests[1].header("user-agent"), "davuriderivo");
  // The user and password go to the token service, while the registry gets the resulting Bearer
  // token.
  EXPECT_EQ(requests[1].header("authorization"), format_basic_authorization("u", "p"));
  EXPECT_EQ(requests[2].target, "/v2/a/b/manifests/1");
  // The retry repeats the caller's own headers; without Accept a registry could answer with
  // another media type.
  EXPECT_EQ(requests[2].header("accept"), "m");
  EXPECT_FALSE(diagnostics().auth_lookup_would_be_blocked);
}

TEST_F(OciAuth, ARefreshTokenIsPostedAndARejectedPostFallsBackToOneAnonymousGet) {
  // The '&' would end the form field if it were sent raw, so it has to show up as %26 in the
  // posted body.
  identity_token_for(registry_.authority(), "refresh&1");
  // The realm already has a query. The POST must leave it as it is, and the GET must add its
  // parameters with '&' and not with a second '?'.
  const std::string realm = registry_.url("/token?x=1");
  registry_.set_handler([&](const ReceivedRequest& r) {
    if (r.target.starts_with("/token")) {
      // The 401 makes the client give up the refresh token and try once more without it. The same
      // path answers a GET with a token, so the method alone decides.
      if (r.method == "POST") return ScriptedReply{401, {}, ""};
      // An empty "token" counts as absent and "access_token" is used in its place, which is why
      // the retry below must carry "Bearer A".
      return json_reply(R"({"token": "", "access_token": "A"})");
    }
    if (r.header("authorization") == "Bearer A") return json_reply("{}");
    // No scope is given here; both token requests still send the parameter, with an empty value.
    return challenge("Bearer realm=\"" + realm + "\",service=\"svc\"");
  });
  const auto response = send_authenticated_request(registry_.authority(), registry_.url("/v2/a/manifests/1"), {});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  const auto requests = registry_.requests();
  // The four are the unauthenticated try, the rejected POST, the fallback GET and the retry with
  // the token.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/token?x=1") << "the realm exactly as received";
  EXPECT_EQ(requests[1].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].body,
            "client_id=davuriderivo&grant_type=refresh_token&service=svc&scope=&refresh_token=refresh%261");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/token?x=1&service=svc&scope=");
  EXPECT_EQ(requests[2].header("authorization"), "");
}

TEST_F(OciAuth, TokenServiceAnswersThatCarryNoTokenFail) {
  const std::string realm = registry_.url("/token");
  // The handler holds this by reference, so each case changes the answer without a new handler.
  // Every call has returned before the next assignment.
  ScriptedReply token_reply;
  registry_.set_handler([&](const ReceivedRequest& r) {
    if (r.target.starts_with("/token")) return token_reply;
    return challenge("Bearer realm=\"" + realm + "\"");
  });
  const std::string r = registry_.authority();
  // A token of the wrong type, two empty strings and a body that is not an object share one
  // message. The HTTP failures name the status and the registry that was asked for.
  const std::vector<std::pair<ScriptedReply, std::string>> cases = {
      {json_reply(R"({"token": 5})"), "OCI token service response did not include a token"},
      {json_reply(R"({"token": "", "access_token": ""})"), "OCI token service response did not include a token"},
      {json_reply(R"(["token"])"), "OCI token service response did not include a token"},
      {ScriptedReply{500, {}, "{}"}, "OCI token service returned HTTP 500 for " + r},
      {ScriptedReply{401, {}, ""}, "OCI token service returned HTTP 401 for " + r},
  };
  for (const auto& [reply, message] : cases) {
    token_reply = reply;
    const std::size_t before = registry_.requests().size();
    EXPECT_EQ(send_authenticated_request(r, registry_.url("/v2/a/manifests/1"), {}).error(), message);
    // Two more requests per case are the challenged one and the token request. Without a token
    // there is nothing to retry the registry with.
    EXPECT_EQ(registry_.requests().size(), before + 2) << "an anonymous token request is never repeated";
  }
  // The body is malformed right after the brace, and it holds a recognisable word so that the
  // check below can tell whether any of it leaked into the error.
  token_reply = json_reply("{secret-token");
  const auto invalid = send_authenticated_request(r, registry_.url("/v2/a/manifests/1"), {});
  ASSERT_FALSE(invalid);
  // Only the beginning is compared, since the rest is the JSON parser's own wording.
  EXPECT_TRUE(invalid.error().starts_with("OCI token service returned invalid JSON: ")) << invalid.error();
  EXPECT_EQ(invalid.error().find("secret"), std::string::npos) << "the body is never quoted back";
}

TEST_F(OciAuth, ChallengesWithoutAUsableSchemeOrHeader) {
  // While this is empty the server sends a 401 without any challenge header. The handler reads it
  // by reference, so setting it later changes the replies.
  std::optional<std::string> header;
  registry_.set_handler([&](const ReceivedRequest&) {
    ScriptedReply reply{401, {}, "denied"};
    if (header) reply.headers.emplace_back("WWW-Authenticate", *header);
    return reply;
  });
  const std::string url = registry_.url("/v2/a/manifests/1");
  const auto unanswered = send_authenticated_request(registry_.authority(), url, {});
  // A 401 without a challenge is a normal result with status and body, not an error: the client
  // has nothing to answer and leaves the decision to its caller.
  ASSERT_TRUE(unanswered) << unanswered.error();
  EXPECT_EQ(unanswered->status, 401);
  EXPECT_EQ(unanswered->body, "denied");
  // A scheme other than Basic or Bearer is an error that quotes the whole header, so the user can
  // see what the registry asked for.
  header = "Negotiate abc";
  EXPECT_EQ(send_authenticated_request(registry_.authority(), url, {}).error(),
            "Unsupported OCI auth challenge: Negotiate abc");
  // The scheme is known here but there is no URL to ask for a token. The message quotes the
  // parameters alone, without the word "Bearer".
  header = "Bearer service=x";
  EXPECT_EQ(send_authenticated_request(registry_.authority(), url, {}).error(),
            "OCI auth challenge is missing a realm: service=x");
}

TEST_F(OciAuth, AnUntrustedRealmIsNoticedAndRefusedUnderHardening) {
  credentials_for(registry_.authority(), "u", "p");
  // Not const, because the second half of the test points it at an https URL; the handler sees the
  // new value through its reference.
  std::string realm = other_.url("/token");
  registry_.set_handler([&](const ReceivedRequest& r) {
    if (r.header("authorization") == "Bearer T") return json_reply("{}");
    return challenge("Bearer realm=\"" + realm + "\"");
  });
  // Hands a token to whoever asks, so only the client's own decision can keep a lookup from
  // succeeding.
  other_.set_handler([](const ReceivedRequest&) { return json_reply(R"({"token": "T"})"); });
  const std::string url = registry_.url("/v2/a/manifests/1");

  // Without hardening the notice is written once per command and the token is still fetched.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_authenticated_request(registry_.authority(), url, {}));
  ASSERT_TRUE(send_authenticated_request(registry_.authority(), url, {}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kBlockedNotice);
  // Two calls bring two token requests: the second call fetches its own token although the first
  // had just received one. The single notice above therefore comes from per-command state and not
  // from a skipped lookup.
  EXPECT_EQ(other_.requests().size(), 2u);
  EXPECT_TRUE(diagnostics().auth_lookup_would_be_blocked);
  // The JSON carries the three findings, in their camelCase names, and leaves the report flag out.
  EXPECT_EQ(*build_oci_auth_diagnostics_json(),
            (nlohmann::json{{"authLookupWouldBeBlocked", true},
                            {"authServerRedirect", false},
                            {"registryRedirectWouldPreventCredentialForwarding", false}}));

  // The flags still hold the finding of the first half, where a second lookup wrote no further
  // notice. They are emptied so that the hardened run can be expected to write it again.
  new_command();
  harden();
  testing::internal::CaptureStderr();
  // The realm is plain http here, and the message stops after naming it: no option to trust the
  // host is offered.
  EXPECT_EQ(send_authenticated_request(registry_.authority(), url, {}).error(),
            "Registry '" + registry_.authority() + "' requested authentication from untrusted realm '" + realm + "'.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kBlockedNotice);
  // An https realm elsewhere gets the hint; it is refused before anything is sent to it.
  realm = "https://" + other_.authority() + "/token";
  // The suggested mapping reads registry=auth host, each with its port, and can be passed to the
  // option as printed.
  EXPECT_EQ(send_authenticated_request(registry_.authority(), url, {}).error(),
            "Registry '" + registry_.authority() + "' requested authentication from untrusted realm '" + realm +
                "'. Use '--allow-cross-origin-auth-host " + registry_.authority() + "=" + other_.authority() +
                "' to trust this registry-to-auth-host mapping.");
  // The count is still the two from the run without hardening, so neither refused realm was
  // contacted.
  EXPECT_EQ(other_.requests().size(), 2u);
}

TEST_F(OciAuth, ARedirectOffTheRegistryWithholdsCredentialsOnlyUnderHardening) {
  credentials_for(registry_.authority(), "u", "p");
  registry_.set_handler([&](const ReceivedRequest& r) {
    // With the token the registry answers by itself; without it every request is sent on to the
    // other server. This lets the retry succeed at the original URL.
    if (r.header("authorization") == "Bearer T") return json_reply("{}");
    return redirect(307, other_.url(r.target));
  });
  other_.set_handler([&](const ReceivedRequest& r) {
    if (r.target.starts_with("/token")) return json_reply(R"({"token": "T"})");
    // The realm lies on the server that issues the challenge, not on the registry, so this test
    // isolates the redirect from the foreign-realm case above.
    return challenge("Bearer realm=\"" + other_.url("/token") + "\"");
  });
  const std::string url = registry_.url("/v2/a/manifests/1");

  testing::internal::CaptureStderr();
  auto response = send_authenticated_request(registry_.authority(), url, {});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  // Equality also rules out the notice about a blocked lookup, although the realm is not on the
  // registry: it shares its origin with the server that sent the challenge.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kRegistryRedirectNotice);
  auto requests = other_.requests();
  // The first of the two is the redirected manifest request and the second the token request,
  // which is the one that carries the credentials.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), format_basic_authorization("u", "p"))
      << "credentials are still looked up and sent";
  EXPECT_EQ(registry_.requests().back().header("authorization"), "Bearer T") << "the retry goes to the request URL";

  new_command();
  harden();
  testing::internal::CaptureStderr();
  response = send_authenticated_request(registry_.authority(), url, {});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kRegistryRedirectNotice);
  requests = other_.requests();
  // Indexes 2 and 3 belong to the hardened call. It follows the redirect and asks for a token as
  // before, but anonymously.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[3].target.starts_with("/token?"));
  EXPECT_EQ(requests[3].header("authorization"), "");
  EXPECT_TRUE(diagnostics().registry_redirect_would_prevent_credential_forwarding);
}

TEST_F(OciAuth, ABasicChallengeFromAnotherOriginGetsNoCredentialsUnderHardening) {
  credentials_for(registry_.authority(), "u", "p");
  // Redirects whatever the request carries, so a retry with credentials would show up as a second
  // request on the registry.
  registry_.set_handler([&](const ReceivedRequest& r) { return redirect(302, other_.url(r.target)); });
  other_.set_handler([](const ReceivedRequest&) { return challenge("Basic realm=\"elsewhere\""); });
  harden();
  testing::internal::CaptureStderr();
  const auto response = send_authenticated_request(registry_.authority(), registry_.url("/v2/a/manifests/1"), {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kRegistryRedirectNotice);
  ASSERT_TRUE(response) << response.error();
  // The 401 of the other server is returned as it stands: with the credentials withheld there is
  // no answer to its challenge.
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(registry_.requests().size(), 1u) << "no retry";
  ASSERT_EQ(other_.requests().size(), 1u);
  EXPECT_EQ(other_.requests()[0].header("authorization"), "");
}

TEST_F(OciAuth, ACallersAuthorizationHeaderLeavesTheOriginOnlyWithoutHardening) {
  other_.set_handler([](const ReceivedRequest&) { return json_reply("{}"); });
  // Sends one request straight to the other server while naming the first as the registry, and
  // returns the authorization that arrived. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  const auto sent_authorization = [&] {
    EXPECT_TRUE(send_authenticated_request(registry_.authority(), other_.url("/v2/a/blobs/x"),
                                           {{"AUTHORIZATION", "Basic caller"}, {"Accept", "a"}}));
    return other_.requests().back().header("authorization");
  };
  EXPECT_EQ(sent_authorization(), "Basic caller");
  // Nothing but hardening changes between the two calls, so the difference in the header can come
  // from nowhere else. The capitals in the header name must not keep it from being recognised.
  harden();
  EXPECT_EQ(sent_authorization(), "");
  // Only the authorization is removed; the caller's other headers still travel.
  EXPECT_EQ(other_.requests().back().header("accept"), "a");
}

TEST_F(OciAuth, TokenServiceRedirectsAreFollowedOnlyWithoutHardening) {
  const std::string realm = registry_.url("/token");
  registry_.set_handler([&](const ReceivedRequest& r) {
    // The '?' in the prefix matters. A bare "/token" would match "/token2" as well, and the
    // redirected request would be sent round in a loop. It works because the token GET has a query
    // even when the challenge names neither service nor scope.
    if (r.target.starts_with("/token?")) return redirect(302, "/token2?moved=1");
    if (r.target.starts_with("/token2")) return json_reply(R"({"token": "T"})");
    if (r.header("authorization") == "Bearer T") return json_reply("{}");
    return challenge("Bearer realm=\"" + realm + "\"");
  });
  const std::string url = registry_.url("/v2/a/manifests/1");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(send_authenticated_request(registry_.authority(), url, {}));
  ASSERT_TRUE(send_authenticated_request(registry_.authority(), url, {}));
  // Both calls were redirected by the token service, but the notice is written once per command.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kAuthRedirectNotice);
  EXPECT_TRUE(diagnostics().auth_server_redirect);

  new_command();
  harden();
  EXPECT_EQ(send_authenticated_request(registry_.authority(), url, {}).error(),
            "OCI token service redirected a hardened authentication request for " + registry_.authority());
  // Under hardening the redirect is reported by the error alone. The flag was cleared by
  // new_command() and stays unset.
  EXPECT_FALSE(diagnostics().auth_server_redirect);
}

TEST_F(OciAuth, ARefreshTokenPostNeverFollowsARedirectToAnotherOrigin) {
  identity_token_for(registry_.authority(), "refresh");
  // Set before each call to choose where the token service sends the POST: first to another
  // origin, then to a path on its own.
  std::string token_target;
  const std::string realm = registry_.url("/token");
  registry_.set_handler([&](const ReceivedRequest& r) {
    // An exact match, as the POST goes to the realm without a query. A fallback GET would carry
    // one and get the 401 challenge instead, so the 307 in the expected error shows that no
    // fallback was tried.
    if (r.target == "/token") return redirect(307, token_target);
    if (r.target == "/token2") return json_reply(R"({"token": "T"})");
    if (r.header("authorization") == "Bearer T") return json_reply("{}");
    return challenge("Bearer realm=\"" + realm + "\"");
  });
  // Answers with a usable token, so a client that did follow the redirect would not fail with the
  // expected error, and the request would be on record here.
  other_.set_handler([](const ReceivedRequest&) { return json_reply(R"({"token": "stolen"})"); });
  const std::string url = registry_.url("/v2/a/manifests/1");

  token_target = other_.url("/collect");
  EXPECT_EQ(send_authenticated_request(registry_.authority(), url, {}).error(),
            "OCI token service returned HTTP 307 for " + registry_.authority());
  EXPECT_TRUE(other_.requests().empty()) << "the refresh token must not travel to another origin";

  token_target = "/token2";
  testing::internal::CaptureStderr();
  const auto response = send_authenticated_request(registry_.authority(), url, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kAuthRedirectNotice);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  const auto requests = registry_.requests();
  // The list covers both calls, so the redirected request is searched for by its target instead of
  // by a fixed index.
  const auto moved =
      std::find_if(requests.begin(), requests.end(), [](const ReceivedRequest& r) { return r.target == "/token2"; });
  ASSERT_NE(moved, requests.end());
  // A 307 keeps the method and the body, so within one origin the refresh token is posted again in
  // full.
  EXPECT_EQ(moved->method, "POST");
  EXPECT_NE(moved->body.find("refresh_token=refresh"), std::string::npos);
}

}  // namespace
}  // namespace davuriderivo::oci
