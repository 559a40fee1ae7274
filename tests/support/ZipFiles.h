#pragma once
// The files of a ZIP by name, read and written with libzip as anyone's tool would.
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <zip.h>

namespace telq::test {

// The files of a ZIP by name, read and changed with libzip as anyone's tool would.
struct Zip {
    static std::map<std::string, std::string> read(const std::string& path) {
        std::map<std::string, std::string> out;
        int err = 0;
        zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
        EXPECT_TRUE(za) << path;
        if (!za)
            return out;
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
            std::string bytes(st.size, '\0');
            zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
            EXPECT_EQ(zip_fread(f, bytes.data(), bytes.size()),
                      static_cast<zip_int64_t>(bytes.size()));
            zip_fclose(f);
            out[st.name] = std::move(bytes);
        }
        zip_discard(za);
        return out;
    }
    // A new ZIP at `path` of `files` (as someone who unpacked, changed and packed it again).
    static void write(const std::string& path, const std::map<std::string, std::string>& files) {
        std::filesystem::remove(path);
        int err = 0;
        zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
        ASSERT_TRUE(za);
        for (const auto& [name, bytes] : files) {
            zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
            ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
        }
        ASSERT_EQ(zip_close(za), 0);
    }
};

} // namespace telq::test
