// telq-bench-smb: delivery to an SMB share on this machine, against a throw-away smbd on
// 127.0.0.1 (as root, samba installed).
//
//   telq-bench-smb [RUNS]     (default 5)
//
// Prints: the time from the stop sequence's move into the outbox to the file's final name on the
// share (the part of the stop request that the share adds; the capture's own stop is measured by
// telq-bench-capture), for calls of one, ten and sixty minutes (8 kHz, stereo, 16-bit: 32000 bytes
// a second), median and worst of RUNS; and the delivery throughput of a one-hour recording.
#include "delivery/DeliveryService.h"
#include "tests/support/SambaServer.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

using namespace telq;
using namespace std::chrono;

namespace {

constexpr std::size_t kBytesPerSecond = 32000;

void writeRecording(const std::string& path, std::size_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 7919 % 251);
    for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::string why = test::SambaServer::unavailable(); !why.empty()) {
        std::fprintf(stderr, "telq-bench-smb: %s\n", why.c_str());
        return 1;
    }
    test::SambaServer server;
    test::TempDir dir;
    delivery::DeliveryOptions options;
    options.where = *delivery::parseSaveLocation(server.url("calls/bench"));
    options.credentials = delivery::Credentials{server.user(), test::SambaServer::kPassword, ""};

    // Events are taken on this thread, as the recorder takes them on its own: `notify` runs
    // inside the service's report.
    std::mutex m;
    std::condition_variable cv;
    bool told = false;
    int delivered = 0;
    delivery::DeliveryService service(delivery::Outbox(dir / "outbox"), options);
    service.setNotify([&] {
        std::lock_guard lock(m);
        told = true;
        cv.notify_all();
    });
    service.start();

    std::printf("move into the outbox to final name on the share (smbd on 127.0.0.1, %d runs)\n",
                runs);
    for (int minutes : {1, 10, 60}) {
        const std::size_t bytes = kBytesPerSecond * 60 * static_cast<std::size_t>(minutes);
        std::vector<double> ms;
        for (int r = 0; r < runs; ++r) {
            const std::string work = dir / "work.wav";
            writeRecording(work, bytes);
            const std::string name =
                "call-" + std::to_string(minutes) + "-" + std::to_string(r) + ".wav";
            std::unique_lock lock(m);
            const int before = delivered;
            const auto t0 = steady_clock::now();
            std::string moved;
            if (service.outbox().moveIn(work, name, moved) != 0)
                return 1;
            service.kick();
            while (delivered == before) {
                cv.wait(lock, [&] { return told; });
                told = false;
                lock.unlock(); // `notify` takes `m` under the service's own lock
                for (auto& e : service.takeEvents())
                    delivered += e.kind == delivery::DeliveryEvent::Kind::Delivered;
                lock.lock();
            }
            ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            std::filesystem::remove(server.sharePath("bench/" + name));
        }
        std::sort(ms.begin(), ms.end());
        std::printf("  %2d min (%6.1f MB): median %8.1f ms, worst %8.1f ms\n", minutes,
                    static_cast<double>(bytes) / 1e6, ms[ms.size() / 2], ms.back());
    }
    service.stop();

    const std::size_t hour = kBytesPerSecond * 3600;
    writeRecording(dir / "hour.wav", hour);
    delivery::SmbClient client(options.credentials, seconds(30));
    std::vector<double> rates;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = steady_clock::now();
        delivery::SmbResult result = client.deliver(dir / "hour.wav", options.where, "hour.wav");
        const double s = duration<double>(steady_clock::now() - t0).count();
        if (!result) {
            std::fprintf(stderr, "telq-bench-smb: %s\n", result.reason.c_str());
            return 1;
        }
        rates.push_back(static_cast<double>(hour) / 1e6 / s);
        std::filesystem::remove(server.sharePath("bench/" + result.name));
    }
    std::sort(rates.begin(), rates.end());
    std::printf("one-hour recording (%.1f MB): median %.1f MB/s, slowest %.1f MB/s "
                "(%.2f s at the median)\n",
                static_cast<double>(hour) / 1e6, rates[rates.size() / 2], rates.front(),
                static_cast<double>(hour) / 1e6 / rates[rates.size() / 2]);
    return 0;
}
