#pragma once
// A GnuTLS client for the front's tests that trusts any certificate and notes the one it was
// shown, as a user comparing the fingerprint by hand would.
#include "HttpClient.h"

#include <gnutls/gnutls.h>

#include <cstdio>
#include <string>

namespace telq::test {

struct TlsReply {
    std::string fingerprint; // of the certificate the server showed
    std::string raw;
    bool handshake = false;
    std::string suite; // as GnuTLS describes the session: "(TLS1.3)-(ECDHE-SECP256R1)-…"
};

// `priority` (GnuTLS's syntax) offers only what it names; by default what GnuTLS offers.
inline TlsReply tlsGet(int port, const std::string& target, const char* priority = nullptr) {
    TlsReply out;
    const int fd = connectFrom("127.0.0.1", port);
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_session_t s = nullptr;
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_init(&s, GNUTLS_CLIENT);
    if (!priority || gnutls_priority_set_direct(s, priority, nullptr) < 0)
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
        if (char* desc = gnutls_session_get_desc(s)) {
            out.suite = desc;
            gnutls_free(desc);
        }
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

} // namespace telq::test
