/*
 * Supplies the web server's certificate and key as PEM text, with a fingerprint for people to
 * compare. loadCertificate() drives it all: it takes the configured files, or else the pair in the
 * state folder, which it makes and writes when neither half exists. Whatever the source, the pair
 * then goes through the same two checks, first that the certificate can be read and then that the
 * key fits it. Failures travel as text in an error string, and the first one ends the work.
 */
#include "web/TlsCertificate.h"

#include "web/Users.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace telq::web {

namespace {

// Ten years: the office compares the fingerprint once, not every year.
constexpr std::time_t kValidity = 10L * 366 * 24 * 3600;

std::string gnutlsError(int rc) {
    return gnutls_strerror(rc);
}

bool readWhole(const std::string& path, std::string& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // out is replaced only once the file has opened; on failure it keeps what it had.
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Writes `bytes` under a temporary name with `mode`, then moves it into place.
bool writeFile(const std::string& path, const std::string& bytes, mode_t mode, std::string& error) {
    // The temporary file is in the same folder as its target, so the rename stays within one file
    // system and readers see the old file or the whole new one. A leftover from an interrupted run
    // is unlinked first, because O_EXCL refuses a name that exists.
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = fd >= 0 && ::fchmod(fd, mode) == 0; // whatever the umask
    std::size_t done = 0;
    // write() may take only part of the bytes, so the loop goes on from done. An interrupted call
    // is tried again, while any other error or a write of nothing ends it.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so that after a crash the final name does not stand for contents
    // that never reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close() comes first in the expression so that the descriptor is closed even when an earlier
    // step failed.
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // The text is built before the unlink, which may change errno.
        error = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    return ok;
}

// Turns the result of a gnutls export call into a string and frees the library's buffer. The
// export is itself an argument of this call, so d must be a reference: it is filled by the time
// the body reads it. An empty string means failure.
std::string exported(int rc, gnutls_datum_t& d, std::string& error) {
    if (rc < 0) {
        error = gnutlsError(rc);
        return {};
    }
    std::string out(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return out;
}

// A self-signed ECDSA P-256 certificate for a web server, signed with SHA-256.
bool makePair(const std::string& names, std::string& certPem, std::string& keyPem,
              std::string& error) {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Each way out below goes through this, which frees whichever handles were made and passes the
    // result on.
    auto done = [&](bool ok) {
        if (crt)
            gnutls_x509_crt_deinit(crt);
        if (key)
            gnutls_x509_privkey_deinit(key);
        return ok;
    };
    // From here each step runs only while rc is not negative, so the first error is the one
    // reported at the end.
    int rc = gnutls_x509_privkey_init(&key);
    if (rc >= 0)
        rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc >= 0)
        rc = gnutls_x509_crt_init(&crt);
    unsigned char serial[16];
    if (rc >= 0)
        rc = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
    // The top bit of a DER integer is its sign: a first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7f; // a positive number
    const std::time_t now = std::time(nullptr);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_version(crt, 3);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    // Starting an hour back lets a client whose clock runs a little behind accept the new
    // certificate at once.
    if (rc >= 0)
        rc = gnutls_x509_crt_set_activation_time(crt, now - 3600);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_expiration_time(crt, now + kValidity);
    const std::string common = "telq-archive";
    if (rc >= 0)
        rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, common.data(),
                                           static_cast<unsigned>(common.size()));
    std::size_t at = 0;
    while (rc >= 0 && at <= names.size()) {
        std::size_t comma = names.find(',', at);
        if (comma == std::string::npos)
            comma = names.size();
        const std::string name = names.substr(at, comma - at);
        at = comma + 1;
        if (name.empty())
            continue;
        // Clients look for a numeric address among the IP entries and not the DNS ones, so each
        // piece is tried as IPv4 (4 bytes), then IPv6 (16 bytes), and is a DNS name only if both
        // fail.
        unsigned char ip[16];
        if (::inet_pton(AF_INET, name.c_str(), ip) == 1)
            rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, 4,
                                                      GNUTLS_FSAN_APPEND);
        else if (::inet_pton(AF_INET6, name.c_str(), ip) == 1)
            rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, ip, 16,
                                                      GNUTLS_FSAN_APPEND);
        else
            rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                      static_cast<unsigned>(name.size()),
                                                      GNUTLS_FSAN_APPEND);
    }
    // Not a certificate authority; -1 leaves out the path length.
    if (rc >= 0)
        rc = gnutls_x509_crt_set_basic_constraints(crt, 0, -1);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
    if (rc >= 0)
        rc = gnutls_x509_crt_set_key(crt, key);
    // The certificate is its own issuer here. Signing comes last because the signature covers
    // every field set above.
    if (rc >= 0)
        rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    if (rc < 0) {
        error = "cannot make a certificate: " + gnutlsError(rc);
        return done(false);
    }
    gnutls_datum_t d{};
    certPem = exported(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &d), d, error);
    if (!certPem.empty())
        keyPem = exported(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d), d, error);
    return done(!certPem.empty() && !keyPem.empty());
}

// Whether the key belongs to the certificate, as the server will check at its start.
std::string checkPair(const std::string& certPem, const std::string& keyPem) {
    // Loads the pair into throwaway credentials, since gnutls refuses a key that does not match.
    // An empty result means that they fit.
    gnutls_certificate_credentials_t creds = nullptr;
    int rc = gnutls_certificate_allocate_credentials(&creds);
    if (rc >= 0) {
        const gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(certPem.data())),
                               static_cast<unsigned>(certPem.size())};
        const gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                               static_cast<unsigned>(keyPem.size())};
        rc = gnutls_certificate_set_x509_key_mem(creds, &c, &k, GNUTLS_X509_FMT_PEM);
    }
    if (creds)
        gnutls_certificate_free_credentials(creds);
    return rc < 0 ? gnutlsError(rc) : std::string();
}

} // namespace

std::string madeCertificatePath(const std::string& stateDir) {
    return stateDir + "/certificate.pem";
}

std::string madeKeyPath(const std::string& stateDir) {
    return stateDir + "/certificate-key.pem";
}

// Gives the SHA-256 digest as 32 upper-case pairs joined by colons, 95 characters in all, or an
// empty string when the text is no certificate.
std::string certificateFingerprint(const std::string& pem) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0)
        return {};
    const gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                           static_cast<unsigned>(pem.size())};
    std::string out;
    unsigned char digest[32];
    std::size_t size = sizeof digest;
    if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_PEM) >= 0 &&
        gnutls_x509_crt_get_fingerprint(crt, GNUTLS_DIG_SHA256, digest, &size) >= 0) {
        char hex[4];
        for (std::size_t i = 0; i < size; ++i) {
            std::snprintf(hex, sizeof hex, "%02X", digest[i]);
            out += (i ? ":" : "") + std::string(hex);
        }
    }
    gnutls_x509_crt_deinit(crt);
    return out;
}

TlsCertificate loadCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& stateDir, const std::string& names) {
    TlsCertificate out;
    if (certificateFile.empty() != keyFile.empty()) {
        out.error = "Certificate and Key go together: set both or neither";
        return out;
    }
    std::string certPath = certificateFile, keyPath = keyFile;
    if (certPath.empty()) {
        certPath = madeCertificatePath(stateDir);
        keyPath = madeKeyPath(stateDir);
        struct stat st {};
        const bool haveCert = ::stat(certPath.c_str(), &st) == 0;
        const bool haveKey = ::stat(keyPath.c_str(), &st) == 0;
        if (haveCert != haveKey) {
            // Half a pair is someone's doing: not replaced behind their back.
            out.error = (haveCert ? keyPath : certPath) + " is missing beside " +
                        (haveCert ? certPath : keyPath) + "; remove both to have a new pair made";
            return out;
        }
        if (!haveCert) {
            if (!makePair(names, out.certificatePem, out.keyPem, out.error))
                return out;
            // Both files are readable by the owner alone, and made is set only when both are in
            // place.
            if (!writeFile(keyPath, out.keyPem, 0600, out.error) ||
                !writeFile(certPath, out.certificatePem, 0600, out.error))
                return out;
            out.made = true;
        } else {
            // A pair an earlier version made with its certificate 0644: the state folder's
            // files are the service's alone.
            for (const std::string& path : {certPath, keyPath})
                keepPrivate(path, false);
        }
    }
    // A pair made just now is already in memory and is not read back.
    if (!out.made && (!readWhole(certPath, out.certificatePem, out.error) ||
                      !readWhole(keyPath, out.keyPem, out.error)))
        return out;
    out.fingerprint = certificateFingerprint(out.certificatePem);
    if (out.fingerprint.empty()) {
        out.error = certPath + ": no PEM certificate";
        return out;
    }
    // On a mismatch the PEM texts stay filled in, so a caller has to look at error and not at
    // whether they are empty.
    if (auto why = checkPair(out.certificatePem, out.keyPem); !why.empty())
        out.error = keyPath + " does not go with " + certPath + ": " + why;
    return out;
}

} // namespace telq::web
