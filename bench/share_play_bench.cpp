// The first sound of a call on a share after the click on 再生 in the calls window: the tests'
// throw-away smbd on 127.0.0.1, the window offscreen, playing on the sound server's default
// output. Each run selects the call anew (its sound opened from the share each time) and times
// the click to the call being open in the player and to the first position the player reports
// from the output's clock (reported every 0.2 s, so that figure is an upper bound).
//   telq-bench-share-play [RUNS] [MINUTES]   (default 10 runs of a 60-minute call)
#include "calls/CallsWindow.h"
#include "tests/support/SambaServer.h"

#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A call of `minutes` at 8 kHz stereo: a tone on both parties' lanes.
void writeCall(const std::string& path, int minutes) {
    const std::uint32_t frames = static_cast<std::uint32_t>(minutes) * 60 * 8000;
    const std::uint32_t data = frames * 4;
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>(v >> (8 * i)));
    };
    auto put16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v));
        out.put(static_cast<char>(v >> 8));
    };
    out.write("RIFF", 4);
    put32(data + 36);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(8000);
    put32(32000);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(data);
    std::vector<std::int16_t> second(16000);
    for (std::size_t i = 0; i < 8000; ++i)
        second[2 * i] = second[2 * i + 1] = static_cast<std::int16_t>((i % 40 < 20) ? 6000 : -6000);
    for (std::uint32_t s = 0; s < frames / 8000; ++s)
        out.write(reinterpret_cast<const char*>(second.data()),
                  static_cast<std::streamsize>(second.size() * 2));
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int minutes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    if (std::string why = telq::test::SambaServer::unavailable(); !why.empty()) {
        std::fprintf(stderr, "telq-bench-share-play: %s\n", why.c_str());
        return 1;
    }
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    telq::test::SambaServer server;
    fs::create_directories(server.sharePath("office"));
    const std::string call = "12345-20261214101500_20261214101500_12345_201__STEREO_.wav";
    const std::string other = "12345-20261213101500_20261213101500_12345_202__STEREO_.wav";
    writeCall(server.sharePath("office/" + call), minutes);
    writeCall(server.sharePath("office/" + other), 1);
    const fs::path dir = fs::temp_directory_path() / "telq-bench-share-play";
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        std::ofstream creds(dir / "telq-recorder.credentials");
        creds << "username=" << server.user() << "\npassword=" << telq::test::SambaServer::kPassword
              << "\n";
    }
    fs::permissions(dir / "telq-recorder.credentials",
                    fs::perms::owner_read | fs::perms::owner_write);

    QApplication app(argc, argv);
    telq::calls::CallsWindowEnv env;
    env.saveLocation = server.url("calls/office");
    env.iniPath = (dir / "telq-recorder.ini").string();
    env.indexPath = (dir / "calls.sqlite").string();
    telq::calls::CallsWindow window(env);
    window.show();
    if (!pumpUntil([&] { return window.settled() && window.model().callCount() == 2; },
                   std::chrono::seconds(60))) {
        std::fprintf(stderr, "the share's calls were not listed: %s\n",
                     window.statusText().toStdString().c_str());
        return 1;
    }
    auto* table = window.findChild<QTableView*>("通話");
    auto* play = window.findChild<QPushButton*>("再生");
    auto select = [&](int row) {
        const QRect r = table->visualRect(table->model()->index(row, 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, r.center());
    };
    std::vector<double> opened, heard;
    for (int run = 0; run < runs; ++run) {
        select(1); // the other call, so that the long one is opened anew
        pumpUntil([] { return false; }, std::chrono::seconds(0));
        select(0);
        const auto click = Clock::now();
        play->click();
        if (!pumpUntil([&] { return window.player().durationMs() > 0; },
                       std::chrono::seconds(30))) {
            std::fprintf(stderr, "not opened: %s\n", window.statusText().toStdString().c_str());
            return 1;
        }
        opened.push_back(msSince(click));
        if (!pumpUntil([&] { return window.player().positionMs() > 0; },
                       std::chrono::seconds(30))) {
            std::fprintf(stderr, "nothing heard: %s\n", window.statusText().toStdString().c_str());
            return 1;
        }
        heard.push_back(msSince(click));
        play->click();
    }
    auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%-42s median %7.1f ms   worst %7.1f ms\n", what, v[v.size() / 2], v.back());
    };
    std::printf("a %d-minute call on a loopback share, %d runs\n", minutes, runs);
    report("click to the call open in the player", opened);
    report("click to the first sound (upper bound)", heard);
    fs::remove_all(dir);
    return 0;
}
