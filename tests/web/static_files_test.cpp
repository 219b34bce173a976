/*
 * Runs the static file server against a real directory tree that is built anew for each test. A
 * target is parsed, then served, and the response names a file with an offset and a length, which
 * the tests compare with what is on disk. Beside the public directory lies a file that must stay
 * out of reach, with links leading to it. The requests bypass the router, so the cleaning of dot
 * segments is checked on a Router of its own.
 */
#include "web/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/fake_head.hpp"
#include "testing/temp_dir.hpp"
#include "web/router.hpp"

namespace tessivar::web {
namespace {

using testing::FieldOf;

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("public/css/portal.css", "body{}");
    dir.Write("public/js/portal.js", "'use strict';");
    // The length is given because the data begins with a zero byte: built from the literal alone,
    // the string would be empty.
    dir.Write("public/data.bin", std::string("\x00\x01\x02\x03", 4));
    // With no extension to go by, the type expected for this file, text/plain, has to come from
    // elsewhere, such as its content.
    dir.Write("public/notes", "plain words\n");
    // Each digit equals its own offset, so the byte ranges tested below can be read off directly.
    dir.Write("public/ten.txt", "0123456789");
    dir.Write("public/site/index.html", "<!doctype html><p>site</p>");
    dir.Write("public/list/b.txt", "b");
    // The name holds the five characters that HTML escapes, to test the listing.
    dir.Write("public/list/<a&\"'>.txt", "x");
    std::filesystem::create_directories(dir.path() / "public/list/sub");
    dir.Write("public/.htpasswd", "admin:hash");
    dir.Write("public/.git/config", "[core]");
    dir.Write("public/list/.hidden", "h");
    // Written next to public/, not in it, so only a link or a climbing path could lead here.
    dir.Write("secret.txt", "never served");
    std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / "public/leak.txt");
    std::filesystem::create_symlink(dir.path() / "public/ten.txt", dir.path() / "public/alias.txt");
    // Points at the parent of public/, so public/up/secret.txt does exist on disk and a 404 for it
    // is a refusal, not a missing file.
    std::filesystem::create_symlink(dir.path(), dir.path() / "public/up");
  }

  // A request as the server hands it over: the router has already redirected unclean paths.
  http::Response Get(const std::string& target, std::vector<http::Field> headers = {},
                     std::string method = "GET") {
    Target t;
    // ASSERT_TRUE returns void and so cannot be used in a function that returns a response; a
    // target that fails to parse is reported and the call goes on.
    EXPECT_TRUE(ParseTarget(target, t)) << target;
    http::Request req{method, target, std::move(headers), "", false};
    return files.Serve(req, t);
  }

  // Has to be declared before files, whose initialiser reads its prefix.
  testing::TempDir dir;
  StaticFiles files{dir.prefix() + "public/", "/public/"};
};

TEST_F(StaticFilesTest, ServesFilesWithTheirTypeAndValidators) {
  struct Case {
    std::string target;
    std::string type;
    std::string file;  // relative to the public directory
  } cases[] = {
      {"/public/css/portal.css", "text/css; charset=utf-8", "css/portal.css"},
      {"/public/js/portal.js", "text/javascript; charset=utf-8", "js/portal.js"},
      {"/public/data.bin", "application/octet-stream", "data.bin"},
      {"/public/notes", "text/plain; charset=utf-8", "notes"},
      {"/public/site/", "text/html; charset=utf-8", "site/index.html"},
      {"/public/alias.txt", "text/plain; charset=utf-8", "ten.txt"},  // a link that stays inside
      {"/public/%63ss/portal.css", "text/css; charset=utf-8", "css/portal.css"},
  };
  for (const auto& c : cases) {
    http::Response r = Get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(FieldOf(r, "Content-Type"), c.type) << c.target;
    // Fatal, because the lines below dereference the file.
    ASSERT_TRUE(r.file.has_value()) << c.target;
    // The path in the response is the resolved one: alias.txt comes back as ten.txt. The expected
    // side is made canonical too, since the temporary directory may itself lie behind a link.
    EXPECT_EQ(std::filesystem::path(r.file->path),
              std::filesystem::canonical(dir.path() / "public" / c.file));
    EXPECT_EQ(r.file->offset, 0u);
    EXPECT_EQ(r.file->length, std::filesystem::file_size(dir.path() / "public" / c.file));
    EXPECT_FALSE(FieldOf(r, "ETag").empty());
    EXPECT_FALSE(FieldOf(r, "Last-Modified").empty());
  }
}

TEST_F(StaticFilesTest, NothingOutsideThePublicDirectoryIsReachable) {
  // Names are judged after decoding: %2egit is .git and hidden, and %2e%2e%2fsecret.txt is one
  // segment that contains a slash. A decoded %00 would end a C path early, turning "a%00b" into
  // "a".
  for (std::string target : {
           "/public/leak.txt",            // a link that points outside
           "/public/up/secret.txt",       // a directory link that points outside
           "/public/..%2fsecret.txt",     // an encoded slash does not split segments
           "/public/%2e%2e%2fsecret.txt",
           "/public/missing.css",
           "/public/css/portal.css/x",
           "/public/a%00b",
           "/public/.htpasswd",           // hidden files and folders are never served
           "/public/.git/config",
           "/public/%2egit/config",
           "/public/list/.hidden",
       }) {
    http::Response r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    // Refused and missing files get the same body, so the answer does not tell a client that a
    // hidden file exists.
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_FALSE(r.file.has_value()) << target;
  }
  // Dot segments never reach the file server: the router sends the browser to the cleaned path,
  // which lies outside "/public/".
  Router router;
  router.Add("/", 0);
  router.Add("/public/", 1);
  // The first target cleans to /secret.txt. In the last one the second ".." is already at the root
  // and has no further effect, which leaves /etc/passwd.
  for (std::string target : {"/public/../secret.txt", "/public/%2e%2e/secret.txt", "/public/./../../etc/passwd"}) {
    Router::Outcome out = router.Resolve(target);
    EXPECT_EQ(out.kind, Router::Outcome::Kind::Redirect) << target;
    EXPECT_FALSE(out.location.starts_with("/public/")) << target;
  }
}

TEST_F(StaticFilesTest, DirectoriesGetTheirIndexOrAnEscapedListing) {
  // The slash matters to the listing's relative links: from /public/list a browser would resolve
  // b.txt to /public/b.txt.
  http::Response r = Get("/public/list");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(FieldOf(r, "Location"), "/public/list/");

  r = Get("/public/list/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(FieldOf(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<a href=\"b.txt\">b.txt</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("&lt;a&amp;&#34;&#39;&gt;.txt</a>"), std::string::npos) << r.body;
  // The listing's own anchors begin with "<a ", so "<a&" could only come from a file name written
  // unescaped.
  EXPECT_EQ(r.body.find("<a&"), std::string::npos);
  EXPECT_EQ(r.body.find(".hidden"), std::string::npos) << r.body;

  // The index has a single address, its directory, and the query survives the redirect.
  r = Get("/public/site/index.html?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(FieldOf(r, "Location"), "/public/site/?x=1");
  r = Get("/public/ten.txt/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(FieldOf(r, "Location"), "/public/ten.txt");
}

TEST_F(StaticFilesTest, ConditionalAndRangeRequests) {
  const http::Response full = Get("/public/ten.txt");
  const std::string etag = FieldOf(full, "ETag");
  const std::string modified = FieldOf(full, "Last-Modified");
  EXPECT_EQ(FieldOf(full, "Accept-Ranges"), "bytes");

  EXPECT_EQ(Get("/public/ten.txt", {{"If-None-Match", etag}}).status, 304);
  // The header may list several tags, and one match is enough.
  EXPECT_EQ(Get("/public/ten.txt", {{"If-None-Match", "\"other\", " + etag}}).status, 304);
  EXPECT_EQ(Get("/public/ten.txt", {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(Get("/public/ten.txt", {{"If-Modified-Since", modified}}).status, 304);
  // The file was written during this test, long after that date, so it counts as modified.
  EXPECT_EQ(Get("/public/ten.txt", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
  // If-None-Match decides alone when both are sent.
  EXPECT_EQ(Get("/public/ten.txt", {{"If-None-Match", "\"other\""}, {"If-Modified-Since", modified}}).status, 200);

  struct Case {
    std::string range;
    int status;
    // What the response's file must say. "2-5" includes both ends, so the length is 5 - 2 + 1 = 4;
    // "-3" means the last three bytes, so the offset is 10 - 3 = 7; "5-100" is cut at the last
    // byte, 9, and leaves 5.
    std::uint64_t offset, length;
    // Empty means that the header is absent. With 416 the star form still tells the client the
    // size of the file.
    std::string content_range;
  } cases[] = {
      {"bytes=2-5", 206, 2, 4, "bytes 2-5/10"},
      {"bytes=7-", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=-3", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=5-100", 206, 5, 5, "bytes 5-9/10"},
      {"bytes=-100", 206, 0, 10, "bytes 0-9/10"},
      {"bytes=5-99999999999999999999999", 206, 5, 5, "bytes 5-9/10"},  // an end past 64 bits
      {"bytes=-99999999999999999999999", 206, 0, 10, "bytes 0-9/10"},
      {"bytes=99999999999999999999999-", 416, 0, 0, "bytes */10"},
      {"bytes=0-1,4-5", 200, 0, 10, ""},  // several ranges: the whole file
      {"bytes=10-", 416, 0, 0, "bytes */10"},
      {"bytes=5-2", 416, 0, 0, "bytes */10"},
      {"bytes=-0", 416, 0, 0, "bytes */10"},
      {"lines=1-2", 416, 0, 0, "bytes */10"},
  };
  // Numbers too big for 64 bits must not wrap round: as an end they are cut to the file's size, as
  // a start they lie past it and give 416.
  for (const auto& c : cases) {
    http::Response r = Get("/public/ten.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(FieldOf(r, "Content-Range"), c.content_range) << c.range;
    // A refused range carries no file, so the offset and length in those rows are not compared.
    if (c.status == 416) {
      EXPECT_FALSE(r.file.has_value());
      continue;
    }
    ASSERT_TRUE(r.file.has_value()) << c.range;
    EXPECT_EQ(r.file->offset, c.offset) << c.range;
    EXPECT_EQ(r.file->length, c.length) << c.range;
  }
  // A range for a file that changed since is answered with the whole file.
  http::Response r = Get("/public/ten.txt", {{"Range", "bytes=2-5"}, {"If-Range", "\"stale\""}});
  EXPECT_EQ(r.status, 200);
  // With the current tag the client's earlier bytes still fit this file, so the range is honoured.
  r = Get("/public/ten.txt", {{"Range", "bytes=2-5"}, {"If-Range", etag}});
  EXPECT_EQ(r.status, 206);
}

}  // namespace
}  // namespace tessivar::web
