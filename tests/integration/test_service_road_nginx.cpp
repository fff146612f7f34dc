// korvane against nginx as the remote service: TLS with certificates that must be accepted and
// ones that must be refused before anything is sent, and real gzip, chunked and 302 replies.
#include <arpa/inet.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include "integration/test_service_road_support.h"

namespace krvn::embedded {
// Declared here so that, when a certificate is refused, the /app body can be compared byte for
// byte with the page korvane carries itself.
extern const std::string_view fallback_html;
}

namespace krvn::test {
namespace {

// The machine's own host name and the loopback address it resolves to. A name other than
// localhost gets its certificate checked, and this one reaches an nginx of ours without any
// change to the system's files.
std::pair<std::string, std::string> loopback_host_name() {
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
    // NUL-terminated even when it is cut short.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // Only IPv4 is asked for, so the first result's ai_addr is a sockaddr_in and the cast below
    // holds; any further results are ignored.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    std::string addr = text;
    if (!addr.starts_with("127.") || std::string(name) == "localhost") return {};
    return {name, addr};
}

class NginxUpstream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // When the lookup fails, host_ stays empty: only the self-signed server is built and
        // HostNameCertificatesAreVerified skips.
        std::tie(host_, host_addr_) = loopback_host_name();
        certs_ = std::make_unique<TempDir>();
        const std::string d = certs_->path().string();
        // These options are shared by every certificate: a P-256 EC key, no passphrase, and two
        // days of validity.
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
        // Each call makes a key and CSR with CN cn, then has ca.crt/ca.key sign it with a matching
        // DNS subjectAltName. The CA must already exist, so this lambda is only called after the
        // CA line below.
        auto leaf = [&](const std::string& name, const std::string& cn) {
            shell("cd " + d + " && openssl req" + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" +
                  cn + " 2>/dev/null && printf 'subjectAltName=DNS:" + cn + "\\n' > " + name +
                  ".ext && openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
                  name + ".crt -days 2 -extfile " + name + ".ext 2>/dev/null");
        };
        // This certificate names only IP 127.0.0.1. It is accepted when reached by that address
        // and must be refused when the same port is reached by host name.
        shell("cd " + d + " && openssl req -x509" + key + " -keyout self.key -out self.crt -subj /CN=127.0.0.1" +
              " -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
        shell("cd " + d + " && openssl req -x509" + key + " -keyout ca.key -out ca.crt -subj '/CN=Road Test CA' 2>/dev/null");
        if (!host_.empty()) {
            leaf("good", host_);
            // "wrong" is signed by the same CA but names a host that is never used, so only its
            // name check can fail.
            leaf("wrong", "wrong.example");
        }

        self_port_ = unused_port();
        good_port_ = unused_port();
        wrong_port_ = unused_port();
        auto server = [&](const std::string& addr, int port, const std::string& cert) {
            // Each server block answers /health with "ok" and /moved with a 302 to a path that
            // nginx has no page for. gzip_min_length 0 lets any text/plain reply be compressed.
            // For /plain.txt, gzip is turned off and SSI is turned on, so the file comes back
            // chunked but uncompressed.
            return "server {\n  listen " + addr + ":" + std::to_string(port) + " ssl;\n  ssl_certificate " + d + "/" +
                   cert + ".crt;\n  ssl_certificate_key " + d + "/" + cert + ".key;\n  root {prefix}/html;\n" +
                   "  include /etc/nginx/mime.types;\n  gzip on; gzip_types text/plain; gzip_min_length 0;\n"
                   "  location = /health { default_type text/plain; return 200 \"ok\"; }\n"
                   "  location = /moved { return 302 /elsewhere?x=1; }\n"
                   "  location = /plain.txt { gzip off; ssi on; ssi_types text/plain; }\n}\n";
        };
        std::string servers = server("127.0.0.1", self_port_, "self");
        std::vector<int> ports = {self_port_};
        if (!host_.empty()) {
            servers += server(host_addr_, good_port_, "good") + server(host_addr_, wrong_port_, "wrong");
            ports.push_back(good_port_);
            ports.push_back(wrong_port_);
        }
        nginx_ = std::make_unique<Nginx>(servers);
        // The page is about 30 KB of one repeated letter, so the gzip'd, chunked reply has to be
        // decoded before it can match page_.
        page_ = "<!DOCTYPE html><html><head><title>nginx page</title></head><body>" + std::string(30000, 'n') +
                "</body></html>";
        write_text(nginx_->dir() / "html" / "index.html", page_);
        write_text(nginx_->dir() / "html" / "plain.txt", std::string(20000, 'p'));
        nginx_->start({self_port_});
        // Each port is polled on the address its server listens on, for up to 10 s. A failed
        // ASSERT here only leaves SetUpTestSuite.
        for (int p : ports)
            ASSERT_TRUE(wait_until([&] { return can_connect(p == self_port_ ? "127.0.0.1" : host_addr_, p); }, 10s));
    }
    static void TearDownTestSuite() {
        // nginx is stopped first, while the certificate files it was started with still exist.
        nginx_.reset();
        certs_.reset();
    }

    static std::string url(const std::string& host, int port) { return "https://" + host + ":" + std::to_string(port); }
    static std::string ca_file() { return (certs_->path() / "ca.crt").string(); }

    static inline std::string host_, host_addr_, page_;
    static inline int self_port_ = 0, good_port_ = 0, wrong_port_ = 0;
    static inline std::unique_ptr<TempDir> certs_;
    static inline std::unique_ptr<Nginx> nginx_;
};

TEST_F(NginxUpstream, SelfSignedOnLoopbackAddressIsAccepted) {
    Korvane k({{"server", url("127.0.0.1", self_port_)}});
    Json probe = k.get_json("/desktop/probe");
    // The reply is compared as a whole: node mode with the /health body "ok".
    EXPECT_EQ(probe, (Json{{"ok", true}, {"server", url("127.0.0.1", self_port_)}, {"mode", "node"}, {"health", "ok"}}));

    // nginx compresses on the fly and so sends the page gzip'd and chunked.
    HttpReply r = k.get("/index.html");
    EXPECT_EQ(r.status, 200);
    // korvane passes the page on decoded, with a content-length of its own that matches the
    // decoded body, and without nginx's etag or last-modified.
    EXPECT_EQ(r.header("content-encoding"), "");
    EXPECT_EQ(r.header("etag"), "");
    EXPECT_EQ(r.header("last-modified"), "");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    const std::string head = "<title>nginx page</title>";
    auto at = r.body.find(head);
    ASSERT_NE(at, std::string::npos);
    // A script is inserted right after the title. The lines below cut it out again to check that
    // nothing else changed.
    EXPECT_TRUE(r.body.substr(at + head.size()).starts_with("<script>window.__DESKTOP__=1;"));
    // Without the markers the page is byte for byte what nginx holds.
    auto script_end = r.body.find("</script>") + 9;
    EXPECT_EQ(r.body.substr(0, at + head.size()) + r.body.substr(script_end), page_);

    r = k.get("/plain.txt");
    EXPECT_EQ(r.body, std::string(20000, 'p')) << "chunked without compression";

    r = k.get("/moved");
    EXPECT_EQ(r.status, 302);
    // The location may come back absolute, so only the part from "/elsewhere" on is compared.
    EXPECT_EQ(r.header("location").substr(r.header("location").find("/elsewhere")), "/elsewhere?x=1");
    EXPECT_EQ(nginx_->access_log().find("GET /elsewhere"), std::string::npos) << "redirects are not followed";
}

// What curl, a second real client, makes of the proxied page.
TEST_F(NginxUpstream, CurlThroughTheProxy) {
    Korvane k({{"server", url("127.0.0.1", self_port_)}});
    std::string port = std::to_string(k.port());
    // -D - writes the reply headers to stdout ahead of the body. The Host header names korvane's
    // own port, as a page loaded from korvane would send it.
    std::string out = shell("curl -s --compressed -H 'Host: 127.0.0.1:" + port + "' -D - http://127.0.0.1:" + port +
                            "/plain.txt");
    EXPECT_NE(out.find("Cache-Control: no-store, max-age=0\r\n"), std::string::npos) << out;
    // --compressed makes curl decode whatever encoding it gets, so the body must end as the 20000
    // letters once the headers are over.
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + std::string(20000, 'p'))) << out.substr(0, 400);
}

TEST_F(NginxUpstream, HostNameCertificatesAreVerified) {
    if (host_.empty()) GTEST_SKIP() << "the host name does not resolve to a loopback address";
    struct Case {
        const char* name;
        int port;
        bool trust_ca;
        bool accepted;
    } cases[] = {
        {"CA trusted, name matches", good_port_, true, true},
        {"CA not trusted by the system", good_port_, false, false},
        {"CA trusted, certificate for another name", wrong_port_, true, false},
        {"self-signed for an address, reached by name", self_port_, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a path of its own, so nginx's access log tells whether anything was sent.
        const std::string probe_path = std::string("/case-") + std::to_string(&c - cases);
        std::map<std::string, std::string> env;
        // Without SSL_CERT_FILE, korvane relies on the system's trust store, which does not hold
        // the test CA.
        if (c.trust_ca) env["SSL_CERT_FILE"] = ca_file();
        Korvane k({{"server", url(host_, c.port)}}, env);
        Json probe = k.get_json("/desktop/probe");
        HttpReply r = k.get(probe_path);
        if (c.accepted) {
            EXPECT_EQ(probe["ok"], true) << probe;
            // An accepted case reaches nginx, which has no file at /case-N, so the reply is 404.
            EXPECT_EQ(r.status, 404);
            EXPECT_NE(nginx_->access_log().find("GET " + probe_path), std::string::npos);
        } else {
            EXPECT_EQ(probe["ok"], false);
            std::string error = probe["error"];
            EXPECT_TRUE(error.starts_with("SSLError: ")) << error;
            EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
            // A refused case gives 502 for proxied paths, with the same error text the probe
            // reported, and /app falls back to the embedded page.
            EXPECT_EQ(r.status, 502);
            EXPECT_EQ(Json::parse(r.body)["error"], error);
            EXPECT_EQ(k.get("/app").body, std::string(embedded::fallback_html));
            EXPECT_EQ(nginx_->access_log().find("GET " + probe_path), std::string::npos) << "nothing may be sent";
        }
    }
}

}  // namespace
}  // namespace krvn::test
