#include "archive/CallCodec.h"

#include <FLAC++/decoder.h>
#include <FLAC++/encoder.h>
#include <FLAC++/metadata.h>
#include <ogg/ogg.h>
#include <opus/opus_multistream.h>
#include <opus/opusfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace telq::archive {

namespace {

constexpr int kOpusRate = 48000;
constexpr std::int64_t kSeekPreRoll = kOpusRate / 2;
// Recorded speech at 13 kbit/s: 5 keeps its level as well as 10 does (0.1 dB better than 3) at
// under half the time of 10; an archive converts hours a day on one core.
constexpr int kOpusComplexity = 5;
constexpr std::size_t kEncodeBlock = 4000; // frames read from the source at a time

std::int16_t toSample(float v) {
    const long s = std::lround(v * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(s, -32768L, 32767L));
}

// A file of the folder read as a stream, a part at a time: a share is asked for 64 KiB at once,
// not for each of the decoders' small reads.
class FolderStream {
public:
    FolderStream(Folder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}

    bool open(std::string& error) {
        if (!fetch(0)) {
            error = error_;
            return false;
        }
        return true;
    }
    const std::string& name() const { return name_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t tell() const { return pos_; }
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }

    // Up to `n` bytes from the position; 0 at the end, -1 when the folder fails.
    std::int64_t read(void* to, std::size_t n) {
        auto* out = static_cast<unsigned char*>(to);
        std::size_t done = 0;
        while (done < n && pos_ < size_) {
            if (pos_ < partStart_ || pos_ >= partStart_ + part_.size()) {
                if (!fetch(pos_))
                    return -1;
                if (part_.empty())
                    break; // the file shrank under us
            }
            const std::size_t at = static_cast<std::size_t>(pos_ - partStart_);
            const std::size_t take = std::min(n - done, part_.size() - at);
            std::copy_n(part_.data() + at, take, out + done);
            done += take;
            pos_ += take;
        }
        return static_cast<std::int64_t>(done);
    }

    bool seek(std::int64_t offset, int whence) {
        const std::int64_t base = whence == SEEK_CUR   ? static_cast<std::int64_t>(pos_)
                                  : whence == SEEK_END ? static_cast<std::int64_t>(size_)
                                                       : 0;
        if (base + offset < 0)
            return false;
        pos_ = static_cast<std::uint64_t>(base + offset);
        return true;
    }

    // Whether the file ends with a whole Ogg page that closes its stream: a file cut short ends
    // in a torn page, or in a whole one without the end-of-stream mark.
    bool endsWithLastPage() {
        constexpr std::uint64_t kLongestPage = 27 + 255 + 255 * 255;
        const std::uint64_t from = size_ > kLongestPage ? size_ - kLongestPage : 0;
        std::string tail, error;
        std::uint64_t size = 0;
        if (!folder_.readAt(name_, from, static_cast<std::size_t>(size_ - from), tail, size, error))
            return false;
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(tail[i]); };
        for (std::size_t at = tail.size() >= 27 ? tail.size() - 27 + 1 : 0; at-- > 0;) {
            if (tail.compare(at, 4, "OggS") != 0)
                continue;
            const std::size_t segments = byte(at + 26);
            if (at + 27 + segments > tail.size())
                continue;
            std::size_t body = 0;
            for (std::size_t i = 0; i < segments; ++i)
                body += byte(at + 27 + i);
            if (at + 27 + segments + body == tail.size())
                return (byte(at + 5) & 0x04) != 0;
        }
        return false;
    }

private:
    bool fetch(std::uint64_t offset) {
        constexpr std::size_t kPart = 64 * 1024;
        std::string error;
        if (!folder_.readAt(name_, offset, kPart, part_, size_, error)) {
            failed_ = true;
            error_ = error;
            part_.clear();
            return false;
        }
        partStart_ = offset;
        return true;
    }

    Folder& folder_;
    std::string name_;
    std::string part_;
    std::uint64_t partStart_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
    bool failed_ = false;
    std::string error_;
};

// The modified Bessel function of the first kind, order 0, for the Kaiser window.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-12)
            break;
    }
    return sum;
}

// A call decoded by opusfile at 48 kHz and brought down to its own rate by a linear-phase
// low-pass: each output frame is centred on its input frame, so the length and the timing are
// those of the recording, and a seek gives the same samples as reading there from the start.
class OpusAudio final : public CallAudio {
public:
    OpusAudio(Folder& folder, const std::string& name) : stream_(folder, name) {}
    ~OpusAudio() override {
        if (file_)
            op_free(file_);
    }

    bool open(std::string& error) {
        if (!stream_.open(error))
            return false;
        if (!stream_.endsWithLastPage()) {
            error = stream_.name() + ": Ogg Opus ファイルが途中で切れているか壊れています";
            return false;
        }
        static const OpusFileCallbacks callbacks = {
            [](void* s, unsigned char* p, int n) {
                return static_cast<int>(static_cast<FolderStream*>(s)->read(p, n));
            },
            [](void* s, opus_int64 offset, int whence) {
                return static_cast<FolderStream*>(s)->seek(offset, whence) ? 0 : -1;
            },
            [](void* s) { return static_cast<opus_int64>(static_cast<FolderStream*>(s)->tell()); },
            nullptr};
        int code = 0;
        file_ = op_open_callbacks(&stream_, &callbacks, nullptr, 0, &code);
        if (!file_) {
            error = stream_.name() + ": 読める Ogg Opus ファイルではありません (" +
                    (stream_.failed() ? stream_.error() : describe(code)) + ")";
            return false;
        }
        if (!op_seekable(file_) || op_link_count(file_) != 1) {
            error = stream_.name() + ": この構成の Ogg Opus ファイルには対応していません";
            return false;
        }
        channels_ = op_channel_count(file_, -1);
        if (channels_ != 1 && channels_ != 2) {
            error = stream_.name() + ": チャンネル数 " + std::to_string(channels_) +
                    " の録音には対応していません";
            return false;
        }
        const ogg_int64_t total = op_pcm_total(file_, -1);
        if (total < 0) {
            error = stream_.name() + ": 長さが読めません (" + describe(int(total)) + ")";
            return false;
        }
        total48_ = static_cast<std::uint64_t>(total);
        const std::uint32_t inputRate = op_head(file_, -1)->input_sample_rate;
        rate_ = 8000;
        for (int r : {8000, 12000, 16000, 24000, 48000})
            if (inputRate == static_cast<std::uint32_t>(r))
                rate_ = r;
        step_ = kOpusRate / rate_;
        frames_ = (total48_ + step_ - 1) / step_;
        designFilter();
        return true;
    }

    int channels() const override { return channels_; }
    int rate() const override { return rate_; }
    std::uint64_t frames() const override { return frames_; }
    const std::string& error() const override { return error_; }

    std::int64_t read(std::int16_t* out, std::size_t count) override {
        std::size_t done = 0;
        while (done < count && pos_ < frames_) {
            const std::int64_t centre = static_cast<std::int64_t>(pos_ * step_);
            if (!fill(centre + half_))
                return -1;
            const bool inside = centre - half_ >= bufferStart_ && centre + half_ < bufferEnd();
            for (int c = 0; c < channels_; ++c) {
                double sum = 0;
                if (inside) {
                    const float* x = &buffer_[static_cast<std::size_t>(
                        (centre - half_ - bufferStart_) * channels_ + c)];
                    for (std::size_t k = 0; k < taps_.size(); ++k)
                        sum += taps_[k] * x[k * static_cast<std::size_t>(channels_)];
                } else {
                    for (std::int64_t j = -half_; j <= half_; ++j) {
                        const std::int64_t at = centre + j;
                        if (at < bufferStart_ || at >= bufferEnd())
                            continue; // before the start or past the end: silence
                        sum +=
                            taps_[static_cast<std::size_t>(j + half_)] *
                            buffer_[static_cast<std::size_t>((at - bufferStart_) * channels_ + c)];
                    }
                }
                out[done * channels_ + c] = toSample(static_cast<float>(sum));
            }
            ++done;
            ++pos_;
            drop(centre + static_cast<std::int64_t>(step_) - half_);
        }
        return static_cast<std::int64_t>(done);
    }

    bool seek(std::uint64_t frame) override {
        pos_ = std::min(frame, frames_);
        const std::int64_t from =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(pos_ * step_) - half_);
        buffer_.clear();
        bufferStart_ = from;
        ended_ = static_cast<std::uint64_t>(from) >= total48_;
        if (ended_)
            return true;
        // The decoder's state takes longer than opusfile's 80 ms to settle after a seek: it
        // starts this much earlier, and what it decodes before `from` is dropped.
        const std::int64_t early = std::max<std::int64_t>(0, from - kSeekPreRoll);
        int code = op_pcm_seek(file_, early);
        for (std::int64_t left = from - early; code == 0 && left > 0;) {
            float block[5760 * 2];
            const int want = static_cast<int>(std::min<std::int64_t>(left, 5760));
            const int got = op_read_float(file_, block, want * channels_, nullptr);
            if (got <= 0)
                code = got < 0 ? got : OP_EBADTIMESTAMP;
            left -= got;
        }
        if (code != 0) {
            error_ = stream_.name() + ": シークできません (" +
                     (stream_.failed() ? stream_.error() : describe(code)) + ")";
            return false;
        }
        return true;
    }

private:
    static std::string describe(int code) {
        switch (code) {
        case OP_EREAD:
            return "a read failed";
        case OP_EFAULT:
            return "out of memory";
        case OP_EIMPL:
            return "a feature it does not support";
        case OP_EINVAL:
            return "invalid";
        case OP_ENOTFORMAT:
            return "not Ogg Opus";
        case OP_EBADHEADER:
            return "a damaged header";
        case OP_EVERSION:
            return "an unknown version";
        case OP_EBADLINK:
            return "a damaged link";
        case OP_ENOSEEK:
            return "cannot seek";
        case OP_EBADTIMESTAMP:
            return "a damaged timestamp";
        case OP_HOLE:
            return "data missing in the middle";
        case OP_EBADPACKET:
            return "a damaged packet";
        default:
            return "error " + std::to_string(code);
        }
    }

    // A Kaiser-windowed sinc cutting just under the output's Nyquist frequency.
    void designFilter() {
        half_ = step_ == 1 ? 0 : 12 * static_cast<std::int64_t>(step_);
        const double cutoff = 0.5 * 0.975 / step_; // of the input rate
        const double beta = 7.0;
        taps_.assign(static_cast<std::size_t>(2 * half_ + 1), 0.0);
        double sum = 0;
        for (std::int64_t j = -half_; j <= half_; ++j) {
            const double x = 2.0 * cutoff * j;
            const double sinc = j == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
            const double r = half_ == 0 ? 0.0 : static_cast<double>(j) / half_;
            const double window = besselI0(beta * std::sqrt(1.0 - r * r)) / besselI0(beta);
            taps_[static_cast<std::size_t>(j + half_)] = sinc * window;
            sum += sinc * window;
        }
        for (double& t : taps_)
            t /= sum;
    }

    std::int64_t bufferEnd() const {
        return bufferStart_ + static_cast<std::int64_t>(buffer_.size() / channels_);
    }

    // Decodes until the buffer holds input frame `last` or the stated end. The stated end is the
    // end: what a damaged file decodes past it is dropped, and a file whose packets run out
    // before it fails here instead of being taken for a shorter call.
    bool fill(std::int64_t last) {
        float block[5760 * 2];
        const auto end = static_cast<std::int64_t>(total48_);
        while (!ended_ && bufferEnd() <= last) {
            int link = 0;
            const int got = op_read_float(file_, block, 5760 * channels_, &link);
            if (got < 0) {
                error_ = stream_.name() + ": 復号できません (" +
                         (stream_.failed() ? stream_.error() : describe(got)) + ")";
                return false;
            }
            if (got == 0) {
                error_ = stream_.name() + ": Ogg Opus ファイルが記された長さより前で終わっています";
                return false;
            }
            const std::int64_t keep = std::min<std::int64_t>(got, end - bufferEnd());
            buffer_.insert(buffer_.end(), block, block + keep * channels_);
            ended_ = bufferEnd() >= end;
        }
        return true;
    }

    // Forgets the input before frame `first` once enough of it has piled up.
    void drop(std::int64_t first) {
        const std::int64_t unused = std::min(first, bufferEnd()) - bufferStart_;
        if (unused < 48000)
            return;
        buffer_.erase(buffer_.begin(), buffer_.begin() + unused * channels_);
        bufferStart_ += unused;
    }

    FolderStream stream_;
    OggOpusFile* file_ = nullptr;
    int channels_ = 0;
    int rate_ = 8000;
    std::uint64_t step_ = 6;
    std::uint64_t total48_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t pos_ = 0;
    std::int64_t half_ = 0;
    std::vector<double> taps_;
    std::vector<float> buffer_; // interleaved, from input frame bufferStart_
    std::int64_t bufferStart_ = 0;
    bool ended_ = false;
    std::string error_;
};

// libFLAC's stream decoder over the folder. The frames it writes wait in `pending_` for read().
class FlacAudio final : public CallAudio {
public:
    FlacAudio(Folder& folder, const std::string& name) : stream_(folder, name), decoder_(*this) {}

    bool open(std::string& error) {
        if (!stream_.open(error))
            return false;
        const auto init = decoder_.init();
        if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
            error = stream_.name() + ": " + FLAC__StreamDecoderInitStatusString[init];
            return false;
        }
        if (!decoder_.process_until_end_of_metadata() || !haveInfo_) {
            error = stream_.name() + ": 読める FLAC ファイルではありません (" +
                    (stream_.failed() ? stream_.error() : decoderState()) + ")";
            return false;
        }
        if (channels_ != 1 && channels_ != 2) {
            error = stream_.name() + ": チャンネル数 " + std::to_string(channels_) +
                    " の録音には対応していません";
            return false;
        }
        if (rate_ <= 0) {
            error = stream_.name() + ": サンプリング周波数が記されていません";
            return false;
        }
        if (frames_ == 0) {
            error = stream_.name() + ": FLAC ファイルに長さが記されていません";
            return false;
        }
        // The last frame must be there: a file cut short is refused here rather than ending
        // early in the middle of playing.
        if (!seek(frames_ - 1) || !seek(0)) {
            error =
                stream_.name() + ": FLAC ファイルが途中で切れているか壊れています (" + error_ + ")";
            return false;
        }
        return true;
    }

    int channels() const override { return channels_; }
    int rate() const override { return rate_; }
    std::uint64_t frames() const override { return frames_; }
    const std::string& error() const override { return error_; }

    std::int64_t read(std::int16_t* out, std::size_t count) override {
        std::size_t done = 0;
        while (done < count && pos_ < frames_) {
            if (taken_ == pending_.size()) {
                pending_.clear();
                taken_ = 0;
                if (!decoder_.process_single() || damaged_) {
                    error_ = stream_.name() + ": 復号できません (" +
                             (stream_.failed() ? stream_.error()
                              : damaged_       ? damage_
                                               : decoderState()) +
                             ")";
                    return -1;
                }
                if (pending_.empty() &&
                    decoder_.get_state() == FLAC__STREAM_DECODER_END_OF_STREAM) {
                    error_ = stream_.name() + ": FLAC ファイルが記された長さより前で終わっています";
                    return -1;
                }
                continue;
            }
            const std::size_t n = std::min({count - done, (pending_.size() - taken_) / channels_,
                                            static_cast<std::size_t>(frames_ - pos_)});
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n * channels_,
                        out + done * channels_);
            taken_ += n * channels_;
            done += n;
            pos_ += n;
        }
        return static_cast<std::int64_t>(done);
    }

    bool seek(std::uint64_t frame) override {
        pending_.clear();
        taken_ = 0;
        pos_ = std::min(frame, frames_);
        if (pos_ == frames_)
            return true;
        // The decoder's search for a frame meets torn frames on its way: no damage.
        seeking_ = true;
        const bool ok = decoder_.seek_absolute(pos_);
        seeking_ = false;
        damaged_ = false;
        if (!ok) {
            error_ = stream_.name() + ": シークできません (" +
                     (stream_.failed() ? stream_.error() : decoderState()) + ")";
            // A failed seek leaves the decoder needing a flush before it decodes again.
            decoder_.flush();
            return false;
        }
        return true;
    }

private:
    class Decoder final : public FLAC::Decoder::Stream {
    public:
        explicit Decoder(FlacAudio& audio) : audio_(audio) {}

    protected:
        ::FLAC__StreamDecoderReadStatus read_callback(FLAC__byte buffer[], size_t* bytes) override {
            const std::int64_t n = audio_.stream_.read(buffer, *bytes);
            if (n < 0)
                return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
            *bytes = static_cast<size_t>(n);
            return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                          : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
        }
        ::FLAC__StreamDecoderSeekStatus seek_callback(FLAC__uint64 offset) override {
            return audio_.stream_.seek(static_cast<std::int64_t>(offset), SEEK_SET)
                       ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                       : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        }
        ::FLAC__StreamDecoderTellStatus tell_callback(FLAC__uint64* offset) override {
            *offset = audio_.stream_.tell();
            return FLAC__STREAM_DECODER_TELL_STATUS_OK;
        }
        ::FLAC__StreamDecoderLengthStatus length_callback(FLAC__uint64* length) override {
            *length = audio_.stream_.size();
            return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
        }
        bool eof_callback() override { return audio_.stream_.tell() >= audio_.stream_.size(); }
        ::FLAC__StreamDecoderWriteStatus
        write_callback(const ::FLAC__Frame* frame, const FLAC__int32* const buffer[]) override {
            const unsigned bits = frame->header.bits_per_sample;
            const unsigned channels = frame->header.channels;
            if (static_cast<int>(channels) != audio_.channels_ || bits == 0 || bits > 32)
                return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
            auto& pending = audio_.pending_;
            const std::size_t base = pending.size();
            pending.resize(base + frame->header.blocksize * channels);
            for (unsigned i = 0; i < frame->header.blocksize; ++i)
                for (unsigned c = 0; c < channels; ++c) {
                    const FLAC__int32 s = buffer[c][i];
                    pending[base + i * channels + c] = static_cast<std::int16_t>(
                        bits >= 16 ? s >> (bits - 16) : s * (1 << (16 - bits)));
                }
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
        }
        void metadata_callback(const ::FLAC__StreamMetadata* metadata) override {
            if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO)
                return;
            const auto& info = metadata->data.stream_info;
            audio_.channels_ = static_cast<int>(info.channels);
            audio_.rate_ = static_cast<int>(info.sample_rate);
            audio_.frames_ = info.total_samples;
            audio_.haveInfo_ = true;
        }
        void error_callback(::FLAC__StreamDecoderErrorStatus status) override {
            if (audio_.seeking_)
                return;
            audio_.damaged_ = true;
            audio_.damage_ = FLAC__StreamDecoderErrorStatusString[status];
        }

    private:
        FlacAudio& audio_;
    };

    std::string decoderState() const { return decoder_.get_state().as_cstring(); }

    FolderStream stream_;
    Decoder decoder_;
    bool haveInfo_ = false;
    int channels_ = 0;
    int rate_ = 0;
    std::uint64_t frames_ = 0;
    std::uint64_t pos_ = 0;
    std::vector<std::int16_t> pending_;
    std::size_t taken_ = 0;
    bool seeking_ = false;
    bool damaged_ = false;
    std::string damage_;
    std::string error_;
};

std::string readFailure(CallAudio& source) {
    return "the call cannot be read: " + source.error();
}

void putLe(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Ogg pages of one stream, written to a file as they fill.
class OggWriter {
public:
    explicit OggWriter(std::FILE* file) : file_(file) {
        std::random_device random;
        ogg_stream_init(&stream_, static_cast<int>(random() & 0x7fffffff));
    }
    ~OggWriter() { ogg_stream_clear(&stream_); }

    // A packet; `alone` ends the page after it (the headers each have a page of their own).
    bool packet(const unsigned char* data, std::size_t size, std::int64_t granule, bool last,
                bool alone) {
        ogg_packet p{};
        p.packet = const_cast<unsigned char*>(data);
        p.bytes = static_cast<long>(size);
        p.b_o_s = packetNo_ == 0;
        p.e_o_s = last;
        p.granulepos = granule;
        p.packetno = packetNo_++;
        if (ogg_stream_packetin(&stream_, &p) != 0)
            return false;
        ogg_page page;
        while (alone || last ? ogg_stream_flush(&stream_, &page)
                             : ogg_stream_pageout(&stream_, &page))
            if (std::fwrite(page.header, 1, static_cast<std::size_t>(page.header_len), file_) !=
                    static_cast<std::size_t>(page.header_len) ||
                std::fwrite(page.body, 1, static_cast<std::size_t>(page.body_len), file_) !=
                    static_cast<std::size_t>(page.body_len))
                return false;
        return true;
    }

private:
    std::FILE* file_;
    ogg_stream_state stream_{};
    std::int64_t packetNo_ = 0;
};

// Ogg Opus coded at the call's own rate, so nothing is resampled on the way. Two parties are two
// uncoupled streams under mapping family 1: coded as one stereo pair, libopus narrows them
// towards mono at these rates.
std::string encodeOpus(CallAudio& source, const std::string& outPath) {
    const int channels = source.channels();
    const int rate = source.rate();
    if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000)
        return "Opus takes no call at " + std::to_string(rate) + " Hz";
    const int frameSize = rate / 50; // 20 ms
    const int step = kOpusRate / rate;
    const unsigned char mapping[2] = {0, 1};
    int code = 0;
    OpusMSEncoder* enc = opus_multistream_encoder_create(rate, channels, channels, 0, mapping,
                                                         OPUS_APPLICATION_VOIP, &code);
    if (!enc)
        return std::string("the Opus encoder: ") + opus_strerror(code);
    std::unique_ptr<OpusMSEncoder, void (*)(OpusMSEncoder*)> encOwner(
        enc, opus_multistream_encoder_destroy);
    opus_int32 lookahead = 0;
    if (opus_multistream_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusCallBitrate * channels / 2)) !=
            OPUS_OK ||
        opus_multistream_encoder_ctl(enc, OPUS_SET_VBR(1)) != OPUS_OK ||
        opus_multistream_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) != OPUS_OK ||
        opus_multistream_encoder_ctl(enc, OPUS_SET_COMPLEXITY(kOpusComplexity)) != OPUS_OK ||
        opus_multistream_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK)
        return "the Opus encoder refused its settings";
    const std::int64_t preSkip = std::int64_t(lookahead) * step;
    const std::int64_t end = preSkip + static_cast<std::int64_t>(source.frames()) * step;

    std::FILE* file = std::fopen(outPath.c_str(), "wb");
    if (!file)
        return outPath + ": " + std::strerror(errno);
    std::string error;
    {
        OggWriter ogg(file);
        std::string head = "OpusHead";
        head.push_back(1);
        head.push_back(static_cast<char>(channels));
        putLe(head, static_cast<std::uint32_t>(preSkip), 2);
        putLe(head, static_cast<std::uint32_t>(rate), 4);
        putLe(head, 0, 2); // no gain
        head.push_back(channels == 1 ? 0 : 1);
        if (channels == 2) {
            head.push_back(2); // streams
            head.push_back(0); // of which coupled
            head.append(reinterpret_cast<const char*>(mapping), 2);
        }
        std::string tags = "OpusTags";
        const std::string vendor = opus_get_version_string();
        putLe(tags, static_cast<std::uint32_t>(vendor.size()), 4);
        tags += vendor;
        putLe(tags, 0, 4);
        if (!ogg.packet(reinterpret_cast<const unsigned char*>(head.data()), head.size(), 0, false,
                        true) ||
            !ogg.packet(reinterpret_cast<const unsigned char*>(tags.data()), tags.size(), 0, false,
                        true))
            error = outPath + ": " + std::strerror(errno);

        // Frames of 20 ms until the decoder, past its pre-skip, has given the whole call; the
        // last page's position trims what the final frame adds.
        std::vector<std::int16_t> frame(static_cast<std::size_t>(frameSize * channels));
        std::vector<unsigned char> packet(4000);
        std::int64_t granule = 0;
        bool sourceEnded = false;
        while (error.empty() && granule < end) {
            std::size_t filled = 0;
            while (!sourceEnded && filled < static_cast<std::size_t>(frameSize)) {
                const std::int64_t got = source.read(frame.data() + filled * channels,
                                                     static_cast<std::size_t>(frameSize) - filled);
                if (got < 0) {
                    error = readFailure(source);
                    break;
                }
                sourceEnded = got == 0;
                filled += static_cast<std::size_t>(got);
            }
            std::fill(frame.begin() + static_cast<std::ptrdiff_t>(filled * channels), frame.end(),
                      0);
            if (!error.empty())
                break;
            const int bytes = opus_multistream_encode(enc, frame.data(), frameSize, packet.data(),
                                                      static_cast<opus_int32>(packet.size()));
            if (bytes < 0) {
                error = std::string("the Opus encoder: ") + opus_strerror(bytes);
                break;
            }
            granule += std::int64_t(frameSize) * step;
            const bool last = granule >= end;
            if (!ogg.packet(packet.data(), static_cast<std::size_t>(bytes), last ? end : granule,
                            last, false))
                error = outPath + ": " + std::strerror(errno);
        }
    }
    if (std::fclose(file) != 0 && error.empty())
        error = outPath + ": " + std::strerror(errno);
    return error;
}

std::string encodeFlac(CallAudio& source, const std::string& outPath) {
    const int channels = source.channels();
    FLAC::Encoder::File enc;
    // A seek point every ten seconds: a seek on a share reads a few parts, not a search's worth.
    FLAC__StreamMetadata* points = nullptr;
    const std::uint64_t spacing = static_cast<std::uint64_t>(source.rate()) * 10;
    if (source.frames() > 0) {
        points = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
        if (!points ||
            !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                points, static_cast<unsigned>(spacing), source.frames()) ||
            !FLAC__metadata_object_seektable_template_sort(points, true)) {
            if (points)
                FLAC__metadata_object_delete(points);
            return "out of memory";
        }
    }
    bool ok = enc.set_channels(static_cast<unsigned>(channels)) && enc.set_bits_per_sample(16) &&
              enc.set_sample_rate(static_cast<unsigned>(source.rate())) &&
              enc.set_compression_level(5) && enc.set_total_samples_estimate(source.frames()) &&
              (!points || enc.set_metadata(&points, 1));
    std::string error;
    if (!ok)
        error = "the FLAC encoder refused its settings";
    else if (const auto init = enc.init(outPath); init != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        error = outPath + ": " + FLAC__StreamEncoderInitStatusString[init];
    std::vector<std::int16_t> block(kEncodeBlock * static_cast<std::size_t>(channels));
    std::vector<FLAC__int32> wide(block.size());
    bool started = error.empty();
    while (error.empty()) {
        const std::int64_t got = source.read(block.data(), kEncodeBlock);
        if (got < 0) {
            error = readFailure(source);
            break;
        }
        if (got == 0)
            break;
        std::copy_n(block.begin(), got * channels, wide.begin());
        if (!enc.process_interleaved(wide.data(), static_cast<unsigned>(got)))
            error = outPath + ": " + enc.get_state().as_cstring();
    }
    if (started && !enc.finish() && error.empty())
        error = outPath + ": " + enc.get_state().as_cstring();
    if (points)
        FLAC__metadata_object_delete(points);
    return error;
}

} // namespace

std::unique_ptr<CallAudio> openOpusAudio(Folder& folder, const std::string& name,
                                         std::string& error) {
    auto audio = std::make_unique<OpusAudio>(folder, name);
    if (!audio->open(error))
        return nullptr;
    return audio;
}

std::unique_ptr<CallAudio> openFlacAudio(Folder& folder, const std::string& name,
                                         std::string& error) {
    auto audio = std::make_unique<FlacAudio>(folder, name);
    if (!audio->open(error))
        return nullptr;
    return audio;
}

std::string encodeCall(CallAudio& source, CallFormat format, const std::string& outPath) {
    if (format == CallFormat::Wav)
        return "a call is not encoded as WAV";
    if (source.channels() != 1 && source.channels() != 2)
        return std::to_string(source.channels()) + " channels in a call";
    if (!source.seek(0))
        return readFailure(source);
    std::string error =
        format == CallFormat::Opus ? encodeOpus(source, outPath) : encodeFlac(source, outPath);
    if (!error.empty())
        std::remove(outPath.c_str());
    return error;
}

double crossTalkDb(const std::int16_t* a, std::size_t aStride, const std::int16_t* b,
                   std::size_t bStride, std::size_t frames, std::size_t maxLag) {
    double ea = 0, eb = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        ea += double(a[i * aStride]) * a[i * aStride];
        eb += double(b[i * bStride]) * b[i * bStride];
    }
    if (ea == 0 || eb == 0)
        return -std::numeric_limits<double>::infinity();
    double best = 0;
    const auto lag = static_cast<std::int64_t>(std::min(maxLag, frames));
    for (std::int64_t k = -lag; k <= lag; ++k) {
        double sum = 0;
        const std::size_t from = k < 0 ? static_cast<std::size_t>(-k) : 0;
        const std::size_t to = k > 0 ? frames - static_cast<std::size_t>(k) : frames;
        for (std::size_t i = from; i < to; ++i)
            sum += double(a[i * aStride]) * b[(i + k) * bStride];
        best = std::max(best, std::abs(sum));
    }
    return best == 0 ? -std::numeric_limits<double>::infinity()
                     : 20.0 * std::log10(best / std::sqrt(ea * eb));
}

LaneCrossTalk laneCrossTalk(const std::int16_t* source, const std::int16_t* decoded,
                            std::size_t frames, std::size_t maxLag) {
    LaneCrossTalk result;
    result.sourceDb = crossTalkDb(source, 2, source + 1, 2, frames, maxLag);
    result.decodedDb = std::max(crossTalkDb(source, 2, decoded + 1, 2, frames, maxLag),
                                crossTalkDb(source + 1, 2, decoded, 2, frames, maxLag));
    return result;
}

} // namespace telq::archive
