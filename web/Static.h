#pragma once
// The pages' style sheet and script, compiled into the program: the office may have no internet,
// and the pages load nothing from elsewhere.
#include <optional>
#include <string_view>

namespace telq::web {

struct StaticFile {
    std::string_view contentType;
    std::string_view body;
};

// The file of an address under /static/; nullopt for any other.
std::optional<StaticFile> staticFile(std::string_view path);

} // namespace telq::web
