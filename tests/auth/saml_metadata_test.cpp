// The identity provider's metadata while the portal runs: where it comes from (http with
// redirects, a local file), when it is fetched again, and what a refresh does with a good, a bad
// and a changed document.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "auth/saml/metadata_fetch.hpp"
#include "auth/saml/metadata_refresh.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace tessivar::auth::saml {
namespace {

namespace asio = boost::asio;

// Reads a whole fixture file into a string. A file that cannot be opened gives an empty string and
// no error, so a wrong name shows up only in the checks that use the text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TESSIVAR_SAML_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback HTTP server that answers each path with a canned response, one request per
// connection, until it has served `count` requests.
class CannedServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor body starts the thread, so a client may connect as soon as the object exists.
  CannedServer(std::map<std::string, std::string> answers, int count)
      : answers_(std::move(answers)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        asio::streambuf head;
        // Reads up to the blank line that ends the head; the path, exactly as sent, is then the
        // key into the answers. A path without an answer gets an empty 404, which also counts
        // towards the number served.
        asio::read_until(socket, head, "\r\n\r\n", ec);
        std::istream lines(&head);
        std::string method, path;
        lines >> method >> path;
        auto it = answers_.find(path);
        const std::string answer = it != answers_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        asio::write(socket, asio::buffer(answer), ec);
      }
    });
  }
  // The thread uses the acceptor, the io_context and the answers, so it has to be joined before
  // those members are destroyed.
  ~CannedServer() {
    acceptor_.close();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  std::map<std::string, std::string> answers_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

std::string redirect(const std::string& to) {
  return "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
}
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(SamlMetadataFetch, FollowsUpToFiveRedirectsAndReadsLocalFiles) {
  {
    // The count equals the requests expected: /a and /b redirect, and /c delivers the document.
    CannedServer server({{"/a", redirect("/b")}, {"/b", redirect("/c")}, {"/c", ok("<md/>")}}, 3);
    auto got = FetchMetadata(server.url("/a"));
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value, "<md/>");
  }
  {
    std::map<std::string, std::string> chain;
    // Builds six redirects in a row, /0 to /6. The client asks for /0 and follows five redirects
    // as far as /5, whose answer would be the sixth. It gives up there, so the server is told to
    // serve 6 requests and /6 stays unasked.
    for (int i = 0; i < 6; ++i) chain["/" + std::to_string(i)] = redirect("/" + std::to_string(i + 1));
    chain["/6"] = ok("<md/>");
    CannedServer server(chain, 6);
    auto got = FetchMetadata(server.url("/0"));
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.text().find("stopped after 5 redirects"), std::string::npos) << got.err.text();
  }
  testing::TempDir dir;
  dir.Write("idp metadata.xml", "<md/>");
  // The file name contains a space, so this passes only if the path in the URL is percent-decoded.
  auto file = FetchMetadata("file://" + dir.file("idp%20metadata.xml"));
  ASSERT_FALSE(file.err) << file.err.text();
  EXPECT_EQ(file.value, "<md/>");
  EXPECT_TRUE(FetchMetadata("file://" + dir.file("missing.xml")).err);
  // A file URL that names a host is refused; the host must not be dropped and the local path read
  // in its place.
  EXPECT_TRUE(FetchMetadata("file://elsewhere.example.org/etc/passwd").err);
}

TEST(SamlMetadataRefresh, DurationsAndTheIntervalTheDocumentAsksFor) {
  struct Duration {
    const char* text;
    std::int64_t seconds;  // -1: malformed
  } durations[] = {{"PT1H", 3600}, {"P1D", 86400}, {"PT1H30M", 5400}, {"P1DT2S", 86402}, {"PT90.5S", 90},
                   {"P1Y", 365 * 86400}, {"", -1}, {"P", -1}, {"PT", -1}, {"1H", -1}, {"PT5X", -1}, {"P1H", -1}};
  // A year counts as 365 days and the fraction in PT90.5S is dropped. P1H is malformed because
  // hours must come after the T, and P and PT because they name no amount.
  for (const Duration& d : durations) {
    std::int64_t got = -1;
    EXPECT_EQ(ParseXMLDuration(d.text, got), d.seconds >= 0) << d.text;
    if (d.seconds >= 0) {
      EXPECT_EQ(got, d.seconds) << d.text;
    }
  }
  const std::int64_t now = 1'800'000'000;  // 2027-01-15T08:00:00Z
  const std::string open = R"(<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" entityID="x")";
  // The shortest wish wins, with a floor of 60 seconds. At 08:00 a validUntil of 10:00 leaves 7200
  // seconds, less than the day asked for by cacheDuration. In the nested document the inner PT30M
  // beats the outer PT2H, giving 1800. Text that does not parse falls back to 3600, as if nothing
  // were asked.
  struct Case {
    std::string doc;
    std::int64_t seconds;
  } cases[] = {
      {open + "/>", 3600},                                                         // nothing asked: hourly
      {open + R"( cacheDuration="PT6H"/>)", 6 * 3600},                               // as asked
      {open + R"( cacheDuration="PT5S"/>)", 60},                                     // never sooner than a minute
      {open + R"( cacheDuration="P1D" validUntil="2027-01-15T10:00:00Z"/>)", 7200},  // validUntil comes first
      {open + R"( validUntil="2027-01-15T07:00:00Z"/>)", 60},                        // already lapsed: soon
      {R"(<md:EntitiesDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" cacheDuration="PT2H">)" + open +
           R"( cacheDuration="PT30M"/></md:EntitiesDescriptor>)",
       1800},
      {"not xml", 3600},
  };
  for (const Case& c : cases) EXPECT_EQ(RefreshInterval(c.doc, now).count(), c.seconds) << c.doc;
}

TEST(SamlMetadataRefresh, AFailedRefreshKeepsTheLastGoodCopyAndANewKeyIsLogged) {
  const std::string first = fixture("idp-metadata.xml");
  // The same provider with another signing key: a key rollover.
  const std::string other_cert = fixture("other.crt");
  std::string other_body;
  // Skips the BEGIN line, stops at the END line and drops the line breaks, which leaves the bare
  // base64 that an X509Certificate element holds.
  for (std::size_t i = other_cert.find('\n') + 1; i < other_cert.find("-----END"); ++i) {
    if (other_cert[i] != '\n') other_body += other_cert[i];
  }
  std::string rolled = first;
  const std::size_t open = rolled.find("X509Certificate>");
  ASSERT_NE(open, std::string::npos);
  const std::size_t close = rolled.find("</", open);
  // The searched text "X509Certificate>" is 16 characters long, so open + 16 is the first
  // character of the certificate. Leaving the namespace prefix out of the search makes it work
  // with whatever prefix the fixture uses.
  rolled.replace(open + 16, close - open - 16, other_body);
  ASSERT_EQ(SigningFingerprints(first).size(), 1u);
  // A SHA-256 digest has 32 bytes: two hex digits each and a separator between neighbours make 32
  // * 3 - 1 = 95 characters.
  EXPECT_EQ(SigningFingerprints(first).front().size(), 32u * 3 - 1);
  EXPECT_NE(SigningFingerprints(first), SigningFingerprints(rolled));

  // The fetch callback captures this by reference, so assigning to it decides what the following
  // refresh receives.
  Result<std::string> next{first, {}};
  std::vector<std::string> applied;
  MetadataRefresher refresher(
      "https://idp.example.org/metadata", first, [&](const std::string&) { return next; },
      [&](const std::string& m) {
        applied.push_back(m);
        return Error();
      },
      [] { return std::int64_t{1'800'000'000}; });

  testing::LogCapture log;
  EXPECT_EQ(refresher.RefreshOnce().count(), 3600);
  EXPECT_TRUE(applied.empty()) << "an unchanged document is not applied again";

  // Two kinds of failure follow: the fetch itself fails, then it succeeds with text that is not
  // metadata. Neither may reach the apply callback.
  next = {{}, Error("connection refused")};
  refresher.RefreshOnce();
  next = {"<not metadata/>", {}};
  refresher.RefreshOnce();
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(log.Has("ERROR", "could not refresh the idp metadata; the last good copy stays in use",
                      "err=\"connection refused\""))
      << log.Text();

  // An identity provider that never answers: the refresh gives up and the last good copy stays.
  std::promise<void> release;
  // The callback holds its own copy of the shared_future, so the state it waits on lives as long
  // as the callback does.
  std::shared_future<void> released = release.get_future().share();
  MetadataRefresher stuck(
      "https://idp.example.org/metadata", first,
      [released](const std::string&) {
        released.wait();
        return Result<std::string>{{}, Error("late")};
      },
      [&](const std::string& m) {
        applied.push_back(m);
        return Error();
      },
      [] { return std::int64_t{1'800'000'000}; });
  stuck.SetFetchTimeLimit(std::chrono::milliseconds(50));
  // Returns with the usual interval although the callback is still blocked; the time limit ends
  // the wait, not the fetch.
  EXPECT_EQ(stuck.RefreshOnce().count(), 3600);
  EXPECT_TRUE(log.Has("ERROR", "could not refresh the idp metadata; the last good copy stays in use",
                      "err=\"no answer within 50 ms\""))
      << log.Text();
  // Lets the blocked fetch finish. Its late answer is an error, and nothing may have been applied.
  release.set_value();
  EXPECT_TRUE(applied.empty());

  // The failures above left the first document as the one to compare with, so this one counts as
  // changed: it is applied exactly once and its new key is logged by fingerprint.
  next = {rolled, {}};
  refresher.RefreshOnce();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied.front(), rolled);
  EXPECT_TRUE(log.Has("WARN", "idp signing certificate changed", "sha256=" + SigningFingerprints(rolled).front()))
      << log.Text();
}

}  // namespace
}  // namespace tessivar::auth::saml
