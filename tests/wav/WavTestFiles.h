/*
 * A TempDir deletes its folder with everything in it when it goes out of scope, so a test has to
 * read its files back while the object lives.
 */
#pragma once
// Temporary folder and little byte helpers shared by the WAV tests.
#include "support/WavBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace wavtest {

using telq::test::Bytes;
using telq::test::get32;
using telq::test::put;
using telq::test::put16;
using telq::test::put32;
using telq::test::samples;
using telq::test::set32;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "telq-wav-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            ADD_FAILURE() << "mkdtemp failed";
        // Taken after the call, because mkdtemp writes the real name over the X's.
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// A file that can't be opened gives empty Bytes, just like an empty file.
inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

} // namespace wavtest
