#pragma once
// The alerts' way out, through libcurl: a mail over SMTP (smtps://, or smtp:// with STARTTLS)
// and a JSON POST to a webhook. Certificates are always verified (against the system's
// authorities, or a CaFile); no redirect is followed. A send gives up early when `stop` is set.
#include "delivery/Credentials.h"

#include <atomic>
#include <optional>
#include <string>

namespace telq::web {

// Once per process, before any thread sends.
void initAlertTransport();

// An address as libcurl reads it.
struct UrlParts {
    std::string scheme;    // lower case: "https", "smtp"
    std::string host;      // without brackets
    std::string port;      // as given, empty for the scheme's own
    bool withUser = false; // user or password written into it
    bool loopback = false; // 127.0.0.0/8, ::1 or localhost
    std::string error;     // why it is no address; empty when it is one
};
UrlParts parseUrl(const std::string& url);

// "scheme://host:port" of `url`: what the log may show of an address whose path or query may
// hold a receiver's secret token.
std::string shownUrl(const std::string& url);

struct SendResult {
    bool accepted = false;
    std::string error; // why not: libcurl's words, or the receiver's status
};

struct SmtpServer {
    std::string url;  // smtp://host:port or smtps://host:port
    std::string from; // the envelope's sender
    std::optional<delivery::Credentials> credentials;
    std::string caFile;
    bool requireTls = false; // smtp://: fail unless STARTTLS could be used
};

// Sends `message` (headers and body, CRLF) to `to`.
SendResult sendMail(const SmtpServer& server, const std::string& to, const std::string& message,
                    const std::atomic<bool>& stop);

// POSTs `json`; accepted on a 2xx answer.
SendResult postJson(const std::string& url, const std::string& caFile, const std::string& json,
                    const std::atomic<bool>& stop);

} // namespace telq::web
