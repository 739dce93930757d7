#pragma once

#include <curl/curl.h>

#include <string>

namespace karv::enet {

// libcurl's easy interface, loaded when the broker client first asks a broker
// for ports: the program and the modes that never talk to a broker do not map
// libcurl and the thirty-odd libraries it pulls in at start-up.
struct CurlLibrary {
    static constexpr const char* defaultName = "libcurl.so.4";

    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;

    // The library of that name, loaded and globally initialised once per
    // process (with CURL_GLOBAL_ALL) and kept for the program's lifetime;
    // nullptr when it cannot be loaded or lacks one of the functions above.
    static const CurlLibrary* load(const std::string& name = defaultName);
};

}  // namespace karv::enet
