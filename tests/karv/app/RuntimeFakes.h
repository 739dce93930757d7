#pragma once

#include <map>
#include <string>
#include <vector>

#include "karv/app/RuntimeInterfaces.h"

namespace karv::testing {

// In-memory preset store with switchable failures.
class FakePresetStore : public app::PresetStore {
public:
    std::map<std::string, std::string> texts;
    bool failSave = false;

    std::vector<std::string> list(std::string&) override {
        std::vector<std::string> names;
        for (const auto& [name, text] : texts) names.push_back(name);
        return names;
    }
    std::optional<std::string> load(const std::string& name, std::string& error) override {
        const auto it = texts.find(name);
        if (it == texts.end()) {
            error = "no stored preset " + name;
            return std::nullopt;
        }
        return it->second;
    }
    bool save(const std::string& name, const std::string& text, std::string& error) override {
        if (failSave) {
            error = "store is read-only";
            return false;
        }
        texts[name] = text;
        return true;
    }
    bool remove(const std::string& name, std::string&) override {
        texts.erase(name);
        return true;
    }
};

// External CAN backend that records its calls.
class FakeExternalCanBackend : public app::ExternalCanBackend {
public:
    struct Log {
        std::vector<std::string> calls;
        bool refuse = false;
        std::string error;
        int pumps = 0;
        control::ExternalCanAttachOptions lastOptions;
    };
    explicit FakeExternalCanBackend(Log& log) : log_(log) {}

    bool attach(const std::string& selector, const control::ExternalCanAttachOptions& options, VirtualBus&,
                std::string& error) override {
        log_.calls.push_back("attach " + selector);
        log_.lastOptions = options;
        if (log_.refuse) {
            error = "adapter refused";
            return false;
        }
        attached_ = true;
        return true;
    }
    void detach(VirtualBus&) override {
        log_.calls.push_back("detach");
        attached_ = false;
    }
    void pump(VirtualBus&) override { ++log_.pumps; }
    bool isAttached() const override { return attached_; }
    std::string lastError() const override { return log_.error; }

private:
    Log& log_;
    bool attached_ = false;
};

// On-board K-Line adapter that records what it is handed.
class FakeKLineAdapter : public app::KLineAdapter {
public:
    struct Log {
        std::vector<std::string> calls;
        bool open = false;
        bool keepLink = true;
        bool failOpen = false;
        KLineEndpoint lastEndpoint;
    };
    explicit FakeKLineAdapter(Log& log) : log_(log) {}

    bool busy() const override { return false; }
    bool linkReady() const override { return log_.open; }
    bool open(KLineEndpoint endpoint, const Clock&, std::string& error) override {
        log_.calls.push_back("open");
        log_.lastEndpoint = std::move(endpoint);
        if (log_.failOpen) {
            error = "no K-Line transceiver";
            return false;
        }
        log_.open = true;
        return true;
    }
    bool canKeepLink() const override { return log_.keepLink; }
    bool update(KLineEndpoint endpoint, std::string&) override {
        log_.calls.push_back("update");
        log_.lastEndpoint = std::move(endpoint);
        return true;
    }
    void close() override {
        log_.calls.push_back("close");
        log_.open = false;
    }
    bool isOpen() const override { return log_.open; }
    bool read(app::KLineMessage&) override { return false; }
    bool write(uint32_t, uint32_t, const std::vector<KLineResponse>&, std::string&) override { return true; }

private:
    Log& log_;
};

}  // namespace karv::testing
