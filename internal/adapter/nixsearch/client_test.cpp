/*
 * Tests the search client against local test servers that give canned answers. They cover the JSON
 * query body and its key order, the request path and headers, and which URLs get the credential
 * and whether it can leak. They also cover redirects, size limits on error and success answers,
 * hostile JSON, time-outs and bad schemes, exact-attribute lookup, and how decoded hits become
 * search results, including cleaning HTML in long descriptions.
 */
#include "internal/adapter/nixsearch/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/adapter/nixsearch/query.hpp"
#include "internal/adapter/nixsearch/types.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/platform/json.hpp"
#include "internal/testkit/hostile_json.hpp"

namespace vendaro::nixsearch {
namespace {

using platform::Context;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Server;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Starts a server that answers every request with the same status and body. The lambda captures
// both by value, so it outlives the caller's arguments.
std::unique_ptr<Server> Serve(int status, std::string body) {
  auto s = Server::Start([status, body](const ReceivedRequest&, std::stop_token) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
  });
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Wraps each source as one hit. For example Hits({"A","B"}) yields
// ...[{"_index":"x","_source":A},{"_index":"x","_source":B}]}}, with a total that does not match
// the hit count.
std::string Hits(const std::vector<std::string>& sources) {
  std::string out = R"({"took":1,"hits":{"total":{"value":9},"hits":[)";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"_index":"x","_source":)" + sources[i] + "}";
  }
  return out + "]}}";
}

TEST(QueryBody, SortedKeysTrimmedQueryAndEscapes) {
  const std::string body = buildQueryBody("  Foo<&>Bar ", 0);
  ASSERT_TRUE(body.ends_with("}\n"));
  EXPECT_EQ(body.find_first_of("<>&"), std::string::npos);
  EXPECT_THAT(body, HasSubstr(R"("query":"Foo\u003c\u0026\u003eBar")"));
  EXPECT_THAT(body, HasSubstr(R"("value":"*foo\u003c\u0026\u003ebar*")"));

  auto j = platform::ParseJson(body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["size"], 0);  // size is used as given; Search turns 0 into 50
  const auto& dis = (*j)["query"]["bool"]["must"][0]["dis_max"];
  EXPECT_EQ(dis["tie_breaker"], 0.7);
  EXPECT_EQ(dis["queries"][0]["multi_match"]["fields"].size(), 10u);
  EXPECT_EQ(dis["queries"][0]["multi_match"]["fields"][0], "package_attr_name^9");
  EXPECT_EQ(dis["queries"][1]["wildcard"]["package_attr_name"]["case_insensitive"], true);
  EXPECT_EQ((*j)["query"]["bool"]["filter"][0]["term"]["type"]["value"], "package");
  EXPECT_EQ((*j)["sort"][1]["package_attr_name"], "asc");

  // Members of every object stand in ascending key order.
  EXPECT_TRUE(body.starts_with(R"({"from":0,"query":{"bool":{"filter":)")) << body;
  EXPECT_THAT(
      body,
      HasSubstr(
          R"({"analyzer":"whitespace","auto_generate_synonyms_phrase_query":false,"fields":)"));
  EXPECT_THAT(body, HasSubstr(R"("operator":"and","query":)"));
  EXPECT_THAT(body, HasSubstr(R"("type":"cross_fields"})"));
  EXPECT_THAT(body,
              HasSubstr(R"("size":0,"sort":[{"_score":"desc"},{"package_attr_name":"asc"}]})"));
}

// The test server speaks plain http, so the credential set here must not appear. Setting an empty
// channel first shows that it keeps the default index.
TEST(Client, SearchPostsToIndexWithAuthAndDefaultSize) {
  auto server = Serve(200, Hits({R"({"package_attr_name":"hello","package_pname":"hello"})"}));
  Client client({.endpoint = server->URL() + "/backend", .username = "user", .password = "pw"});
  client.SetChannel("");
  EXPECT_EQ(client.Index(), "latest-48-nixos-unstable");
  client.SetChannel("nixos-24.11");
  EXPECT_EQ(client.Index(), "latest-48-nixos-24.11");

  auto hits = client.Search(Context::Background(), " Hello ", 0);
  ASSERT_TRUE(hits.has_value()) << hits.error().What();
  ASSERT_EQ(hits->size(), 1u);
  const auto reqs = server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/backend/latest-48-nixos-24.11/_search");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");
  // A plain http endpoint never gets the credential.
  EXPECT_FALSE(reqs[0].headers.Has("Authorization"));
  auto body = platform::ParseJson(reqs[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["size"], 50);
}

TEST(Client, CredentialOnlyToHttpsAndNeverShown) {
  struct Case {
    std::string url, user;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"https://search.example/backend/i/_search", "user", true},
      {"http://search.example/backend/i/_search", "user", false},
      {"HTTPS-like://x", "user", false},
      {"https://search.example/backend/i/_search", "", false},
  };
  for (const auto& c : cases) {
    auto auth = basicAuthFor(c.url, c.user, "pw");
    EXPECT_EQ(auth.has_value(), c.sent) << c.url;
    if (auth) {
      EXPECT_EQ(auth->user, "user");
      EXPECT_EQ(auth->password, "pw");
    }
  }

  // An https endpoint that fails (nothing speaks TLS there) and one that redirects: the
  // credential is in no error, and the redirect is not followed.
  auto redirect = Server::Start([](const ReceivedRequest&, std::stop_token) {
    Reply r;
    r.status = 307;
    r.headers.Add("Location", "/elsewhere");
    return r;
  });
  ASSERT_TRUE(redirect.has_value());
  // Same host and port with an https scheme. The plain-http server cannot complete a TLS
  // handshake, so that request fails at the transport.
  const std::string https = "https://" + (*redirect)->URL().substr(std::string("http://").size());
  // The https endpoint fails at the handshake. The http one gets a 307 which, with no redirects
  // allowed, ends as "nixsearch http 307: ". Neither error may contain the user name or password.
  for (const std::string& endpoint : {https, (*redirect)->URL()}) {
    Client client({.endpoint = endpoint + "/backend",
                   .username = "u5ErNaMe01",
                   .password = "Pa55w0rdSecret"});
    auto hits = client.Search(Context::Background(), "x", 5);
    ASSERT_FALSE(hits.has_value()) << endpoint;
    EXPECT_THAT(hits.error().What(), ::testing::Not(HasSubstr("u5ErNaMe01"))) << endpoint;
    EXPECT_THAT(hits.error().What(), ::testing::Not(HasSubstr("Pa55w0rdSecret"))) << endpoint;
  }
  // A followed redirect would show up here as a request to "/elsewhere".
  for (const auto& req : (*redirect)->Requests()) EXPECT_NE(req.target, "/elsewhere");
}

TEST(Client, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string long_body(2000, 'x');
  // Each case gives the answer's status and body and the expected message. A message that ends in
  // ": " is checked only as a prefix, because the decoder's own text follows it.
  const std::vector<Case> cases = {
      {401, long_body, "nixsearch http 401: " + long_body.substr(0, 512)},
      {500, "oops", "nixsearch http 500: oops"},
      // Reading stops after the first 512 bytes of a large answer.
      {503, std::string(4 << 20, 'y'), "nixsearch http 503: " + std::string(512, 'y')},
      {200, "{not json", "nixsearch decode: "},
      {200, R"({"hits":{"hits":{}}})", "nixsearch decode: "},
      {200,
       R"({"hits":{"hits":[{"_source":{"package_attr_name":"a"},"x":)" + testkit::DeepArrays() +
           "}]}}",
       "nixsearch decode: json: nested too deeply"},
      {200, R"({"hits":{"hits":)" + testkit::EmptyObjects(100000) + "}}",
       "nixsearch decode: json: too many items"},
      {200, R"({"hits":{"hits":[{"x":)" + testkit::ShortLists(7 << 20) + "}]}}",
       "nixsearch decode: json: too many items"},
  };
  for (const auto& c : cases) {
    auto server = Serve(c.status, c.body);
    Client client({.endpoint = server->URL() + "/backend"});
    auto hits = client.Search(Context::Background(), "x", 5);
    ASSERT_FALSE(hits.has_value()) << c.status << " " << c.body;
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(hits.error().What().starts_with(c.want)) << hits.error().What();
    } else {
      EXPECT_EQ(hits.error().What(), c.want);
    }
  }

  // A well-formed answer far larger than any 50 hits is not read to its end.
  auto huge = Serve(200, Hits({R"({"package_attr_name":"hello"})"}) + std::string(9 << 20, ' '));
  auto too_large =
      Client({.endpoint = huge->URL() + "/backend"}).Search(Context::Background(), "x", 5);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(platform::Is(too_large.error(), platform::http::ErrBodyTooLarge()))
      << too_large.error().What();

  // A service that never answers: the client's time-out is a transport failure.
  auto silent = Server::Start([](const ReceivedRequest&, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop, [] { return false; });
    return Reply{};
  });
  ASSERT_TRUE(silent.has_value());
  Client unreachable(
      {.endpoint = (*silent)->URL() + "/backend", .timeout = std::chrono::milliseconds(100)});
  auto hits = unreachable.Search(Context::Background(), "x", 5);
  ASSERT_FALSE(hits.has_value());
  EXPECT_TRUE(hits.error().What().starts_with("nixsearch http: ")) << hits.error().What();

  // The built URL fails validURL, so the error comes before any network use.
  Client bad({.endpoint = "file:///etc"});
  hits = bad.Search(Context::Background(), "x", 5);
  ASSERT_FALSE(hits.has_value());
  EXPECT_TRUE(hits.error().What().starts_with("nixsearch new request: ")) << hits.error().What();
}

TEST(Client, GetByAttrFindsExactHitOrNothing) {
  // Only the fourth hit's attribute equals "firefox". The others merely begin with it, so the
  // version "130" shows which hit was chosen.
  auto server = Serve(200, Hits({
                               R"({"package_attr_name":"firefox-esr"})",
                               R"({"package_attr_name":"firefox-bin"})",
                               R"({"package_attr_name":"firefoxpwa"})",
                               R"({"package_attr_name":"firefox","package_pversion":"130"})",
                           }));
  Client client({.endpoint = server->URL() + "/backend"});
  auto hit = client.GetByAttr(Context::Background(), "firefox");
  ASSERT_TRUE(hit.has_value());
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->Version, "130");
  auto body = platform::ParseJson(server->Requests().at(0).body);
  EXPECT_EQ((*body)["size"], 30);

  // The server sends the same four hits again, and none matches "chromium", so the result is empty
  // rather than an error.
  auto none = client.GetByAttr(Context::Background(), "chromium");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto empty = client.GetByAttr(Context::Background(), "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  // Two requests, not three: the empty attribute sent none.
  EXPECT_EQ(server->RequestCount(), 2u);
}

TEST(Conversion, HitsBecomeSearchResults) {
  // The first source has no attribute name and is dropped, which leaves three results from four
  // hits.
  auto docs = decodeSearchResponse(Hits({
      R"({"package_pname":"orphan"})",
      R"({"package_attr_name":"pkgs.tool","package_pname":"","package_pversion":"1.0",
          "package_description":"A tool","package_homepage":["","https://tool.example"],
          "package_license":[{"spdxId":"MIT"},{"fullName":"Custom Licence"},{}],
          "package_maintainers":[{"name":"","email":""},{"email":"dev@example.org"}],
          "package_longDescription":"<p>Does things.</p><ul><li>one</li><li>two</li></ul>"})",
      R"({"package_attr_name":"plain","package_description":"Short",
          "package_longDescription":"First part.\n\nSecond part."})",
      R"({"package_attr_name":"bare","package_description":"Only short"})",
  }));
  ASSERT_TRUE(docs.has_value()) << docs.error().What();
  const auto results = toSearchResults(*docs);
  ASSERT_EQ(results.size(), 3u);

  // The empty pname falls back to the attribute name. The homepage is the first non-empty entry,
  // licence names are joined and the empty object skipped, and the developer is the first
  // maintainer with a non-empty value.
  const auto& tool = results[0];
  EXPECT_EQ(tool.ID, "pkgs.tool");
  EXPECT_EQ(tool.AppID, "pkgs.tool");
  EXPECT_EQ(tool.Name, "pkgs.tool");
  EXPECT_EQ(tool.Version, "1.0");
  EXPECT_EQ(tool.Summary, "A tool");
  EXPECT_EQ(tool.Description, "Does things.\n\u2022 one\n\u2022 two");
  EXPECT_EQ(tool.Homepage, "https://tool.example");
  EXPECT_EQ(tool.License, "MIT, Custom Licence");
  EXPECT_EQ(tool.Backend, "nix");
  EXPECT_EQ(tool.Source, "nixpkgs");
  EXPECT_FALSE(tool.Installed);
  ASSERT_TRUE(tool.AppStream.has_value());
  EXPECT_EQ(tool.AppStream->Developer, "dev@example.org");
  EXPECT_THAT(tool.AppStream->Paragraphs, ElementsAre("Does things.\n\u2022 one\n\u2022 two"));

  // Plain text is kept whole as the description but split at the blank line into two paragraphs.
  const auto& plain = results[1];
  EXPECT_EQ(plain.Description, "First part.\n\nSecond part.");
  ASSERT_TRUE(plain.AppStream.has_value());
  EXPECT_EQ(plain.AppStream->Developer, "");
  EXPECT_THAT(plain.AppStream->Paragraphs, ElementsAre("First part.", "Second part."));

  // Without a long description the summary becomes the description and no AppStream data is set.
  EXPECT_EQ(results[2].Description, "Only short");
  EXPECT_FALSE(results[2].AppStream.has_value());
}

TEST(Conversion, CleanRenderedHTML) {
  struct Case {
    std::string in, want;
  };
  // Text without tags is returned as is. With tags, runs of whitespace collapse, each paragraph or
  // list item takes its own line (items get a bullet), entities stay undecoded, and an unclosed
  // tag is dropped along with the trailing space.
  const std::vector<Case> cases = {
      {"no tags\n\n  kept  as is ", "no tags\n\n  kept  as is "},
      {"<p>A  \t b</p>\n\n<p>c &amp; d</p>", "A b\nc &amp; d"},
      {"<ul>\n<li>x</li>\n<li><b>y</b></li></ul>", "\u2022 x\n\u2022 y"},
      {"a <unclosed", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRenderedHTML(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vendaro::nixsearch
