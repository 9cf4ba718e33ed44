/*
 * Turns a list of entries into the bytes of a finished archive. Entries are added to an archive
 * opened on a growing memory source, the flags of an entry set its compression and encryption, and
 * only closing the archive writes the data, which is then read back from the source. Failed checks
 * are reported through EXPECT, so they count against the running test without stopping it.
 */
#pragma once
// Zip archives made in memory for the update tests, with libzip's writer.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

namespace tw::test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool stored = false;     // no compression, so the content lies in the archive as is
    bool encrypted = false;  // with the password "secret"
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    EXPECT_NE(out, nullptr);
    // Closing the archive gives up its reference to the source. This second one keeps the written
    // buffer alive so it can be read back below.
    zip_source_keep(out);
    zip_t* zip = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    EXPECT_NE(zip, nullptr) << zip_error_strerror(&error);
    for (const auto& e : entries) {
        // The last argument 0 leaves the memory with the caller: libzip reads e.bytes when the
        // archive is closed, so the entries must stay unchanged until then.
        zip_source_t* in = zip_source_buffer(zip, e.bytes.data(), e.bytes.size(), 0);
        const zip_int64_t i = zip_file_add(zip, e.name.c_str(), in, ZIP_FL_ENC_UTF_8);
        EXPECT_GE(i, 0) << e.name << ": " << zip_strerror(zip);
        if (e.stored) zip_set_file_compression(zip, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        if (e.encrypted) {
            // The 1 asks whether libzip can encrypt with this method, not just decrypt; AES-256
            // steps in where it cannot.
            const zip_uint16_t method =
                zip_encryption_method_supported(ZIP_EM_TRAD_PKWARE, 1) ? ZIP_EM_TRAD_PKWARE : ZIP_EM_AES_256;
            EXPECT_EQ(zip_file_set_encryption(zip, static_cast<zip_uint64_t>(i), method, "secret"), 0);
        }
    }
    // Compression, encryption and writing all happen here, so problems with an entry's data can
    // first show at this point.
    EXPECT_EQ(zip_close(zip), 0) << zip_strerror(zip);

    std::string bytes;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(out, &st) == 0 && zip_source_open(out) == 0) {
        bytes.resize(st.size);
        const zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
        EXPECT_EQ(n, static_cast<zip_int64_t>(st.size));
        zip_source_close(out);
    }
    // Drops the reference taken by zip_source_keep, which frees the buffer; the bytes have been
    // copied out by now.
    zip_source_free(out);
    zip_error_fini(&error);
    return bytes;
}

}  // namespace tw::test
