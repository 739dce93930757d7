/*
 * Stands in for the DNS-SD API with answers prepared by the test. Each browse, resolve and
 * queryRecord call hands back a SimulatedRef whose queue holds the replies to deliver. The
 * discovery code waits on socket() and calls process(), which runs one queued reply on the
 * caller's thread. The public members script the replies, and queried records every address query
 * made.
 */
#pragma once

// A scripted DNS-SD backend: every reference has a pipe that is readable while
// answers are queued, so discovery waits on it with select as on the real one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "kctl/client/DnsSd.h"

namespace karv::testing {

namespace dnssd = karv::client::dnssd;

class SimulatedRef : public dnssd::Ref {
public:
    // One byte is written per queued answer, so the read end stays readable exactly while answers
    // wait; non-blocking keeps process from hanging once the queue is empty.
    SimulatedRef() { (void)pipe2(pipe_, O_CLOEXEC | O_NONBLOCK); }
    ~SimulatedRef() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int socket() override { return pipe_[0]; }
    int32_t process() override {
        char byte;
        // No byte or no answer gives the error -65537 without calling back.
        if (::read(pipe_[0], &byte, 1) != 1 || answers_.empty()) return -65537;
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        answer();
        return 0;
    }
    void push(std::function<void()> answer) {
        answers_.push_back(std::move(answer));
        (void)!::write(pipe_[1], "x", 1);
    }

private:
    int pipe_[2] = {-1, -1};
    std::deque<std::function<void()>> answers_;
};

class SimulatedDnsSd : public dnssd::Api {
public:
    struct Browse {
        uint32_t flags = dnssd::kFlagAdd;
        uint32_t interfaceIndex = 1;
        std::string name;
        int32_t error = 0;
    };
    struct Resolve {
        std::string host;
        int port = 0;
        std::vector<std::string> txt;
        uint32_t interfaceIndex = 1;
    };

    std::vector<Browse> browses;
    std::map<std::string, Resolve> resolves;  // by instance name
    // Address answers by host target: IPv4 and IPv6 texts (the IPv6 ones with the
    // interface index they are received on).
    std::map<std::string, std::vector<std::pair<std::string, uint32_t>>> addresses;
    int32_t browseStart = 0;
    std::vector<std::string> queried;  // "host/type"

    int32_t browse(std::unique_ptr<dnssd::Ref>& ref, uint32_t, uint32_t, const std::string& type,
                   const std::string& domain, dnssd::BrowseReply reply) override {
        // A non-zero browseStart is returned as the start error, and ref is left unset.
        if (browseStart != 0) return browseStart;
        auto sim = std::make_unique<SimulatedRef>();
        for (const Browse& b : browses)
            sim->push([=] { reply(b.flags, b.interfaceIndex, b.error, b.name, type + ".", domain); });
        ref = std::move(sim);
        return 0;
    }

    int32_t resolve(std::unique_ptr<dnssd::Ref>& ref, uint32_t, uint32_t, const std::string& name,
                    const std::string&, const std::string&, dnssd::ResolveReply reply) override {
        auto sim = std::make_unique<SimulatedRef>();
        const auto found = resolves.find(name);
        // An unknown name queues nothing, so the ref never becomes readable.
        if (found != resolves.end()) {
            const Resolve r = found->second;
            std::string txt;
            // TXT data is built as length-prefixed strings: {"a=1","bb"} becomes byte 3, "a=1",
            // byte 2, "bb".
            for (const std::string& s : r.txt) txt += static_cast<char>(s.size()) + s;
            sim->push([=] { reply(0, r.interfaceIndex, 0, name, r.host, htons(static_cast<uint16_t>(r.port)), txt); });
        }
        ref = std::move(sim);
        return 0;
    }

    int32_t queryRecord(std::unique_ptr<dnssd::Ref>& ref, uint32_t, uint32_t interfaceIndex,
                        const std::string& host, uint16_t type, uint16_t, dnssd::QueryReply reply) override {
        queried.push_back(host + "/" + std::to_string(type));
        auto sim = std::make_unique<SimulatedRef>();
        std::vector<std::pair<std::string, uint32_t>> answers;
        // operator[] adds an empty entry for an unknown host. Type 1 takes only texts that parse
        // as IPv4 and type 28 only IPv6 ones, as raw 4 or 16 bytes, each with its own interface
        // index.
        for (const auto& [text, index] : addresses[host]) {
            unsigned char bytes[16];
            if (type == 1 && inet_pton(AF_INET, text.c_str(), bytes) == 1)
                answers.emplace_back(std::string(reinterpret_cast<char*>(bytes), 4), index);
            if (type == 28 && inet_pton(AF_INET6, text.c_str(), bytes) == 1)
                answers.emplace_back(std::string(reinterpret_cast<char*>(bytes), 16), index);
        }
        // With no matching address, one reply carries the error -65554 and empty data, on the
        // queried interface.
        if (answers.empty()) {
            sim->push([=] { reply(0, interfaceIndex, -65554, type, 1, std::string()); });
        }
        for (std::size_t i = 0; i < answers.size(); ++i) {
            // All but the last answer carry kFlagMoreComing: three addresses give Add|More,
            // Add|More, Add.
            const uint32_t flags = dnssd::kFlagAdd | (i + 1 < answers.size() ? dnssd::kFlagMoreComing : 0);
            const auto& [data, index] = answers[i];
            sim->push([=, data = data, index = index] { reply(flags, index, 0, type, 1, data); });
        }
        ref = std::move(sim);
        return 0;
    }
};

}  // namespace karv::testing
