#include "parallel_gzip.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <klex.h>

#include "diagnostics.h"
#include "posix_io.h"

namespace cli {
namespace {

constexpr std::size_t kDictionary = 32 * 1024;

// One piece: its dictionary and input (read by the caller's thread), its code and crc32 (by a
// worker). A slot is the caller's until submitted, the workers' until done.
struct Slot {
    std::vector<std::byte> input = std::vector<std::byte>(kDictionary + kGzipPiece);
    std::size_t dictionary = 0;  // bytes of it before the piece
    std::size_t size = 0;        // the piece's bytes, after them
    bool last = false;
    std::vector<std::byte> output;
    uLong crc = 0;
    bool failed = false;
    bool done = false;
    const std::byte* piece() const { return input.data() + kDictionary; }
};

// The header zlib writes for a gzip stream without name or time: the extra flags say the level.
std::vector<std::byte> gzipHeader(int level) {
    const unsigned char xfl = level == 9 ? 2 : level <= 1 ? 4 : 0;
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, xfl, 3};
    const auto* bytes = reinterpret_cast<const std::byte*>(header);
    return {bytes, bytes + sizeof header};
}

// Codes a piece as raw deflate after its dictionary, ended on a byte boundary (or the stream's
// end), and takes its crc32. Levels 1 and 2 go to ISA-L, whose levels 1 and 3 write output no
// larger than zlib's at 1 and 2 (measured on text, binaries and the corpus: -2.5% to +0.1%) at
// four to six times its speed; from level 3 on zlib codes, where ISA-L's output would be more
// than 1% larger.
class PieceCoder {
public:
    explicit PieceCoder(int level) {
        if (level == 1 || level == 2) {
            isalLevel_ = level == 1 ? 1 : 3;
            isalBuffer_.resize(isalLevel_ == 1 ? ISAL_DEF_LVL1_DEFAULT : ISAL_DEF_LVL3_DEFAULT);
        } else {
            zlibReady_ = deflateInit2(&zlib_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        }
    }
    ~PieceCoder() {
        if (zlibReady_) deflateEnd(&zlib_);
    }
    PieceCoder(const PieceCoder&) = delete;
    PieceCoder& operator=(const PieceCoder&) = delete;

    bool code(Slot& slot) {
        const bool coded = isalLevel_ != 0 ? codeIsal(slot) : codeZlib(slot);
        slot.crc = crc32(0, bytes(slot.piece()), static_cast<uInt>(slot.size));
        return coded;
    }

private:
    static Bytef* bytes(const std::byte* p) { return const_cast<Bytef*>(reinterpret_cast<const Bytef*>(p)); }

    bool codeZlib(Slot& slot) {
        if (!zlibReady_ || deflateReset(&zlib_) != Z_OK) return false;
        if (slot.dictionary != 0 &&
            deflateSetDictionary(&zlib_, bytes(slot.piece()) - slot.dictionary, static_cast<uInt>(slot.dictionary)) != Z_OK)
            return false;
        slot.output.resize(deflateBound(&zlib_, slot.size) + 16);
        zlib_.next_in = bytes(slot.piece());
        zlib_.avail_in = static_cast<uInt>(slot.size);
        std::size_t written = 0;
        const int flush = slot.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            zlib_.next_out = reinterpret_cast<Bytef*>(slot.output.data() + written);
            zlib_.avail_out = static_cast<uInt>(slot.output.size() - written);
            const int result = deflate(&zlib_, flush);
            written = slot.output.size() - zlib_.avail_out;
            if (result == Z_STREAM_END || (result == Z_OK && zlib_.avail_out != 0 && !slot.last)) break;
            if (result != Z_OK && result != Z_BUF_ERROR) return false;
            slot.output.resize(slot.output.size() * 2);  // more than the bound: go on in more room
        }
        slot.output.resize(written);
        return true;
    }

    bool codeIsal(Slot& slot) {
        isal_zstream strm;
        isal_deflate_init(&strm);
        strm.level = static_cast<std::uint32_t>(isalLevel_);
        strm.level_buf = isalBuffer_.data();
        strm.level_buf_size = static_cast<std::uint32_t>(isalBuffer_.size());
        strm.flush = SYNC_FLUSH;  // with end_of_stream on the last piece: the final block
        strm.end_of_stream = slot.last ? 1 : 0;
        if (slot.dictionary != 0 &&
            isal_deflate_set_dict(&strm, bytes(slot.piece()) - slot.dictionary,
                                  static_cast<std::uint32_t>(slot.dictionary)) != COMP_OK)
            return false;
        slot.output.resize(slot.size + slot.size / 8 + 1024);
        strm.next_in = bytes(slot.piece());
        strm.avail_in = static_cast<std::uint32_t>(slot.size);
        std::size_t written = 0;
        for (;;) {
            strm.next_out = reinterpret_cast<Bytef*>(slot.output.data() + written);
            strm.avail_out = static_cast<std::uint32_t>(slot.output.size() - written);
            if (isal_deflate(&strm) != COMP_OK) return false;
            written = slot.output.size() - strm.avail_out;
            if (strm.avail_out != 0) break;
            slot.output.resize(slot.output.size() * 2);  // go on in more room
        }
        slot.output.resize(written);
        return strm.avail_in == 0;
    }

    int isalLevel_ = 0;
    std::vector<std::uint8_t> isalBuffer_;
    z_stream zlib_{};
    bool zlibReady_ = false;
};

class Workers {
public:
    Workers(int level, unsigned threads) : level_(level) {
        // Started with every signal blocked, so that signals reach the caller's thread alone.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void submit(Slot& slot) {
        {
            std::lock_guard lock(mutex_);
            slot.done = false;
            queue_.push_back(&slot);
        }
        work_.notify_one();
    }
    void wait(Slot& slot) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return slot.done; });
    }

private:
    void run() {
        PieceCoder coder(level_);
        for (;;) {
            Slot* slot = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) break;
                slot = queue_.front();
                queue_.pop_front();
            }
            slot->failed = !coder.code(*slot);
            {
                std::lock_guard lock(mutex_);
                slot->done = true;
            }
            finished_.notify_all();
        }
    }

    const int level_;
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<Slot*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

std::uint64_t compressGzipParallel(int inputFd, int outputFd, int level, unsigned threads, Progress& progress) {
    threads = std::max(threads, 1u);
    // Two pieces a worker: one being coded while the next waits.
    std::vector<std::unique_ptr<Slot>> slots(2 * threads + 2);
    for (auto& slot : slots) slot = std::make_unique<Slot>();
    writeAll(outputFd, gzipHeader(level));
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t total = 0, written = 0;
    Workers workers(level, threads);
    // Writes out piece `index` once coded, in order, and frees its slot.
    auto drain = [&](std::uint64_t index) {
        Slot& slot = *slots[index % slots.size()];
        workers.wait(slot);
        if (slot.failed) throw OperandError("compression failed: out of memory");
        writeAll(outputFd, slot.output);
        crc = crc32_combine(crc, slot.crc, static_cast<z_off_t>(slot.size));
        written = index + 1;
    };
    // A piece is submitted once the next read shows whether it is the last.
    std::uint64_t index = 0;
    Slot* current = slots[0].get();
    current->dictionary = 0;
    current->size = readFull(inputFd, std::span(current->input).subspan(kDictionary));
    total = current->size;
    progress.update(total);
    for (;;) {
        if (current->size < kGzipPiece) {
            current->last = true;
            workers.submit(*current);
            break;
        }
        const std::uint64_t nextIndex = index + 1;
        while (written + slots.size() <= nextIndex) drain(written);  // the slot's earlier piece
        Slot* next = slots[nextIndex % slots.size()].get();
        std::copy(current->piece() + current->size - kDictionary, current->piece() + current->size,
                  next->input.begin());
        next->dictionary = kDictionary;
        next->size = readFull(inputFd, std::span(next->input).subspan(kDictionary));
        total += next->size;
        progress.update(total);
        current->last = next->size == 0;
        workers.submit(*current);
        if (current->last) break;
        current = next;
        index = nextIndex;
    }
    while (written <= index) drain(written);
    unsigned char trailer[8];
    const std::uint64_t size = total;
    for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    }
    writeAll(outputFd, std::as_bytes(std::span(trailer)));
    return total;
}

}  // namespace cli
