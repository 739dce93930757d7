/*
 * Adapts the system DNS-SD C library to the Api and Ref interfaces that discovery code calls. Each
 * operation allocates a SystemRef holding the caller's std::function, starts the C call with that
 * object's address as context, and hands the object to the caller only when the call succeeds. The
 * static C callbacks below cast the context back, replace null strings with empty ones and forward
 * everything to the stored function. Destroying the Ref deallocates the service reference, and
 * systemApi hands out one shared instance.
 */
#include "kctl/client/DnsSd.h"

#include <dns_sd.h>

#include <cstdlib>

namespace karv::client::dnssd {

namespace {

// Owns one DNSServiceRef together with the callback its answers go to; the C library keeps a raw
// pointer to this heap object as context, so it must stay alive while process() can still run
// callbacks.
template <typename Reply>
class SystemRef : public Ref {
public:
    explicit SystemRef(Reply reply) : reply(std::move(reply)) {}
    // A null ref means the start call failed or never happened, so there is nothing to release.
    ~SystemRef() override {
        if (ref) DNSServiceRefDeallocate(ref);
    }
    // Callers wait on this descriptor and call process() once it is readable.
    int socket() override { return DNSServiceRefSockFD(ref); }
    // Blocks until one reply arrives and dispatches it to the browsed, resolved or addressed
    // callback below.
    int32_t process() override { return DNSServiceProcessResult(ref); }

    DNSServiceRef ref = nullptr;
    Reply reply;
};

// Trampoline for DNSServiceBrowse: the context is always a SystemRef<BrowseReply> because only
// browse passes this function.
void DNSSD_API browsed(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
                       const char* name, const char* type, const char* domain, void* context) {
    auto* self = static_cast<SystemRef<BrowseReply>*>(context);
    self->reply(flags, interfaceIndex, error, name ? name : "", type ? type : "", domain ? domain : "");
}

void DNSSD_API resolved(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
                        const char* fullName, const char* hostTarget, uint16_t port, uint16_t txtLength,
                        const unsigned char* txt, void* context) {
    auto* self = static_cast<SystemRef<ResolveReply>*>(context);
    // The TXT bytes are copied with their explicit length, so embedded zero bytes are kept; a null
    // pointer yields an empty string.
    self->reply(flags, interfaceIndex, error, fullName ? fullName : "", hostTarget ? hostTarget : "", port,
                txt ? std::string(reinterpret_cast<const char*>(txt), txtLength) : std::string());
}

void DNSSD_API addressed(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex, DNSServiceErrorType error,
                         const char*, uint16_t recordType, uint16_t recordClass, uint16_t length, const void* data,
                         uint32_t, void* context) {
    auto* self = static_cast<SystemRef<QueryReply>*>(context);
    // The record data is copied as raw bytes of the given length, e.g. four bytes for an IPv4
    // address record.
    self->reply(flags, interfaceIndex, error, recordType, recordClass,
                data ? std::string(static_cast<const char*>(data), length) : std::string());
}

class SystemApi : public Api {
public:
    // The last argument 0 keeps any value already set in the environment.
    SystemApi() {
        // Avahi's compatibility layer would otherwise print a warning on first use.
        setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    }

    int32_t browse(std::unique_ptr<Ref>& out, uint32_t flags, uint32_t interfaceIndex, const std::string& type,
                   const std::string& domain, BrowseReply reply) override {
        auto self = std::make_unique<SystemRef<BrowseReply>>(std::move(reply));
        const int32_t code =
            DNSServiceBrowse(&self->ref, flags, interfaceIndex, type.c_str(), domain.c_str(), &browsed, self.get());
        // self.get() was handed to the C library, and moving the unique_ptr does not move the
        // object, so the context stays valid. On failure the ref is cleared so the destructor
        // skips deallocation, and self is freed on return.
        if (code == kDNSServiceErr_NoError) out = std::move(self);
        else self->ref = nullptr;
        return code;
    }

    int32_t resolve(std::unique_ptr<Ref>& out, uint32_t flags, uint32_t interfaceIndex, const std::string& name,
                    const std::string& type, const std::string& domain, ResolveReply reply) override {
        auto self = std::make_unique<SystemRef<ResolveReply>>(std::move(reply));
        const int32_t code = DNSServiceResolve(&self->ref, flags, interfaceIndex, name.c_str(), type.c_str(),
                                               domain.c_str(), &resolved, self.get());
        if (code == kDNSServiceErr_NoError) out = std::move(self);
        else self->ref = nullptr;
        return code;
    }

    int32_t queryRecord(std::unique_ptr<Ref>& out, uint32_t flags, uint32_t interfaceIndex,
                        const std::string& fullName, uint16_t recordType, uint16_t recordClass,
                        QueryReply reply) override {
        auto self = std::make_unique<SystemRef<QueryReply>>(std::move(reply));
        const int32_t code = DNSServiceQueryRecord(&self->ref, flags, interfaceIndex, fullName.c_str(), recordType,
                                                   recordClass, &addressed, self.get());
        if (code == kDNSServiceErr_NoError) out = std::move(self);
        else self->ref = nullptr;
        return code;
    }
};

}  // namespace

// A function-local static, built on first call, so the environment variable is set before the
// first DNS-SD use.
Api& systemApi() {
    static SystemApi api;
    return api;
}

}  // namespace karv::client::dnssd
