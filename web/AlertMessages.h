#pragma once
// What an alert says: the mail (RFC 5322 with MIME: an RFC 2047 subject, a UTF-8 body in base64)
// and the webhook's JSON, both in Japanese, from a condition's change. No network here.
//
// Text that comes from a recorder (its PC's name, the condition's text) is made plain first:
// control characters, line and bidirectional marks and bytes that are no UTF-8 never reach a
// header, the body or the log as they are.
#include "web/Conditions.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace telq::web {

// One alert as it waits in the queue: the change and what it is sent as.
struct Alert {
    std::string id; // 128 random bits in hex: the mail's Message-ID, the JSON's id
    ConditionChange change;
    std::time_t queued = 0; // the mail's Date
};

// The condition in a few Japanese words ("応答なし") and in a sentence.
std::string_view conditionTitle(Condition c);
std::string_view conditionMeaning(Condition c);

// `text` as valid UTF-8 without control characters, line separators or bidirectional marks
// (each becomes '?'), cut on a character boundary before `maxBytes` and "…" put after it.
std::string plainText(std::string_view text, std::size_t maxBytes = 512);

// A mail address as SMTP takes it bare (local@domain, printable ASCII, no blanks, brackets,
// quotes or commas): true when it is one.
bool isPlainMailAddress(std::string_view address);

// A header's value as RFC 2047 encoded words (UTF-8, base64), folded so that each line stays
// short. ASCII text without '=' or '?' is given as it is.
std::string encodedHeaderWord(std::string_view utf8, std::size_t firstLineUsed);

// RFC 5322's date: "Mon, 14 Dec 2026 12:00:00 +0900" in the server's zone, English names.
std::string mailDate(std::time_t t);

// The time as people read it here: "2026-12-14 12:00:00 JST".
std::string localText(std::time_t t);

// The subject and the body of the alert's mail, decoded; and the whole message to `to`, with its
// headers, CRLF line ends, the body in base64.
std::string mailSubject(const Alert& a);
std::string mailBody(const Alert& a, const std::string& pageUrl);
std::string mailMessage(const Alert& a, const std::string& from, const std::string& to,
                        const std::string& pageUrl);

// The webhook's JSON: id, recorder, condition, state ("begin"/"clear"), since and at (ISO 8601
// with offset), text (one line an administrator reads) and page.
std::string webhookJson(const Alert& a, const std::string& pageUrl);

// One line of the service's log about the alert.
std::string alertSummary(const ConditionChange& c);

} // namespace telq::web
