// The web archive over HTTPS: the self-signed certificate made once in the state folder and
// reused, its printed fingerprint the one a client sees, a given pair checked, and the front
// answering over TLS with requests marked secure.
#include "FrontFixture.h"
#include "HttpClient.h"
#include "support/TempDir.h"
#include "web/TlsCertificate.h"

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace telq::web {
namespace {

struct TlsReply {
    std::string fingerprint; // of the certificate the server showed
    std::string raw;
    bool handshake = false;
};

// A GnuTLS client that trusts anything and notes what it was shown, as a user comparing the
// fingerprint by hand would.
TlsReply tlsGet(int port, const std::string& target) {
    TlsReply out;
    const int fd = test::connectFrom("127.0.0.1", port);
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_session_t s = nullptr;
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_init(&s, GNUTLS_CLIENT);
    gnutls_set_default_priority(s);
    gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds);
    gnutls_transport_set_int(s, fd);
    gnutls_handshake_set_timeout(s, GNUTLS_DEFAULT_HANDSHAKE_TIMEOUT);
    int rc;
    do
        rc = gnutls_handshake(s);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    out.handshake = rc >= 0;
    if (out.handshake) {
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(s, &count);
        unsigned char digest[32];
        std::size_t size = sizeof digest;
        if (count > 0 && gnutls_fingerprint(GNUTLS_DIG_SHA256, &chain[0], digest, &size) == 0) {
            char hex[4];
            for (std::size_t i = 0; i < size; ++i) {
                std::snprintf(hex, sizeof hex, "%02X", digest[i]);
                out.fingerprint += (i ? ":" : "") + std::string(hex);
            }
        }
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        gnutls_record_send(s, request.data(), request.size());
        char buf[16384];
        ssize_t n;
        while ((n = gnutls_record_recv(s, buf, sizeof buf)) > 0 || n == GNUTLS_E_AGAIN ||
               n == GNUTLS_E_INTERRUPTED)
            if (n > 0)
                out.raw.append(buf, static_cast<std::size_t>(n));
        gnutls_bye(s, GNUTLS_SHUT_RDWR);
    }
    gnutls_deinit(s);
    gnutls_certificate_free_credentials(creds);
    ::close(fd);
    return out;
}

class Tls : public ::testing::Test {
protected:
    std::string state() const { return dir / "state"; }
    void SetUp() override { std::filesystem::create_directories(state()); }
    test::TempDir dir;
};

TEST_F(Tls, ASelfSignedPairIsMadeOnceAndServed) {
    const TlsCertificate first = loadCertificate("", "", state(), "archive.example,192.0.2.10");
    ASSERT_EQ(first.error, "");
    EXPECT_TRUE(first.made);
    EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1); // "AB:" 32 times, less the last colon
    struct stat st {};
    ASSERT_EQ(::stat(madeKeyPath(state()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::readFile(madeKeyPath(state())), first.keyPem);

    // The next start takes the same pair: the fingerprint users compared stays right.
    const TlsCertificate again = loadCertificate("", "", state(), "other-name");
    ASSERT_EQ(again.error, "");
    EXPECT_FALSE(again.made);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(again.certificatePem, first.certificatePem);

    test::TestFront front{[&] { return std::make_unique<archive::LocalFolder>(dir.path()); }};
    HttpSetup setup;
    setup.certificatePem = again.certificatePem;
    setup.keyPem = again.keyPem;
    ASSERT_EQ(front.start(setup), "");
    const TlsReply r = tlsGet(front.port(), "/echo?x=1");
    ASSERT_TRUE(r.handshake);
    EXPECT_EQ(r.fingerprint, first.fingerprint);
    const test::HttpReply reply = test::parseReply(r.raw);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("secure=1\n"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("query:x=1\n"), std::string::npos) << reply.body;

    // Plain HTTP to the HTTPS port gets no page.
    EXPECT_NE(test::get(front.port(), "/echo").status, 200);
    EXPECT_TRUE(tlsGet(front.port(), "/echo").handshake);
}

TEST_F(Tls, AGivenPairIsUsedAndAWrongOneRefused) {
    // Another folder's pair stands in for one an office bought.
    const std::string other = dir / "other";
    std::filesystem::create_directories(other);
    const TlsCertificate bought = loadCertificate("", "", other, "archive.example");
    ASSERT_EQ(bought.error, "");
    const TlsCertificate given =
        loadCertificate(madeCertificatePath(other), madeKeyPath(other), state(), "");
    ASSERT_EQ(given.error, "");
    EXPECT_FALSE(given.made);
    EXPECT_EQ(given.fingerprint, bought.fingerprint);
    EXPECT_FALSE(std::filesystem::exists(madeKeyPath(state()))) << "nothing made beside it";

    const TlsCertificate own = loadCertificate("", "", state(), "");
    ASSERT_EQ(own.error, "");
    struct Case {
        std::string cert, key, wants;
    };
    const Case cases[] = {
        {madeCertificatePath(other), madeKeyPath(state()), "does not go with"},
        {madeCertificatePath(other), "", "go together"},
        {dir / "missing.pem", madeKeyPath(other), "missing.pem"},
        {madeKeyPath(other), madeKeyPath(other), "no PEM certificate"},
    };
    for (const Case& c : cases) {
        const TlsCertificate t = loadCertificate(c.cert, c.key, state(), "");
        EXPECT_NE(t.error.find(c.wants), std::string::npos)
            << c.cert << " " << c.key << ": " << t.error;
    }
}

TEST_F(Tls, HalfAPairIsNotReplaced) {
    ASSERT_EQ(loadCertificate("", "", state(), "").error, "");
    const std::string cert = test::readFile(madeCertificatePath(state()));
    std::filesystem::remove(madeKeyPath(state()));
    const TlsCertificate t = loadCertificate("", "", state(), "");
    EXPECT_NE(t.error.find("is missing"), std::string::npos) << t.error;
    EXPECT_EQ(test::readFile(madeCertificatePath(state())), cert);
    EXPECT_FALSE(std::filesystem::exists(madeKeyPath(state())));
}

} // namespace
} // namespace telq::web
