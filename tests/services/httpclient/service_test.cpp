// The HTTP client service against a loopback server: validation before any
// traffic, bodies, redirects, limits, answer shaping and cancellation.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runtime/base64.h"
#include "services/httpclient/request_checks.h"
#include "services/httpclient/service.h"
#include "tests/services/httpclient/echo_server.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/ws_client.h"

namespace wexlam::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Request = v1::ExecuteHttpRequestRequest;

// Each test gets its own temporary directory, workspace path, loopback echo server (whose request
// count starts at zero) and service instance, because all four are members of the fixture.
class HttpClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workspace "ws" is a subdirectory of the temporary directory, so "outside" sits next to
    // it and can be reached by ".." or by a link.
    ws = tmp.path() + "/ws";
    std::filesystem::create_directories(ws + "/docs");
    std::filesystem::create_directories(tmp.path() + "/outside");
    std::ofstream(ws + "/docs/report.pdf") << "%PDF-1.4 report";
    // The length 14 is passed explicitly because the literal holds a NUL byte: 9 bytes of "line
    // one\n", 3 of "bin", then NUL and 0xff, and without the length the string would stop at
    // "bin".
    std::ofstream(ws + "/notes") << std::string("line one\nbin\x00\xff", 14);
    std::ofstream(tmp.path() + "/outside/secret.txt") << "secret";
    // Both links lie inside the workspace but lead outside it, one to a file and one to a
    // directory, for the upload cases that must refuse to follow them.
    std::filesystem::create_symlink(tmp.path() + "/outside/secret.txt", ws + "/leak.txt");
    std::filesystem::create_directory_symlink(tmp.path() + "/outside", ws + "/out");
  }

  // The result is a GET to a path on the fixture's server; tests change its method and other
  // fields afterwards.
  Request Get(const std::string& path) {
    Request r;
    r.set_method("GET");
    r.set_url(server.URL(path));
    return r;
  }

  // The fixture's workspace root is passed on every call, so relative upload paths resolve against
  // ws; the cancellation test supplies its own context instead of the default.
  runtime::Result<v1::ExecuteHttpRequestResponse> Execute(const Request& r,
                                                          const runtime::Context& ctx = runtime::Background()) {
    return service->ExecuteRequest(ctx, ws, &r);
  }

  // A call that unexpectedly succeeds yields "(no error)", so a table case fails on a readable
  // string comparison instead of touching an absent error.
  std::string ErrorOf(const Request& r) {
    auto got = Execute(r);
    return got ? "(no error)" : got.error().Message();
  }

  testing::TempDir tmp;
  std::string ws;
  testing::EchoServer server;
  std::unique_ptr<Service> service = NewService();
};

// Every case starts from the same POST to /echo and changes one thing, and the server's request
// count is checked at the end, so any check that let a request through would show up there.
TEST_F(HttpClientServiceTest, RequestsOfTheWrongShapeFailBeforeAnyTraffic) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    std::string want;  // the whole message, or its start when it ends in "..."
  };
  // The method case expects the method uppercased in the message ("GET /X"), so the method is
  // normalised before it is validated; " HOST " below likewise shows that header names are trimmed
  // and compared case-insensitively.
  const std::vector<Case> cases = {
      {"blank method", [](Request& r) { r.set_method("  "); }, "method cannot be empty"},
      {"method with a space", [](Request& r) { r.set_method("GET /x HTTP/1.1\r\nX:"); },
       "failed to create HTTP request: invalid method \"GET /X HTTP/1.1\\r\\nX:\""},
      {"blank url", [](Request& r) { r.set_url(" "); }, "url cannot be empty"},
      {"no scheme", [](Request& r) { r.set_url("example.com/x"); }, "url must be absolute"},
      {"ftp", [](Request& r) { r.set_url("ftp://example.com/x"); }, "url scheme must be http or https"},
      {"port only", [](Request& r) { r.set_url("http://:8080/x"); }, "url must include a host"},
      {"unparsable url", [](Request& r) { r.set_url("http://exa mple.com/"); }, "invalid url: ..."},
      {"timeout too long", [](Request& r) { r.set_timeout_ms(30001); }, "timeout_ms cannot exceed 30000"},
      {"Host", [](Request& r) { auto* h = r.add_headers(); h->set_name("Host"); }, "host header cannot be overridden"},
      {"HOST", [](Request& r) { auto* h = r.add_headers(); h->set_name(" HOST "); }, "host header cannot be overridden"},
      {"blank header name", [](Request& r) { r.add_headers()->set_name(" "); }, "header name cannot be empty"},
      {"header name with a colon", [](Request& r) { r.add_headers()->set_name("X-A: b"); },
       "invalid header name \"X-A: b\""},
      {"header value with CR LF",
       [](Request& r) {
         auto* h = r.add_headers();
         h->set_name("x-a");
         h->set_value("1\r\nX-Injected: yes");
       },
       "header \"x-a\" value cannot contain CR, LF or NUL characters"},
      {"content type with LF", [](Request& r) { r.set_content_type("text/plain\nX-Injected: yes"); },
       "content_type cannot contain CR, LF or NUL characters"},
      {"raw body with a form field",
       [](Request& r) {
         // A raw body and form fields are two ways of building the body, so giving both is
         // rejected.
         r.set_body("raw");
         r.add_form_fields()->set_name("a");
       },
       "raw body cannot be combined with form fields or file uploads"},
      {"form with a JSON type",
       [](Request& r) {
         r.set_content_type("application/json");
         r.add_form_fields()->set_name("a");
       },
       "form fields require content type application/x-www-form-urlencoded"},
      {"blank form field name", [](Request& r) { r.add_form_fields()->set_name(" "); }, "form field name cannot be empty"},
      {"multipart without parts",
       [](Request& r) {
         // A multipart content type with only a raw body has no parts to build from.
         r.set_content_type("multipart/form-data");
         r.set_body("raw");
       },
       "multipart requests require at least one form field or file upload"},
      {"upload without field name", [](Request& r) { r.add_files()->set_path("notes"); },
       "file upload field_name cannot be empty"},
      {"upload through ..",
       [](Request& r) {
         auto* f = r.add_files();
         f->set_field_name("f");
         // A ".." path that climbs out of the workspace is rejected before the file is opened.
         f->set_path("../outside/secret.txt");
       },
       "path is outside the workspace"},
      {"upload through a file link",
       [](Request& r) {
         auto* f = r.add_files();
         f->set_field_name("f");
         // leak.txt is a file link inside the workspace; it is rejected because its target lies
         // outside.
         f->set_path("leak.txt");
       },
       "path is outside the workspace"},
      {"upload through a directory link",
       [](Request& r) {
         auto* f = r.add_files();
         f->set_field_name("f");
         // The directory link makes a path whose first part resolves outside the workspace.
         f->set_path("out/secret.txt");
       },
       "path is outside the workspace"},
      {"missing upload",
       [](Request& r) {
         auto* f = r.add_files();
         f->set_field_name("f");
         // The message ends with the system's own open error, so only its start is compared.
         f->set_path("nope.txt");
       },
       "failed to open upload file \"nope.txt\": open ..."},
      {"upload of a directory",
       [](Request& r) {
         auto* f = r.add_files();
         f->set_field_name("f");
         // The open error of the case before reads "failed to open", while this one reads "failed
         // to read", which shows that the directory opens but cannot be read as a file.
         f->set_path("docs");
       },
       "failed to read upload file \"docs\": ..."},
      {"file name with a line break",
       [](Request& r) {
         auto* f = r.add_files();
         f->set_field_name("f");
         f->set_path("notes");
         // A line break in the file name would add a header line inside the multipart part.
         f->set_file_name("a\r\nContent-Type: text/html");
       },
       "file upload file_name \"a\\r\\nContent-Type: text/html\" cannot contain CR, LF or NUL characters"},
  };
  for (const auto& c : cases) {
    Request r = Get("/echo");
    r.set_method("POST");
    c.change(r);
    const std::string got = ErrorOf(r);
    // A want ending in "..." is matched as a prefix: "invalid url: ..." compares only "invalid
    // url: ", because the rest of the message comes from the URL parser.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(got, StartsWith(c.want.substr(0, c.want.size() - 3))) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  EXPECT_EQ(server.Requests(), 0);
}

TEST(HttpRequestTimeoutTest, DefaultAndLimit) {
  // Zero selects the 10 s default; any value from 1 up to 30000 is taken as milliseconds; 30001 is
  // the first value refused.
  EXPECT_EQ(resolveHTTPRequestTimeout(0).value(), std::chrono::seconds(10));
  EXPECT_EQ(resolveHTTPRequestTimeout(1).value(), std::chrono::milliseconds(1));
  EXPECT_EQ(resolveHTTPRequestTimeout(30000).value(), std::chrono::milliseconds(30000));
  EXPECT_EQ(resolveHTTPRequestTimeout(30001).error().Message(), "timeout_ms cannot exceed 30000");
}

TEST_F(HttpClientServiceTest, SendsMethodHeadersAndRawBody) {
  Request r = Get("/echo");
  // The method " post " shows up as "POST" on the wire, so it is trimmed and uppercased.
  r.set_method(" post ");
  r.set_body("{\"a\":1}");
  r.set_content_type(" application/json ");
  // The caller's headers include duplicates, an empty value and headers the client must own; the
  // checks below show which ones survive.
  for (auto [name, value] : {std::pair{"x-a", "1"}, {"X-A", " two "}, {"content-type", "text/plain"}, {"x-empty", ""},
                             {"content-length", "999"}, {"transfer-encoding", "chunked"}}) {
    auto* h = r.add_headers();
    h->set_name(name);
    h->set_value(value);
  }
  auto got = Execute(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status_code(), 200u);
  const std::string& echo = got->body();
  EXPECT_THAT(echo, StartsWith("POST /echo HTTP/1.1\r\n"));
  // Both spellings of x-a are sent as "X-A" in the given order, and " two " is not trimmed: the
  // second space after the colon is part of the value.
  EXPECT_THAT(echo, HasSubstr("\r\nX-A: 1\r\nX-A:  two \r\n"));
  EXPECT_THAT(echo, HasSubstr("\r\nX-Empty:"));
  // The request's content type replaces the header's.
  EXPECT_THAT(echo, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(echo, ::testing::Not(HasSubstr("text/plain")));
  EXPECT_THAT(echo, ::testing::EndsWith("\r\n\r\n{\"a\":1}"));
  // The body's own length, whatever the headers said.
  EXPECT_THAT(echo, HasSubstr("\r\nContent-Length: 7\r\n"));
  EXPECT_THAT(echo, ::testing::Not(HasSubstr("999")));
  EXPECT_THAT(echo, ::testing::Not(HasSubstr("chunked")));
  // With no redirect, final_url is the URL that was requested.
  EXPECT_EQ(got->final_url(), server.URL("/echo"));
  EXPECT_EQ(got->body_encoding(), "");

  // A raw body without a content type goes without one.
  Request plain = Get("/echo");
  // PUT with a body but no content_type checks that no Content-Type header is invented.
  plain.set_method("PUT");
  plain.set_body("x");
  auto put = Execute(plain);
  ASSERT_TRUE(put) << put.error().Message();
  EXPECT_THAT(put->body(), ::testing::Not(HasSubstr("Content-Type")));
}

// A HEAD answer announces a body that never follows.
TEST_F(HttpClientServiceTest, HeadAnswerHasNoBody) {
  // The server announces 100 bytes that a HEAD answer does not carry; the 5 s timeout keeps the
  // test bounded if the client waited for them.
  Request r = Get("/size/100");
  r.set_method("head");
  r.set_timeout_ms(5000);
  auto got = Execute(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status_code(), 200u);
  EXPECT_EQ(got->body(), "");
  EXPECT_FALSE(got->body_truncated());
}

TEST_F(HttpClientServiceTest, FormFieldsAreURLEncodedInNameOrder) {
  Request r = Get("/echo");
  r.set_method("POST");
  // " b " is trimmed to "b", fields are sorted by name while the two "a" fields keep their given
  // order, and values are form-encoded: space becomes "+", and "&", "=" and "+" become %26, %3D
  // and %2B.
  for (auto [name, value] : {std::pair{" b ", "x y"}, {"a", "1"}, {"a", "2&=+"}}) {
    auto* f = r.add_form_fields();
    f->set_name(name);
    f->set_value(value);
  }
  auto got = Execute(r);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->body(), HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
  EXPECT_THAT(got->body(), ::testing::EndsWith("\r\n\r\na=1&a=2%26%3D%2B&b=x+y"));
}

TEST_F(HttpClientServiceTest, MultipartCarriesFieldsAndFilesFromTheWorkspace) {
  Request r = Get("/echo");
  r.set_method("POST");
  r.set_content_type("text/plain");  // replaced by the multipart type
  auto* field = r.add_form_fields();
  field->set_name("title");
  field->set_value("Q\"3\" report");
  auto* pdf = r.add_files();
  pdf->set_field_name("doc");
  // A path with surrounding spaces and a ".." that stays inside the workspace is accepted; the
  // part's filename is the base name, and its type follows from the .pdf extension.
  pdf->set_path(" docs/../docs/report.pdf ");
  auto* notes = r.add_files();
  notes->set_field_name("notes");
  // An absolute path is accepted when it lies inside the workspace.
  notes->set_path(ws + "/notes");
  // Quotes in the file name are escaped with a backslash inside the filename parameter.
  notes->set_file_name("my \"notes\"");
  auto got = Execute(r);
  ASSERT_TRUE(got) << got.error().Message();
  // The notes file holds bytes that are not UTF-8, so the whole echoed request may come back
  // base64-encoded and is decoded before matching.
  const std::string& echo = got->body_encoding().empty() ? got->body() : *runtime::Base64Decode(got->body());
  EXPECT_THAT(echo, HasSubstr("\r\nContent-Type: multipart/form-data; boundary="));
  EXPECT_THAT(echo, ::testing::Not(HasSubstr("text/plain")));
  EXPECT_THAT(echo, HasSubstr("Content-Disposition: form-data; name=\"title\"\r\n\r\nQ\"3\" report\r\n"));
  EXPECT_THAT(echo, HasSubstr("Content-Disposition: form-data; name=\"doc\"; filename=\"report.pdf\"\r\n"
                              "Content-Type: application/pdf\r\n\r\n%PDF-1.4 report\r\n"));
  EXPECT_THAT(echo, HasSubstr("Content-Disposition: form-data; name=\"notes\"; filename=\"my \\\"notes\\\"\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n" +
                              std::string("line one\nbin\x00\xff", 14) + "\r\n"));
  // Fields come before files.
  EXPECT_LT(echo.find("name=\"title\""), echo.find("name=\"doc\""));

  // Form fields alone with a multipart content type make a multipart body.
  Request fieldsOnly = Get("/echo");
  fieldsOnly.set_method("POST");
  // "Multipart/Form-Data" is still recognised, so the content type is compared case-insensitively.
  fieldsOnly.set_content_type("Multipart/Form-Data");
  fieldsOnly.add_form_fields()->set_name("a");
  auto multi = Execute(fieldsOnly);
  ASSERT_TRUE(multi) << multi.error().Message();
  // A field with no value gives a part whose header block is followed directly by an empty value
  // and the closing CRLF.
  EXPECT_THAT(multi->body(), HasSubstr("Content-Disposition: form-data; name=\"a\"\r\n\r\n\r\n"));
}

TEST_F(HttpClientServiceTest, RedirectsFollowedOrNot) {
  // /redirect/3 takes three 302 hops to /redirect/0, which answers "done", and final_url reports
  // that last URL.
  Request r = Get("/redirect/3");
  r.set_follow_redirects(true);
  auto followed = Execute(r);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status_code(), 200u);
  EXPECT_EQ(followed->body(), "done");
  EXPECT_EQ(followed->final_url(), server.URL("/redirect/0"));

  r.set_follow_redirects(false);
  auto first = Execute(r);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->status_code(), 302u);
  EXPECT_EQ(first->final_url(), server.URL("/redirect/3"));
  bool sawLocation = false;
  for (const auto& h : first->headers()) {
    // The Location header is handed back as the server sent it, relative and unresolved, when
    // redirects are not followed.
    if (h.name() == "Location") sawLocation = h.value() == "/redirect/2";
  }
  EXPECT_TRUE(sawLocation);

  // Ten hops still succeed while eleven (below) fail, so the redirect limit lies between the two.
  Request ten = Get("/redirect/10");
  ten.set_follow_redirects(true);
  auto atLimit = Execute(ten);
  ASSERT_TRUE(atLimit) << atLimit.error().Message();
  EXPECT_EQ(atLimit->body(), "done");

  // After a 303 a POST continues as a GET without its body.
  Request post = Get("/see-other");
  // A 303 turns the POST into a GET, and the body is not resent on the follow-up request.
  post.set_method("POST");
  post.set_body("payload");
  post.set_follow_redirects(true);
  auto seeOther = Execute(post);
  ASSERT_TRUE(seeOther) << seeOther.error().Message();
  EXPECT_THAT(seeOther->body(), StartsWith("GET /echo HTTP/1.1\r\n"));
  EXPECT_THAT(seeOther->body(), ::testing::Not(HasSubstr("payload")));

  Request eleven = Get("/redirect/11");
  eleven.set_follow_redirects(true);
  EXPECT_THAT(ErrorOf(eleven), StartsWith("HTTP request failed: "));
}

TEST_F(HttpClientServiceTest, BodyLimitAndEncoding) {
  struct Case {
    std::string path;
    std::string body;  // the exact bytes expected
    bool truncated;
    bool base64;
  };
  // The cases put the limit at 262144 bytes: exactly that many come back whole, and one byte more
  // sets body_truncated.
  const std::string cap(kMaxResponseBodyBytes, 'a');
  const std::vector<Case> cases = {
      {"/size/262144", cap, false, false},
      {"/size/262145", cap, true, false},
      {"/size/1000000", cap, true, false},
      {"/cut", std::string(262143, 'a') + "\xc3", true, true},
      {"/binary", testing::EchoServer::BinaryBody(), false, true},
      {"/text", "h\xc3\xa9llo \xe2\x9c\x93\n", false, false},
  };
  for (const auto& c : cases) {
    auto got = Execute(Get(c.path));
    ASSERT_TRUE(got) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->body_truncated(), c.truncated) << c.path;
    if (c.base64) {
      EXPECT_EQ(got->body_encoding(), "base64") << c.path;
      EXPECT_EQ(runtime::Base64Decode(got->body()), c.body) << c.path;
    } else {
      EXPECT_EQ(got->body_encoding(), "") << c.path;
      EXPECT_EQ(got->body(), c.body) << c.path;
    }
  }
}

TEST_F(HttpClientServiceTest, AnswerHeadersSortedWithEveryValue) {
  auto got = Execute(Get("/headers"));
  ASSERT_TRUE(got) << got.error().Message();
  // A 404 is still a successful result carrying the status; only transport and validation problems
  // become errors.
  EXPECT_EQ(got->status_code(), 404u);
  EXPECT_EQ(got->body(), "missing");
  std::vector<std::string> seen;
  for (const auto& h : got->headers()) seen.push_back(h.name() + "=" + h.value());
  // Headers come back sorted by name, and a repeated name keeps each value as its own entry, in
  // the order received.
  EXPECT_EQ(seen, (std::vector<std::string>{"Connection=close", "Content-Length=7", "X-Alpha=a", "X-Multi=1",
                                            "X-Multi=2", "X-Zeta=z"}));
}

TEST_F(HttpClientServiceTest, TimeoutAndCancellationEndTheExchange) {
  Request slow = Get("/hang");
  // The server holds /hang's answer for 30 s, so an exchange ending well under 10 s shows that the
  // 300 ms timeout cut it short.
  slow.set_timeout_ms(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ErrorOf(slow), StartsWith("HTTP request failed: "));
  // The server would hold the answer back for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The second exchange has no timeout set and ends through the context, which a separate thread
  // cancels after 300 ms.
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto got = Execute(Get("/hang"), ctx);
  // The thread must be joined before the test returns, since destroying a joinable std::thread
  // calls std::terminate.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("HTTP request failed: "));
  // The error's wording shows that cancellation, not a timeout, ended the exchange.
  EXPECT_THAT(got.error().Message(), HasSubstr("context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace wexlam::httpclient
