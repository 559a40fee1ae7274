#include "core/RecFileName.h"

#include <cstdio>
#include <string_view>

namespace telq {
namespace {

// The first `count` characters of UTF-8 text, never splitting a character.
std::string firstChars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < count; ++chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return std::string(text.substr(0, i));
}

// atoi: optional white space and sign, then the leading digits; 0 when there are none.
int leadingNumber(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long value = 0;
    // Five characters at most reach this point, so the value cannot overflow.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
        value = value * 10 + (s[i] - '0');
    return static_cast<int>(negative ? -value : value);
}

} // namespace

std::array<std::uint8_t, 16> SystemTime::toBytes() const {
    const std::uint16_t fields[8] = {wYear, wMonth,  wDayOfWeek, wDay,
                                     wHour, wMinute, wSecond,    wMilliseconds};
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 8; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(fields[i]);
        b[2 * i + 1] = static_cast<std::uint8_t>(fields[i] >> 8);
    }
    return b;
}

SystemTime systemTimeFrom(const std::tm& t, std::uint16_t milliseconds) {
    SystemTime s;
    s.wYear = static_cast<std::uint16_t>(t.tm_year + 1900);
    s.wMonth = static_cast<std::uint16_t>(t.tm_mon + 1);
    s.wDayOfWeek = static_cast<std::uint16_t>(t.tm_wday);
    s.wDay = static_cast<std::uint16_t>(t.tm_mday);
    s.wHour = static_cast<std::uint16_t>(t.tm_hour);
    s.wMinute = static_cast<std::uint16_t>(t.tm_min);
    s.wSecond = static_cast<std::uint16_t>(t.tm_sec);
    s.wMilliseconds = milliseconds;
    return s;
}

std::string recSerialText(const std::string& deviceName, const std::string& serialNumber) {
    std::string serial = deviceName.find("TEL-Q") == std::string::npos
                             ? std::string("xTELQ")
                             : firstChars(serialNumber, kRecNameFieldChars);
    for (char& c : serial)
        if (c == '/')
            c = '_';
    return serial;
}

RecFileNames makeRecFileName(const RecFileNameInput& in) {
    const std::string serial = recSerialText(in.deviceName, in.serialNumber);
    const std::string extension = firstChars(in.extensionNumber, kRecNameFieldChars);

    const SystemTime& t = in.localTime;
    char date[32];
    char time[16];
    std::snprintf(date, sizeof date, "%d%02d%02d", t.wYear, t.wMonth, t.wDay);
    std::snprintf(time, sizeof time, "%02d%02d%02d", t.wHour, t.wMinute, t.wSecond);
    const std::string dateTime = std::string(date) + time;

    RecFileNames out;
    out.orgFileName = serial + "-" + dateTime + "_" + dateTime + "_" +
                      std::to_string(leadingNumber(serial)) + "_" +
                      std::to_string(leadingNumber(extension)) + "__STEREO_.wav";
    out.recFilePath = in.workFolder + "/" + out.orgFileName;
    out.recFileName = out.orgFileName;
    out.recStartTime = in.localTime;
    out.recStartTick = in.tickMs;
    return out;
}

} // namespace telq
