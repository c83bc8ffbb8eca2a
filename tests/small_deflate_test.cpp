// The small-block deflate coder: every stream it writes is one complete raw deflate stream that
// ISA-L, libdeflate and zlib all decode back to the input, at every size it takes, for inputs
// that lead to fixed and to dynamic codes (skewed ones too, whose codes must be cut to length),
// and it never writes past the room it is given.
#include "quor/small_deflate.h"

#include "support/samples.h"
#include "support/system_zlib.h"

#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using testing_support::Bytes;

// The output buffer has one byte more than the input, so a stream that decodes to too much gives a
// longer result instead of a perfect match. A decoding error or unread stream bytes give an empty
// result, which equals none of the inputs used here, as they hold at least one byte.
Bytes byIsal(const Bytes& stream, size_t size) {
    Bytes out(size + 1);
    inflate_state state;
    isal_inflate_init(&state);
    state.next_in = const_cast<uint8_t*>(stream.data());
    state.avail_in = static_cast<uint32_t>(stream.size());
    state.next_out = out.data();
    state.avail_out = static_cast<uint32_t>(out.size());
    if (isal_inflate_stateless(&state) != ISAL_DECOMP_OK || state.avail_in != 0) return {};
    out.resize(state.total_out);
    return out;
}

Bytes byLibdeflate(const Bytes& stream, size_t size) {
    Bytes out(size + 1);
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
        libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    size_t taken = 0, written = 0;
    // The _ex form reports how many stream bytes were used, which is how bytes left after the
    // final block are noticed. Passing `written` lets the decoder accept less output than the
    // buffer holds, as it must with the extra byte.
    if (libdeflate_deflate_decompress_ex(d.get(), stream.data(), stream.size(), out.data(), out.size(), &taken,
                                         &written) != LIBDEFLATE_SUCCESS ||
        taken != stream.size()) {
        return {};
    }
    out.resize(written);
    return out;
}

Bytes byZlib(const Bytes& stream, size_t size) {
    Bytes out(size + 1);
    z_stream z{};
    // Negative window bits select raw deflate, without zlib's header and checksum, and 15 allows
    // the full 32 KiB window. The version and structure size are the arguments that the
    // inflateInit2 macro would fill in.
    if (SYSTEM_ZLIB(inflateInit2_)(&z, -15, ZLIB_VERSION, sizeof z) != Z_OK) return {};
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH decodes everything in one call, and Z_STREAM_END comes only once the final block
    // has ended. The verdict is stored first so that inflateEnd frees the state on success and on
    // failure alike.
    const int status = SYSTEM_ZLIB(inflate)(&z, Z_FINISH);
    const bool ended = status == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    SYSTEM_ZLIB(inflateEnd)(&z);
    return ended ? out : Bytes{};
}

Bytes code(const Bytes& input, unsigned depth) {
    // One work area serves every call, so state left behind by an earlier input would show up as a
    // bad stream for a later one. It also means this helper must not run on two threads at once.
    static quor::SmallDeflateWork work;
    Bytes out(input.size() * 2 + 64);
    out.resize(quor::smallDeflate(work, input.data(), input.size(), depth, out.data(), out.size()));
    return out;
}

void expectEveryDecoderGetsBack(const Bytes& input, unsigned depth) {
    const Bytes stream = code(input, depth);
    // ASSERT leaves only this helper, not the test that called it. Callers that want to stop must
    // look at HasFailure themselves.
    ASSERT_FALSE(stream.empty()) << "no stream with room to spare";
    EXPECT_EQ(byIsal(stream, input.size()), input) << "ISA-L";
    EXPECT_EQ(byLibdeflate(stream, input.size()), input) << "libdeflate";
    EXPECT_EQ(byZlib(stream, input.size()), input) << "zlib";
}

// Bytes drawn from `symbols` byte values (shuffled) with weights 1 / rank^exponent: many code
// lengths in use, in counts that push the header's own code past its 7-bit limit (most of
// these inputs do, with exponents up to 1 and 128 symbols or more).
Bytes zipf(size_t size, double exponent, unsigned symbols, unsigned seed) {
    // The seed makes the bytes repeatable with one standard library. The engine's numbers are laid
    // down by the standard, but those of shuffle and discrete_distribution are not, so another
    // library may give other bytes.
    std::mt19937 rng(seed);
    std::vector<double> weights(symbols);
    for (unsigned k = 0; k < symbols; ++k) weights[k] = 1.0 / std::pow(k + 1, exponent);
    // All 256 values are shuffled even if fewer are used, which spreads the drawn symbols over the
    // whole byte range. `symbols` must not exceed 256, since a draw indexes this table.
    std::vector<unsigned char> values(256);
    for (unsigned i = 0; i < 256; ++i) values[i] = static_cast<unsigned char>(i);
    std::shuffle(values.begin(), values.end(), rng);
    std::discrete_distribution<unsigned> draw(weights.begin(), weights.end());
    Bytes out(size);
    for (auto& b : out) b = values[draw(rng)];
    return out;
}

struct Kind {
    const char* name;
    Bytes (*make)(size_t size);
};

const Kind kKinds[] = {
    {"text", [](size_t n) { return testing_support::toBytes(testing_support::wordSample(n, 7, {"status ", "ok ", "id ", "user ", "\"account\": ", "[1, 2] "})); }},
    {"random", [](size_t n) { return testing_support::randomBytes(n, 3); }},
    {"zeros", [](size_t n) { return Bytes(n, 0); }},
    {"alphabet2", [](size_t n) { return testing_support::smallAlphabet(n, 2); }},
    {"repetitive", [](size_t n) { return testing_support::repetitiveText(n); }},
    {"zipf", [](size_t n) { return zipf(n, 0.8, 256, 5); }},
};

// Size 0 is absent because the coder refuses it, as the last test checks. Sizes 1 and 2 are too
// short to hold a match, whose least length in deflate is 3.
const size_t kSizes[] = {1, 2, 3, 4, 5, 7, 31, 100, 257, 1000, 1024, 2047, 4095, quor::kSmallDeflateMaxInput};

TEST(SmallDeflate, EveryDecoderGetsTheInputBackAtEverySize) {
    for (const Kind& kind : kKinds) {
        for (size_t size : kSizes) {
            for (unsigned depth : {1u, 8u, 32u}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes, depth " +
                             std::to_string(depth));
                expectEveryDecoderGetsBack(kind.make(size), depth);
            }
        }
    }
}

TEST(SmallDeflate, CodesCutToLengthStayComplete) {
    // zlib refuses a code that is over-subscribed or incomplete.
    for (double exponent : {0.5, 0.8, 1.0}) {
        for (unsigned symbols : {128u, 256u}) {
            for (unsigned seed = 1; seed <= 20; ++seed) {
                for (size_t size : {1000, 4096}) {
                    SCOPED_TRACE("exponent " + std::to_string(exponent) + ", " + std::to_string(symbols) +
                                 " symbols, seed " + std::to_string(seed) + ", " + std::to_string(size) + " bytes");
                    expectEveryDecoderGetsBack(zipf(size, exponent, symbols, seed), 32);
                    // With 240 inputs, one fault could repeat its message many times, so the first
                    // failing input ends the test.
                    if (::testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TEST(SmallDeflate, WritesNothingPastTheRoomGiven) {
    for (const Kind& kind : kKinds) {
        const Bytes input = kind.make(600);
        const size_t full = code(input, 32).size();
        // `full` is the exact stream size at the same depth, so each smaller room must give 0
        // instead of a truncated stream. Room 0 is included.
        for (size_t room = 0; room < full; ++room) {
            SCOPED_TRACE(std::string(kind.name) + ", room " + std::to_string(room) + " of " + std::to_string(full));
            static quor::SmallDeflateWork work;
            // The coder is told of `room` bytes only. The 32 bytes after them keep the fill value
            // unless something writes there.
            Bytes out(room + 32, 0xA5);
            EXPECT_EQ(quor::smallDeflate(work, input.data(), input.size(), 32, out.data(), room), 0u);
            for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << i << " written";
        }
    }
}

TEST(SmallDeflate, RefusesWhatItDoesNotCode) {
    static quor::SmallDeflateWork work;
    // A run of one byte value compresses to far less than the output room, so the 0 for this input
    // comes from its length and not from a lack of space.
    const Bytes input(quor::kSmallDeflateMaxInput + 1, 'x');
    Bytes out(input.size());
    EXPECT_EQ(quor::smallDeflate(work, input.data(), 0, 32, out.data(), out.size()), 0u);
    EXPECT_EQ(quor::smallDeflate(work, input.data(), input.size(), 32, out.data(), out.size()), 0u);
}

}  // namespace
