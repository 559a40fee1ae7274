#pragma once
// Names of a recording's work file: <serial>-<datetime>_<datetime>_<serial no>_<extension no>
// __STEREO_.wav in the work folder, e.g. 12345-20240305090741_20240305090741_12345_201__STEREO_.wav
#include <array>
#include <cstdint>
#include <ctime>
#include <string>

namespace telq {

// The 16-byte local date-time record kept in the shared block's RecStartTime (SYSTEMTIME order).
struct SystemTime {
    std::uint16_t wYear = 0;
    std::uint16_t wMonth = 0;     // 1..12
    std::uint16_t wDayOfWeek = 0; // 0 = Sunday
    std::uint16_t wDay = 0;
    std::uint16_t wHour = 0;
    std::uint16_t wMinute = 0;
    std::uint16_t wSecond = 0;
    std::uint16_t wMilliseconds = 0;

    std::array<std::uint8_t, 16> toBytes() const; // little-endian, in field order
    bool operator==(const SystemTime&) const = default;
};

SystemTime systemTimeFrom(const std::tm& local, std::uint16_t milliseconds = 0);

// Serial and extension numbers take at most this many characters of their settings.
inline constexpr std::size_t kRecNameFieldChars = 5;

struct RecFileNameInput {
    std::string workFolder; // UTF-8, like every text here
    std::string deviceName;
    std::string serialNumber;
    std::string extensionNumber;
    SystemTime localTime; // read once at the start of the recording
    std::uint32_t tickMs = 0;
};

struct RecFileNames {
    std::string recFilePath; // workFolder + "/" + orgFileName
    std::string orgFileName;
    std::string recFileName; // the block's copy of orgFileName
    SystemTime recStartTime;
    std::uint32_t recStartTick = 0;
};

// Serial text: "xTELQ" when the device name lacks "TEL-Q", else the serial number's first five
// characters, with "/" made "_" so that the name stays one file in the work folder. The numbers
// are the serial text and the extension's first five characters read as decimal integers
// (leading digits, 0 when there are none).
RecFileNames makeRecFileName(const RecFileNameInput& in);

// The serial text alone, as the names begin with it.
std::string recSerialText(const std::string& deviceName, const std::string& serialNumber);

} // namespace telq
