// The calls window over 100,000 calls (sparse WAVs with call records, indexed beforehand as the
// recorder's earlier runs would have): the window's first paint, a keystroke in 検索 to the
// repainted list, and the memory the window takes. Offscreen unless a display is named.
//   telq-bench-calls-window [CALLS]   (default 100000, in a folder under /tmp removed after)
#include "archive/CallIndex.h"
#include "archive/CallRecord.h"
#include "calls/CallsWindow.h"

#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Writes just the 46 header bytes and lets ftruncate stretch the file to its full length, so the
// samples are a hole that reads as silence and takes almost no disk. That matters at scale:
// 100,000 calls averaging 329.5 s at 32,000 bytes a second would come to about 1 TB.
void writeWav(const std::string& path, std::uint32_t dataBytes) {
    // The fmt chunk is 18 bytes long, not 16, which puts the data size at offset 42. It describes
    // PCM, two channels, 8000 Hz, 16 bits.
    unsigned char h[46] = {'R',  'I',  'F', 'F', 0,   0,    0, 0, 'W', 'A', 'V', 'E',
                           'f',  'm',  't', ' ', 18,  0,    0, 0, 1,   0,   2,   0,
                           0x40, 0x1f, 0,   0,   0,   0x7d, 0, 0, 4,   0,   16,  0,
                           0,    0,    'd', 'a', 't', 'a',  0, 0, 0,   0};
    // RIFF counts everything after its own first 8 bytes: 46 - 8 = 38 plus the samples. A 60 s
    // call has 1,920,000 data bytes and a RIFF size of 1,920,038.
    const std::uint32_t riff = dataBytes + 38;
    for (int i = 0; i < 4; ++i) {
        // Shifting writes the sizes low byte first, as WAV needs, whatever the host's byte order.
        h[4 + i] = static_cast<unsigned char>(riff >> (8 * i));
        h[42 + i] = static_cast<unsigned char>(dataBytes >> (8 * i));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, h, sizeof h) != static_cast<ssize_t>(sizeof h) ||
        ::ftruncate(fd, static_cast<off_t>(sizeof h + dataBytes)) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// The fixed seed makes runs comparable, but each call draws from the generator in a set order:
// adding, removing or moving a draw changes all the calls after it.
void makeCalls(const std::string& folder, int calls) {
    const char* memos[] = {"", "田中様", "見積", "要確認", "佐藤商事", "折り返し"};
    std::mt19937 random(7);
    std::time_t start = 1797217200; // 2026-12-14 12:00 JST
    for (int i = 0; i < calls; ++i) {
        // Calls run backwards in time, 60 to 659 s apart, so no two share a start. At about 360 s
        // on average, 100,000 calls reach back some 416 days, roughly 240 a day.
        start -= 60 + static_cast<std::time_t>(random() % 600);
        std::tm local{};
        ::localtime_r(&start, &local);
        char stamp[20];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        const std::string memo = memos[random() % 6];
        const std::string ext = std::to_string(200 + random() % 20);
        const std::string name = std::string("12345-") + stamp + "_" + stamp + "_12345_" + ext +
                                 "__STEREO_" + memo + ".wav";
        const std::uint32_t seconds = 60 + static_cast<std::uint32_t>(random() % 540);
        writeWav(folder + "/" + name, seconds * 32000);
        telq::archive::CallRecord r;
        r.file = name;
        r.start = telq::archive::isoLocalTime(start);
        r.end = telq::archive::isoLocalTime(start + seconds);
        r.durationMs = seconds * 1000;
        r.startedBy = "voice";
        r.endedBy = "silence";
        r.extension = ext;
        r.serial = "12345";
        r.pc = "desk-1";
        r.memo = memo;
        // The turns must agree with the totals below: far 20,000 + 20,000 = 40,000 ms, near 10,000
        // ms. They end at 50,000 ms, inside even the shortest call of 60 s.
        r.far = {{0, 20000}, {30000, 50000}};
        r.near = {{20000, 30000}};
        r.talkFarMs = 40000;
        r.talkNearMs = 10000;
        // The 46 is writeWav's header, so this equals the file's real length.
        r.bytes = seconds * 32000 + 46;
        r.sha256 = std::string(64, '0');
        r.recorder = "bench";
        std::ofstream(folder + "/" + telq::archive::recordNameFor(name))
            << telq::archive::toJson(r);
    }
}

// Resident memory now, in MB.
double residentMb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Tests the condition before handling events, so one already met costs nothing. The timeout is
// checked between rounds, and a slow event handler can overrun it.
bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > end)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Qt reads this when the application object is built, so it has to be set before that.
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100000;
    const fs::path root =
        fs::temp_directory_path() / ("telq-bench-calls-" + std::to_string(::getpid()));
    const std::string folder = (root / "save").string();
    const std::string indexPath = (root / "calls.sqlite").string();
    fs::create_directories(folder);
    std::printf("making and indexing %d calls in %s\n", calls, folder.c_str());
    makeCalls(folder, calls);
    {
        // The inner scope destroys this index before the window is given the same database path.
        telq::archive::CallIndex index;
        telq::archive::LocalFolder local(folder);
        if (!index.open(indexPath).empty() || !index.rescan(local, false).ok) {
            std::fprintf(stderr, "cannot index %s\n", folder.c_str());
            return 1;
        }
    }

    QApplication app(argc, argv);
    // Taken once Qt is up, so that its start-up memory is not counted as the window's.
    const double before = residentMb();
    telq::calls::CallsWindowEnv env;
    env.saveLocation = folder;
    env.indexPath = indexPath;
    // Never restarted: the three list times printed below all count from here and include building
    // the window.
    auto t = Clock::now();
    auto window = std::make_unique<telq::calls::CallsWindow>(std::move(env));
    window->show();
    auto* table = window->findChild<QTableView*>(QStringLiteral("通話"));
    QApplication::processEvents();
    // repaint() draws before it returns, whereas update() would only queue the drawing and leave
    // it out of the time.
    window->repaint();
    std::printf("first paint of the window (list loading):   %7.1f ms\n", msSince(t));
    pumpUntil([&] { return window->model().callCount() == static_cast<std::size_t>(calls); },
              std::chrono::seconds(60));
    table->viewport()->repaint();
    std::printf("first paint of the list (from the index):   %7.1f ms (%zu calls)\n", msSince(t),
                window->model().callCount());
    // Keystrokes wait for this so that the rescan's work is not timed with them.
    pumpUntil([&] { return window->settled(); }, std::chrono::seconds(120));
    std::printf("list after its rescan (nothing changed):    %7.1f ms\n", msSince(t));

    auto* search = window->findChild<QLineEdit*>(QStringLiteral("検索"));
    search->setFocus();
    // Covers the edit, the events it posts and a forced paint. Work the window put off to a later
    // timer would fall outside the figure.
    auto keystroke = [&](const QString& label, const std::function<void()>& press) {
        const auto k = Clock::now();
        press();
        QApplication::processEvents();
        table->viewport()->repaint();
        std::printf("keystroke %-28s to the list: %6.1f ms (%d rows)\n",
                    label.toStdString().c_str(), msSince(k), table->model()->rowCount());
    };
    // Inserted as text because QTest's key clicks carry only Latin-1 characters. The search grows
    // to 田中様, one of the memos makeCalls hands out.
    for (const char* typed : {"田", "中", "様"})
        keystroke(QStringLiteral("\"%1\"").arg(QString::fromUtf8(typed)),
                  [&] { search->insert(QString::fromUtf8(typed)); });
    // Three backspaces empty the field again, so the date below starts from the full list.
    for (int i = 0; i < 3; ++i)
        keystroke(QStringLiteral("backspace"), [&] { QTest::keyClick(search, Qt::Key_Backspace); });
    // Spells 2026-12-01, 13 days before the newest calls. A small CALLS may not reach that far:
    // 1,000 calls cover about four days.
    for (const char* typed : {"2", "0", "2", "6", "-", "1", "2", "-", "0", "1"})
        keystroke(QStringLiteral("\"%1\"").arg(QString::fromUtf8(typed)),
                  [&] { QTest::keyClicks(search, QString::fromUtf8(typed)); });
    keystroke(QStringLiteral("clear"), [&] { search->clear(); });
    std::printf("memory of the window with its calls:        %7.1f MB (process %.1f MB)\n",
                residentMb() - before, residentMb());
    // What the rescan's lists left in the allocator's free lists is not the window's.
    ::malloc_trim(0);
    std::printf("  the same after malloc_trim:               %7.1f MB\n", residentMb() - before);
    // The window goes first, as its index file lies in the folder removed next.
    window.reset();
    fs::remove_all(root);
    return 0;
}
