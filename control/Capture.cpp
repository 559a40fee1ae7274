// The capture writer of the control object: opening the capture device, naming the work file,
// and writing one recording into it.
#include "control/TELQcontrol.h"
#include "core/FileOps.h"
#include "core/RecFileName.h"
#include "platform/audio/LineTap.h"
#include "platform/audio/WaveIn.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace telq {

std::mutex g_csRecData;

namespace {

using namespace std::chrono_literals;

constexpr const char* kUnsupportedFormat = "未対応の録音フォーマットです。変更してください。";
constexpr const char* kWriteFailed = "録音ファイル作成エラー：mmioWrite, m_stWFEX";

// From the first voiced frame to the capture opening on the tap: the detector's decision, the
// start timer, the window's message and the recording thread's start, with room for a busy
// machine (a few hundred milliseconds are usual). The pre-roll gets the rest of the ring.
constexpr std::int64_t kVoiceStartLatencyMsec = 1000;

constexpr std::uint32_t fourCc(const char (&s)[5]) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

audio::WaveFormat deviceFormat(const WaveFormat& f) {
    audio::WaveFormat d;
    d.wFormatTag = f.wFormatTag;
    d.nChannels = f.nChannels;
    d.nSamplesPerSec = f.nSamplesPerSec;
    d.nAvgBytesPerSec = f.nAvgBytesPerSec;
    d.nBlockAlign = f.nBlockAlign;
    d.wBitsPerSample = f.wBitsPerSample;
    d.cbSize = f.cbSize;
    return d;
}

void sleepMs(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

// Writes `name` into `marker` whole: under a temporary name first, then renamed over it.
bool writeNameMarker(const std::string& marker, const std::string& name) {
    return fileops::writeAtomically(marker, name) == 0;
}

} // namespace

int CTELQcontrol::OpenRecDevice() {
    const SharedBlock& b = m_pShareMem;
    if (FindAudioDevice(0) != 0) {
        b.setText(shm::MesText, "::サウンド入力デバイス(" +
                                    std::to_string(b.get(shm::micDevice(0).nDeviceID)) +
                                    ")のオープンに失敗しました。");
        return -1;
    }
    return OpenRecEndpoint();
}

int CTELQcontrol::OpenRecEndpoint() {
    const SharedBlock& b = m_pShareMem;
    // Names without "mono"/"stereo" or without a bit count are refused like a missing rate.
    if (!waveFormatFromName(b.text(shm::RecFormatName), m_stWFEX)) {
        WriteLog(kUnsupportedFormat, -1);
        messageBox().show(kUnsupportedFormat);
        return -1;
    }
    b.set(shm::RecWaveFormat_wFormatTag, m_stWFEX.wFormatTag);
    b.set(shm::RecWaveFormat_nChannels, m_stWFEX.nChannels);
    b.set(shm::RecWaveFormat_nSamplesPerSec, m_stWFEX.nSamplesPerSec);
    b.set(shm::RecWaveFormat_nAvgBytesPerSec, m_stWFEX.nAvgBytesPerSec);
    b.set(shm::RecWaveFormat_nBlockAlign, m_stWFEX.nBlockAlign);
    b.set(shm::RecWaveFormat_wBitsPerSample, m_stWFEX.wBitsPerSample);
    b.set(shm::RecWaveFormat_cbSize, m_stWFEX.cbSize);

    // Discovery and the capture device number the devices the same way (the server's sources
    // without monitors, in index order).
    const int device = b.get(shm::micDevice(0).nDeviceID);
    const audio::WaveProc proc = [this](std::uint32_t msg, audio::WaveHeader* h) {
        RecWaveInProc(msg, this, h);
    };
    // The line is already being heard: a second stream would start late and cost twice.
    int rc = OpenRecTap(proc);
    if (rc == -1)
        rc = audio::WaveIn::open(m_hWaveIn, device, deviceFormat(m_stWFEX), proc);
    if (rc != audio::kNoError) {
        b.set(shm::StatusCode, 0);
        b.set(shm::StatusSubCode, 0);
        b.setText(shm::StatusMessage,
                  "TELQデバイスが変更されています。再設定してください。PNO=0 AudioDeviceID=" +
                      std::to_string(b.get(shm::RecDeviceId)) + ")");
        return -1;
    }
    return 0;
}

int CTELQcontrol::OpenRecTap(const audio::WaveProc& proc) {
    telqlib::Backend* library = telqlib::backend();
    std::shared_ptr<audio::LineTap> tap = library ? library->lineTap() : nullptr;
    if (!tap)
        return -1;
    const audio::WaveFormat& f = tap->format();
    if (f.wFormatTag != m_stWFEX.wFormatTag || f.nChannels != m_stWFEX.nChannels ||
        f.nSamplesPerSec != m_stWFEX.nSamplesPerSec ||
        f.wBitsPerSample != m_stWFEX.wBitsPerSample) {
        return -1;
    }
    std::int64_t from = tap->position();
    if (m_bRecFromVoice && tap->voiceOnset() >= 0) {
        const auto preRoll = std::clamp<std::int64_t>(
            m_stDevInfo.PreRollMsec, 0,
            std::max<std::int64_t>(0, tap->length().count() - kVoiceStartLatencyMsec));
        // Older than the tap holds (or than the line has been open): what there is.
        from = tap->voiceOnset() - preRoll * f.nSamplesPerSec / 1000;
        m_nRecVoiceOnset = tap->voiceOnset();
    }
    return audio::WaveIn::openTap(m_hWaveIn, std::move(tap), from, proc);
}

void CTELQcontrol::FitPreRollToTap() {
    telqlib::Backend* library = telqlib::backend();
    const std::shared_ptr<audio::LineTap> tap = library ? library->lineTap() : nullptr;
    if (!tap)
        return;
    const std::int64_t ring = tap->length().count();
    const std::int64_t most = std::max<std::int64_t>(0, ring - kVoiceStartLatencyMsec);
    if (m_stDevInfo.PreRollMsec <= most)
        return;
    char text[200];
    std::snprintf(text, sizeof text,
                  "PreRollMsec=%d は回線の保持時間（%lld ミリ秒）に収まらないため %lld "
                  "ミリ秒にします。",
                  static_cast<int>(m_stDevInfo.PreRollMsec), static_cast<long long>(ring),
                  static_cast<long long>(most));
    WriteLog(text, -1);
    m_stDevInfo.PreRollMsec = static_cast<std::int32_t>(most);
}

std::int64_t CTELQcontrol::TrailingSilenceBytes() const {
    if (m_nRecTapEnd < 0 || m_nRecLastVoiceEnd < 0)
        return -1;
    return std::max<std::int64_t>(0, m_nRecTapEnd - m_nRecLastVoiceEnd) * m_stWFEX.nBlockAlign;
}

int CTELQcontrol::MakeRecFileName(std::string& recFilePath) {
    const SharedBlock& b = m_pShareMem;
    RecFileNameInput in;
    in.workFolder = m_strWorkFolder.empty() ? b.text(shm::WorkFolder) : m_strWorkFolder;
    in.deviceName = b.text(shm::DeviceName);
    in.serialNumber = b.text(shm::SerialNumber);
    in.extensionNumber = b.text(shm::ExtensionNumber);

    // The date, the time and the milliseconds from one reading of the clock.
    std::uint16_t ms = 0;
    std::time_t t = clock().now();
    if (&clock() == &Clock::system()) {
        const auto now = std::chrono::system_clock::now();
        t = std::chrono::system_clock::to_time_t(now);
        ms = static_cast<std::uint16_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
            1000);
    }
    in.localTime = systemTimeFrom(clock().localTime(t), ms);
    in.tickMs = clock().tickMs();

    const RecFileNames names = makeRecFileName(in);
    const auto time = names.recStartTime.toBytes();
    std::memcpy(b.data() + shm::RecStartTime.offset, time.data(), time.size());
    b.set(shm::RecStartTick, names.recStartTick);

    recFilePath = names.recFilePath;
    orgFileName = names.orgFileName;
    b.setText(shm::RecFileName, names.recFileName, SharedBlock::Write::ClearFirst);
    return 0;
}

int CTELQcontrol::RecordingStart() {
    if (CreateRecFile() != 0) {
        AbandonRecStart();
        return -1;
    }
    PrepareRecBuffer();

    m_bRecording = 1;
    if (m_hWaveIn->start() != audio::kNoError) {
        // m_bRecording stays 1: the window waits for it before it can ask for the stop.
        AbandonRecStart();
        return -3;
    }
    sleepMs(100ms);
    m_pShareMem.set(shm::RecState, 2);

    while (m_bRecording) {
        ReportRecEvents();
        WaitRecEvent(500ms);
    }

    CloseRecFile();
    sleepMs(100ms);
    return 0;
}

int CTELQcontrol::CreateRecFile() {
    m_bRecFromVoice = m_bVoiceStart.exchange(0) != 0;
    m_nRecTapEnd = m_nRecLastVoiceEnd = m_nRecLastToneEnd = m_nRecVoiceOnset = -1;
    m_recTimeline = {};
    m_bRecWriteFailed = false;
    m_nRecDeviceLost = 0;
    m_nRecDroppedBytes = 0;
    if (OpenRecDevice() != 0)
        return -1;
    RecFilePath.clear();
    MakeRecFileName(RecFilePath);
    if (!m_strRecNameMarker.empty() &&
        !writeNameMarker(m_strRecNameMarker, std::filesystem::path(RecFilePath).filename()))
        return -1;

    {
        std::lock_guard lock(g_csRecData);
        m_hMmio = std::make_unique<RiffWriter>(clock(), m_recFileIo);
    }
    switch (m_hMmio->create(RecFilePath, m_stWFEX)) {
    case RiffWriter::CreateResult::Ok:
        break;
    case RiffWriter::CreateResult::OpenFailed:
        m_hMmio.reset();
        return -1;
    case RiffWriter::CreateResult::HeaderWriteFailed:
        // The header goes out in one write: its failure is the failure of the first chunk.
        m_hMmio.reset();
        messageBox().show("録音ファイル作成エラー：mmioCreateChunk, m_stckOutRIFF");
        return -2;
    }

    m_stckOutRIFF = {fourCc("RIFF"), RiffWriter::kHeaderSize - 8, fourCc("WAVE"), 8, 0};
    m_stckFmt = {fourCc("fmt "), kWaveFormatSize, 0, 20, 0};
    m_stckData = {fourCc("data"), 0, 0, RiffWriter::kHeaderSize, 0};
    return 0;
}

int CTELQcontrol::PrepareRecBuffer() {
    const std::uint32_t size = m_stWFEX.nAvgBytesPerSec;
    for (std::size_t i = 0; i < m_stWaveInHdr.size(); ++i) {
        audio::WaveHeader& h = m_stWaveInHdr[i];
        h = {};
        // A buffer that cannot be had ends the queueing like a failed preparation.
        m_recBufferData[i].reset(new (std::nothrow) std::uint8_t[size]);
        if (!m_recBufferData[i])
            break;
        h.lpData = m_recBufferData[i].get();
        h.dwBufferLength = size;
        h.dwUser = i;
        if (m_hWaveIn->prepareHeader(&h) != audio::kNoError)
            break;
        sleepMs(10ms);
        if (m_hWaveIn->addBuffer(&h) != audio::kNoError)
            break;
    }
    return 0;
}

void CTELQcontrol::RecWaveInProc(std::uint32_t uMsg, CTELQcontrol* dwInstance,
                                 audio::WaveHeader* dwParam1) {
    switch (uMsg) {
    case audio::WIM_DATA:
        if (dwParam1 && dwParam1->dwBytesRecorded > 0 && dwInstance->m_hWaveIn)
            dwInstance->RecWaveData(dwParam1);
        return;
    case audio::WAVE_DEVICE_LOST:
        // What was written stays; the recording ends when the window clears m_bRecording.
        if (dwInstance->m_nRecDeviceLost == 0) {
            dwInstance->m_nRecDeviceLost = 1;
            dwInstance->NotifyRecEvent();
        }
        return;
    default:
        return;
    }
}

void CTELQcontrol::RecWaveData(audio::WaveHeader* pHdr) {
    if (!(pHdr->dwFlags & audio::WHDR_DONE))
        return;
    bool firstFailure = false;
    {
        std::lock_guard lock(g_csRecData);
        const auto r = m_hMmio ? m_hMmio->append(pHdr->lpData, pHdr->dwBytesRecorded)
                               : RiffWriter::AppendResult::FailedAgain;
        firstFailure = r == RiffWriter::AppendResult::Failed;
        if (m_bRecording)
            m_hWaveIn->addBuffer(pHdr);
    }
    // The box is shown by the recording thread, never here: a box held on this thread (and
    // under the lock) would stop the capture and keep the stop's reset waiting for the user.
    if (firstFailure) {
        m_bRecWriteFailed = true;
        NotifyRecEvent();
    }
}

int CTELQcontrol::StopRecDevice() {
    if (!m_hWaveIn)
        return 0;
    // A buffer write still running may have seen m_bRecording set before the window cleared it;
    // its re-queueing must be done before the reset, or that buffer stays queued and neither the
    // buffers nor the device can be released. Every later write sees the flag cleared.
    { std::lock_guard lock(g_csRecData); }
    if (m_hWaveIn->stop() != audio::kNoError)
        return -1;
    sleepMs(100ms);
    // Every queued buffer comes back with what it holds; the handler writes the partial ones.
    if (m_hWaveIn->reset() != audio::kNoError)
        return -1;
    sleepMs(100ms);
    for (std::size_t i = 0; i < m_stWaveInHdr.size(); ++i) {
        if (!m_recBufferData[i])
            continue;
        if (m_hWaveIn->unprepareHeader(&m_stWaveInHdr[i]) != audio::kNoError)
            return -1;
        sleepMs(100ms);
        m_stWaveInHdr[i].lpData = nullptr;
        m_recBufferData[i].reset();
    }
    return 0;
}

int CTELQcontrol::CloseRecFile() {
    std::vector<RecTimeline::Segment> tapRuns[2];
    std::chrono::system_clock::time_point tapEndTime;
    if (m_hWaveIn) {
        StopRecDevice();
        ReportRecGaps();
        m_nRecDroppedBytes = m_hWaveIn->droppedBytes();
        m_nRecTapEnd = m_hWaveIn->tapPosition();
        tapEndTime = std::chrono::system_clock::now();
        m_nRecLastVoiceEnd = m_hWaveIn->tap() ? m_hWaveIn->tap()->lastVoiceEnd() : -1;
        m_nRecLastToneEnd = m_hWaveIn->tap() ? m_hWaveIn->tap()->lastToneEnd() : -1;
        if (const audio::LineTap* tap = m_hWaveIn->tap())
            for (int c = 0; c < 2; ++c)
                tapRuns[c] = tap->voiceRuns(c, 0, m_nRecTapEnd);
        if (m_hWaveIn->close() != audio::kNoError)
            return -1;
        m_hWaveIn.reset();
    }
    // All buffers are written now; a write failure of the last ones is still to be told.
    ReportRecEvents();

    if (!m_hMmio || !m_hMmio->isOpen())
        return 0;

    const SharedBlock& b = m_pShareMem;
    const std::int64_t nonVoiceLen =
        std::int64_t{b.get(shm::RecWaveFormat_nAvgBytesPerSec)} * b.get(shm::RecStopInterval);
    const bool cut = b.get(shm::RecMode) == 0 && m_bMaxTimeOver == 0;
    // The cut takes the silence that ended the recording, never more than there is: a stop in
    // the middle of speech keeps the speech. After the silence timer the whole NonVoiceLen is
    // silence. Only a file that is silence throughout and no longer than the cut keeps the box.
    std::int64_t cutLen = nonVoiceLen;
    const std::int64_t silence = TrailingSilenceBytes();
    if (silence >= 0)
        cutLen = std::min(nonVoiceLen, silence);
    // An exchange tone after the last voice (busy tone after the far party hung up) goes with the
    // silence: the file ends at the last word, however long the tone ran.
    const bool toneTail = silence >= 0 && m_nRecLastToneEnd > m_nRecLastVoiceEnd;

    RiffWriter::FinishResult r;
    std::uint32_t captured = 0, kept = 0;
    std::uint64_t length = 0;
    {
        std::lock_guard lock(g_csRecData);
        captured = m_hMmio->capturedBytes();
        if (cut && toneTail)
            cutLen = std::max(cutLen, std::min<std::int64_t>(silence, std::int64_t{captured} -
                                                                          m_stWFEX.nBlockAlign));
        // A negative interval cuts nothing (it would lengthen the file).
        r = cut && (cutLen > 0 || nonVoiceLen <= 0) ? m_hMmio->finishWithCut(cutLen)
                                                    : m_hMmio->finish();
        length = m_hMmio->fileLength();
        kept = m_hMmio->headerDataBytes();
    }
    if (m_nRecTapEnd >= 0 && m_stWFEX.nBlockAlign > 0) {
        // The file's first frame on the tap: what was captured and what the capture lost end
        // where the capture ended.
        const std::int64_t frames =
            (std::int64_t{captured} + static_cast<std::int64_t>(m_nRecDroppedBytes)) /
            m_stWFEX.nBlockAlign;
        NoteRecTimeline(tapRuns, m_nRecTapEnd - frames, captured, kept, tapEndTime);
    }
    // The records describe the file as it was before the cut: the data size stays D.
    m_stckData.cksize = captured;
    m_stckOutRIFF.cksize = RiffWriter::kHeaderSize - 8 + captured + (captured & 1u);

    switch (r) {
    case RiffWriter::FinishResult::Ok:
    case RiffWriter::FinishResult::NotOpen:
        break;
    case RiffWriter::FinishResult::WriteFailed:
        messageBox().show("録音ファイルサイズ取得エラー：m_stckData");
        return -1;
    case RiffWriter::FinishResult::FileTooLarge: {
        char text[160];
        std::snprintf(text, sizeof text, "録音ファイル作成エラー：過大録音データサイズ（%lld）",
                      static_cast<long long>(length));
        messageBox().show(text);
        return -1;
    }
    case RiffWriter::FinishResult::DataNotLongerThanCut:
        messageBox().show("録音ファイル作成エラー：録音データサイズ＜無音データサイズ");
        return -1;
    }

    b.set(shm::StatusCode, 0);
    b.set(shm::StatusSubCode, 0);
    // len= is the length of the finished file in bytes.
    b.setText(shm::StatusMessage, "in thread:mmioClose() WAVE ファイルをクローズしました。len=" +
                                      std::to_string(length) +
                                      "  NonVoiceLen=" + std::to_string(nonVoiceLen));
    sleepMs(100ms);
    return 0;
}

void CTELQcontrol::NoteRecTimeline(const std::vector<RecTimeline::Segment> (&runs)[2],
                                   std::int64_t fileStart, std::uint32_t captured,
                                   std::uint32_t kept,
                                   std::chrono::system_clock::time_point tapEndTime) {
    const std::int64_t rate = m_stWFEX.nSamplesPerSec;
    const std::int64_t block = m_stWFEX.nBlockAlign;
    if (rate <= 0 || block <= 0)
        return;
    auto ms = [&](std::int64_t frames) { return frames * 1000 / rate; };
    const std::int64_t keptFrames = kept / block;
    RecTimeline t;
    t.known = true;
    t.cutMs = ms((std::int64_t{captured} - kept) / block);
    // The tap's end was heard about when it was read; the file began that long before it.
    t.startMs = std::chrono::duration_cast<std::chrono::milliseconds>(tapEndTime.time_since_epoch())
                    .count() -
                ms(m_nRecTapEnd - fileStart);
    if (m_bRecFromVoice && m_nRecVoiceOnset >= 0)
        t.preRollMs = ms(std::clamp<std::int64_t>(m_nRecVoiceOnset - fileStart, 0, keptFrames));
    // Lost frames (ReportRecGaps logs them) shift what follows them in the file; they are rare
    // enough to leave the segments after a gap that much late.
    for (int c = 0; c < 2; ++c)
        for (const auto& [from, to] : runs[c]) {
            const std::int64_t a = std::clamp<std::int64_t>(from - fileStart, 0, keptFrames);
            const std::int64_t b = std::clamp<std::int64_t>(to - fileStart, 0, keptFrames);
            if (b > a)
                t.segments[c].emplace_back(ms(a), ms(b));
        }
    m_recTimeline = std::move(t);
}

void CTELQcontrol::ReportRecEvents() {
    if (m_hWaveIn)
        ReportRecGaps();
    if (m_bRecWriteFailed.exchange(false))
        messageBox().show(kWriteFailed);
    int lost = 1;
    if (m_nRecDeviceLost.compare_exchange_strong(lost, 2))
        WriteLog("::サウンド入力デバイス(" +
                     std::to_string(m_pShareMem.get(shm::micDevice(0).nDeviceID)) +
                     ")が録音中に失われました。",
                 -1);
}

void CTELQcontrol::ReportRecGaps() {
    const std::int64_t frameBytes = std::max<int>(1, m_stWFEX.nBlockAlign);
    const double perSecond = std::max<std::uint32_t>(1, m_stWFEX.nAvgBytesPerSec);
    for (const audio::WaveIn::Gap& gap : m_hWaveIn->takeGaps()) {
        const std::int64_t at = gap.at * frameBytes, bytes = gap.frames * frameBytes;
        char text[200];
        std::snprintf(text, sizeof text,
                      "録音データが欠落しました。位置 %.3f 秒（データ %lld バイト目）、長さ %.3f "
                      "秒（%lld バイト）",
                      static_cast<double>(at) / perSecond, static_cast<long long>(at),
                      static_cast<double>(bytes) / perSecond, static_cast<long long>(bytes));
        WriteLog(text, -1);
    }
}

void CTELQcontrol::WaitRecEvent(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_csRecEvent);
    m_cvRecEvent.wait_for(lock, timeout,
                          [this] { return m_bRecWriteFailed || m_nRecDeviceLost == 1; });
}

void CTELQcontrol::NotifyRecEvent() {
    { std::lock_guard lock(m_csRecEvent); }
    m_cvRecEvent.notify_all();
}

void CTELQcontrol::AbandonRecStart() {
    // The device and the buffers go; a work file already created is finished as it stands, an
    // empty valid WAV that the window's stop sequence treats as too short.
    if (m_hWaveIn) {
        StopRecDevice();
        m_hWaveIn->close();
        m_hWaveIn.reset();
    }
    {
        std::lock_guard lock(g_csRecData);
        if (m_hMmio && m_hMmio->isOpen()) {
            m_hMmio->finish();
            m_stckData.cksize = m_hMmio->capturedBytes();
        }
    }
    ReportRecEvents();
}

} // namespace telq
