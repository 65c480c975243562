/*
 * Opens a regular file and decodes it with libsndfile through a buffered reader on its own
 * descriptor. The decoded frames are then turned into the caller's channel count and, through a
 * soxr resampler when the rates differ, the caller's rate. Decoder owns the reader and the
 * libsndfile handle. ConvertedSource owns the decoder and pulls 1024-frame blocks through channel
 * conversion and resampling into a staging buffer that read drains. open_sound builds and primes
 * such a source; sound_file_duration uses a bare Decoder and counts frames when the file states no
 * length.
 */
#include "sound/sound_file.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/regular_file.h"
#include "sound/dsp.h"

namespace fw {

namespace {

constexpr std::size_t READ_BUFFER = 8192;
// Frames decoded per block; the staging buffer holds twice this many frames at the output's
// channel count.
constexpr std::size_t BLOCK_FRAMES = 1024;

// The file behind an 8192-byte read buffer, with the seeks the decoder needs.
class BufferedReader {
public:
    explicit BufferedReader(int fd) : m_fd(fd), m_buffer(READ_BUFFER) {
        struct stat st {};
        // A failed fstat reports a length of 0 rather than an error.
        m_length = ::fstat(fd, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : 0;
    }
    // The reader owns the descriptor, and copying is deleted so it is closed exactly once.
    ~BufferedReader() { ::close(m_fd); }
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    sf_count_t length() const { return m_length; }
    // m_pos indexes m_buffer, so the position in the file is the buffer's file offset plus m_pos.
    sf_count_t tell() const { return m_start + static_cast<sf_count_t>(m_pos); }

    sf_count_t seek(sf_count_t offset, int whence) {
        sf_count_t target = offset;
        if (whence == SEEK_CUR) target += tell();
        if (whence == SEEK_END) target += m_length;
        if (target < 0) return -1;
        // A target inside the buffered window, its end included, only moves m_pos: with m_start
        // 8192 and m_len 8192, seeking to 10000 sets m_pos to 1808 with no read. Any other target
        // empties the buffer and moves the window there, so a seek never touches the file.
        if (target >= m_start && target <= m_start + static_cast<sf_count_t>(m_len)) {
            m_pos = static_cast<std::size_t>(target - m_start);
        } else {
            m_start = target;
            m_pos = m_len = 0;
        }
        return tell();
    }

    sf_count_t read(void* into, sf_count_t count) {
        char* out = static_cast<char*>(into);
        sf_count_t done = 0;
        while (done < count) {
            // The buffer is used up, so its window slides past the bytes just consumed before the
            // next fill.
            if (m_pos == m_len) {
                m_start += static_cast<sf_count_t>(m_len);
                m_pos = m_len = 0;
                const sf_count_t left = count - done;
                // Requests of a whole buffer or more bypass the buffer and pread straight into the
                // caller's memory. The buffer stays empty, so the next pass lands here again at
                // the new offset.
                if (left >= static_cast<sf_count_t>(READ_BUFFER)) {
                    ssize_t n = ::pread(m_fd, out + done, static_cast<std::size_t>(left), m_start);
                    // End of file or a read error ends the call with what was read so far, and
                    // libsndfile sees a short count.
                    if (n <= 0) break;
                    m_start += n;
                    done += n;
                    continue;
                }
                ssize_t n = ::pread(m_fd, m_buffer.data(), READ_BUFFER, m_start);
                if (n <= 0) break;
                m_len = static_cast<std::size_t>(n);
            }
            const std::size_t n = std::min(m_len - m_pos, static_cast<std::size_t>(count - done));
            std::memcpy(out + done, m_buffer.data() + m_pos, n);
            m_pos += n;
            done += static_cast<sf_count_t>(n);
        }
        return done;
    }

private:
    int m_fd;
    std::vector<char> m_buffer;
    sf_count_t m_length = 0;
    sf_count_t m_start = 0;  // file offset of m_buffer[0]
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

sf_count_t vio_length(void* user) { return static_cast<BufferedReader*>(user)->length(); }
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
    return static_cast<BufferedReader*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* ptr, sf_count_t count, void* user) {
    return static_cast<BufferedReader*>(user)->read(ptr, count);
}
// The source is only read, so writes report nothing written.
sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* user) { return static_cast<BufferedReader*>(user)->tell(); }

// The field order follows SF_VIRTUAL_IO: length, seek, read, write, tell.
SF_VIRTUAL_IO g_virtual_io = {vio_length, vio_seek, vio_read, vio_write, vio_tell};

// libsndfile keeps the error of a failed open in one global slot.
std::mutex g_open_mutex;

class Decoder {
public:
    static Result<std::unique_ptr<Decoder>> open(const std::string& path) {
        auto fd = open_regular_file(path);
        if (!fd) return Error{std::move(fd.error().text)};
        // The decoder exists before the open so that the reader's address, given to libsndfile as
        // user data, stays fixed for the handle's life. On any error below, dropping the decoder
        // closes the descriptor.
        auto decoder = std::unique_ptr<Decoder>(new Decoder(std::make_unique<BufferedReader>(*fd)));
        // The lock is held up to the return, so the sf_strerror text below is the one this open
        // left.
        std::lock_guard lock(g_open_mutex);
        decoder->m_file =
            sf_open_virtual(&g_virtual_io, SFM_READ, &decoder->m_info, decoder->m_reader.get());
        if (!decoder->m_file) return Error{sf_strerror(nullptr)};
        // Channels and rate of at least 1 keep the division in duration and the per-frame strides
        // in read and in the source valid.
        if (decoder->m_info.channels < 1 || decoder->m_info.samplerate < 1) {
            return Error{"formato de áudio inválido"};
        }
        return decoder;
    }

    ~Decoder() {
        if (m_file) sf_close(m_file);
    }

    std::uint16_t channels() const { return static_cast<std::uint16_t>(m_info.channels); }
    std::uint32_t rate() const { return static_cast<std::uint32_t>(m_info.samplerate); }

    std::optional<double> duration() const {
        // A negative count or SF_COUNT_MAX means the file gives no length; otherwise 441000 frames
        // at 44100 Hz give 10.0 seconds.
        if (m_info.frames < 0 || m_info.frames == SF_COUNT_MAX) return std::nullopt;
        return static_cast<double>(m_info.frames) / static_cast<double>(m_info.samplerate);
    }

    // Reads up to frames frames; a looping read starts again at the end of the file.
    std::size_t read(float* into, std::size_t frames, Looping looping) {
        std::size_t done = 0;
        bool restarted = false;
        while (done < frames) {
            // Output is interleaved, so after done frames the next frame starts done * channels
            // floats in.
            const sf_count_t n = sf_readf_float(m_file, into + done * channels(),
                                                static_cast<sf_count_t>(frames - done));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                // restarted is reset after every successful read, so a short looping file may wrap
                // several times in one call: a 300-frame file asked for 1024 frames yields 300,
                // 300, 300, then 124.
                restarted = false;
                continue;
            }
            // An empty or failing file must not spin here.
            if (looping == Looping::No || restarted) break;
            if (sf_seek(m_file, 0, SEEK_SET) < 0) break;
            restarted = true;
        }
        return done;
    }

private:
    explicit Decoder(std::unique_ptr<BufferedReader> reader) : m_reader(std::move(reader)) {}

    std::unique_ptr<BufferedReader> m_reader;
    SF_INFO m_info{};
    SNDFILE* m_file = nullptr;
};

// A decoder converted to an output's channels and rate, pulled in blocks.
class ConvertedSource final : public SampleSource {
public:
    ConvertedSource(std::unique_ptr<Decoder> decoder, Looping looping, std::uint32_t rate,
                    std::uint16_t channels)
        : m_decoder(std::move(decoder)), m_looping(looping), m_channels(channels) {
        // m_decoded is sized at the file's channel count, m_stage at twice a block's frames at the
        // output's channel count.
        m_decoded.resize(BLOCK_FRAMES * m_decoder->channels());
        m_converted.reserve(BLOCK_FRAMES * channels);
        m_stage.resize(BLOCK_FRAMES * channels * 2);
        // Equal rates need no resampler. Otherwise a soxr instance converts interleaved float32 at
        // high quality, and a failed create leaves the source not ready, which open_sound turns
        // into an error.
        m_ready = m_decoder->rate() == rate;
        if (!m_ready) {
            soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t error = nullptr;
            m_soxr = soxr_create(m_decoder->rate(), rate, channels, &error, &io, &quality, nullptr);
            if (error) m_soxr = nullptr;
            m_ready = m_soxr != nullptr;
        }
    }
    ~ConvertedSource() override {
        if (m_soxr) soxr_delete(m_soxr);
    }

    bool ready() const { return m_ready; }

    // Decodes the first block, so that the first read on the real-time thread finds it ready.
    void prime() { refill(); }

    // out and the stage count floats, not frames. Fewer than out.size() floats are written only
    // when refill finds no more sound.
    std::size_t read(std::span<float> out) override {
        std::size_t written = 0;
        while (written < out.size()) {
            if (m_stage_pos == m_stage_len && !refill()) break;
            const std::size_t n = std::min(out.size() - written, m_stage_len - m_stage_pos);
            std::copy_n(m_stage.data() + m_stage_pos, n, out.data() + written);
            m_stage_pos += n;
            written += n;
        }
        return written;
    }

private:
    // Decodes and converts the next block of input; false at the end of the file.
    bool decode_block() {
        // frames is 0 only when the decoder has nothing more; with looping that happens only for
        // an empty or failing file.
        const std::size_t frames = m_decoder->read(m_decoded.data(), BLOCK_FRAMES, m_looping);
        m_converted.clear();
        // m_converted is cleared first and receives the block mapped from the file's channels to
        // the output's. m_in_pos and m_in_frames then track how much of it soxr has taken.
        convert_channels(std::span<const float>(m_decoded.data(), frames * m_decoder->channels()),
                         m_decoder->channels(), m_channels, m_converted);
        m_in_pos = 0;
        m_in_frames = frames;
        return frames > 0;
    }

    bool refill() {
        // Each refill replaces the whole stage, and read calls it only once the stage is drained.
        m_stage_pos = m_stage_len = 0;
        if (!m_soxr) {
            if (!decode_block()) return false;
            std::copy(m_converted.begin(), m_converted.end(), m_stage.begin());
            m_stage_len = m_converted.size();
            return true;
        }
        const std::size_t stage_frames = m_stage.size() / m_channels;
        while (true) {
            // Once decode_block gives no frames, m_input_done stops further decoding and
            // m_in_frames is 0, so the flush branch below runs.
            if (m_in_pos == m_in_frames && !m_input_done && !decode_block()) m_input_done = true;
            std::size_t odone = 0;
            if (m_in_pos < m_in_frames) {
                std::size_t idone = 0;
                // soxr may take input without giving output while its filter fills, so the loop
                // keeps feeding blocks until odone is positive.
                soxr_process(m_soxr, m_converted.data() + m_in_pos * m_channels,
                             m_in_frames - m_in_pos, &idone, m_stage.data(), stage_frames, &odone);
                m_in_pos += idone;
            } else {
                // A null input tells soxr the input has ended and drains what it still holds;
                // nothing left means the sound is over.
                soxr_process(m_soxr, nullptr, 0, nullptr, m_stage.data(), stage_frames, &odone);
                if (odone == 0) return false;
            }
            if (odone > 0) {
                // odone counts frames, while the stage length is kept in floats.
                m_stage_len = odone * m_channels;
                return true;
            }
        }
    }

    std::unique_ptr<Decoder> m_decoder;
    Looping m_looping;
    std::uint16_t m_channels;
    soxr_t m_soxr = nullptr;
    bool m_ready = false;
    std::vector<float> m_decoded;
    std::vector<float> m_converted;
    std::vector<float> m_stage;
    std::size_t m_in_pos = 0;
    std::size_t m_in_frames = 0;
    bool m_input_done = false;
    std::size_t m_stage_pos = 0;
    std::size_t m_stage_len = 0;
};

}  // namespace

Result<OpenedSound> open_sound(const std::string& path, Looping looping, std::uint32_t rate,
                               std::uint16_t channels) {
    auto decoder = Decoder::open(path);
    if (!decoder) return decoder.error();
    OpenedSound opened;
    // The stated length is read before the decoder moves into the source.
    opened.duration = (*decoder)->duration();
    auto source = std::make_unique<ConvertedSource>(std::move(*decoder), looping, rate, channels);
    // Without a resampler refill would copy samples at the file's rate, so the open fails instead.
    if (!source->ready()) return Error{"conversão de taxa indisponível"};
    source->prime();
    opened.source = std::move(source);
    return opened;
}

std::optional<double> sound_file_duration(const std::string& path) {
    auto decoder = Decoder::open(path);
    if (!decoder) return std::nullopt;
    std::optional<double> seconds = (*decoder)->duration();
    if (!seconds) {
        // With no stated length, every frame is decoded without looping and counted: 100000 frames
        // at 48000 Hz give about 2.083 seconds.
        std::vector<float> block(BLOCK_FRAMES * (*decoder)->channels());
        std::uint64_t frames = 0;
        while (std::size_t n = (*decoder)->read(block.data(), BLOCK_FRAMES, Looping::No))
            frames += n;
        seconds = static_cast<double>(frames) / static_cast<double>((*decoder)->rate());
    }
    if (!std::isfinite(*seconds)) return std::nullopt;
    return seconds;
}

}  // namespace fw
