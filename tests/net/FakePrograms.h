#pragma once

// Fake stand-ins for the DNS-SD programs (dns-sd, avahi-publish-service,
// avahi-browse): shell scripts in a private directory put first on PATH for
// the life of the object, so no test needs avahi-daemon or D-Bus.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace karv::nettest {

class FakePrograms {
public:
    FakePrograms() {
        std::string pattern = (std::filesystem::temp_directory_path() / "karv-fake-XXXXXX").string();
        dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string{};
        const char* old = std::getenv("PATH");
        savedPath = old != nullptr ? old : "";
        // Only the system folders, so a real avahi tool never answers.
        ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    }
    ~FakePrograms() {
        ::setenv("PATH", savedPath.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // A script `name` running `body` after recording its arguments (one per
    // line, the program's own name first) in "<name>.argv". The variable
    // LOG is the folder for further records.
    // `prelude` runs before the record is written, so a test that waited
    // for the record knows it has run (signal traps go there).
    void add(const std::string& name, const std::string& body, const std::string& prelude = "") {
        const std::string path = dir + "/" + name;
        std::ofstream out(path);
        out << "#!/bin/sh\nLOG='" << dir << "'\n" << prelude << "\n"
            << "{ basename \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$LOG/"
            << name << ".argv.tmp\"\nmv \"$LOG/" << name << ".argv.tmp\" \"$LOG/" << name
            << ".argv\"\n"
            << body << "\n";
        out.close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // `name` runs an existing program (such as /bin/false).
    void link(const std::string& name, const std::string& target) {
        std::filesystem::create_symlink(target, dir + "/" + name);
    }

    // A script that stays running; on SIGTERM it records "TERM" in
    // "<name>.signals" and exits, or (ignoreTerm) records it and goes on.
    // The shell runs a trap only once the command it waits for in the
    // foreground has ended, and a short sleep can take longer than the half
    // second a caller allows before SIGKILL on a loaded machine. So it sleeps
    // in the background and waits with the `wait` builtin, which a trapped
    // signal interrupts at once; the trap ends that sleep too.
    void addLongRunning(const std::string& name, bool ignoreTerm) {
        const std::string record = "echo TERM >> \"$LOG/" + name + ".signals\"; kill $! 2>/dev/null";
        add(name, "while :; do sleep 1 & wait $!; done",
            std::string("trap '") + record + (ignoreTerm ? "" : "; exit 0") + "' TERM");
    }

    // The lines of a record file, waiting up to `wait` for it to appear.
    std::vector<std::string> lines(const std::string& file,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(20000)) const {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!std::filesystem::exists(dir + "/" + file) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<std::string> result;
        std::ifstream in(dir + "/" + file);
        std::string line;
        while (std::getline(in, line)) result.push_back(line);
        return result;
    }
    bool exists(const std::string& file) const { return std::filesystem::exists(dir + "/" + file); }

    std::string dir;

private:
    std::string savedPath;
};

}  // namespace karv::nettest
