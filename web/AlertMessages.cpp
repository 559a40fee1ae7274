/*
 * Turns one Alert into what is sent or logged: a finished mail, the webhook's JSON and a summary
 * line. Text from a recorder goes through plainText before it enters a subject, body or sentence;
 * plainText walks it with nextCodePoint and puts '?' for what that or unsafe refuses. mailMessage
 * stands on top of the mail side: it passes mailSubject through encodedHeaderWord and mailBody
 * through base64, and adds the headers around them. Nothing is kept between calls, but mailDate
 * and localText depend on the process's time zone.
 */
#include "web/AlertMessages.h"

#include "archive/CallRecord.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdio>

namespace telq::web {

namespace {

// The next code point of `text` at `at` (moved past it); -1 for a byte that starts no valid
// UTF-8 sequence (overlong forms and surrogates included), which is then skipped alone.
long nextCodePoint(std::string_view text, std::size_t& at) {
    // Plain char may be signed; the cast keeps every byte in 0 to 255 for the mask tests and
    // comparisons. `at` must lie inside the text, since its byte is read before any length is
    // checked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = byte(at);
    std::size_t length = 0;
    long cp = 0;
    // The smallest code point that needs the length chosen below. It exposes overlong forms: C0 AF
    // decodes to 0x2F, which is under 0x80 and so is refused, though its bit pattern is well
    // formed.
    long least = 0;
    if (b < 0x80) {
        ++at;
        return b;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, cp = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, cp = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, cp = b & 0x07, least = 0x10000;
    } else {
        ++at;
        return -1;
    }
    // A sequence cut short by the end of the text is refused before the loop can read past it.
    // Only the lead byte is skipped, as in each refusal here, so a valid character right after a
    // bad byte is still found.
    if (at + length > text.size()) {
        ++at;
        return -1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return -1;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives
        // 0xE9, "é".
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // The upper bound matters because the lead bytes F5 to F7 pass the mask test above: F5 80 80
    // 80 comes out as 0x140000, beyond Unicode's last code point.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++at;
        return -1;
    }
    at += length;
    return cp;
}

// Characters that could end a header line, forge a line of the log or turn text around.
bool unsafe(long cp) {
    // In order: the C0 controls, DEL with the C1 controls, the line and paragraph separators, the
    // direction marks, the embeddings and overrides, the isolates, and the byte order mark. Tab
    // and line feed count too, so text that has passed plainText is a single line.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

std::string base64(std::string_view bytes) {
    // The length from libsodium includes a terminating NUL: 3 bytes need 4 characters and 1 more,
    // so a string of 5 is filled and then cut to 4. The result is padded with '=' and has no line
    // breaks; mailMessage splits it into lines itself.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // its terminator
    return out;
}

std::string stateWord(const ConditionChange& c) {
    return c.begins ? "発生" : "解消";
}

// A ledger's finding links the page of the ledgers' verify beside the recorders' page.
std::string pageOf(const ConditionChange& c, const std::string& pageUrl) {
    constexpr std::string_view recorders = "/recorders";
    if (c.condition == Condition::Ledger && pageUrl.ends_with(recorders))
        return pageUrl.substr(0, pageUrl.size() - recorders.size()) + "/verify";
    return pageUrl;
}

// The name as the mail and the webhook's sentence show it. The placeholder stands in only when
// nothing is left of the name; a name of bad bytes alone becomes question marks and is kept.
std::string pcOf(const ConditionChange& c) {
    const std::string pc = plainText(c.pc, 128);
    return pc.empty() ? "(名前なし)" : pc;
}

} // namespace

// The switch has no default, so a compiler can warn when a Condition is added without its title.
// The views point at string literals and stay valid for good; a value outside the enumeration
// gives an empty title.
std::string_view conditionTitle(Condition c) {
    switch (c) {
    case Condition::Silent:
        return "応答なし";
    case Condition::Adapter:
        return "アダプタなし";
    case Condition::Outbox:
        return "送信待ちの滞留";
    case Condition::Disk:
        return "空き容量不足";
    case Condition::Clock:
        return "時計のずれ";
    case Condition::OneLane:
        return "片側無音";
    case Condition::NoCalls:
        return "通話なし";
    case Condition::Save:
        return "保存の失敗";
    case Condition::Ledger:
        return "台帳の検証";
    }
    return "";
}

std::string_view conditionMeaning(Condition c) {
    switch (c) {
    case Condition::Silent:
        return "録音機から状態の報告が届いていません(プログラムの終了、PC の電源断、"
               "保存先に届かないなど)。";
    case Condition::Adapter:
        return "TEL-Q アダプタが接続されていません。";
    case Condition::Outbox:
        return "録音した通話が送信待ちのまま、保存先に届いていません。";
    case Condition::Disk:
        return "ディスクの空き容量が警告の水準を下回っています。";
    case Condition::Clock:
        return "PC の時計がサーバーの時計とずれています。";
    case Condition::OneLane:
        return "最近の通話で片方の声が録音されていません(配線の不良のおそれ)。";
    case Condition::NoCalls:
        return "いつも通話のある時間に、通話が録音されていません。";
    case Condition::Save:
        return "最後の保存または送信に失敗しました。";
    case Condition::Ledger:
        return "録音機の台帳と保存先の通話を照合したところ、説明のつかない点が見つかりました"
               "(通話の欠落・改変、台帳の欠番・署名の不一致など)。";
    }
    return "";
}

// The limit applies to the output before the "…", which adds 3 bytes, so a result can be maxBytes
// + 3 long. With maxBytes 4, "あい" keeps "あ" (3 bytes), finds that 3 + 3 exceeds 4, and ends as
// "あ…". Text that fits exactly gets no "…".
std::string plainText(std::string_view text, std::size_t maxBytes) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const long cp = nextCodePoint(text, at);
        const bool keep = cp >= 0 && !unsafe(cp);
        // A refused character costs one byte whatever its own length, because a single '?'
        // replaces it: U+2028 takes three bytes in and one out.
        const std::size_t size = keep ? at - from : 1;
        if (out.size() + size > maxBytes) {
            out += "…";
            break;
        }
        if (keep)
            out.append(text.substr(from, at - from));
        else
            out += '?';
    }
    return out;
}

// A check of form, not of existence: one '@' with something on both sides, and only characters
// that need no quoting. What passes holds no line end and no angle bracket, so it can stand in a
// header line or between the brackets that sendMail adds.
bool isPlainMailAddress(std::string_view address) {
    if (address.empty() || address.size() > 254)
        return false;
    const std::size_t at = address.find('@');
    // A second '@' is looked for only after the first; the test for npos comes before it, so at +
    // 1 cannot wrap round there.
    if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
        address.find('@', at + 1) != std::string_view::npos)
        return false;
    for (const char ch : address) {
        const auto b = static_cast<unsigned char>(ch);
        if (b <= 0x20 || b >= 0x7F)
            return false;
        if (std::string_view("<>()[],;:\"\\").find(ch) != std::string_view::npos)
            return false;
    }
    return true;
}

std::string encodedHeaderWord(std::string_view utf8, std::size_t firstLineUsed) {
    // ASCII holding "=?" is encoded as well, or a mail reader could take it for an encoded word.
    // ASCII too long for the first line is also encoded, since only the encoded form is folded
    // here.
    bool plain = utf8.find("=?") == std::string_view::npos;
    for (const char ch : utf8)
        plain = plain && static_cast<unsigned char>(ch) >= 0x20 &&
                static_cast<unsigned char>(ch) < 0x7F;
    if (plain && firstLineUsed + utf8.size() <= 78)
        return std::string(utf8);
    // Each word holds at most 42 bytes (56 in base64, 68 with its frame), whole characters only.
    constexpr std::size_t kBytesPerWord = 42;
    std::string out;
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::size_t end = at;
        // Takes whole characters while the word stays within its limit; 14 Japanese characters of
        // 3 bytes fill it exactly. The code point itself is not needed, only how far `next` moved,
        // and a stray byte moves it by one.
        while (end < utf8.size()) {
            std::size_t next = end;
            nextCodePoint(utf8, next);
            if (next - at > kBytesPerWord)
                break;
            end = next;
        }
        if (end == at) // a character longer than a word cannot be: a stray byte alone
            end = at + 1;
        // The blank after the line break marks a continued header line. Readers drop white space
        // between two encoded words, so the decoded text has no gap where it was folded.
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + base64(utf8.substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

std::string mailDate(std::time_t t) {
    // Fixed tables, because strftime would take the names from the process's locale while the mail
    // format wants the English ones.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    ::localtime_r(&t, &local);
    // Seconds east of UTC. The sign is split off first so that hours and minutes are both computed
    // from a positive number: 32400 gives +0900, and -12600 gives 12600 / 3600 = 3 and 210 % 60 =
    // 30, so -0330.
    const long offset = local.tm_gmtoff;
    const long mag = offset < 0 ? -offset : offset;
    char out[64];
    std::snprintf(out, sizeof out, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld",
                  kDays[local.tm_wday % 7], local.tm_mday, kMonths[local.tm_mon % 12],
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  offset < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
    return out;
}

std::string localText(std::time_t t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char out[64];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S %Z", &local);
    return out;
}

// Still plain UTF-8, such as "TEL-Q 録音機 PC1: 応答なし(発生)"; mailMessage encodes it for the header.
std::string mailSubject(const Alert& a) {
    const ConditionChange& c = a.change;
    return "TEL-Q 録音機 " + pcOf(c) + ": " + std::string(conditionTitle(c.condition)) + "(" +
           stateWord(c) + ")";
}

// Lines end in a bare '\n' here; mailMessage makes them CRLF. The end time appears only for a
// condition that has cleared, and the detail and page lines are left out when they would be empty.
std::string mailBody(const Alert& a, const std::string& pageUrl) {
    const ConditionChange& c = a.change;
    const std::string pc = pcOf(c);
    const std::string title(conditionTitle(c.condition));
    std::string body = c.begins ? "録音機 " + pc + " で「" + title + "」が発生しました。\n"
                                : "録音機 " + pc + " の「" + title + "」が解消しました。\n";
    body += "\nPC: " + pc;
    body += "\n内容: " + title + " — " + std::string(conditionMeaning(c.condition));
    body += "\n状態: " + stateWord(c);
    body += "\n発生: " + localText(c.since);
    if (!c.begins)
        body += "\n解消: " + localText(c.at);
    if (const std::string detail = plainText(c.text, 1024); !detail.empty())
        body += "\n詳細: " + detail;
    if (!pageUrl.empty())
        body += (c.condition == Condition::Ledger ? "\n\n台帳の検証: " : "\n\n録音機の一覧: ") +
                pageOf(c, pageUrl);
    body += "\n\nこのメールは telq-archive が自動で送っています。\n";
    return body;
}

// Date and Message-ID come from the alert and not from the moment of sending, so a message built
// again for the same alert keeps both. `from` and `to` are written into the headers as given and
// must already be plain addresses.
std::string mailMessage(const Alert& a, const std::string& from, const std::string& to,
                        const std::string& pageUrl) {
    // Without an '@', find gives npos, npos + 1 wraps to 0, and the whole of `from` serves as the
    // domain.
    std::string domain = from.substr(from.find('@') + 1);
    std::string m;
    m += "Date: " + mailDate(a.queued) + "\r\n";
    m += "From: " + from + "\r\n";
    m += "To: " + to + "\r\n";
    // 9 is the length of "Subject: ", which already takes up part of the first line.
    m += "Subject: " + encodedHeaderWord(mailSubject(a), 9) + "\r\n";
    m += "Message-ID: <" + a.id + ".telq-archive@" + domain + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=UTF-8\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Auto-Submitted: auto-generated\r\n";
    m += "\r\n";
    std::string lines;
    // Line ends must become CRLF before the encoding, because base64 hides them from anything that
    // would convert them on the way.
    for (char ch : mailBody(a, pageUrl)) {
        if (ch == '\n')
            lines += '\r';
        lines += ch;
    }
    const std::string encoded = base64(lines);
    // MIME allows at most 76 characters in a base64 line; the last line may be shorter.
    for (std::size_t at = 0; at < encoded.size(); at += 76)
        m += encoded.substr(at, 76) + "\r\n";
    return m;
}

std::string webhookJson(const Alert& a, const std::string& pageUrl) {
    const ConditionChange& c = a.change;
    // The sentence names one time only: the beginning for a condition that begins, the change for
    // one that clears. The fields `since` and `at` carry both in either case.
    std::string text = "TEL-Q 録音機 " + pcOf(c) + ": " + std::string(conditionTitle(c.condition)) +
                       "(" + stateWord(c) + "、" + localText(c.begins ? c.since : c.at) + ")";
    if (const std::string detail = plainText(c.text, 1024); !detail.empty())
        text += " " + detail;
    if (!pageUrl.empty())
        text += " " + pageOf(c, pageUrl);
    // The ordered type writes the keys in the order they are set here; the ordinary one would sort
    // them.
    nlohmann::ordered_json j;
    j["id"] = a.id;
    // The raw name, not the plainText form used in `text`; the JSON writer escapes its control
    // characters.
    j["recorder"] = c.pc;
    j["condition"] = std::string(conditionName(c.condition));
    j["state"] = c.begins ? "begin" : "clear";
    j["since"] = archive::isoLocalTime(c.since);
    j["at"] = archive::isoLocalTime(c.at);
    j["text"] = text;
    // Set even without a page address, so the key is present with an empty string.
    j["page"] = pageOf(c, pageUrl);
    // A PC's name that is no UTF-8 is sent with U+FFFD in place of its stray bytes.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// English and with conditionName, unlike the Japanese texts above. The name passes through
// plainText so that it cannot break the log's line.
std::string alertSummary(const ConditionChange& c) {
    return plainText(c.pc, 128) + " " + std::string(conditionName(c.condition)) + " " +
           (c.begins ? "begins" : "clears") + " (since " + archive::isoLocalTime(c.since) + ")";
}

} // namespace telq::web
