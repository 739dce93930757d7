/*
 * Loads libcurl at run time with dlopen, binds the seven easy-interface functions into a
 * CurlLibrary, and runs the global init once. load keeps one instance per library name behind a
 * mutex, so concurrent first calls share a single open and later calls get the cached pointer.
 */
#include "net/enet/CurlLibrary.h"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "model/SharedLibrary.h"

namespace karv::enet {

namespace {

std::unique_ptr<CurlLibrary> open(const std::string& name) {
    // Never closed: libcurl and its TLS libraries keep global state and exit
    // handlers that must outlive every transfer.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto library = std::make_unique<CurlLibrary>();
    // If any function is missing, nullptr is returned rather than a partly bound table.
    if (!bindSymbol(handle, "curl_global_init", library->globalInit) ||
        !bindSymbol(handle, "curl_easy_init", library->easyInit) ||
        !bindSymbol(handle, "curl_easy_setopt", library->easySetopt) ||
        !bindSymbol(handle, "curl_easy_perform", library->easyPerform) ||
        !bindSymbol(handle, "curl_easy_getinfo", library->easyGetinfo) ||
        !bindSymbol(handle, "curl_easy_cleanup", library->easyCleanup) ||
        !bindSymbol(handle, "curl_easy_strerror", library->easyStrerror)) {
        return nullptr;
    }
    library->globalInit(CURL_GLOBAL_ALL);
    return library;
}

}  // namespace

const CurlLibrary* CurlLibrary::load(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<CurlLibrary>> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = loaded.find(name);
    // A failed open is stored as nullptr too, so later calls with that name return nullptr without
    // trying again.
    if (it == loaded.end()) it = loaded.emplace(name, open(name)).first;
    return it->second.get();
}

}  // namespace karv::enet
