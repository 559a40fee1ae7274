// The playback engine of the control object: the WAV file's header checked, and its data read
// and streamed to the playback device through three rotating one-second buffers.
#include "control/TELQcontrol.h"
#include "core/Format.h"
#include "core/WavReader.h"
#include "platform/HostNotice.h"
#include "platform/audio/WaveOut.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telq {

std::mutex g_csPlayQueue;
std::mutex g_csPlayDevice;

namespace {

// QueuePlayBlock's result when the file no longer holds the block; device results are 0 or
// positive.
constexpr int kBlockUnreadable = -1;

// Reads exactly out.size() bytes at `offset`; false on an error or when the file ends first.
bool readFully(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A file offset shown where the progress texts show a position.
const void* shown(std::uint64_t offset) {
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(offset));
}

int nextPlayHandle() {
    static std::atomic<int> last{0};
    return ++last;
}

// Reads one sample of `bytes` bytes (PCM: 8-bit unsigned, wider signed little-endian).
std::int64_t readSample(const std::uint8_t* p, int bytes) {
    if (bytes == 1)
        return static_cast<std::int64_t>(p[0]) - 128;
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    const int shift = 32 - 8 * bytes;
    return static_cast<std::int32_t>(v << shift) >> shift;
}

void writeSample(std::uint8_t* p, int bytes, std::int64_t v) {
    const std::int64_t max = (std::int64_t{1} << (8 * bytes - 1)) - 1;
    v = std::clamp(v, -max - 1, max);
    if (bytes == 1) {
        p[0] = static_cast<std::uint8_t>(v + 128);
        return;
    }
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

// Applies the application playback level: receive gain to the first channel, send gain to the
// others. Whole frames only.
void scaleFrames(std::uint8_t* data, std::size_t length, const audio::WaveFormat& f,
                 const std::array<double, 2>& gain) {
    const int bytes = f.wBitsPerSample / 8;
    if (bytes < 1 || bytes > 4 || f.nBlockAlign == 0)
        return;
    const std::size_t frames = length / f.nBlockAlign;
    for (std::size_t n = 0; n < frames; ++n) {
        std::uint8_t* frame = data + n * f.nBlockAlign;
        for (int c = 0; c < f.nChannels; ++c) {
            std::uint8_t* p = frame + c * bytes;
            const double g = gain[c == 0 ? 0 : 1];
            writeSample(p, bytes, std::llround(static_cast<double>(readSample(p, bytes)) * g));
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// File

int CTELQcontrol::OpenWavFile() {
    const SharedBlock& b = m_pShareMem;
    // Non-blocking, so that a FIFO named like a WAV file cannot hold the thread; only a regular
    // file plays. The exclusive lock stands for the sharing mode: a second player, or a process
    // that holds a lock on the file, is refused.
    const int fd = ::open(PlayFilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (fd >= 0)
            ::close(fd);
        b.setText(shm::MesText, "::WAVE ファイルのオープンに失敗しました。 (" + PlayFilePath + ")");
        return -1;
    }
    hwavFile = fd;
    b.setText(shm::MesText,
              formatText("::WAVE ファイルをオープンしました。 hwavFile=%ld", long{fd}));

    // An empty file holds nothing to read; it is refused with the text it has always had.
    if (st.st_size <= 0) {
        ::close(hwavFile);
        hwavFile = -1;
        b.setText(shm::MesText, "::WAVE ファイルのメモリーマップに失敗しました。。");
        return -1;
    }
    const auto read = [fd](std::uint64_t offset, std::span<std::uint8_t> out) {
        return readFully(fd, offset, out);
    };
    WavHeader.fill(0);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    read(0, {WavHeader.data(),
             static_cast<std::size_t>(std::min<std::uint64_t>(WavHeader.size(), fileSize))});

    // Every size the header claims is checked against the file: a RIFF, "fact" or data size
    // past its end refuses the file as not a WAV file.
    const WavHeaderCheck check = checkWavHeader(fileSize, read);
    if (check.result != 0 && check.result != -7) {
        CloseWaveFile();
        b.setText(shm::MesText, check.text);
        if (check.result == -6)
            messageBox().show(std::string(wavtext::kNotPcmBox));
        return check.result;
    }
    if (check.result == -7)
        return -7; // the caller closes the file

    const WaveFormat& f = check.header.format;
    PlayFormat.wFormatTag = f.wFormatTag;
    PlayFormat.nChannels = f.nChannels;
    PlayFormat.nSamplesPerSec = f.nSamplesPerSec;
    PlayFormat.nAvgBytesPerSec = f.nAvgBytesPerSec;
    PlayFormat.nBlockAlign = f.nBlockAlign;
    PlayFormat.wBitsPerSample = f.wBitsPerSample;
    PlayFormat.cbSize = 0;
    m_nRiffSize = check.header.riffSize;
    datalen = static_cast<std::int32_t>(check.header.dataLength);
    pWAVEDATASTART = pF = check.header.dataOffset;
    b.setText(shm::MesText, formatText("::WAVEファイルヘダー読み込みました。datalen=%d", datalen));
    {
        std::lock_guard lock(g_csPlayQueue);
        LastBlkMark = 0;
    }
    return 0;
}

int CTELQcontrol::CloseWaveFile() {
    if (hwavFile >= 0)
        ::close(hwavFile);
    hwavFile = -1;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Device

int CTELQcontrol::OpenPlayDevice() {
    const SharedBlock& b = m_pShareMem;
    // PlayFormat was filled from the header by OpenWavFile.
    const auto deviceText = [&](const char* what) {
        return formatText("::サウンド出力デバイス(%d)%s", b.get(shm::playDevice(0).nDeviceID),
                          what);
    };
    if (FindAudioDevice(1) != 0) {
        b.setText(shm::MesText, deviceText("のオープンに失敗しました。"));
        return -1;
    }
    // One buffer holds one second as the header states it; a second that is not rate x block,
    // or more than any device plays, is a format no device opens (and no huge allocation).
    const std::uint64_t second = std::uint64_t{PlayFormat.nSamplesPerSec} * PlayFormat.nBlockAlign;
    if (PlayFormat.nAvgBytesPerSec == 0 || PlayFormat.nAvgBytesPerSec != second ||
        PlayFormat.nAvgBytesPerSec > static_cast<std::uint32_t>(kMaxPlayBlkSize)) {
        b.setText(shm::MesText, deviceText("のオープンに失敗しました。"));
        return -1;
    }

    const int handle = nextPlayHandle();
    const int rc = audio::WaveOut::open(hWO, b.get(shm::playDevice(0).nDeviceID), PlayFormat,
                                        [this, handle](std::uint32_t m, audio::WaveHeader* h) {
                                            PlayWaveOutProc(handle, m, this, h);
                                        });
    if (rc != audio::kNoError) {
        b.setText(shm::MesText, deviceText("のオープンに失敗しました。"));
        return -1;
    }
    m_nPlayHandle = handle;
    b.setText(shm::MesText, deviceText("をオープンしました。"));
    // A watcher that cannot be reached does not stop the playback (see PlayNotice).
    PlayNotice(false);

    PlayBlkSize = static_cast<std::int32_t>(PlayFormat.nAvgBytesPerSec);
    for (std::size_t i = 0; i < PlayHdr.size(); ++i) {
        PlayHdr[i] = {};
        PlayHdr[i].dwBufferLength = static_cast<std::uint32_t>(PlayBlkSize);
        m_playBufferData[i].reset(new (std::nothrow) std::uint8_t[PlayBlkSize]());
        PlayHdr[i].lpData = m_playBufferData[i].get();
        if (!PlayHdr[i].lpData || hWO->prepareHeader(&PlayHdr[i]) != audio::kNoError) {
            b.setText(shm::MesText, "::再生バッファーの確保に失敗しました。");
            ReleasePlayDevice();
            return -2;
        }
    }
    return 0;
}

void CTELQcontrol::ReleasePlayDevice() {
    if (hWO) {
        hWO->reset();
        for (std::size_t i = 0; i < PlayHdr.size(); ++i)
            FreePlayBuffer(static_cast<int>(i));
        ClosePlayDevice();
    }
}

void CTELQcontrol::TearDownPlayback(std::mutex& deviceLock, const PlaybackTeardownTexts& texts) {
    if (hWO)
        hWO->reset();
    for (int i = 0; i < 3; ++i) {
        std::lock_guard lock(deviceLock);
        // The engine releases the memory and forgets the header either way: carry on, so that
        // the owner always hears of the end.
        if (FreePlayBuffer(i) != audio::kNoError && texts.bufferReleaseFailed)
            WriteLog(texts.bufferReleaseFailed, 0);
    }
    {
        std::lock_guard lock(deviceLock);
        if (ClosePlayDevice() != audio::kNoError && texts.deviceCloseFailed) {
            m_pShareMem.setText(shm::MesText,
                                "::再生デバイスのクローズ(waveOutClose)に失敗しました。");
            WriteLog(texts.deviceCloseFailed, 0);
        }
    }
    CloseWaveFile();
    PlayingFlag = 0;
    PlayFilePath.clear();
}

int CTELQcontrol::FreePlayBuffer(int i) {
    audio::WaveHeader& h = PlayHdr.at(static_cast<std::size_t>(i));
    int rc = audio::kNoError;
    if (hWO && (h.dwFlags & audio::WHDR_PREPARED))
        rc = hWO->unprepareHeader(&h);
    // A header the device still holds keeps its memory: the device would play freed bytes.
    if (h.dwFlags & audio::WHDR_INQUEUE)
        return rc;
    h.lpData = nullptr;
    m_playBufferData[static_cast<std::size_t>(i)].reset();
    return rc;
}

int CTELQcontrol::ClosePlayDevice() {
    if (!hWO)
        return audio::kNoError;
    const int rc = hWO->close();
    // Whatever close said, the device goes: its destructor resets and closes what is left.
    hWO.reset();
    m_nPlayHandle = 0;
    return rc;
}

void CTELQcontrol::PlayNotice(bool send) {
    const std::int32_t h = m_pShareMem.get(shm::hNotifyWnd);
    const auto r = platform::deliverPlayNotice(h, send ? platform::NoticeMode::Send
                                                       : platform::NoticeMode::Post);
    if (r == platform::NoticeResult::Failed)
        WriteLog(formatText("再生通知(WM_PLAY_NOTICE)を届けられませんでした。hNotifyWnd=%d",
                            static_cast<int>(h)),
                 -1);
}

// ---------------------------------------------------------------------------------------------
// Streaming

int CTELQcontrol::QueuePlayBlock(std::size_t k, bool& final) {
    audio::WaveHeader& h = PlayHdr[k];
    // A data chunk of 2 GiB or more is longer than an int32 holds: decide on the full distance.
    const std::uint64_t left = pWAVEDATALAST - pF;
    zantLen = static_cast<std::int32_t>(std::min<std::uint64_t>(left, INT32_MAX));
    final = left == 0 || left < static_cast<std::uint64_t>(PlayBlkSize);
    const std::int32_t take = final ? static_cast<std::int32_t>(left) : PlayBlkSize;
    if (final)
        m_pShareMem.setText(
            shm::MesText,
            formatText("ReadWaveFile Finished (zantLen=%d) PlayBlkSize=%d pWAVEDATASTART=%p "
                       "datalen=%d  pWAVEDATALAST=%p pF=%p ",
                       zantLen, PlayBlkSize, shown(pWAVEDATASTART), datalen, shown(pWAVEDATALAST),
                       shown(pF)));
    std::memset(h.lpData, 0, static_cast<std::size_t>(PlayBlkSize));
    if (!readFully(hwavFile, pF, {h.lpData, static_cast<std::size_t>(take)}))
        return kBlockUnreadable;
    if (!m_bPlayGainUnity)
        scaleFrames(h.lpData, static_cast<std::size_t>(take), PlayFormat, m_playGain);
    pF += take;
    h.dwBufferLength = static_cast<std::uint32_t>(PlayBlkSize);
    h.dwUser = k;
    const int rc = m_playWrite ? m_playWrite(&h) : hWO->write(&h);
    if (rc == audio::kNoError)
        ++m_nPlayQueued;
    if (final)
        LastBlkMark = static_cast<std::int32_t>(k) + 100;
    return rc;
}

int CTELQcontrol::PlayingStart() {
    const SharedBlock& b = m_pShareMem;
    b.setText(shm::MesText, ":: PlayingStart スレッド起動しました。");
    if (OpenWavFile() != 0) {
        CloseWaveFile();
        return -1;
    }
    b.setText(shm::MesText,
              formatText(":: 再生音声ファイルのオープン　OpenWavFile() が完了しました。dataln=%d "
                         "Filesize=%d ",
                         datalen, static_cast<int>(m_nRiffSize)));
    if (OpenPlayDevice() != 0) {
        b.setText(shm::MesText, ":: 再生デバイスのオープン　OpenPlayDevice()　が失敗しました。");
        CloseWaveFile();
        return -2;
    }
    b.setText(shm::MesText, ":: 再生デバイスのオープン　OpenPlayDevice()　が完了しました。");

    // The application playback level scales the stream; at 100 the file plays as it is.
    telqlib::VolumeBlock app{telqlib::kNominalAppPlayLevel, telqlib::kNominalAppPlayLevel,
                             telqlib::kNominalAppPlayLevel, 0};
    if (telqlib::Backend* lib = telqlib::backend())
        lib->GetAppPlayVolume(&app);
    m_playGain = {telqlib::channelGain(app.recv, app.master, telqlib::kNominalAppPlayLevel),
                  telqlib::channelGain(app.send, app.master, telqlib::kNominalAppPlayLevel)};
    m_bPlayGainUnity = m_playGain[0] == 1.0 && m_playGain[1] == 1.0;

    int full = 0;
    {
        std::lock_guard lock(g_csPlayQueue);
        m_nPlayQueued = 0;
        m_bPlayFileLost = false;
        pF = pWAVEDATASTART;
        pWAVEDATALAST = pWAVEDATASTART + static_cast<std::uint32_t>(datalen);
    }
    for (std::size_t i = 0; i < PlayHdr.size(); ++i) {
        bool final = false;
        int rc;
        bool nothingQueued;
        {
            std::lock_guard lock(g_csPlayQueue);
            rc = QueuePlayBlock(i, final);
            nothingQueued = m_nPlayQueued == 0;
        }
        if (rc == kBlockUnreadable) {
            // The owner finds the end already signalled and tears down as after any end.
            EndUnreadable();
            return -4;
        }
        if (final) {
            if (rc != audio::kNoError) {
                // No buffer will come back to end the playback: end it here.
                if (nothingQueued)
                    EndPlayback();
                messageBox().show(formatText("最後のﾀﾞﾐｰキューエラー = %d [dｗUser]=%d dｗUser=%d",
                                             rc, static_cast<int>(i),
                                             static_cast<int>(PlayHdr[i].dwUser)));
            }
            break;
        }
        if (rc != audio::kNoError) {
            b.setText(shm::MesText,
                      formatText(":: イニシャルバッファー(%d)：%s", static_cast<int>(i),
                                 audio::waveErrorText(rc).substr(0, 255).c_str()));
            PlayNotice(true);
            b.setText(shm::MesText,
                      formatText(":: イニシャルバッファー(%d)のwaveOutWrite()に失敗しま"
                                 "した。",
                                 static_cast<int>(i)));
            if (nothingQueued)
                EndPlayback();
            return -4;
        }
        b.setText(shm::MesText,
                  formatText(":: イニシャルバッファー(%d)のwaveOutWrite()が完了しました。",
                             static_cast<int>(i)));
        ++full;
    }
    b.setText(shm::MesText,
              formatText(":: %d 個のイニシャルバッファーのセットアップが完了しました。", full));
    PlayNotice(true);
    b.setText(shm::MesText, ":: 音声再生開始しました。");
    PlayNotice(true);
    return 0;
}

void CTELQcontrol::EndUnreadable() {
    {
        std::lock_guard lock(g_csPlayQueue);
        if (m_bPlayFileLost || PlayingFlag == -1)
            return;
        m_bPlayFileLost = true;
    }
    const std::string text = "::WAVE ファイルの読み込みに失敗しました。 (" + PlayFilePath + ")";
    m_pShareMem.setText(shm::MesText, text);
    WriteLog(text, -1);
    PlayNotice(false);
    EndPlayback();
}

void CTELQcontrol::EndPlayback() {
    // Buffers that come back later (the owner's reset) are not queued again.
    PlayingFlag = -1;
    PlayEndEvent.set();
}

void CTELQcontrol::PlayWaveOutProc(int hhWO, std::uint32_t uMsg, CTELQcontrol* dwInstance,
                                   audio::WaveHeader* dwParam1) {
    CTELQcontrol& c = *dwInstance;
    switch (uMsg) {
    case audio::WOM_DONE:
        if (dwParam1)
            c.ReadWaveFile(dwParam1);
        return;
    case audio::WAVE_DEVICE_LOST: {
        // Buffers still queued will never come back: the playback ends here.
        if (c.PlayingFlag == -1)
            return;
        c.m_pShareMem.setText(shm::MesText,
                              formatText("::サウンド出力デバイス(%d)が再生中に失われました。hWO=%d",
                                         c.m_pShareMem.get(shm::playDevice(0).nDeviceID), hhWO));
        c.WriteLog("::サウンド出力デバイスが再生中に失われました。", -1);
        c.PlayNotice(false);
        c.EndPlayback();
        return;
    }
    default:
        return; // opened, closed
    }
}

void CTELQcontrol::ReadWaveFile(audio::WaveHeader* pHdr) {
    const SharedBlock& b = m_pShareMem;
    const std::size_t k = pHdr->dwUser;
    int rc = audio::kNoError;
    bool final = false;
    bool nothingQueued = false;
    bool stopped = false;
    {
        std::lock_guard lock(g_csPlayQueue);
        if (m_nPlayQueued > 0)
            --m_nPlayQueued;
        if (PlayingFlag == -1)
            return;
        if (PlayingFlag == 0) {
            b.setText(shm::MesText, formatText("::停止ボタンがおされました。hWO=%d hhWO=%d",
                                               m_nPlayHandle, m_nPlayHandle));
            PlayingFlag = -1;
            stopped = true;
        } else if (LastBlkMark >= 100) {
            if (static_cast<std::int32_t>(k) + 100 == LastBlkMark) {
                PlayEndEvent.set();
            } else {
                b.clear(shm::MesText);
                b.setText(shm::MesText,
                          formatText("残っていたバッファー File End wh->dwUser = %ld ",
                                     static_cast<long>(k)));
                // A final block that could not be queued never comes back: the last buffer
                // that does ends the playback.
                if (m_nPlayQueued == 0)
                    PlayEndEvent.set();
            }
            return;
        } else {
            rc = QueuePlayBlock(k, final);
            nothingQueued = m_nPlayQueued == 0;
        }
    }
    if (stopped) {
        PlayNotice(false);
        PlayEndEvent.set();
        return;
    }
    if (rc == audio::kNoError)
        return;
    if (rc == kBlockUnreadable) {
        // The file has shrunk (or cannot be read) under the playback: nothing more to play.
        EndUnreadable();
        return;
    }
    // The block is lost and its data skipped; with nothing left queued no buffer would come back
    // to end the playback, so it ends here.
    if (nothingQueued)
        EndPlayback();
    if (final)
        messageBox().show(formatText("最後のﾀﾞﾐｰキューエラー = %d [dｗUser]=%ld dｗUser=%d", rc,
                                     static_cast<long>(k), static_cast<int>(pHdr->dwUser)));
    else
        messageBox().show(formatText("waveOutWrite キューインｸﾞエラー = %d ", rc));
}

} // namespace telq
