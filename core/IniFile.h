#pragma once
// INI file in Shift-JIS that keeps what it does not know: comments, unknown keys and sections,
// their order. Saving goes through a temporary file and a rename, so a crash never leaves half a
// file behind.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telq {

class IniFile {
public:
    // False when the file cannot be read (the content is then empty).
    bool load(const std::string& path);
    void parse(std::string_view bytes);

    // Texts are UTF-8. Sections and keys compare without regard to ASCII case; the first of
    // duplicate keys wins; surrounding blanks and one pair of double quotes are dropped.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    void setValue(std::string_view section, std::string_view key, std::string_view value);

    std::string serialize() const; // CP932 bytes
    bool save(const std::string& path) const;

private:
    struct Location {
        std::size_t sectionLine;
        std::size_t sectionEnd; // one past the section's last line
        std::optional<std::size_t> keyLine;
    };
    Location locate(std::string_view section, std::string_view key) const;

    std::vector<std::string> lines_; // UTF-8, without line ends
    std::string newline_ = "\r\n";
};

// An integer value read the way the desktop's profile functions read them: blanks, an optional
// sign and decimal digits; text after the digits is ignored, no digits gives 0, values past the
// 32-bit range stop at its ends. An absent key gives the default.
int readProfileInt(const std::optional<std::string>& text, int fallback);

} // namespace telq
