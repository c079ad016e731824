// The HTTPS client against real TLS servers on loopback (net_test_server.py),
// the client certificate loader against real PEM files, and the address rules.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/https_client.h"
#include "net/request_address.h"
#include "test_support.h"

namespace vlkr::net {
namespace {

using Failure = HttpsClient::Failure;

// ---------------------------------------------------------------------------
// The server process: started on first use, stopped when the tests end.

class ServerProcess {
 public:
  ServerProcess() {
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execl("/usr/bin/python3", "python3", VLKR_TESTS_DIR "/unit/net_test_server.py",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = fdopen(toChild[1], "w");
    out_ = fdopen(fromChild[0], "r");
    std::istringstream words(readLine());
    std::string word;
    words >> word;
    if (word != "ready") std::abort();
    while (words >> word) {
      const size_t eq = word.find('=');
      fields_[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  ~ServerProcess() {
    fclose(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    fclose(out_);
  }

  const std::string& field(const std::string& key) { return fields_.at(key); }
  std::string command(const std::string& line) {
    fputs((line + "\n").c_str(), in_);
    fflush(in_);
    return readLine();
  }
  long number(const std::string& line) { return std::stol(command(line)); }

 private:
  std::string readLine() {
    char* buf = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&buf, &cap, out_);
    std::string line = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    free(buf);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::map<std::string, std::string> fields_;
};

ServerProcess& servers() {
  static const std::unique_ptr<ServerProcess> s = std::make_unique<ServerProcess>();
  // The servers' authority is trusted for as long as they run.
  static const vlkr_test::ScopedEnv ca("SSL_CERT_FILE", s->field("ca"));
  return *s;
}

std::string url(const std::string& server, const std::string& path,
                const std::string& host = "127.0.0.1") {
  const std::string scheme = server == "plain" ? "http" : "https";
  return scheme + "://" + host + ":" + servers().field(server) + path;
}

std::string percentEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// An address on server "a" that answers with a redirect to target.
std::string redirectTo(const std::string& from, const std::string& target, int code = 302) {
  return from + "/to?code=" + std::to_string(code) + "&u=" + percentEncode(target);
}

struct Fetched {
  HttpsClient::Outcome out;
  std::string body;
  std::vector<long> statuses;  // every status onStatus saw
};

Fetched fetch(HttpsClient& client, const std::string& address,
              const HttpsClient::Headers& headers = {}) {
  Fetched f;
  f.out = client.get(
      address, headers,
      [&](const Response& r) {
        f.statuses.push_back(r.status);
        return true;
      },
      [&](std::string_view chunk) {
        f.body.append(chunk);
        return Error();
      });
  return f;
}

std::unique_ptr<HttpsClient> newClient(const ClientCert* cert = nullptr,
                                       const Timeouts& timeouts = {}) {
  Result<std::unique_ptr<HttpsClient>> c = HttpsClient::create(cert, timeouts);
  EXPECT_OK(c);
  return std::move(c.value);
}

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(servers().command("reset"), "ok"); }
};

// ---------------------------------------------------------------------------
// Pure rules.

TEST(Base64Test, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"admin:p\xc3\xa4ss:w", "YWRtaW46cMOkc3M6dw=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Encode(in), want) << in;
}

TEST(RequestAddressTest, ParsesAndRebuildsForLibcurl) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* wire;
  };
  const Case cases[] = {
      {"https://Sat.Example.COM/katello?a=1", "https", "sat.example.com",
       "https://Sat.Example.COM/katello?a=1"},
      {"HTTP://h:8080", "http", "h", "http://h:8080/"},
      {"https://h/a b/\xc3\xa9?q=x y#frag", "https", "h", "https://h/a%20b/%C3%A9?q=x%20y"},
      {"https://[::1]:443/x", "https", "::1", "https://[::1]:443/x"},
      {"https://u@ser:pw@h/x", "https", "h", "https://u%40ser:pw@h/x"},
      {"https://h/p\\q", "https", "h", "https://h/p%5Cq"},
      {"sat.example.com/katello", "", "", "sat.example.com/katello"},
      {"sat.example.com:443/x", "sat.example.com", "", "sat.example.com:443/x"},
      {"file:///etc/passwd", "file", "", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    Result<RequestAddress> a = parseRequestAddress(c.url);
    ASSERT_OK(a) << c.url;
    EXPECT_EQ(a.value.scheme, c.scheme) << c.url;
    EXPECT_EQ(a.value.host, c.host) << c.url;
    EXPECT_EQ(a.value.wire, c.wire) << c.url;
  }
}

TEST(RequestAddressTest, RefusesMalformedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", "missing ']' in host"},
      {"http://h:80x/", "invalid port \":80x\" after host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://[1%1%%f]/", "invalid IPv6 host \"[1%1%%f]\""},
      {"https://h/a\nb", "invalid control character in URL"},
      {std::string("https://h/\0", 11), "invalid control character in URL"},
      {"https://h/%zz", "invalid URL escape \"%zz\""},
      {"https://h/%4", "invalid URL escape \"%4\""},
      {"https://a b/", "invalid character \" \" in host name"},
      {"://h/", "missing protocol scheme"},
      {"1h:80/x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, want] : cases) {
    Result<RequestAddress> a = parseRequestAddress(in);
    EXPECT_EQ(a.err.text(), want) << in;
  }
  EXPECT_EQ(checkRequestAddress("http://[::1").text(),
            "parse \"http://[::1\": missing ']' in host");
  EXPECT_OK(checkRequestAddress("sat.example.com/katello"));
}

TEST(RequestAddressTest, SendableNeedsHttpSchemeAndHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/", ""},
      {"http://h/", ""},
      {"ftp://h/", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"sat.example.com/x", "unsupported protocol scheme \"\""},
      {"https:///x", "no Host in request URL"},
  };
  for (const auto& [in, want] : cases) {
    Result<RequestAddress> a = parseRequestAddress(in);
    ASSERT_OK(a) << in;
    EXPECT_EQ(checkSendable(a.value).text(), want) << in;
  }
}

TEST(RequestAddressTest, QuotesForErrorTextsWithoutPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h/p", "\"https://h/p\""},
      {"https://user:secret@h/p", "\"https://user:***@h/p\""},
      {"https://user@h/p", "\"https://user@h/p\""},
      {"https://h/a\nb\"c\\d\x01\xff", "\"https://h/a\\nb\\\"c\\\\d\\x01\\xff\""},
      {"https://h/\xc3\xa9", "\"https://h/\xc3\xa9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteAddress(in), want) << in;
}

TEST(RequestAddressTest, DomainOrSubdomain) {
  struct Case {
    const char* host;
    const char* parent;
    bool want;
  };
  const Case cases[] = {
      {"sat.test", "sat.test", true},
      {"repo.sat.test", "sat.test", true},
      {"a.b.sat.test", "sat.test", true},
      {"evilsat.test", "sat.test", false},
      {"sat.test", "repo.sat.test", false},
      {"other.test", "sat.test", false},
      {"sat.test.evil", "sat.test", false},
      {"::1", "::1", true},
      {"fe80::1%25.sat.test", "sat.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDomainOrSubdomain(c.host, c.parent), c.want) << c.host << " under " << c.parent;
  }
}

// RFC 3986's own examples (section 5.4) and what servers send.
TEST(RequestAddressTest, ResolvesLocationsAgainstTheAnsweringAddress) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict: a scheme makes it absolute
      // Absolute addresses lose their dot segments and keep their spelling.
      {"HTTPS://Sat.Test/x/../y", "HTTPS://Sat.Test/y"},
      {"https://sat.test", "https://sat.test"},
      {"https://sat.test?x", "https://sat.test?x"},
      {"https:/sat.test/x", "https:/sat.test/x"},
      {"/a b/\\c", "http://a/a b/\\c"},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(resolveReference(base, ref), want) << ref;
  EXPECT_EQ(resolveReference("https://h:1", "x"), "https://h:1/x");
  EXPECT_EQ(resolveReference("https://u:p@h/a#f", "b"), "https://u:p@h/b");
}

// ---------------------------------------------------------------------------
// Client certificate loading.

TEST(LoadClientCertTest, LoadsAMatchingPair) {
  Result<ClientCert> c = loadClientCert(servers().field("cert"), servers().field("key"));
  ASSERT_OK(c);
  EXPECT_NE(c.value.certPem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_NE(c.value.keyPem.find("PRIVATE KEY-----"), std::string::npos);
  // Other PEM blocks around the certificate are skipped.
  EXPECT_OK(loadClientCert(servers().field("key_then_cert"), servers().field("key")));
}

TEST(LoadClientCertTest, RefusesBadPairsNamingTheFile) {
  const std::string cert = servers().field("cert");
  const std::string key = servers().field("key");
  struct Case {
    std::string certPath, keyPath, want;
  };
  const Case cases[] = {
      {key, key, key + ": no PEM certificate found"},
      {cert, cert, cert + ": no PEM private key found"},
      {cert, servers().field("other_key"),
       servers().field("other_key") + ": private key does not match the certificate in " + cert},
      {servers().field("broken_cert"), key,
       servers().field("broken_cert") + ": cannot read PEM certificate"},
      // Encrypted: refused without asking anyone for a passphrase.
      {cert, servers().field("encrypted_key"),
       servers().field("encrypted_key") + ": cannot read PEM private key"},
  };
  for (const Case& c : cases) {
    Result<ClientCert> r = loadClientCert(c.certPath, c.keyPath);
    EXPECT_EQ(r.err.text().substr(0, c.want.size()), c.want);
  }
  // A NUL byte would cut the path short at open(2): refused, not truncated.
  const std::string nul("\0.bak", 5);
  EXPECT_EQ(loadClientCert(cert + nul, key).err.text(),
            "open " + cert + "\\x00.bak: path contains a NUL byte");
  EXPECT_EQ(loadClientCert(cert, key + nul).err.text(),
            "open " + key + "\\x00.bak: path contains a NUL byte");
  Result<ClientCert> missing = loadClientCert("/nonexistent/cert.pem", key);
  EXPECT_TRUE(missing.err.isNotFound());
  EXPECT_NE(missing.err.text().find("/nonexistent/cert.pem"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The client against real servers.

// A build against another libcurl (the compatibility builds) must load that
// libcurl, not the system's: its headers and its library agree, and the
// version asked for by VLKR_EXPECT_LIBCURL is the one loaded.
TEST(LibcurlTest, LoadsTheLibcurlItWasBuiltAgainst) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("libcurl %s loaded, built against %s\n", info->version, LIBCURL_VERSION);
  EXPECT_EQ(info->version_num, static_cast<unsigned>(LIBCURL_VERSION_NUM));
  if (const char* want = std::getenv("VLKR_EXPECT_LIBCURL")) {
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(want, "%u.%u.%u", &major, &minor, &patch), 3) << want;
    EXPECT_EQ(info->version_num, major << 16 | minor << 8 | patch) << want;
  }
}

// The same for OpenSSL: headers and library agree, and VLKR_EXPECT_OPENSSL
// (when set and not empty) names the release loaded, as in "1.1.1k".
TEST(OpenSslTest, LoadsTheOpenSslItWasBuiltAgainst) {
  const std::string loaded = OpenSSL_version(OPENSSL_VERSION);
  std::printf("%s loaded, built against %s\n", loaded.c_str(), OPENSSL_VERSION_TEXT);
  EXPECT_EQ(OpenSSL_version_num(), static_cast<unsigned long>(OPENSSL_VERSION_NUMBER));
  const char* want = std::getenv("VLKR_EXPECT_OPENSSL");
  if (want != nullptr && *want != '\0') {
    // "OpenSSL 3.2.2 4 Jun 2024": the release is the second word.
    std::istringstream words(loaded);
    std::string name, release;
    words >> name >> release;
    EXPECT_EQ(release, want) << loaded;
  }
}

TEST_F(NetTest, ReusesOneConnectionForManyRequests) {
  auto client = newClient();
  for (int i = 0; i < 20; ++i) {
    Fetched f = fetch(*client, url("a", "/hello"));
    ASSERT_OK(f.out.err);
    EXPECT_EQ(f.out.response.status, 200);
    EXPECT_EQ(f.body, "hello");
  }
  EXPECT_EQ(client->connectionsOpened(), 1);
  EXPECT_EQ(servers().number("conns a"), 1);
}

TEST_F(NetTest, SendsCallerHeadersAndItsOwnDefaults) {
  auto client = newClient();
  Fetched f = fetch(*client, url("a", "/echo"),
                    {{"Authorization", "Basic dTpw"},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"X-Empty", ""}});
  ASSERT_OK(f.out.err);
  for (const char* line :
       {"Authorization: Basic dTpw\n", "Accept: application/json\n",
        "Content-Type: application/json\n", "X-Empty: \n", "Accept-Encoding: gzip\n",
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line around the version macro
        "User-Agent: velkaris-rhel-airgap/" VLKR_VERSION "\n"}) {
    EXPECT_NE(f.body.find(line), std::string::npos) << line << " in\n" << f.body;
  }
  EXPECT_EQ(f.body.find("Cookie"), std::string::npos);
}

TEST_F(NetTest, RefusesHeaderInjectionWithoutSending) {
  auto client = newClient();
  for (const HttpsClient::Headers& h :
       {HttpsClient::Headers{{"X-A", "v\r\nX-Evil: 1"}}, HttpsClient::Headers{{"Bad Name", "v"}},
        HttpsClient::Headers{{"X-A", "v\nw"}}}) {
    Fetched f = fetch(*client, url("a", "/echo"), h);
    EXPECT_EQ(f.out.failure, Failure::kNoResponse);
    EXPECT_NE(f.out.err.text().find("invalid header field"), std::string::npos) << f.out.err.text();
  }
  EXPECT_EQ(servers().number("count a"), 0);
}

TEST_F(NetTest, DecodesGzipBodies) {
  std::string expected;
  for (int i = 0; i < 10000; ++i) expected += "line " + std::to_string(i) + "\n";
  auto client = newClient();
  Fetched f = fetch(*client, url("a", "/gzip"));
  ASSERT_OK(f.out.err);
  EXPECT_EQ(f.body, expected);

  Fetched bad = fetch(*client, url("a", "/badgzip"));
  EXPECT_EQ(bad.out.failure, Failure::kBody);
  EXPECT_TRUE(bad.out.err);  // libcurl words it differently from release to release
}

TEST_F(NetTest, FollowsRedirectsUpToTenRequests) {
  struct Case {
    std::string path;
    long status;
    long requests;  // requests the server received
    std::string error;
  };
  const Case cases[] = {
      {"/chain/9", 200, 10, ""},
      {"/chain/10", 0, 10, "Get \"" + url("a", "/chain/0") + "\": stopped after 10 redirects"},
      {redirectTo("", url("a", "/hello"), 301), 200, 2, ""},
      {redirectTo("", url("a", "/hello"), 303), 200, 2, ""},
      {redirectTo("", url("a", "/hello"), 307), 200, 2, ""},
      {redirectTo("", url("a", "/hello"), 308), 200, 2, ""},
      {redirectTo("", "/hello", 302), 200, 2, ""},            // relative Location
      {redirectTo("", url("a", "/hello"), 300), 300, 1, ""},  // not a redirect to follow
      {"/noloc", 302, 1, ""},                                 // no Location: final
      {redirectTo("", "file:///etc/passwd"), 0, 1,
       "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {redirectTo("", "ftp://127.0.0.1/x"), 0, 1,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      // The target as resolved here, whichever libcurl is linked.
      {redirectTo("", "/x/../hello"), 200, 2, ""},
      {redirectTo("", "FTP://127.0.0.1/x/../y"), 0, 1,
       "Get \"FTP://127.0.0.1/y\": unsupported protocol scheme \"ftp\""},
      {redirectTo("", "FTP://127.0.0.1"), 0, 1,
       "Get \"FTP://127.0.0.1\": unsupported protocol scheme \"ftp\""},
      {redirectTo("", "https:/hello"), 0, 1, "Get \"https:/hello\": no Host in request URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(servers().command("reset"), "ok");
    auto client = newClient();
    Fetched f = fetch(*client, url("a", c.path));
    EXPECT_EQ(f.out.err.text(), c.error);
    EXPECT_EQ(f.out.failure == Failure::kNone, c.error.empty());
    EXPECT_EQ(f.out.response.status, c.error.empty() ? c.status : f.out.response.status);
    // onStatus sees the final response only.
    EXPECT_EQ(f.statuses, c.error.empty() ? std::vector<long>{c.status} : std::vector<long>{});
    EXPECT_EQ(servers().number("count a"), c.requests);
    EXPECT_EQ(client->connectionsOpened(), 1);
  }
}

TEST_F(NetTest, RefusesOtherSchemesAndMalformedAddressesWithoutSending) {
  const std::pair<std::string, std::string> cases[] = {
      {"file:///etc/passwd", "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1:" + servers().field("plain") + "/",
       "Get \"ftp://127.0.0.1:" + servers().field("plain") +
           "/\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1:" + servers().field("a") + "/hello",
       "Get \"127.0.0.1:" + servers().field("a") +
           "/hello\": first path segment in URL cannot contain colon"},
      {"sat.example.com/katello",
       "Get \"sat.example.com/katello\": unsupported protocol scheme \"\""},
      {"https://[::1", "Get \"https://[::1\": missing ']' in host"},
      {"https://user:secret@127.0.0.1:1/x\n",
       "Get \"https://user:***@127.0.0.1:1/x\\n\": invalid control character in URL"},
  };
  auto client = newClient();
  for (const auto& [address, want] : cases) {
    Fetched f = fetch(*client, address);
    EXPECT_EQ(f.out.err.text(), want);
    EXPECT_EQ(f.out.failure, Failure::kNoResponse);
  }
  EXPECT_EQ(client->connectionsOpened(), 0);
  EXPECT_EQ(servers().number("conns plain"), 0);
}

TEST_F(NetTest, IgnoresProxyVariables) {
  // A proxy that would refuse every connection.
  const vlkr_test::ScopedEnv a("http_proxy", "http://127.0.0.1:1");
  const vlkr_test::ScopedEnv b("https_proxy", "http://127.0.0.1:1");
  const vlkr_test::ScopedEnv c("HTTPS_PROXY", "http://127.0.0.1:1");
  const vlkr_test::ScopedEnv d("ALL_PROXY", "http://127.0.0.1:1");
  const vlkr_test::ScopedEnv e("no_proxy", "");
  auto client = newClient();
  for (const char* server : {"a", "plain"}) {
    Fetched f = fetch(*client, url(server, "/hello"));
    EXPECT_OK(f.out.err);
    EXPECT_EQ(f.body, "hello");
  }
}

TEST_F(NetTest, VerifiesTheServer) {
  auto client = newClient();
  struct Case {
    std::string address;
    std::string why;
  };
  const Case cases[] = {
      {url("untrusted", "/hello"), "certificate of an unknown authority"},
      {url("narrow", "/hello", "localhost"), "certificate for another name"},
  };
  for (const Case& c : cases) {
    Fetched f = fetch(*client, c.address);
    EXPECT_EQ(f.out.failure, Failure::kNoResponse) << c.why;
    EXPECT_EQ(f.out.err.text().rfind("Get \"" + c.address + "\": ", 0), 0u) << f.out.err.text();
  }
  EXPECT_OK(fetch(*client, url("narrow", "/hello")).out.err);
}

TEST_F(NetTest, PresentsTheClientCertificate) {
  Result<ClientCert> cert = loadClientCert(servers().field("cert"), servers().field("key"));
  ASSERT_OK(cert);
  auto withCert = newClient(&cert.value);
  Fetched f = fetch(*withCert, url("mtls", "/hello"));
  ASSERT_OK(f.out.err);
  EXPECT_EQ(f.body, "hello");
  // Connections opened for redirects present it too.
  Fetched r = fetch(*withCert, redirectTo(url("a", ""), url("mtls", "/echo")));
  ASSERT_OK(r.out.err);
  EXPECT_EQ(servers().command("certs mtls"), "alice");

  auto without = newClient();
  Fetched refused = fetch(*without, url("mtls", "/hello"));
  EXPECT_EQ(refused.out.failure, Failure::kNoResponse);
  EXPECT_TRUE(refused.out.err);  // libcurl words it differently from release to release
  EXPECT_EQ(servers().number("count mtls"), 2);  // the refused request never arrived
}

TEST_F(NetTest, CreateRefusesACertificateWithTheWrongKey) {
  Result<ClientCert> good = loadClientCert(servers().field("cert"), servers().field("key"));
  Result<ClientCert> other = loadClientCert(servers().field("cert"), servers().field("key"));
  ASSERT_OK(good);
  ASSERT_OK(other);
  std::ifstream otherKey(servers().field("other_key"));
  ClientCert mixed{good.value.certPem, std::string(std::istreambuf_iterator<char>(otherKey), {})};
  EXPECT_EQ(HttpsClient::create(&mixed).err.text(),
            "client key: private key does not match the certificate in client certificate");
}

TEST_F(NetTest, ReportsABodyCutMidway) {
  auto client = newClient();
  Fetched f = fetch(*client, url("a", "/cut"));
  EXPECT_EQ(f.out.failure, Failure::kBody);
  EXPECT_TRUE(f.out.err);  // libcurl words it differently from release to release
  EXPECT_EQ(f.out.response.status, 200);
  EXPECT_EQ(f.body, std::string(5000, 'x'));
  // The client recovers with a new connection.
  EXPECT_EQ(fetch(*client, url("a", "/hello")).body, "hello");
}

TEST_F(NetTest, CallbacksStopTheTransfer) {
  auto client = newClient();
  std::string body;
  HttpsClient::Outcome declined = client->get(
      url("a", "/gzip"), {}, [](const Response&) { return false; },
      [&](std::string_view chunk) {
        body.append(chunk);
        return Error();
      });
  EXPECT_OK(declined.err);
  EXPECT_EQ(declined.failure, Failure::kNone);
  EXPECT_EQ(declined.response.status, 200);
  EXPECT_EQ(body, "");

  HttpsClient::Outcome failed = client->get(
      url("a", "/gzip"), {}, [](const Response&) { return true; },
      [](std::string_view) { return Error::make("disk full"); });
  EXPECT_EQ(failed.err.text(), "disk full");
  EXPECT_EQ(failed.failure, Failure::kBody);
  EXPECT_EQ(fetch(*client, url("a", "/hello")).body, "hello");
}

TEST_F(NetTest, EndsStalledTransfersAfterTheStallTimeout) {
  auto client = newClient(nullptr, {.stallSeconds = 2});
  Fetched silent = fetch(*client, url("a", "/stall"));
  EXPECT_EQ(silent.out.failure, Failure::kNoResponse);
  EXPECT_EQ(silent.out.err.text(),
            "Get \"" + url("a", "/stall") + "\": no data received for 2 seconds");

  Fetched midBody = fetch(*client, url("a", "/stallbody"));
  EXPECT_EQ(midBody.out.failure, Failure::kBody);
  EXPECT_EQ(midBody.body, std::string(10, 'y'));
  EXPECT_EQ(midBody.out.err.text(), "no data received for 2 seconds");
}

// ---------------------------------------------------------------------------
// Hostile servers: each test is what a server would do to a root process.

TEST_F(NetTest, LimitsTheBodyAsItArrivesAndAsDecoded) {
  auto client = newClient();
  client->limitBody(1 << 20);
  // Plain bytes without end, a gzip bomb (16 KB -> 16 MiB), gzip that decodes
  // to nothing, and an error page without end.
  for (const char* path : {"/endless", "/bomb", "/emptygzip", "/endless404"}) {
    SCOPED_TRACE(path);
    Fetched f = fetch(*client, url("a", path));
    EXPECT_EQ(f.out.failure, Failure::kTooLarge);
    EXPECT_EQ(f.out.err.text(),
              "Get \"" + url("a", path) + "\": response body larger than the 1 MiB limit");
    EXPECT_LE(f.body.size(), size_t{1} << 20);
  }
  // A body within the limit arrives whole, and the client goes on working.
  Fetched gz = fetch(*client, url("a", "/gzip"));
  EXPECT_OK(gz.out.err);
  EXPECT_NE(gz.out.failure, Failure::kTooLarge);
  EXPECT_EQ(gz.body.size(), 98890u);

  // Without a limit (downloads) the whole bomb is decoded for the caller.
  auto unlimited = newClient();
  Fetched whole = fetch(*unlimited, url("a", "/bomb"));
  EXPECT_OK(whole.out.err);
  EXPECT_EQ(whole.body, std::string(16 << 20, ' '));
}

TEST_F(NetTest, RefusesOversizedResponseHeads) {
  auto client = newClient();
  for (const char* path : {"/bighead", "/manyheads"}) {
    SCOPED_TRACE(path);
    Fetched f = fetch(*client, url("a", path));
    EXPECT_EQ(f.out.failure, Failure::kNoResponse);
    EXPECT_EQ(f.out.err.text(), "Get \"" + url("a", path) +
                                    "\": response header too large (over 256 KiB in all, or a "
                                    "line over 100 KiB)");
  }
  EXPECT_EQ(fetch(*client, url("a", "/hello")).body, "hello");
}

// libcurl 7.64 and later refuse HTTP/0.9 themselves, older ones pass it on
// as a body; some accept status lines of any version: the outcome and its
// text are the same on each.
TEST_F(NetTest, RefusesAnswersWithoutAnHttp1StatusLine) {
  auto client = newClient();
  for (const char* path :
       {"/http09", "/http09big", "/version/2", "/version/3.0", "/version/1.9", "/version/bad"}) {
    SCOPED_TRACE(path);
    Fetched f = fetch(*client, url("a", path));
    EXPECT_EQ(f.out.failure, Failure::kNoResponse);
    EXPECT_EQ(f.body, "");
    EXPECT_EQ(f.out.err.text(), "Get \"" + url("a", path) + "\": malformed HTTP response");
  }
  EXPECT_EQ(fetch(*client, url("a", "/hello")).body, "hello");
}

TEST_F(NetTest, DropsTheBodyOfARedirectOnlyUpToALimit) {
  auto client = newClient();
  Fetched f = fetch(*client, url("a", "/redirectbody"));
  EXPECT_EQ(f.out.failure, Failure::kNoResponse);
  EXPECT_EQ(f.out.err.text(),
            "Get \"" + url("a", "/redirectbody") + "\": redirect response body larger than 1 MiB");
  EXPECT_EQ(servers().number("count a"), 1);  // the redirect was not followed
}

TEST_F(NetTest, RefusesRedirectsFromHttpsToHttp) {
  auto client = newClient();
  const std::string plainTarget = url("plain", "/hello");
  const std::string refused = "\": redirect from https to http refused";
  Fetched down = fetch(*client, redirectTo(url("a", ""), plainTarget));
  EXPECT_EQ(down.out.failure, Failure::kNoResponse);
  EXPECT_EQ(down.out.err.text(), "Get \"" + plainTarget + refused);
  // Also after a detour over https that started on http.
  Fetched detour =
      fetch(*client, redirectTo(url("plain", ""), redirectTo(url("a", ""), plainTarget, 307)));
  EXPECT_EQ(detour.out.err.text(), "Get \"" + plainTarget + refused);
  EXPECT_EQ(servers().number("count plain"), 1);  // only the detour's first request
  // http to https stays allowed.
  Fetched up = fetch(*client, redirectTo(url("plain", ""), url("a", "/hello")));
  EXPECT_OK(up.out.err);
  EXPECT_EQ(up.body, "hello");
}

TEST_F(NetTest, EndsTransfersBelowTheLowSpeedFloor) {
  const std::string tooSlow = "transfer too slow: fewer than 1024 bytes per second over 2 seconds";
  auto client = newClient(nullptr, {.stallSeconds = 2});
  // 100 bytes every quarter second: never silent for 2 seconds, far too slow.
  Fetched body = fetch(*client, url("a", "/trickle"));
  EXPECT_EQ(body.out.failure, Failure::kBody);
  EXPECT_EQ(body.out.err.text(), tooSlow);
  EXPECT_LT(body.body.size(), 2000u);
  // Header lines one by one: the head never ends.
  Fetched head = fetch(*client, url("a", "/tricklehead"));
  EXPECT_EQ(head.out.failure, Failure::kNoResponse);
  EXPECT_EQ(head.out.err.text(), "Get \"" + url("a", "/tricklehead") + "\": " + tooSlow);
  // 8 KiB per second for 3 seconds is fine.
  Fetched steady = fetch(*client, url("a", "/steady"));
  EXPECT_OK(steady.out.err);
  EXPECT_EQ(steady.body, std::string(size_t{12} * 2048, 's'));
}

TEST_F(NetTest, RefusesNulBytesBeforeLibcurl) {
  auto client = newClient();
  const std::string hello = url("a", "/hello");
  Fetched inValue = fetch(*client, hello, {{"X-A", std::string("v\0w", 3)}});
  EXPECT_EQ(inValue.out.err.text(),
            "Get \"" + hello + "\": invalid header field value for \"X-A\"");
  Fetched inName = fetch(*client, hello, {{std::string("X\0A", 3), "v"}});
  EXPECT_EQ(inName.out.err.text(), "Get \"" + hello + "\": invalid header field name \"X\\x00A\"");
  Fetched inUrl = fetch(*client, hello + std::string("\0/other", 7));
  EXPECT_EQ(inUrl.out.err.text(),
            "Get \"" + hello + "\\x00/other\": invalid control character in URL");
  EXPECT_EQ(servers().number("count a"), 0);
}

TEST_F(NetTest, EndsASilentHandshakeAfterTheConnectTimeout) {
  auto client = newClient(nullptr, {.connectSeconds = 1});
  Fetched f = fetch(*client, url("mute", "/hello"));
  EXPECT_EQ(f.out.failure, Failure::kNoResponse);
  EXPECT_EQ(f.out.err.text().rfind("Get \"" + url("mute", "/hello") + "\": ", 0), 0u)
      << f.out.err.text();
}

// ---------------------------------------------------------------------------
// Authorization on redirects between host names. The names resolve through a
// hosts file bind-mounted over /etc/hosts in a private mount namespace: the
// outer test re-runs this binary there for the inner one.

constexpr const char* kInNamespace = "VLKR_NET_TEST_IN_NAMESPACE";

TEST(AuthorizationOnRedirect, InPrivateMountNamespace) {
  if (std::getenv(kInNamespace) != nullptr) GTEST_SKIP() << "this is the inner run";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char dirTemplate[] = "/tmp/net-test-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  {
    std::ofstream hosts(dir + "/hosts");
    hosts << "127.0.0.1 localhost\n"
             "127.0.0.1 sat.test repo.sat.test other.test evilsat.test\n";
  }
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string marker = dir + "/ran";
  const pid_t pid = fork();
  if (pid == 0) {
    const vlkr_test::ScopedEnv inNamespace(kInNamespace, marker);  // marks the inner run
    execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "sh", "-c",
          "mount --bind \"$0\" /etc/hosts && exec \"$1\" "
          "--gtest_filter='AuthorizationOnRedirect.Rules'",
          (dir + "/hosts").c_str(), self, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0) << "the inner test did not run";
  unlink(marker.c_str());
  unlink((dir + "/hosts").c_str());
  rmdir(dir.c_str());
}

TEST(AuthorizationOnRedirect, Rules) {
  const char* marker = std::getenv(kInNamespace);
  if (marker == nullptr) GTEST_SKIP() << "runs inside InPrivateMountNamespace";
  ASSERT_EQ(servers().command("reset"), "ok");
  const std::string sat = url("a", "", "sat.test");
  const std::string satHttp = url("plain", "", "sat.test");
  auto via = [](const std::string& from, const std::string& to) { return redirectTo(from, to); };
  struct Case {
    std::string why;
    std::string address;
    bool carried;
  };
  const Case cases[] = {
      {"same host", via(sat, sat + "/echo"), true},
      {"same host, other letter case", via(sat, url("a", "/echo", "SAT.test")), true},
      {"subdomain", via(sat, url("a", "/echo", "repo.sat.test")), true},
      {"other host", via(sat, url("a", "/echo", "other.test")), false},
      {"name ending like the host", via(sat, url("a", "/echo", "evilsat.test")), false},
      {"parent of the first host", via(url("a", "", "repo.sat.test"), sat + "/echo"), false},
      {"dropped stays dropped", via(sat, via(url("a", "", "other.test"), sat + "/echo")), false},
      {"http start keeps it on http", via(satHttp, satHttp + "/echo"), true},
      {"http to https on the same host", via(satHttp, sat + "/echo"), true},
      {"no redirect", sat + "/echo", true},
  };
  auto client = newClient();
  for (const Case& c : cases) {
    Fetched f = fetch(*client, c.address,
                      {{"Authorization", "Basic c2VjcmV0"}, {"Accept", "application/json"}});
    ASSERT_OK(f.out.err) << c.why;
    EXPECT_EQ(f.body.find("Authorization: Basic c2VjcmV0\n") != std::string::npos, c.carried)
        << c.why << "\n"
        << f.body;
    EXPECT_NE(f.body.find("Accept: application/json\n"), std::string::npos) << c.why;
  }
  // https to http is refused outright, Authorization or not.
  for (const std::string& address :
       {via(sat, satHttp + "/echo"), via(sat, via(satHttp, sat + "/echo"))}) {
    Fetched f = fetch(*client, address, {{"Authorization", "Basic c2VjcmV0"}});
    EXPECT_EQ(f.out.failure, Failure::kNoResponse) << address;
    EXPECT_NE(f.out.err.text().find("redirect from https to http refused"), std::string::npos)
        << f.out.err.text();
  }
  // Only the http starts of the cases above reached the plain server.
  EXPECT_EQ(servers().number("count plain"), 3);
  std::ofstream(marker) << "ran\n";
}

}  // namespace
}  // namespace vlkr::net
