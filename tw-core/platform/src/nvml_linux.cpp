/*
 * Loads the NVIDIA management library at run time and reads temperature, throttle reasons and name
 * of the first GPU through it, so the program starts without the library. NvmlSession::load opens
 * and initialises it and fills a table of function pointers; device0 then gives the handle that
 * the other queries take. A missing function or a failed call comes out as an absent value. The
 * destructor shuts the library down and unloads it.
 */
#include <dlfcn.h>

#include <cstring>

#include "tw/platform/sensor_sources.h"
#include "tw/unicode.h"

namespace tw::platform {

namespace {

// The few NVML prototypes used here; the library itself is found at run time.
using nvml_return = int;
constexpr nvml_return nvml_success = 0;
constexpr int nvml_temperature_gpu = 0;
using nvml_device = void*;

using init_fn = nvml_return (*)();
using shutdown_fn = nvml_return (*)();
using handle_by_index_fn = nvml_return (*)(unsigned int, nvml_device*);
using temperature_fn = nvml_return (*)(nvml_device, int, unsigned int*);
using throttle_reasons_fn = nvml_return (*)(nvml_device, unsigned long long*);
using name_fn = nvml_return (*)(nvml_device, char*, unsigned int);

// The symbol is not checked against F: the function type given must match the library's real
// signature. A symbol that is not there gives null.
template <typename F>
F bind(void* handle, const char* symbol) {
    return reinterpret_cast<F>(::dlsym(handle, symbol));
}

}  // namespace

struct NvmlSession::Api {
    shutdown_fn shutdown = nullptr;
    handle_by_index_fn handle_by_index = nullptr;
    temperature_fn temperature = nullptr;
    throttle_reasons_fn throttle_reasons = nullptr;
    name_fn name = nullptr;
};

// Returns null when the library cannot be opened, lacks the init function or fails to initialise;
// in the last two cases it is unloaded first. The other symbols may be missing without failing the
// load, as their pointers are tested before use.
std::unique_ptr<NvmlSession> NvmlSession::load(const std::string& library) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto init = bind<init_fn>(handle, "nvmlInit_v2");
    if (init == nullptr || init() != nvml_success) {
        ::dlclose(handle);
        return nullptr;
    }
    auto api = std::make_unique<Api>();
    api->shutdown = bind<shutdown_fn>(handle, "nvmlShutdown");
    api->handle_by_index = bind<handle_by_index_fn>(handle, "nvmlDeviceGetHandleByIndex_v2");
    api->temperature = bind<temperature_fn>(handle, "nvmlDeviceGetTemperature");
    api->throttle_reasons = bind<throttle_reasons_fn>(handle, "nvmlDeviceGetCurrentClocksThrottleReasons");
    api->name = bind<name_fn>(handle, "nvmlDeviceGetName");
    return std::unique_ptr<NvmlSession>(new NvmlSession(handle, std::move(api)));
}

NvmlSession::NvmlSession(void* handle, std::unique_ptr<Api> api) : handle_(handle), api_(std::move(api)) {}

// Shutdown has to run before dlclose, since its code lives in the library being unloaded. Device
// handles from device0 end with the session too.
NvmlSession::~NvmlSession() {
    if (api_->shutdown != nullptr) api_->shutdown();
    ::dlclose(handle_);
}

std::optional<NvmlSession::Device> NvmlSession::device0() {
    if (api_->handle_by_index == nullptr) return std::nullopt;
    nvml_device d = nullptr;
    if (api_->handle_by_index(0, &d) != nvml_success) return std::nullopt;
    return d;
}

std::optional<std::uint32_t> NvmlSession::temperature(Device d) {
    if (api_->temperature == nullptr) return std::nullopt;
    unsigned int t = 0;
    if (api_->temperature(d, nvml_temperature_gpu, &t) != nvml_success) return std::nullopt;
    return t;
}

std::optional<std::uint64_t> NvmlSession::throttle_reasons(Device d) {
    if (api_->throttle_reasons == nullptr) return std::nullopt;
    unsigned long long r = 0;
    if (api_->throttle_reasons(d, &r) != nvml_success) return std::nullopt;
    return r;
}

std::optional<std::string> NvmlSession::name(Device d) {
    if (api_->name == nullptr) return std::nullopt;
    char buf[96] = {};
    if (api_->name(d, buf, sizeof buf) != nvml_success) return std::nullopt;
    // strnlen stops at the end of the buffer, so a result of 96 means that no NUL was written; a
    // name may hold at most 95 bytes.
    const std::size_t len = ::strnlen(buf, sizeof buf);
    if (len == sizeof buf) return std::nullopt;  // not terminated
    std::string s(buf, len);
    // A name that the UTF-8 check would alter is dropped whole rather than returned in changed
    // form.
    if (tw::unicode::valid_utf8(s) != s) return std::nullopt;
    return s;
}

}  // namespace tw::platform
