// The web archive over HTTPS: the self-signed certificate made once in the state folder and
// reused, its printed fingerprint the one a client sees, a given pair checked, and the front
// answering over TLS with requests marked secure.
#include "FrontFixture.h"
#include "HttpClient.h"
#include "TlsClient.h"
#include "support/TempDir.h"
#include "web/TlsCertificate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace telq::web {
namespace {

// Checks where the web archive's certificate pair comes from and how the front serves it. Each
// test calls loadCertificate with a state folder of its own, where two empty paths ask for the
// self-made pair and two file paths name a given one. The result carries an error text, empty on
// success, which is looked at before the pair is used. Two tests pass the PEM texts through
// HttpSetup to a TestFront and then talk to it as a TLS client.
class Tls : public ::testing::Test {
protected:
    std::string state() const { return dir / "state"; }
    void SetUp() override { std::filesystem::create_directories(state()); }
    // GoogleTest builds a new fixture for each test, so a pair made by one test is not found by
    // the next.
    test::TempDir dir;
};

TEST_F(Tls, ASelfSignedPairIsMadeOnceAndServed) {
    const TlsCertificate first = loadCertificate("", "", state(), "archive.example,192.0.2.10");
    ASSERT_EQ(first.error, "");
    EXPECT_TRUE(first.made);
    EXPECT_EQ(first.fingerprint.size(), 32u * 3 - 1); // "AB:" 32 times, less the last colon
    // The mask drops the file type bits of st_mode and leaves the permissions. If stat fails, st
    // is still all zero and the mode comes out as 0.
    auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(madeKeyPath(state())), 0600u);
    EXPECT_EQ(mode(madeCertificatePath(state())), 0600u);
    EXPECT_EQ(test::readFile(madeKeyPath(state())), first.keyPem);

    // The next start takes the same pair: the fingerprint users compared stays right.
    const TlsCertificate again = loadCertificate("", "", state(), "other-name");
    // The names asked for differ from the first call's, and still the stored pair is taken: a
    // stored pair wins over a changed name list.
    ASSERT_EQ(again.error, "");
    EXPECT_FALSE(again.made);
    EXPECT_EQ(again.fingerprint, first.fingerprint);
    EXPECT_EQ(again.certificatePem, first.certificatePem);
    // A certificate an earlier version left readable by all is narrowed as it is read.
    ::chmod(madeCertificatePath(state()).c_str(), 0644);
    // This load is run for its side effect on the file, so the mode is read only after it.
    EXPECT_EQ(loadCertificate("", "", state(), "").error, "");
    EXPECT_EQ(mode(madeCertificatePath(state())), 0600u);

    test::TestFront front{[&] { return std::make_unique<archive::LocalFolder>(dir.path()); }};
    HttpSetup setup;
    setup.certificatePem = again.certificatePem;
    setup.keyPem = again.keyPem;
    ASSERT_EQ(front.start(setup), "");
    const test::TlsReply r = test::tlsGet(front.port(), "/echo?x=1");
    ASSERT_TRUE(r.handshake);
    EXPECT_EQ(r.fingerprint, first.fingerprint);
    const test::HttpReply reply = test::parseReply(r.raw);
    EXPECT_EQ(reply.status, 200);
    // The newline in the searched text closes the value: "query:x=1" alone would also match a page
    // saying x=10.
    EXPECT_NE(reply.body.find("secure=1\n"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("query:x=1\n"), std::string::npos) << reply.body;

    // Plain HTTP to the HTTPS port gets no page.
    EXPECT_NE(test::get(front.port(), "/echo").status, 200);
    // The plain request before this must not have stopped the front from taking TLS clients.
    EXPECT_TRUE(test::tlsGet(front.port(), "/echo").handshake);
}

TEST_F(Tls, OnlyTls12OrNewerWithAeadSuitesAndEveryAnswerAsksForHttpsAgain) {
    const TlsCertificate pair = loadCertificate("", "", state(), "localhost");
    ASSERT_EQ(pair.error, "");
    test::TestFront front{[&] { return std::make_unique<archive::LocalFolder>(dir.path()); }};
    HttpSetup setup;
    setup.certificatePem = pair.certificatePem;
    setup.keyPem = pair.keyPem;
    ASSERT_EQ(front.start(setup), "");
    // What a client offers alone, and whether the service takes it.
    const std::string kx = ":+ECDHE-ECDSA:+ECDHE-RSA:+RSA:+SIGN-ALL:+COMP-NULL:+GROUP-ALL";
    struct Case {
        std::string offered;
        bool taken;
    };
    // In GnuTLS priority strings NONE starts from nothing, so each such client offers a single
    // cipher and the handshake alone tells whether it is taken. The NORMAL forms remove all
    // versions and add back only those under test.
    const Case cases[] = {
        {"NONE:+VERS-TLS1.2:+AES-128-CBC:+SHA1" + kx, false}, // AES128-SHA
        {"NONE:+VERS-TLS1.2:+AES-256-CBC:+SHA1" + kx, false}, // AES256-SHA
        {"NONE:+VERS-TLS1.2:+AES-128-CBC:+SHA256" + kx, false},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0", false},
        {"NONE:+VERS-TLS1.2:+AES-128-GCM:+AEAD" + kx, true},
        {"NONE:+VERS-TLS1.2:+AES-256-GCM:+AEAD" + kx, true},
        {"NONE:+VERS-TLS1.2:+CHACHA20-POLY1305:+AEAD" + kx, true},
        {"NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        const test::TlsReply r = test::tlsGet(front.port(), "/echo", c.offered.c_str());
        EXPECT_EQ(r.handshake, c.taken) << r.suite;
        // A refused handshake leaves no HTTP answer to parse.
        if (!r.handshake)
            continue;
        const test::HttpReply reply = test::parseReply(r.raw);
        EXPECT_EQ(reply.status, 200);
        // The header is counted first because at() throws on a missing key; an absent header
        // becomes "" and fails the comparison. 31536000 seconds are 365 days.
        EXPECT_EQ(reply.headers.count("strict-transport-security")
                      ? reply.headers.at("strict-transport-security")
                      : "",
                  "max-age=31536000");
    }
    // Plain HTTP (on loopback) says nothing of the kind.
    test::TestFront plain{[&] { return std::make_unique<archive::LocalFolder>(dir.path()); }};
    // A setup without a certificate makes the front speak plain HTTP.
    ASSERT_EQ(plain.start({}), "");
    EXPECT_EQ(test::get(plain.port(), "/echo").headers.count("strict-transport-security"), 0u);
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

    // Made only now, after the check that the state folder holds no key. It supplies a sound key
    // that belongs to another certificate.
    const TlsCertificate own = loadCertificate("", "", state(), "");
    ASSERT_EQ(own.error, "");
    struct Case {
        std::string cert, key, wants;
    };
    // In order: a key of another pair, a certificate without its key, a path that does not exist,
    // and a key file given as the certificate.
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
    // Only the key goes; the certificate stays behind, and its text was read before so that the
    // failed load can be shown to leave it alone.
    std::filesystem::remove(madeKeyPath(state()));
    const TlsCertificate t = loadCertificate("", "", state(), "");
    EXPECT_NE(t.error.find("is missing"), std::string::npos) << t.error;
    EXPECT_EQ(test::readFile(madeCertificatePath(state())), cert);
    EXPECT_FALSE(std::filesystem::exists(madeKeyPath(state())));
}

} // namespace
} // namespace telq::web
