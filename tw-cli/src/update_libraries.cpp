/*
 * Opens the shared libraries an update needs with dlopen and fills one table of function pointers
 * for each. The loaders take a library name and bind every entry point through an Opening, which
 * keeps the first failure as the error. The accessors at the end call the loaders under the names
 * chosen for this build and hold the outcome in function-local statics, so success and failure
 * alike are settled by the first call that completes. The pointers they hand out lead into those
 * statics and stay good until the process exits.
 */
#include "update_libraries.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include "tw/paths.h"
#include "update_settings.h"

namespace tw::update {

LibraryNames LibraryNames::built_in() {
    return LibraryNames{
        .curl = std::string(build_settings::libcurl),
        .crypto = std::string(build_settings::libcrypto),
        .ssl = std::string(build_settings::libssl),
        .zip = std::string(build_settings::libzip),
    };
}

LibraryNames LibraryNames::for_this_build() {
    LibraryNames n = built_in();
    // A build without test endpoints has this condition false at compile time, so the environment
    // can't redirect which libraries get loaded.
    if constexpr (build_settings::test_endpoints) {
        if (auto v = env_value("TW_TEST_LIBCURL")) n.curl = *v;
        if (auto v = env_value("TW_TEST_LIBCRYPTO")) n.crypto = *v;
        if (auto v = env_value("TW_TEST_LIBSSL")) n.ssl = *v;
        if (auto v = env_value("TW_TEST_LIBZIP")) n.zip = *v;
    }
    return n;
}

namespace {

// One library being opened: the entry points are bound one by one, and the first that is
// missing makes the error.
class Opening {
public:
    // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency is
    // reported at load and not in the middle of an update. RTLD_LOCAL keeps its symbols out of
    // later lookups by other libraries. `purpose` is kept as a view, so the caller's text must
    // outlive this object; the loaders pass literals.
    Opening(const std::string& name, std::string_view purpose) : name_(name), purpose_(purpose) {
        // Never closed: the entry points are kept for the life of the process.
        handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) fail();
    }

    // The function type comes from the table's member, and nothing checks it against `symbol`: a
    // wrong string still compiles and would call one function through another's signature.
    template <typename F>
    void bind(F& entry, const char* symbol) {
        entry = nullptr;
        // After the first failure the remaining binds only set their entry to null, so the error
        // names the first missing symbol. The dlerror call that follows clears any older message,
        // which fail() would otherwise report.
        if (handle_ == nullptr || !error_.empty()) return;
        ::dlerror();
        void* p = ::dlsym(handle_, symbol);
        if (p == nullptr) return fail();
        entry = reinterpret_cast<F>(p);
    }

    // Callers pass an rvalue, so T is the plain table type. A table with missing entries never
    // gets out, because any failed bind has set error_.
    template <typename T>
    std::expected<T, std::string> result(T&& entries) const {
        if (!error_.empty()) return std::unexpected(error_);
        return std::move(entries);
    }

private:
    // dlerror both returns and clears the loader's last message, so this has to run right after
    // the call that failed. It can also return null, which must not reach the formatter as a
    // string.
    void fail() {
        const char* why = ::dlerror();
        error_ = fmt::format("can't load {}, which `tw update` needs {}: {}", name_, purpose_,
                             why != nullptr ? why : "no reason given");
    }

    std::string name_;
    std::string_view purpose_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace

// Once one bind fails the others do nothing, so the list needs no check between its lines. An
// entry point added to the table also needs a line here, or it stays null in a table that reports
// success.
std::expected<Curl, std::string> load_curl(const std::string& name) {
    Opening lib(name, "to download releases");
    Curl c{};
    lib.bind(c.curl_global_init, "curl_global_init");
    lib.bind(c.curl_easy_init, "curl_easy_init");
    lib.bind(c.curl_easy_cleanup, "curl_easy_cleanup");
    lib.bind(c.curl_easy_setopt, "curl_easy_setopt");
    lib.bind(c.curl_easy_perform, "curl_easy_perform");
    lib.bind(c.curl_easy_getinfo, "curl_easy_getinfo");
    lib.bind(c.curl_easy_strerror, "curl_easy_strerror");
    lib.bind(c.curl_slist_append, "curl_slist_append");
    lib.bind(c.curl_slist_free_all, "curl_slist_free_all");
    lib.bind(c.curl_url, "curl_url");
    lib.bind(c.curl_url_cleanup, "curl_url_cleanup");
    lib.bind(c.curl_url_set, "curl_url_set");
    lib.bind(c.curl_url_get, "curl_url_get");
    lib.bind(c.curl_free, "curl_free");
    return lib.result(std::move(c));
}

std::expected<Crypto, std::string> load_crypto(const std::string& name) {
    Opening lib(name, "to check downloads");
    Crypto c{};
    lib.bind(c.EVP_Digest, "EVP_Digest");
    lib.bind(c.EVP_sha256, "EVP_sha256");
    lib.bind(c.X509_STORE_load_file, "X509_STORE_load_file");
    return lib.result(std::move(c));
}

// Reaching a context's certificate store is a libssl function, while loading a file into that
// store is in libcrypto, hence the separate tables.
std::expected<Ssl, std::string> load_ssl(const std::string& name) {
    Opening lib(name, "to trust an extra certificate authority");
    Ssl s{};
    lib.bind(s.SSL_CTX_get_cert_store, "SSL_CTX_get_cert_store");
    return lib.result(std::move(s));
}

// Three error readers are bound because libzip keeps errors in three places: a free-standing
// zip_error_t, an open archive and an open entry.
std::expected<Zip, std::string> load_zip(const std::string& name) {
    Opening lib(name, "to unpack releases");
    Zip z{};
    lib.bind(z.zip_error_init, "zip_error_init");
    lib.bind(z.zip_error_fini, "zip_error_fini");
    lib.bind(z.zip_error_strerror, "zip_error_strerror");
    lib.bind(z.zip_source_buffer_create, "zip_source_buffer_create");
    lib.bind(z.zip_source_free, "zip_source_free");
    lib.bind(z.zip_open_from_source, "zip_open_from_source");
    lib.bind(z.zip_discard, "zip_discard");
    lib.bind(z.zip_get_num_entries, "zip_get_num_entries");
    lib.bind(z.zip_get_name, "zip_get_name");
    lib.bind(z.zip_strerror, "zip_strerror");
    lib.bind(z.zip_stat_init, "zip_stat_init");
    lib.bind(z.zip_stat_index, "zip_stat_index");
    lib.bind(z.zip_fopen_index, "zip_fopen_index");
    lib.bind(z.zip_fread, "zip_fread");
    lib.bind(z.zip_fclose, "zip_fclose");
    lib.bind(z.zip_file_strerror, "zip_file_strerror");
    return lib.result(std::move(z));
}

namespace {

// Returns a pointer into `loaded`, so the argument must outlive every use of the result. The
// accessors pass statics; a temporary would leave the pointer dangling.
template <typename T>
std::expected<const T*, std::string> kept(const std::expected<T, std::string>& loaded) {
    if (!loaded) return std::unexpected(loaded.error());
    return &*loaded;
}

std::expected<Curl, std::string> load_and_init_curl() {
    auto c = load_curl(LibraryNames::for_this_build().curl);
    if (!c) return c;
    // Once, before any other call and before a second thread could make one.
    if (const CURLcode rc = c->curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return std::unexpected(fmt::format("can't set up the HTTP client: {}", c->curl_easy_strerror(rc)));
    }
    return c;
}

}  // namespace

// The language runs a local static's initialiser once even when threads race to it, and the others
// wait. That gives curl_global_init its single call on this path, and a failed load is not tried
// again.
std::expected<const Curl*, std::string> curl() {
    static const auto loaded = load_and_init_curl();
    return kept(loaded);
}

std::expected<const Crypto*, std::string> crypto() {
    static const auto loaded = load_crypto(LibraryNames::for_this_build().crypto);
    return kept(loaded);
}

std::expected<const Ssl*, std::string> ssl() {
    static const auto loaded = load_ssl(LibraryNames::for_this_build().ssl);
    return kept(loaded);
}

std::expected<const Zip*, std::string> zip() {
    static const auto loaded = load_zip(LibraryNames::for_this_build().zip);
    return kept(loaded);
}

}  // namespace tw::update
