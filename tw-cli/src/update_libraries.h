#pragma once
// The network, TLS and archive libraries of `tw update`, opened by their sonames only when an
// update needs them, so that the recorder and the other commands never map them. Every entry point
// is typed from the library's own header and named as the library names it.

#include <expected>
#include <string>
#include <string_view>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zip.h>

namespace tw::update {

// `::` names the library's function, not the member named after it.
struct Curl {
    decltype(&::curl_global_init) curl_global_init;
    decltype(&::curl_easy_init) curl_easy_init;
    decltype(&::curl_easy_cleanup) curl_easy_cleanup;
    decltype(&::curl_easy_setopt) curl_easy_setopt;
    decltype(&::curl_easy_perform) curl_easy_perform;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo;
    decltype(&::curl_easy_strerror) curl_easy_strerror;
    decltype(&::curl_slist_append) curl_slist_append;
    decltype(&::curl_slist_free_all) curl_slist_free_all;
    decltype(&::curl_url) curl_url;
    decltype(&::curl_url_cleanup) curl_url_cleanup;
    decltype(&::curl_url_set) curl_url_set;
    decltype(&::curl_url_get) curl_url_get;
    decltype(&::curl_free) curl_free;
};

struct Crypto {
    decltype(&::EVP_Digest) EVP_Digest;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::X509_STORE_load_file) X509_STORE_load_file;
};

struct Ssl {
    decltype(&::SSL_CTX_get_cert_store) SSL_CTX_get_cert_store;
};

struct Zip {
    decltype(&::zip_error_init) zip_error_init;
    decltype(&::zip_error_fini) zip_error_fini;
    decltype(&::zip_error_strerror) zip_error_strerror;
    decltype(&::zip_source_buffer_create) zip_source_buffer_create;
    decltype(&::zip_source_free) zip_source_free;
    decltype(&::zip_open_from_source) zip_open_from_source;
    decltype(&::zip_discard) zip_discard;
    decltype(&::zip_get_num_entries) zip_get_num_entries;
    decltype(&::zip_get_name) zip_get_name;
    decltype(&::zip_strerror) zip_strerror;
    decltype(&::zip_stat_init) zip_stat_init;
    decltype(&::zip_stat_index) zip_stat_index;
    decltype(&::zip_fopen_index) zip_fopen_index;
    decltype(&::zip_fread) zip_fread;
    decltype(&::zip_fclose) zip_fclose;
    decltype(&::zip_file_strerror) zip_file_strerror;
};

// The names the libraries are opened by: the sonames of those the build was made with, or in a
// build made for the tests, the names TW_TEST_LIBCURL, TW_TEST_LIBCRYPTO, TW_TEST_LIBSSL and
// TW_TEST_LIBZIP give where they are set.
struct LibraryNames {
    std::string curl;
    std::string crypto;
    std::string ssl;
    std::string zip;

    static LibraryNames built_in();
    static LibraryNames for_this_build();
};

// Each library opened under `name` with every entry point above. Error:
// "can't load {name}, which `tw update` needs {purpose}: {the loader's text}", for a library
// that is not there and for one that lacks an entry point alike. The library stays loaded.
std::expected<Curl, std::string> load_curl(const std::string& name);
std::expected<Crypto, std::string> load_crypto(const std::string& name);
std::expected<Ssl, std::string> load_ssl(const std::string& name);
std::expected<Zip, std::string> load_zip(const std::string& name);

// The libraries under LibraryNames::for_this_build(), loaded on the first call and kept for the
// life of the process (libcurl initialised once); later calls give the first call's outcome.
std::expected<const Curl*, std::string> curl();
std::expected<const Crypto*, std::string> crypto();
std::expected<const Ssl*, std::string> ssl();
std::expected<const Zip*, std::string> zip();

}  // namespace tw::update
