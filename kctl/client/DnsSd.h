#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The few DNS-SD client operations that node discovery needs: start a browse,
// a resolve and an address record query, wait on each reference's socket,
// dispatch its answers to the callback, release it. Production code uses the
// system's DNS-SD library; tests supply scripted answers.
namespace karv::client::dnssd {

constexpr uint32_t kFlagMoreComing = 0x1;
constexpr uint32_t kFlagAdd = 0x2;

using BrowseReply = std::function<void(uint32_t flags, uint32_t interfaceIndex, int32_t error,
                                       const std::string& name, const std::string& type, const std::string& domain)>;
// port is in network byte order; txt holds the raw TXT record bytes.
using ResolveReply = std::function<void(uint32_t flags, uint32_t interfaceIndex, int32_t error,
                                        const std::string& fullName, const std::string& hostTarget, uint16_t port,
                                        const std::string& txt)>;
using QueryReply = std::function<void(uint32_t flags, uint32_t interfaceIndex, int32_t error, uint16_t recordType,
                                      uint16_t recordClass, const std::string& data)>;

// One service reference; destroying it releases the reference.
class Ref {
public:
    virtual ~Ref() = default;
    // The socket that becomes readable when answers arrive (negative when unavailable).
    virtual int socket() = 0;
    // Reads the pending answers and runs the callback; non-zero on failure.
    virtual int32_t process() = 0;
};

class Api {
public:
    virtual ~Api() = default;
    // Each returns 0 and sets `ref`, or a non-zero error code.
    virtual int32_t browse(std::unique_ptr<Ref>& ref, uint32_t flags, uint32_t interfaceIndex, const std::string& type,
                           const std::string& domain, BrowseReply reply) = 0;
    virtual int32_t resolve(std::unique_ptr<Ref>& ref, uint32_t flags, uint32_t interfaceIndex,
                            const std::string& name, const std::string& type, const std::string& domain,
                            ResolveReply reply) = 0;
    virtual int32_t queryRecord(std::unique_ptr<Ref>& ref, uint32_t flags, uint32_t interfaceIndex,
                                const std::string& fullName, uint16_t recordType, uint16_t recordClass,
                                QueryReply reply) = 0;
};

// The system's DNS-SD library (avahi's compatibility library on Linux).
Api& systemApi();

}  // namespace karv::client::dnssd
