// scripts/virtual-line on audio servers of the test's own (each in a private runtime folder, so
// the shared line is never touched): on PulseAudio and on PipeWire, with and without an output of
// the server's own, the line never is the default output.
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

using namespace telq;

namespace {

namespace fs = std::filesystem;

constexpr const char* kLine = "telq_line";
constexpr const char* kSpeakers = "telq_speakers";
constexpr const char* kDesk = "desk"; // the server's own output, as a sound card's would be

struct Result {
    int status = -1;
    std::string out;
};

// Runs `command` with bash against the server in `rt` alone; what it prints, stderr too.
Result run(const std::string& rt, const std::string& command) {
    const std::string line = "env -u PULSE_SERVER XDG_RUNTIME_DIR='" + rt +
                             "' PULSE_CLIENTCONFIG='" + rt + "/client.conf' bash -c '" + command +
                             "' 2>&1";
    Result r;
    FILE* p = ::popen(line.c_str(), "r");
    if (!p)
        return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p))
        r.out.append(buf.data(), n);
    r.status = ::pclose(p);
    return r;
}

std::string script(const char* name) {
    return std::string(TELQ_SOURCE_DIR) + "/scripts/" + name;
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// An audio server in its own runtime folder, ended with the test.
class Server {
public:
    Server(const std::string& kind, bool ownOutput) : kind_(kind) {
        fs::create_directories(rt_);
        fs::permissions(rt_, fs::perms::owner_all, fs::perm_options::replace);
        test::writeFile(rt_ + "/client.conf", "autospawn = no\n");
        if (kind == "pipewire") {
            started_ = sh(script("pipewire-session") + " start").status == 0;
            if (started_ && ownOutput)
                started_ = sh("pactl load-module module-null-sink sink_name=desk >/dev/null && "
                              "for i in $(seq 50); do [ \"$(pactl get-default-sink)\" = desk ] && "
                              "exit 0; sleep 0.1; done; exit 1")
                               .status == 0;
        } else if (ownOutput) {
            // A PulseAudio server with a sink of its own; virtual-line finds it as the desktop's.
            test::writeFile(rt_ + "/server.pa", ".fail\nload-module module-native-protocol-unix\n"
                                                "load-module module-null-sink sink_name=desk\n");
            fs::create_directories(rt_ + "/state");
            started_ = sh("PULSE_STATE_PATH=" + rt_ + "/state pulseaudio -n -F " + rt_ +
                          "/server.pa --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes "
                          "--log-target=file:" +
                          rt_ +
                          "/pulse.log && for i in $(seq 50); do pactl info >/dev/null && "
                          "exit 0; sleep 0.1; done; exit 1")
                           .status == 0;
            ownPulse_ = started_;
        } else {
            started_ = true; // virtual-line starts one
        }
    }
    ~Server() {
        sh(script("virtual-line") + " stop; " + script("virtual-line") + " stop");
        if (kind_ == "pipewire")
            sh(script("pipewire-session") + " stop");
        if (ownPulse_)
            sh("kill $(cat " + rt_ + "/pulse/pid)");
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool started() const { return started_; }
    Result sh(const std::string& command) const { return run(rt_, command); }
    Result line(const std::string& args) const { return sh(script("virtual-line") + " " + args); }
    std::string defaultSink() const {
        std::string s = sh("pactl get-default-sink").out;
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }
    bool hasSink(const std::string& name) const {
        return sh("pactl list short sinks | cut -f2 | grep -qx " + name).status == 0;
    }

private:
    test::TempDir dir_;
    std::string rt_ = dir_ / "run";
    std::string kind_;
    bool ownPulse_ = false;
    bool started_ = false;
};

TEST(VirtualLine, IsNeverTheDefaultOutputOnEitherServerWithOrWithoutAnOutputOfItsOwn) {
    struct Case {
        const char* kind;
        bool ownOutput;
        const char* program; // what the server needs
    } cases[] = {
        {"pulseaudio", false, "pulseaudio"},
        {"pulseaudio", true, "pulseaudio"},
        {"pipewire", false, "pipewire-pulse"},
        {"pipewire", true, "pipewire-pulse"},
    };
    int ran = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.ownOutput ? ", with an output of its own" : ""));
        if (!have(c.program) || !have("pactl"))
            continue;
        Server server(c.kind, c.ownOutput);
        ASSERT_TRUE(server.started());
        ++ran;
        // Without an output of its own the server gets the speakers; with one, it keeps it.
        const std::string expected = c.ownOutput ? kDesk : kSpeakers;
        const Result started = server.line("start");
        ASSERT_EQ(started.status, 0) << started.out;
        ASSERT_TRUE(server.hasSink(kLine));
        EXPECT_EQ(server.defaultSink(), expected);
        EXPECT_EQ(server.hasSink(kSpeakers), !c.ownOutput);
        EXPECT_NE(server.line("status").out.find("default output: " + expected), std::string::npos);

        // Unplugged and plugged in again, as a test of a removal does: the speakers stay.
        ASSERT_EQ(server.line("remove").status, 0);
        EXPECT_FALSE(server.hasSink(kLine));
        EXPECT_EQ(server.defaultSink(), expected);
        ASSERT_EQ(server.line("attach").status, 0);
        EXPECT_TRUE(server.hasSink(kLine));
        EXPECT_EQ(server.defaultSink(), expected);

        // A default the line took is given back by the next start.
        ASSERT_EQ(server.sh("pactl set-default-sink telq_line").status, 0);
        ASSERT_EQ(server.line("start").status, 0);
        EXPECT_EQ(server.defaultSink(), expected);
        ASSERT_EQ(server.line("stop").status, 0); // the second start's

        ASSERT_EQ(server.line("stop").status, 0);
        if (!c.ownOutput && std::string(c.kind) == "pulseaudio") {
            // The server it started has gone with it.
            EXPECT_NE(server.line("status").out.find("none reachable"), std::string::npos);
            continue;
        }
        // A server it did not start keeps running, without the line and the speakers it added.
        EXPECT_FALSE(server.hasSink(kLine));
        EXPECT_FALSE(server.hasSink(kSpeakers));
        if (c.ownOutput) {
            EXPECT_EQ(server.defaultSink(), kDesk);
        }
    }
    if (ran == 0)
        GTEST_SKIP() << "neither pulseaudio nor pipewire-pulse is installed (scripts/deps --test)";
}

} // namespace
