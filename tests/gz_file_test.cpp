// The gzip-file layer: handles and modes, reading files of gzip members, QUOR frames and plain
// data, push-back and seeking, writing through both codecs and transparently, and how errors
// are reported. Files written here are checked by reading them back (through libklex, the
// system zlib and gzip -d), never by comparing compressed bytes.
#include <gzguts.h>
#include <quor.h>
#include <support/system_zlib.h>
#include <support/corpus.h>
#include <support/samples.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Text-like bytes that compress somewhat, the same for every run.
std::string sample(size_t size, unsigned seed = 1) {
    return testing_support::wordSample(
        size, seed, {"gzip ", "member ", "frame ", "QUOR ", "stream ", "\n", "buffer ", "seek ", "0123 ", "klex "});
}

// A path that cannot be opened gives an empty string, just as an empty file does, so a comparison
// with "" says that no bytes are there and not that the file exists.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that dies at the end of the statement, which flushes and closes the
// file. Callers open the same path on their next line and rely on the bytes being there by then.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// While the system zlib runs: the calls it makes to its own exported functions (deflateReset
// from deflateInit2_, inflate from gzread, ...) may be bound to libklex's plain names, which
// must then pass them straight back to zlib.
class ZlibOnly {
public:
    // Both settings are read in the initialiser list, before the body changes them, so the
    // destructor can put back what was in force. Guards may therefore nest: an inner one finds the
    // outer one's settings and leaves them as they were.
    ZlibOnly() : compression_(KLEX_isUsingQUORcompression()), decompression_(KLEX_getDecompressionType()) {
        KLEX_useQUORcompression(0);
        KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
    }
    ~ZlibOnly() {
        KLEX_useQUORcompression(compression_);
        KLEX_setDecompressionType(decompression_);
    }
    // A copy would restore the settings a second time, at a moment of its own choosing, and could
    // undo a change made in between.
    ZlibOnly(const ZlibOnly&) = delete;
    ZlibOnly& operator=(const ZlibOnly&) = delete;

private:
    int compression_;
    KLEX_decompress_type decompression_;
};

// One gzip member made by the system zlib.
std::string gzip_member(const std::string& data) {
    // Declared first, so it is destroyed last: the deflateEnd further down still runs with the
    // switches turned to zlib. Moving it below the stream calls would leave some of them open to
    // the other codec.
    ZlibOnly zlib_only;
    // The braces zero the struct, and null zalloc and zfree make zlib use its own allocator.
    z_stream strm{};
    // The window bits are 15 + 16 = 31: the full window, plus the request for a gzip header and
    // trailer instead of zlib's. The underscored function is the one behind the deflateInit2
    // macro, so the version string and struct size that the macro would supply are passed by hand.
    EXPECT_EQ(SYSTEM_ZLIB(deflateInit2_)(&strm, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY,
                                         ZLIB_VERSION, int(sizeof strm)), Z_OK);
    // The bound is asked of the stream after its setup, so it takes the gzip wrapping into
    // account. With that much room a single deflate call with Z_FINISH can end the stream, which
    // the check on Z_STREAM_END below relies on.
    std::string member(SYSTEM_ZLIB(deflateBound)(&strm, data.size()), '\0');
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    strm.avail_in = uInt(data.size());
    strm.next_out = reinterpret_cast<Bytef*>(member.data());
    strm.avail_out = uInt(member.size());
    EXPECT_EQ(SYSTEM_ZLIB(deflate)(&strm, Z_FINISH), Z_STREAM_END);
    member.resize(strm.total_out);
    SYSTEM_ZLIB(deflateEnd)(&strm);
    return member;
}

// One QUOR frame made by libquor.
std::string quor_frame(const std::string& data, int level = 3) {
    std::string frame(QUOR_compressBound(data.size()), '\0');
    const size_t size = QUOR_compress(frame.data(), frame.size(), data.data(), data.size(), level);
    EXPECT_FALSE(QUOR_isError(size)) << QUOR_getErrorName(size);
    // An error code is a size_t too, and a huge one, so resizing to it would fail badly. On an
    // error the frame becomes empty instead; the failed expectation above has already marked the
    // test, and a function that returns a value cannot use ASSERT to stop.
    frame.resize(QUOR_isError(size) ? 0 : size);
    return frame;
}

// A gzip member whose compressed body is a QUOR frame, as a program that writes the gzip
// header and trailer itself around a raw deflate stream makes under the preloaded library.
// `flags` adds header fields (name, comment, extra field, header crc).
std::string gzip_wrapped_frame(const std::string& data, unsigned flags = 0) {
    std::string header("\x1f\x8b\x08", 3);
    header += char(flags);
    // The length is given because the literal starts with a zero byte; built from the bare pointer
    // the string would be empty. With the three bytes before it and the flags byte this makes the
    // fixed ten-byte header.
    header += std::string("\x00\x00\x00\x00\x00\x03", 6);  // time, extra flags, system
    // The extra field carries its own length first, low byte first: 4, then four bytes, six in
    // total. The literal is split because "\x00abcd" would be read as one long hex escape.
    if (flags & 0x04) header += std::string("\x04\x00" "abcd", 6);
    // Nine bytes for eight letters: the name is stored with its ending zero, and so is the comment
    // below, with ten bytes for nine characters.
    if (flags & 0x08) header += std::string("name.txt", 9);
    if (flags & 0x10) header += std::string("a comment", 10);
    // This comes last since the header crc covers all the header bytes before it, the flags and
    // optional fields included. Just the low 16 bits of the crc32 are stored, low byte first.
    if (flags & 0x02) {
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), uInt(header.size()));
        header += char(crc & 0xff);
        header += char((crc >> 8) & 0xff);
    }
    std::string trailer;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size()));
    // The trailer describes the decoded data, not the frame: crc32 first, then the length, four
    // bytes each with the lowest first. A length of 20000 is 0x4e20 and is stored as 20 4e 00 00.
    for (uLong value : {crc, uLong(data.size())})
        for (int i = 0; i < 4; ++i) trailer += char((value >> (8 * i)) & 0xff);
    return header + quor_frame(data) + trailer;
}

// Counts the gzip members of a file by decoding it with the system zlib.
int count_gzip_members(const std::string& file) {
    ZlibOnly zlib_only;
    int members = 0;
    size_t at = 0;
    std::string sink(1 << 16, '\0');
    // One turn per member, each with a stream of its own, because inflate stops at the end of a
    // member and does not go on to the next. An empty file has no turn and counts as 0 members.
    while (at < file.size()) {
        z_stream strm{};
        SYSTEM_ZLIB(inflateInit2_)(&strm, 31, ZLIB_VERSION, int(sizeof strm));
        strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + at));
        strm.avail_in = uInt(file.size() - at);
        int ret;
        // The decoded bytes are thrown away, so the same sink is handed over again on each call.
        // If the input ends inside a member, a call that can make no progress returns something
        // other than Z_OK, so the loop ends for damaged or shortened input as well.
        do {
            strm.next_out = reinterpret_cast<Bytef*>(sink.data());
            strm.avail_out = uInt(sink.size());
            ret = SYSTEM_ZLIB(inflate)(&strm, Z_NO_FLUSH);
        } while (ret == Z_OK);
        // total_in counts this member's header, body and trailer, so the next turn starts at the
        // first byte after it. It has to be read before the stream is ended and replaced.
        at += strm.total_in;
        SYSTEM_ZLIB(inflateEnd)(&strm);
        // Anything but a cleanly ended member, trailing bytes included, makes the whole answer -1,
        // so a count from this function also says that the file holds nothing else.
        if (ret != Z_STREAM_END) return -1;
        ++members;
    }
    return members;
}

// The handle callers hold and the library's internal state are two views of one pointer, and
// gz_statep turns one into the other. Tests use it to check what the public functions do not show:
// buffer sizes, bytes held, pending input, the descriptor.
gz_state* state_of(gzFile file) {
    gz_statep handle;
    handle.file = file;
    return handle.state;
}

// Everything left to read, in reads of `chunk` bytes; stops at 0 or an error.
std::string read_rest(gzFile file, unsigned chunk = 1000) {
    // The loop ends alike on 0 and on a negative result, and what was read before it is returned
    // in both cases. Callers who need to know which it was ask error_of, gzeof or the result of
    // gzclose afterwards.
    std::string data;
    std::vector<char> buf(chunk);
    int got;
    while ((got = gzread(file, buf.data(), chunk)) > 0) data.append(buf.data(), size_t(got));
    return data;
}

// Copies the message into a string, so it stays valid after the handle is used again or closed.
// The handle must not be null, since gzerror then returns null, which cannot become a string; the
// test of that case calls gzerror directly.
std::string error_of(gzFile file, int* err = nullptr) {
    int ignored;
    return gzerror(file, err != nullptr ? err : &ignored);
}

// Gives each test an empty directory of its own and puts the two process-wide codec switches back
// afterwards. Tests can therefore turn the switches freely without restoring them, even when a
// failed ASSERT leaves the body early.
class GzFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "gz_file_test.XXXXXX").string();
        // mkdtemp writes the chosen name over the XXXXXX in place, which is why the pattern is a
        // writable string and why dir_ is taken from it only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        quor_compression_ = KLEX_isUsingQUORcompression();
        decompression_type_ = KLEX_getDecompressionType();
    }
    void TearDown() override {
        KLEX_useQUORcompression(quor_compression_);
        KLEX_setDecompressionType(decompression_type_);
        fs::remove_all(dir_);
    }

    std::string path(const char* name = "file.gz") const { return (dir_ / name).string(); }

    // Opens a file holding `bytes` for reading.
    gzFile open_with(const std::string& bytes, const char* mode = "r") {
        // The name is the same on each call and its old content is cut off, so a test can loop
        // over many files. Error messages of such a handle start with path("input"), which many
        // tests below compare against. The result may be null and is left for the caller to check.
        write_file(path("input"), bytes);
        return gzopen(path("input").c_str(), mode);
    }

    // Writes `data` through a handle opened with `mode` in pieces of `piece` bytes.
    void write_through(const std::string& file, const std::string& data, const char* mode = "w",
                       size_t piece = 65536) {
        // ASSERT in here leaves only this helper, not the test that called it; the test then goes
        // on and usually fails when it reads the file back. With 100000 bytes and the default
        // piece the writes are 65536 and 34464 bytes; with empty data the file is merely opened
        // and closed.
        gzFile out = gzopen(file.c_str(), mode);
        ASSERT_NE(out, nullptr);
        for (size_t at = 0; at < data.size(); at += piece) {
            const unsigned n = unsigned(std::min(piece, data.size() - at));
            ASSERT_EQ(gzwrite(out, data.data() + at, n), int(n));
        }
        ASSERT_EQ(gzclose(out), Z_OK);
    }

    std::string read_through(const std::string& file) {
        gzFile in = gzopen(file.c_str(), "r");
        EXPECT_NE(in, nullptr);
        // ASSERT cannot be used in a function that returns a value, so a failed open is recorded
        // by the expectation and then left by hand, before the null handle is read.
        if (in == nullptr) return std::string();
        std::string data = read_rest(in, 1 << 16);
        // This is a check in its own right: closing a reader returns Z_BUF_ERROR when the file
        // ended inside a member or frame. Comparing the result of this helper therefore also
        // proves that the file is complete.
        EXPECT_EQ(gzclose(in), Z_OK);
        return data;
    }

    fs::path dir_;
    // These starting values matter only if SetUp stops before it has read the real settings:
    // TearDown still runs then and puts these in force.
    int quor_compression_ = 1;
    KLEX_decompress_type decompression_type_ = KLEX_AUTO;
};

// ---- handles ---------------------------------------------------------------------------------

TEST_F(GzFileTest, ModeStringGrammar) {
    struct Case {
        const char* mode;
        bool opens;
        int direction, level, strategy, direct;
    };
    // In a refused row the numbers after the false are fillers and are not compared. The rows fix
    // how letters combine: of two digits or two directions the later wins ("w19" gives level 9,
    // "rw" writes), a plus is refused wherever it stands, a mode without a direction is refused,
    // and T is for writing alone.
    const Case cases[] = {
        {"r", true, GZ_MODE_READ, -1, 0, 1},  {"rb", true, GZ_MODE_READ, -1, 0, 1},
        {"r+", false, 0, 0, 0, 0},            {"w+", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},              {"b", false, 0, 0, 0, 0},
        {"rT", false, 0, 0, 0, 0},            {"wT", true, GZ_MODE_WRITE, -1, 0, 1},
        {"w9h", true, GZ_MODE_WRITE, 9, Z_HUFFMAN_ONLY, 0},
        {"rw", true, GZ_MODE_WRITE, -1, 0, 0}, {"w19", true, GZ_MODE_WRITE, 9, 0, 0},
        {"wf", true, GZ_MODE_WRITE, -1, Z_FILTERED, 0}, {"wR", true, GZ_MODE_WRITE, -1, Z_RLE, 0},
        {"wF1", true, GZ_MODE_WRITE, 1, Z_FIXED, 0},    {"ab", true, GZ_MODE_WRITE, -1, 0, 0},
        {"w+9", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode \"") + c.mode + "\"");
        write_file(path(), "data");
        gzFile file = gzopen(path().c_str(), c.mode);
        ASSERT_EQ(file != nullptr, c.opens);
        if (file == nullptr) continue;
        const gz_state* state = state_of(file);
        EXPECT_EQ(state->mode, c.direction);
        // Level and strategy mean something for a writer only, so what a reader's state holds
        // there is left unchecked.
        if (c.direction == GZ_MODE_WRITE) {
            EXPECT_EQ(state->level, c.level);
            EXPECT_EQ(state->strategy, c.strategy);
        }
        EXPECT_EQ(state->direct, c.direct);
        EXPECT_EQ(state->size, 0u) << "opening allocates no buffers";
        EXPECT_EQ(gzclose(file), Z_OK);
    }
}

TEST_F(GzFileTest, OpenFlagsFollowTheMode) {
    write_file(path(), "old");
    EXPECT_EQ(gzopen(path().c_str(), "wx"), nullptr) << "x refuses an existing file";
    EXPECT_EQ(gzopen(path("missing").c_str(), "r"), nullptr);

    // The x that was refused above must not have touched the file, which "oldnew" below confirms.
    // T is used so that the stored bytes are the text itself and can be compared without decoding.
    gzFile append = gzopen(path().c_str(), "aT");
    ASSERT_NE(append, nullptr);
    EXPECT_EQ(gzputs(append, "new"), 3);
    EXPECT_EQ(gzclose(append), Z_OK);
    EXPECT_EQ(read_file(path()), "oldnew");

    // Nothing is written through this handle, and a transparent writer adds no header or trailer,
    // so the empty file at the end shows that opening alone cuts the content off. The e in the
    // mode is what sets the close-on-exec flag.
    gzFile truncate = gzopen(path().c_str(), "wTe");
    ASSERT_NE(truncate, nullptr);
    EXPECT_NE(fcntl(state_of(truncate)->fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(gzclose(truncate), Z_OK);
    EXPECT_EQ(read_file(path()), "");
}

TEST_F(GzFileTest, DescriptorHandlesNameTheDescriptorInMessages) {
    EXPECT_EQ(gzdopen(-1, "r"), nullptr);
    EXPECT_EQ(gzdopen(-7, "r"), nullptr);
    write_file(path(), "data");
    const int fd = open(path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    gzFile file = gzdopen(fd, "r");
    ASSERT_NE(file, nullptr);
    // A request of 2^31 bytes cannot be answered in an int and is refused before the buffer is
    // used, so a null buffer does no harm here. It is a quick way to get a recorded error and with
    // it a message that names the handle.
    EXPECT_EQ(gzread(file, nullptr, 1u << 31), -1);
    int err = 0;
    EXPECT_EQ(error_of(file, &err), "<fd:" + std::to_string(fd) + ">: request does not fit in an int");
    EXPECT_EQ(err, Z_STREAM_ERROR);
    EXPECT_EQ(gzclose(file), Z_OK);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the handle closes its descriptor";
}

TEST_F(GzFileTest, FreshHandleHasNoError) {
    gzFile file = open_with("data");
    ASSERT_NE(file, nullptr);
    // The starting value is neither code under test, so the check below also proves that gzerror
    // wrote to it.
    int err = 99;
    EXPECT_EQ(error_of(file, &err), "");
    EXPECT_EQ(err, Z_OK);
    EXPECT_EQ(gzerror(nullptr, &err), nullptr);
    EXPECT_EQ(gzclose(file), Z_OK);
}

TEST_F(GzFileTest, BufferSizeIsChosenBeforeTheFirstTransfer) {
    gzFile file = open_with(gzip_member("abc"));
    ASSERT_NE(file, nullptr);
    // Two bytes is the smallest size: both 0 and 1 are accepted and raised to 2. A reader's output
    // buffer is twice the chosen size, and 1u << 31 doubled is 0 in 32 bits, so that request is
    // refused.
    EXPECT_EQ(gzbuffer(file, 0), 0);
    EXPECT_EQ(state_of(file)->want, 2u);
    EXPECT_EQ(gzbuffer(file, 1u << 31), -1);
    EXPECT_EQ(gzbuffer(file, 1), 0);
    EXPECT_EQ(state_of(file)->want, 2u);
    // The first transfer allocates the buffers, and from then on their size is fixed.
    EXPECT_EQ(gzgetc(file), 'a');
    EXPECT_EQ(gzbuffer(file, 4096), -1) << "the buffers exist now";
    EXPECT_EQ(gzclose(file), Z_OK);
    EXPECT_EQ(gzbuffer(nullptr, 4096), -1);
}

TEST_F(GzFileTest, CloseDispatchesByDirection) {
    EXPECT_EQ(gzclose(nullptr), Z_STREAM_ERROR);
    gzFile reader = open_with("data");
    ASSERT_NE(reader, nullptr);
    // The close functions for one direction refuse a handle of the other without freeing anything,
    // so the caller still owns it and must close it properly. The read that follows shows that it
    // still works.
    EXPECT_EQ(gzclose_w(reader), Z_STREAM_ERROR) << "and the handle is left alone";
    EXPECT_EQ(gzgetc(reader), 'd');
    EXPECT_EQ(gzclose(reader), Z_OK);
    gzFile writer = gzopen(path("out").c_str(), "wT");
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(gzclose_r(writer), Z_STREAM_ERROR);
    EXPECT_EQ(gzrewind(writer), -1);
    EXPECT_EQ(gzclose(writer), Z_OK);
}

// ---- reading ---------------------------------------------------------------------------------

TEST_F(GzFileTest, ReadsSequencesOfMembersTrailingDataAndPlainFiles) {
    const std::string a = sample(30000, 1), b = sample(5000, 2);
    const std::string qa = quor_frame(a), qb = quor_frame(b);
    struct Case {
        const char* name;
        std::string file, data;
        int direct;
        int trailing = 0;  // what KLEX_gzTrailingData reports at the end
    };
    // The direct column is what gzdirect says once the file has been read: 1 for files passed
    // through unchanged, the empty one included. A file counts as compressed only if it starts
    // with a whole magic; after a first member, bytes without a whole magic are trailing data and
    // not an error.
    const Case cases[] = {
        {"two gzip members", gzip_member(a) + gzip_member(b), a + b, 0},
        {"gzip member, empty member", gzip_member(a) + gzip_member(""), a, 0},
        {"gzip member then trailing bytes", gzip_member(a) + "not a member", a, 0, 1},
        {"gzip member then one byte", gzip_member(a) + "\x1f", a, 0, 1},
        {"two QUOR frames", qa + qb, a + b, 0},
        {"QUOR frame then gzip member", qa + gzip_member(b), a + b, 0},
        // A reset keeps a stream with zlib once a gzip member was read; the reader starts the
        // stream anew for a QUOR frame, which zlib could not read.
        {"gzip member then QUOR frame", gzip_member(a) + qb, a + b, 0},
        {"gzip, QUOR, gzip, QUOR", gzip_member(a) + qb + gzip_member(b) + qa, a + b + b + a, 0},
        {"QUOR frame then trailing bytes", qa + std::string(100, '\0'), a, 0, 1},
        // A QUOR frame begins with the whole magic 28 B5 2F FD, not with its first two bytes.
        {"gzip member then bytes starting 28 B5", gzip_member(a) + "\x28\xb5zzzzzz", a, 0, 1},
        {"QUOR frame then three bytes of the magic", qa + "\x28\xb5\x2f", a, 0, 1},
        {"plain file starting 28 B5", "\x28\xb5 plain text", "\x28\xb5 plain text", 1},
        {"plain file of three magic bytes", "\x28\xb5\x2f", "\x28\xb5\x2f", 1},
        // A gzip member whose body is a QUOR frame: header and trailer around it.
        {"gzip-wrapped QUOR frame", gzip_wrapped_frame(a), a, 0},
        {"gzip-wrapped QUOR frame, every header field", gzip_wrapped_frame(b, 0x1e), b, 0},
        {"gzip-wrapped empty QUOR frame", gzip_wrapped_frame(""), "", 0},
        {"gzip-wrapped frame, gzip member, wrapped frame, bare frame",
         gzip_wrapped_frame(a) + gzip_member(b) + gzip_wrapped_frame(b) + qa, a + b + b + a, 0},
        {"gzip-wrapped frame then trailing bytes", gzip_wrapped_frame(b) + "junk", b, 0, 1},
        {"plain file", b, b, 1},
        {"plain file starting 1f", "\x1f" "abc", "\x1f" "abc", 1},
        {"one byte", "\x1f", "\x1f", 1},
        {"empty file", "", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte at a time makes a request end at each boundary, 777 lets requests straddle
        // members, and 1 << 20 is more than the largest case holds (70000 bytes), so one request
        // has to run through all members and meet the trailing bytes too.
        for (unsigned chunk : {1u, 777u, 1u << 20}) {
            SCOPED_TRACE("reads of " + std::to_string(chunk));
            gzFile file = open_with(c.file);
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(read_rest(file, chunk), c.data);
            int err = -99;
            error_of(file, &err);
            EXPECT_EQ(err, Z_OK);
            EXPECT_EQ(gzeof(file), 1);
            EXPECT_EQ(gzdirect(file), c.direct);
            // The position counts decoded bytes, so trailing bytes that were ignored do not add to
            // it.
            EXPECT_EQ(gztell(file), z_off_t(c.data.size()));
            EXPECT_EQ(KLEX_gzTrailingData(file), c.trailing != 0);
            EXPECT_EQ(gzrewind(file), 0);
            EXPECT_FALSE(KLEX_gzTrailingData(file)) << "met again only when read again";
            EXPECT_EQ(gzclose(file), Z_OK);
        }
    }
    EXPECT_FALSE(KLEX_gzTrailingData(nullptr));
}

// Data after the last member used to cost data already decoded: bytes starting 28 B5 were
// taken for a QUOR frame, whose failure dropped what the same request had stored. Trailing
// data is now ignored; a damaged member after complete ones is an error, reported once their
// data has been delivered.
TEST_F(GzFileTest, RegressionDataAfterTheLastMemberNeverCostsDecodedData) {
    const std::string data = sample(40000);
    struct Case {
        const char* name;
        std::string after;
        bool damaged_member;  // else ignored as trailing data
    };
    // What decides is whether a whole magic follows. 28 B5 00 01 differs in its third byte and is
    // ignored; the four QUOR bytes or the two gzip bytes announce a member, and the garbage after
    // them is then damage. Lengths are given because the first string contains a zero byte.
    const Case cases[] = {
        {"bytes starting 28 B5", std::string("\x28\xb5\x00\x01garbage", 11), false},
        {"the QUOR magic, then garbage", std::string("\x28\xb5\x2f\xfdgarbage garbage", 19), true},
        {"the gzip magic, then garbage", std::string("\x1f\x8bgarbage", 9), true},
    };
    for (const Case& c : cases) {
        for (const std::string& member : {gzip_member(data), quor_frame(data), gzip_wrapped_frame(data)}) {
            // The data is 40000 bytes. In reads of 1000 the failure falls into a later request
            // than the data, while a request of 1 << 20 meets both at once and must return the
            // data first and keep the failure for the next call.
            for (unsigned chunk : {1000u, 1u << 20}) {
                SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
                gzFile in = open_with(member + c.after);
                ASSERT_NE(in, nullptr);
                std::string got;
                std::vector<char> buf(chunk);
                int n;
                while ((n = gzread(in, buf.data(), chunk)) > 0) got.append(buf.data(), size_t(n));
                EXPECT_EQ(got.size(), data.size());
                EXPECT_EQ(got, data);
                int err = -99;
                error_of(in, &err);
                if (c.damaged_member) {
                    // Either code is accepted because the damage may be found by zlib or on the
                    // QUOR side, depending on the garbage.
                    EXPECT_TRUE(err == Z_DATA_ERROR || err == Z_STREAM_ERROR) << err;
                } else {
                    EXPECT_EQ(err, Z_OK);
                }
                EXPECT_EQ(n, c.damaged_member ? -1 : 0);
                EXPECT_EQ(KLEX_gzTrailingData(in), !c.damaged_member);
                EXPECT_EQ(gzclose(in), Z_OK);
            }
            // Lines too: the line read before the failure is the caller's.
            SCOPED_TRACE(std::string(c.name) + ", lines");
            gzFile in = open_with(member + c.after);
            ASSERT_NE(in, nullptr);
            std::string got;
            // Larger than the whole data, so no line is split and the line before the failure
            // arrives complete in a single call.
            char line[100000];
            while (gzgets(in, line, sizeof line) != nullptr) got += line;
            EXPECT_EQ(got, data);
            EXPECT_EQ(gzclose(in), Z_OK);
        }
    }
}

// The gzip wrapping around a QUOR frame is checked as zlib checks a gzip member's: the
// header's fields and its crc, the trailer's crc32 and length of the decoded data.
TEST_F(GzFileTest, GzipWrappedFramesAreChecked) {
    const std::string data = sample(20000);
    const std::string good = gzip_wrapped_frame(data, 0x02);
    // The file is taken by value, so each case changes a copy and `good` stays whole for the
    // others.
    auto with_byte = [](std::string file, size_t at, char byte) {
        file[at] = byte;
        return file;
    };
    struct Case {
        const char* name;
        std::string file;
        int err;
        const char* message;
    };
    // The flag 0x02 puts a two-byte crc at offsets 10 and 11, right after the fixed header, where
    // the method is byte 2 and the flags byte 3. The last eight bytes are crc32 and length, hence
    // the offsets -8 and -4. Flipping the lowest bit guarantees a different byte. 0x22 keeps the
    // crc flag and adds a reserved one.
    const Case cases[] = {
        {"trailer crc32", with_byte(good, good.size() - 8, char(good[good.size() - 8] ^ 1)), Z_DATA_ERROR,
         "incorrect data check"},
        {"trailer length", with_byte(good, good.size() - 4, char(good[good.size() - 4] ^ 1)), Z_DATA_ERROR,
         "incorrect length check"},
        {"header crc", with_byte(good, 10, char(good[10] ^ 1)), Z_DATA_ERROR, "header crc mismatch"},
        {"compression method", with_byte(good, 2, 7), Z_DATA_ERROR, "unknown compression method"},
        {"reserved flag", with_byte(good, 3, char(0x22)), Z_DATA_ERROR, "unknown header flags set"},
        {"cut in the trailer", good.substr(0, good.size() - 3), Z_BUF_ERROR, "unexpected end of file"},
        {"cut in the header", good.substr(0, 7), Z_BUF_ERROR, "unexpected end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gzFile in = open_with(c.file);
        ASSERT_NE(in, nullptr);
        const std::string got = read_rest(in, 1u << 20);
        // How much is delivered before the fault is left open, and may be nothing, but what comes
        // must be the true beginning of the data.
        EXPECT_EQ(got, data.substr(0, got.size()));
        int err = 0;
        EXPECT_EQ(error_of(in, &err), path("input") + ": " + c.message);
        EXPECT_EQ(err, c.err);
        // A reader's close reports only a file that ended early. The other faults are found
        // through gzread and gzerror, and the close still answers Z_OK.
        EXPECT_EQ(gzclose(in), c.err == Z_BUF_ERROR ? Z_BUF_ERROR : Z_OK);
    }
    // Under forced zlib decoding the frame inside is not readable, and that is an error.
    KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
    gzFile in = open_with(good);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(read_rest(in), "");
    int err = 0;
    error_of(in, &err);
    EXPECT_EQ(err, Z_DATA_ERROR);
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, TinyBuffersReadEveryKindOfFile) {
    const std::string data = sample(5000);
    std::vector<std::string> files = {gzip_member(data) + gzip_member(data), data};
    files.push_back(quor_frame(data) + gzip_member(data));
    files.push_back(gzip_wrapped_frame(data, 0x1e) + quor_frame(data));
    for (const std::string& file : files) {
        // Buffers of 2 and 3 bytes cannot hold the four-byte QUOR magic, and none of the three
        // holds the ten-byte gzip header, so both have to be recognised and parsed across several
        // refills.
        for (unsigned size : {2u, 3u, 17u}) {
            SCOPED_TRACE("buffer " + std::to_string(size));
            gzFile in = open_with(file);
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(gzbuffer(in, size), 0);
            const std::string got = read_rest(in, 5);
            // The plain file is the one that holds the data once; the other three are made of two
            // members or frames with the same data.
            EXPECT_EQ(got, file == data ? data : data + data);
            EXPECT_EQ(gzclose(in), Z_OK);
        }
    }
}

TEST_F(GzFileTest, FileCutShortDeliversWhatWasDecoded) {
    const std::string data = sample(600000);  // several QUOR blocks: the first ones decode
    std::vector<std::pair<const char*, std::string>> files = {{"gzip", gzip_member(data)},
                                                              {"QUOR", quor_frame(data)}};
    for (auto& [kind, file] : files) {
        SCOPED_TRACE(kind);
        // Two thirds lands well inside the compressed body, so the end is missing but something
        // can be decoded from the part that is left.
        file.resize(file.size() * 2 / 3);
        gzFile in = open_with(file);
        ASSERT_NE(in, nullptr);
        std::string got;
        char buf[4096];
        int n;
        while ((n = gzread(in, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        // The loop ends just as it does at a proper end of file, so a caller that looks only at
        // gzread's result cannot tell the two apart. The shortage shows in gzerror and is returned
        // once more by gzclose.
        EXPECT_EQ(n, 0) << "a file cut short is not a read error";
        EXPECT_GT(got.size(), 0u);
        EXPECT_EQ(got, data.substr(0, got.size()));
        int err = 0;
        EXPECT_EQ(error_of(in, &err), path("input") + ": unexpected end of file");
        EXPECT_EQ(err, Z_BUF_ERROR);
        EXPECT_EQ(gzclose(in), Z_BUF_ERROR);
    }
}

// With a small buffer the decoder holds decoded bytes it has had no room to hand out when the
// file runs out: gzread and gzgetc took the end of the file for the end of the data and lost
// them (64 bytes against gzgets's 303 with gzbuffer 16), where every reader must deliver them
// before reporting the file cut short.
TEST_F(GzFileTest, RegressionFileCutInsideAMemberDeliversEveryDecodedByteToEveryReader) {
    const std::string data = sample(600000);
    struct Reader {
        const char* name;
        std::string (*read)(gzFile);
    };
    const Reader readers[] = {
        {"gzread", [](gzFile in) { return read_rest(in, 1000); }},
        {"gzgetc",
         [](gzFile in) {
             std::string got;
             for (int c; (c = gzgetc(in)) != -1;) got += char(c);
             return got;
         }},
        {"gzgets",
         [](gzFile in) {
             std::string got;
             char line[100];
             while (gzgets(in, line, sizeof line) != nullptr) got += line;
             return got;
         }},
        {"gzfread",
         [](gzFile in) {
             std::string got;
             char buf[1000];
             for (z_size_t n; (n = gzfread(buf, 1, sizeof buf, in)) > 0;) got.append(buf, n);
             return got;
         }},
    };
    // zlib's inflate keeps the rest of a match it had no room for: a small member cut at every
    // byte meets that at some cuts. Large frames and members, cut in two places.
    const std::string small = sample(5000);
    const std::tuple<const char*, std::string, std::string> files[] = {
        {"gzip, small", small, gzip_member(small)},
        {"gzip", data, gzip_member(data)},
        {"QUOR", data, quor_frame(data)},
        {"gzip-wrapped QUOR", data, gzip_wrapped_frame(data)},
    };
    for (const auto& [kind, content, whole] : files) {
        std::vector<size_t> cuts = {whole.size() / 3, whole.size() * 2 / 3};
        if (whole.size() < 2000) {
            cuts.clear();
            for (size_t cut = 20; cut < whole.size() - 8; ++cut) cuts.push_back(cut);
        }
        for (size_t cut : cuts) {
            SCOPED_TRACE(std::string(kind) + ", cut at " + std::to_string(cut));
            const std::string file = whole.substr(0, cut);
            // What decodes from the bytes there are: read at once into a buffer larger than a block.
            gzFile in = open_with(file);
            ASSERT_NE(in, nullptr);
            ASSERT_EQ(gzbuffer(in, 1 << 20), 0);
            std::string decoded(content.size(), '\0');
            decoded.resize(size_t(std::max(gzread(in, decoded.data(), unsigned(decoded.size())), 0)));
            gzclose(in);
            ASSERT_EQ(decoded, content.substr(0, decoded.size()));
            for (const Reader& r : readers) {
                for (unsigned size : {16u, 64u, 1000u, 8192u}) {
                    SCOPED_TRACE(std::string(r.name) + ", buffer " + std::to_string(size));
                    in = open_with(file);
                    ASSERT_NE(in, nullptr);
                    ASSERT_EQ(gzbuffer(in, size), 0);
                    const std::string got = r.read(in);
                    EXPECT_EQ(got.size(), decoded.size());
                    EXPECT_TRUE(got == decoded);
                    int err = 0;
                    EXPECT_EQ(error_of(in, &err), path("input") + ": unexpected end of file");
                    EXPECT_EQ(err, Z_BUF_ERROR);
                    EXPECT_EQ(gzclose(in), Z_BUF_ERROR);
                }
            }
        }
    }
}

TEST_F(GzFileTest, CorruptDataIsABlockingError) {
    const std::string data = sample(50000);
    std::string bad_gzip = gzip_member(data);
    // The last eight bytes of a gzip member are the crc32 and then the length, so this replaces
    // the first four and leaves the length right.
    bad_gzip.replace(bad_gzip.size() - 8, 4, "\xde\xad\xbe\xef");  // the CRC
    struct Case {
        const char* name;
        std::string file;
        int err;
        KLEX_decompress_type decoding = KLEX_AUTO;
    };
    std::string bad_quor = quor_frame(data);
    // Flipping bits in the middle keeps the magic at the front intact, so the file is still taken
    // for a QUOR frame and the fault is met during decoding.
    bad_quor[bad_quor.size() / 2] ^= 0x55;
    const Case cases[] = {
        {"gzip CRC mismatch", bad_gzip, Z_DATA_ERROR},
        {"QUOR frame after a gzip member, zlib decoding forced", gzip_member("x") + quor_frame("y"),
         Z_DATA_ERROR, KLEX_FORCE_ZLIB},
        {"damaged QUOR frame", bad_quor, Z_DATA_ERROR},
        {"QUOR frame, zlib decoding forced", quor_frame(data), Z_DATA_ERROR, KLEX_FORCE_ZLIB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLEX_setDecompressionType(c.decoding);
        gzFile in = open_with(c.file);
        ASSERT_NE(in, nullptr);
        // Data decoded before the fault may be delivered first; then the request fails.
        std::vector<char> buf(data.size() + 10);
        int n;
        size_t delivered = 0;
        while ((n = gzread(in, buf.data(), unsigned(buf.size()))) > 0) delivered += size_t(n);
        EXPECT_EQ(n, -1);
        EXPECT_LT(delivered, data.size());
        int err = 0;
        const std::string message = error_of(in, &err);
        EXPECT_EQ(err, c.err);
        // The message is the path, a colon and a text. The text itself differs between the codecs,
        // so only the prefix and the presence of something after it are checked.
        EXPECT_EQ(message.rfind(path("input") + ": ", 0), 0u) << message;
        EXPECT_GT(message.size(), path("input").size() + 2);
        EXPECT_EQ(gzgetc(in), -1) << "the error blocks reading";
        EXPECT_EQ(gzgets(in, buf.data(), 10), nullptr);
        EXPECT_EQ(gzclose(in), Z_OK) << "only a file cut short is reported by the close";
    }
}

TEST_F(GzFileTest, OversizedRequestsAreRefusedUntilCleared) {
    gzFile in = open_with(gzip_member("abcdef"));
    ASSERT_NE(in, nullptr);
    char buf[8];
    EXPECT_EQ(gzread(in, buf, 1u << 31), -1);
    int err = 0;
    EXPECT_EQ(error_of(in, &err), path("input") + ": request does not fit in an int");
    EXPECT_EQ(err, Z_STREAM_ERROR);
    // A recorded error blocks even a request that would be fine by itself, until gzclearerr
    // removes it. Nothing was consumed in the meantime, so three of the six bytes can be read
    // next.
    EXPECT_EQ(gzread(in, buf, 1), -1);
    gzclearerr(in);
    EXPECT_EQ(gzread(in, buf, 3), 3);
    // The product of size and count is checked before it is used: (2^63 - 1) * 3 wraps in 64 bits
    // to 2^63 - 3, which would look like an ordinary large length.
    EXPECT_EQ(gzfread(buf, SIZE_MAX / 2, 3, in), 0u);
    EXPECT_EQ(error_of(in, &err), path("input") + ": request does not fit in a size_t");
    EXPECT_EQ(err, Z_STREAM_ERROR);
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, ItemReadsCountWholeItems) {
    gzFile in = open_with(gzip_member("0123456789"));
    ASSERT_NE(in, nullptr);
    char buf[12];
    // A zero size or a zero count asks for nothing: the answer is 0, no error is recorded and the
    // position stays at 0.
    EXPECT_EQ(gzfread(buf, 4, 0, in), 0u);
    EXPECT_EQ(gzfread(buf, 0, 3, in), 0u);
    EXPECT_EQ(gztell(in), 0);
    // Twelve bytes are asked for and ten are there: 10 / 4 gives 2 whole items. The two bytes left
    // over do not show in the result, though they are in the buffer.
    EXPECT_EQ(gzfread(buf, 4, 3, in), 2u);
    EXPECT_EQ(std::string(buf, 10), "0123456789") << "the partial item is stored";
    EXPECT_EQ(gzread(in, buf, 1), 0) << "and consumed";
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, UnprefixedItemFunctionsAreTheSameFunctions) {
    // Compares the addresses the loader finds for the two names. If neither name of a pair were
    // exported both lookups would give null and still be equal, so the last line rules that out
    // for gzfread.
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "gzfread"), dlsym(RTLD_DEFAULT, "z_gzfread"));
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "gzfwrite"), dlsym(RTLD_DEFAULT, "z_gzfwrite"));
    EXPECT_NE(dlsym(RTLD_DEFAULT, "gzfread"), nullptr);
}

TEST_F(GzFileTest, LargeReadsBypassTheBuffer) {
    const std::string data = sample(200000);
    for (const std::string& file : {gzip_member(data), data}) {
        gzFile in = open_with(file);
        ASSERT_NE(in, nullptr);
        std::string got(data.size(), '\0');
        EXPECT_EQ(gzread(in, got.data(), 10), 10);  // learns the kind, fills `out`
        // The first small read left decoded bytes in the buffer. They have to be drained exactly
        // before the large request, so that it starts with an empty buffer and can decode or read
        // into the caller's memory.
        const unsigned held = state_of(in)->x.have;
        EXPECT_EQ(gzread(in, got.data() + 10, held), int(held));
        const unsigned rest = unsigned(data.size()) - 10 - held;
        EXPECT_EQ(gzread(in, got.data() + 10 + held, rest), int(rest));
        EXPECT_EQ(state_of(in)->x.have, 0u) << "the data went straight to the caller";
        EXPECT_EQ(got, data);
        EXPECT_EQ(gzclose(in), Z_OK);
    }
}

TEST_F(GzFileTest, GzgetcMacroTakesBytesFromTheHead) {
    const std::string data = sample(40000);
    gzFile in = open_with(gzip_member(data));
    ASSERT_NE(in, nullptr);
    std::string got;
    // An int and not a char, so that a data byte 0xff arrives as 255 and is not mistaken for the
    // -1 at the end.
    int c;
    while ((c = gzgetc(in)) != -1) got += char(c);  // zlib.h's macro: reads have/next/pos
    EXPECT_EQ(got, data);
    EXPECT_EQ(gztell(in), z_off_t(data.size()));
    // The real function behind the macro must agree that the end has been reached.
    EXPECT_EQ(gzgetc_(in), -1);
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, EndOfFileIsSeenOnlyPastTheEnd) {
    gzFile in = open_with(gzip_member("12345"));
    ASSERT_NE(in, nullptr);
    char buf[5];
    EXPECT_EQ(gzread(in, buf, 5), 5);
    // Five bytes were asked for and five delivered, so the handle has not yet tried to go further.
    // Only the next request comes up short and sets the mark, which gzclearerr removes again.
    EXPECT_EQ(gzeof(in), 0);
    EXPECT_EQ(gzread(in, buf, 5), 0);
    EXPECT_EQ(gzeof(in), 1);
    gzclearerr(in);
    EXPECT_EQ(gzeof(in), 0);
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, PushBackIsReadFirstAndUpToAFullBuffer) {
    const std::string data = sample(1000);
    gzFile in = open_with(gzip_member(data));
    ASSERT_NE(in, nullptr);
    // Sixteen bytes give an output buffer of 32, which is the limit that the push-back loop below
    // runs into.
    ASSERT_EQ(gzbuffer(in, 16), 0);
    EXPECT_EQ(gzungetc('y', in), 'y') << "before the first read";
    EXPECT_EQ(gzungetc('x', in), 'x');
    // Each pushed character takes the position back by one, even past the start: 0 - 1 - 1 = -2.
    // Reading the two brings it back to 0, and data[0] then makes it 1.
    EXPECT_EQ(gztell(in), -2);
    EXPECT_EQ(gzgetc(in), 'x');
    EXPECT_EQ(gzgetc(in), 'y');
    EXPECT_EQ(gzgetc(in), data[0]);
    // -1 is what gzgetc returns at the end, so it is refused as a character; the position stays at
    // 1 and no error blocks the reads that follow.
    EXPECT_EQ(gzungetc(-1, in), -1);
    EXPECT_EQ(gztell(in), 1);
    EXPECT_EQ(gzungetc(120, in), 120);
    EXPECT_EQ(gztell(in), 0);
    EXPECT_EQ(gzgetc(in), 120);

    // Fill `out` (twice the buffer size) with push-back; one more does not fit.
    while (state_of(in)->x.have < 32) ASSERT_EQ(gzungetc('p', in), 'p');
    // Unlike a refused -1, a push-back without room records an error, and that blocks reading
    // although 32 characters are still waiting. The close answers Z_OK all the same.
    EXPECT_EQ(gzungetc('q', in), -1);
    int err = 0;
    EXPECT_EQ(error_of(in, &err), path("input") + ": out of room to push characters");
    EXPECT_EQ(err, Z_DATA_ERROR);
    EXPECT_EQ(gzgetc(in), -1);
    EXPECT_EQ(gzclose(in), Z_OK);

    // On a plain file the first bytes sit at the start of `out`: they move to make room.
    in = open_with(data);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(gzbuffer(in, 16), 0);
    EXPECT_EQ(gzungetc('a', in), 'a');
    EXPECT_EQ(read_rest(in, 7), "a" + data);
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, LinesComeBackWholeOrInPieces) {
    // The length 29 is spelled out so that the zero byte inside does not end the string.
    const std::string text = std::string("one\n\ntwo has a zero \0 inside\n", 29) + std::string(25, 'L') + "\nlast";
    gzFile in = open_with(gzip_member(text));
    ASSERT_NE(in, nullptr);
    // Room for ten characters and the ending zero. The second piece of the third line is "zero ",
    // the zero byte and " ins", ten bytes that show as "zero " in a C string; the next call
    // therefore continues with "ide".
    char buf[11];
    // With room for the ending zero only, no character could be stored, so the call answers null
    // and takes nothing from the file.
    EXPECT_EQ(gzgets(in, buf, 1), nullptr);
    EXPECT_EQ(gztell(in), 0);
    std::vector<std::string> lines;
    while (gzgets(in, buf, sizeof buf) != nullptr) lines.emplace_back(buf);
    const std::vector<std::string> expected = {"one\n", "\n", "two has a ", "zero ", "ide\n",
                                               std::string(10, 'L'), std::string(10, 'L'), "LLLLL\n", "last"};
    EXPECT_EQ(lines, expected) << "a zero byte ends the C string, not the line";
    EXPECT_EQ(gzeof(in), 1);
    EXPECT_EQ(gztell(in), z_off_t(text.size()));
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_F(GzFileTest, SeeksOnPlainAndCompressedFiles) {
    const std::string data = sample(100000);
    for (const std::string& file : {data, gzip_member(data)}) {
        const bool plain = file == data;
        SCOPED_TRACE(plain ? "plain" : "compressed");
        gzFile in = open_with(file);
        ASSERT_NE(in, nullptr);
        // Seeking from the end is not supported for either kind of file; the refusal leaves the
        // position at 0, as the next seek shows.
        EXPECT_EQ(gzseek(in, 0, SEEK_END), -1);
        EXPECT_EQ(gzseek(in, 10, SEEK_CUR), 10);
        EXPECT_EQ(gzseek(in, 10, SEEK_CUR), 20);
        EXPECT_EQ(gztell(in), 20) << "two pending skips add up";
        EXPECT_EQ(gzgetc(in), data[20]);
        struct Step {
            z_off_t offset;
            int whence;
            z_off_t target;
        };
        // Each step reads 8 bytes after seeking.
        const Step steps[] = {{50000, SEEK_SET, 50000}, {100, SEEK_CUR, 50108}, {7, SEEK_SET, 7},
                              {-3, SEEK_CUR, 12},       {99990, SEEK_SET, 99990}, {0, SEEK_SET, 0}};
        for (const Step& s : steps) {
            SCOPED_TRACE("to " + std::to_string(s.target));
            ASSERT_EQ(gzseek(in, s.offset, s.whence), s.target);
            EXPECT_EQ(gztell(in), s.target);
            char buf[8];
            ASSERT_EQ(gzread(in, buf, 8), 8);
            EXPECT_EQ(std::string(buf, 8), data.substr(size_t(s.target), 8));
            if (plain) {
                // For a plain file this is the descriptor's position: the 8 bytes given out after
                // the target, plus what was read ahead and is still held in the buffer.
                EXPECT_EQ(gzoffset(in), s.target + 8 + z_off_t(state_of(in)->x.have)) << "the descriptor moved";
            }
        }
        EXPECT_EQ(gzseek(in, -100, SEEK_SET), -1);
        // The answer is the requested position although the file is shorter. Nothing is reported
        // until a read returns 0 and sets the end mark, and a rewind makes the whole file readable
        // again.
        EXPECT_EQ(gzseek(in, 200000, SEEK_SET), 200000) << "past the end: reading then finds the end";
        char c;
        EXPECT_EQ(gzread(in, &c, 1), 0);
        EXPECT_EQ(gzeof(in), 1);
        EXPECT_EQ(gzrewind(in), 0);
        EXPECT_EQ(read_rest(in), data);
        EXPECT_EQ(gzclose(in), Z_OK);
    }
}

TEST_F(GzFileTest, OffsetCountsFileBytesTaken) {
    // A handle on a descriptor already moved past a prefix starts (and rewinds) there.
    const std::string member = gzip_member(sample(300000));
    write_file(path("input"), "lead" + member);
    const int fd = open(path("input").c_str(), O_RDONLY);
    // Read from offset 0 the file would start with "lead" and count as plain, so that the 100
    // bytes could be read at all as decoded data depends on the handle starting where the
    // descriptor stands.
    ASSERT_EQ(lseek(fd, 4, SEEK_SET), 4);
    gzFile in = gzdopen(fd, "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(gzoffset(in), 4);
    char buf[100];
    ASSERT_EQ(gzread(in, buf, sizeof buf), 100);
    const z_off_t offset = gzoffset(in);
    // The exact value depends on how much input is read ahead, so only its limits are checked:
    // past the start, and not beyond the four lead bytes plus the member.
    EXPECT_GT(offset, 4);
    EXPECT_LE(offset, z_off_t(member.size()) + 4);
    EXPECT_EQ(gzrewind(in), 0);
    EXPECT_EQ(gzoffset(in), 4);
    EXPECT_EQ(gzread(in, buf, sizeof buf), 100);
    EXPECT_EQ(gzclose(in), Z_OK);
}

// ---- writing ---------------------------------------------------------------------------------

TEST_F(GzFileTest, SwitchOnWritesQuorFramesThatReadBack) {
    KLEX_useQUORcompression(1);
    const testing_support::Bytes file = testing_support::corpusFile("alice29.txt");
    const std::string data(file.begin(), file.end());
    // An unreadable corpus file would otherwise compare empty with empty further down and prove
    // nothing.
    ASSERT_FALSE(data.empty());
    write_through(path(), data);
    EXPECT_EQ(read_file(path()).substr(0, 4), "\x28\xb5\x2f\xfd");
    EXPECT_EQ(read_through(path()), data);
}

// zlib writes a new flush marker whenever a flush ends with the output full, so a write
// buffer smaller than a marker used to make a sync flush run forever.
TEST_F(GzFileTest, RegressionSyncFlushWithTinyBufferEnds) {
    const std::string data = sample(3000);
    for (int quor : {0, 1}) {
        for (unsigned size : {2u, 3u, 5u}) {
            SCOPED_TRACE(std::to_string(quor) + "/" + std::to_string(size));
            KLEX_useQUORcompression(quor);
            gzFile out = gzopen(path().c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(gzbuffer(out, size), 0);
            // The data is written in two halves with the flush between them, so reading it back
            // also shows that the stream goes on correctly after a flush that needed many refills
            // of the tiny buffer.
            EXPECT_EQ(gzwrite(out, data.data(), unsigned(data.size() / 2)), int(data.size() / 2));
            EXPECT_EQ(gzflush(out, Z_SYNC_FLUSH), Z_OK);
            EXPECT_EQ(gzwrite(out, data.data() + data.size() / 2, unsigned(data.size() - data.size() / 2)),
                      int(data.size() - data.size() / 2));
            EXPECT_EQ(gzclose(out), Z_OK);
            EXPECT_EQ(read_through(path()), data);
        }
    }
}

TEST_F(GzFileTest, SwitchOffWritesGzipThatZlibAndGzipRead) {
    KLEX_useQUORcompression(0);
    const std::string data = sample(100000);
    gzFile out = gzopen(path().c_str(), "w6");
    ASSERT_NE(out, nullptr);
    // Every way in: blocks below and above the buffer size, items, characters, strings, text.
    EXPECT_EQ(gzwrite(out, data.data(), 5000), 5000);
    EXPECT_EQ(gzwrite(out, data.data() + 5000, 20000), 20000);
    EXPECT_EQ(gzfwrite(data.data() + 25000, 1000, 25, out), 25u);
    EXPECT_EQ(gzputc(out, data[50000]), data[50000]);
    EXPECT_EQ(gzputs(out, data.substr(50001, 999).c_str()), 999);
    EXPECT_EQ(gzprintf(out, "%s", data.substr(51000, 4000).c_str()), 4000);
    EXPECT_EQ(gzwrite(out, data.data() + 55000, 45000), 45000);
    // The pieces add up without a gap: 5000 + 20000 + 25 * 1000 + 1 + 999 + 4000 + 45000 = 100000.
    // The comparisons below show that the ways in can be mixed and keep their order.
    EXPECT_EQ(gztell(out), 100000);
    EXPECT_EQ(gzclose(out), Z_OK);

    {
        // The inner block ends the guard before read_through is called, so the library under test
        // reads the file with its normal settings again.
        ZlibOnly zlib_only;
        gzFile in = SYSTEM_ZLIB(gzopen)(path().c_str(), "rb");
        ASSERT_NE(in, nullptr);
        // One byte more than expected, so that surplus data in the file would change the result of
        // gzread.
        std::string got(data.size() + 1, '\0');
        EXPECT_EQ(SYSTEM_ZLIB(gzread)(in, got.data(), unsigned(got.size())), int(data.size()));
        got.resize(data.size());
        EXPECT_EQ(got, data);
        EXPECT_EQ(SYSTEM_ZLIB(gzclose_r)(in), Z_OK);  // zlib's gzclose would call gzclose_r by name
    }

    const std::string command = "gzip -dc '" + path() + "' > '" + path("out.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_file(path("out.txt")), data);
    EXPECT_EQ(read_through(path()), data);
}

TEST_F(GzFileTest, TransparentWritingStoresTheBytes) {
    gzFile out = gzopen(path().c_str(), "wT");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzdirect(out), 1);
    EXPECT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_file(path()), "") << "nothing written, nothing stored";

    const std::string data = sample(30000);
    out = gzopen(path().c_str(), "wT");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzputs(out, "head:"), 5);
    EXPECT_EQ(gzsetparams(out, 9, Z_FILTERED), Z_OK) << "writes the pending bytes, compresses nothing";
    // The five bytes were waiting in the buffer until the change of parameters wrote them out; the
    // offset counts what has reached the file.
    EXPECT_EQ(gzoffset(out), 5);
    EXPECT_EQ(gzwrite(out, data.data(), unsigned(data.size())), int(data.size()));
    EXPECT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_file(path()), "head:" + data);
}

TEST_F(GzFileTest, FinishFlushesStartNewMembers) {
    // The members are counted with the system zlib, which cannot read QUOR frames, so the files
    // must be gzip.
    KLEX_useQUORcompression(0);
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // a Z_FINISH flush after each, but the last
        int members;
    };
    // Closing finishes the stream even if nothing was written since the last finish. A file closed
    // at once therefore holds one empty member, and "data, finish, close" holds two, the second
    // one empty.
    const Case cases[] = {
        {"closed at once", {""}, 1},
        {"data, finish, data", {"first", "second"}, 2},
        {"data, finish, close", {"first", ""}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gzFile out = gzopen(path().c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::string all;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) {
                ASSERT_EQ(gzflush(out, Z_FINISH), Z_OK);
            }
            EXPECT_EQ(gzputs(out, c.writes[i].c_str()), int(c.writes[i].size()));
            all += c.writes[i];
        }
        ASSERT_EQ(gzclose(out), Z_OK);
        EXPECT_EQ(count_gzip_members(read_file(path())), c.members);
        EXPECT_EQ(read_through(path()), all);
    }
}

TEST_F(GzFileTest, FlushRefusesValuesOutsideZeroToFinish) {
    gzFile out = gzopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzputs(out, "x"), 1);
    // Z_BLOCK and Z_TREES are known to zlib but lie above Z_FINISH, which is the largest value
    // accepted here. The refusal is the return value alone: the handle stays usable and the "x" is
    // not lost.
    for (int flush : {-1, Z_BLOCK, Z_TREES}) EXPECT_EQ(gzflush(out, flush), Z_STREAM_ERROR);
    int err = 1;
    EXPECT_EQ(error_of(out, &err), "");
    EXPECT_EQ(err, Z_OK) << "nothing recorded";
    EXPECT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_through(path()), "x");
}

TEST_F(GzFileTest, ForwardSeeksAreWrittenAsZeros) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing. Each
        // stands for a different operation that has to write the pending zeros before its own
        // work; for the close no operation is needed.
        void (*then)(gzFile);
        std::string after;
    };
    const Case cases[] = {
        {"then putc", [](gzFile f) { EXPECT_EQ(gzputc(f, 'z'), 'z'); }, "z"},
        {"then flush", [](gzFile f) { EXPECT_EQ(gzflush(f, Z_SYNC_FLUSH), Z_OK); }, ""},
        {"then close", [](gzFile) {}, ""},
        {"then printf", [](gzFile f) { EXPECT_EQ(gzprintf(f, "%d", 42), 2); }, "42"},
    };
    for (const char* mode : {"w", "wT"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.name);
            gzFile out = gzopen(path().c_str(), mode);
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(gzseek(out, 1000, SEEK_CUR), 1000);
            EXPECT_EQ(gztell(out), 1000);
            EXPECT_EQ(gzwrite(out, "", 0), 0);
            EXPECT_TRUE(state_of(out)->seek) << "an empty write leaves the seek pending";
            c.then(out);
            ASSERT_EQ(gzclose(out), Z_OK);
            EXPECT_EQ(read_through(path()), std::string(1000, '\0') + c.after);
        }
    }
    gzFile out = gzopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzputs(out, "ab"), 2);
    // The two bytes already given to the stream cannot be taken back, so 1 is refused and the
    // position stays at 2. The next seek makes it 102 and the one after replaces that target by
    // 20000, which leaves 20000 - 2 = 19998 zeros to write.
    EXPECT_EQ(gzseek(out, 1, SEEK_SET), -1) << "writing cannot go back";
    EXPECT_EQ(gzseek(out, 100, SEEK_CUR), 102);
    EXPECT_EQ(gzseek(out, 20000, SEEK_SET), 20000) << "larger than the buffer";
    EXPECT_EQ(gzputs(out, "cd"), 2);
    ASSERT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_through(path()), "ab" + std::string(19998, '\0') + "cd");
}

TEST_F(GzFileTest, FormattedTextAtAndPastTheBuffer) {
    gzFile out = gzopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzprintf(out, "%s", ""), 0);
    // The text needs room for its ending zero as well: 8191 + 1 just fills the 8192 bytes of the
    // buffer, and one character more does not fit.
    const std::string fits(8191, 'f'), too_long(8192, 't');
    EXPECT_EQ(gzprintf(out, "%s", fits.c_str()), 8191);
    EXPECT_EQ(gzprintf(out, "%s", too_long.c_str()), 0);
    int err = 1;
    error_of(out, &err);
    EXPECT_EQ(err, Z_OK) << "a text too long is dropped without an error";
    // Empties the pending input so that the numbers below start from zero.
    EXPECT_EQ(gzflush(out, Z_SYNC_FLUSH), Z_OK);

    const std::string pending = sample(8000), text(500, 'p');
    // 8000 pending and 500 formatted bytes make 8500. One full buffer of 8192 is compressed and
    // 308 stay behind. The position is the accepted text, 8191 + 8500; the dropped text is not
    // part of it.
    EXPECT_EQ(gzwrite(out, pending.data(), 8000), 8000);
    EXPECT_EQ(gzprintf(out, "%s", text.c_str()), 500);
    EXPECT_EQ(state_of(out)->strm.avail_in, 308u) << "8192 compressed, the rest moved to the front";
    EXPECT_EQ(gztell(out), 8191 + 8500);
    ASSERT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_through(path()), fits + pending + text);
}

TEST_F(GzFileTest, CharactersStringsAndLimits) {
    gzFile out = gzopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, "", 0), 0);
    EXPECT_EQ(state_of(out)->size, 0u) << "an empty write sets nothing up";
    EXPECT_EQ(gzfwrite("abc", 0, 3, out), 0u);
    EXPECT_EQ(gzfwrite("abc", 3, 0, out), 0u);
    // A character is reduced to its low eight bits: 0x141 becomes 0x41, the letter A, and -1
    // becomes 0xff. The result is the byte as written, so 0xff here is not an error.
    EXPECT_EQ(gzputc(out, 0x141), 0x41);
    EXPECT_EQ(gzputc(out, -1), 0xff);
    EXPECT_EQ(gzputs(out, ""), 0);
    EXPECT_EQ(gzsetparams(out, -1, 0), Z_OK) << "the same parameters: nothing to do";
    int err = 0;
    EXPECT_EQ(gzfwrite("abc", SIZE_MAX / 2, 3, out), 0u);
    EXPECT_EQ(error_of(out, &err), path() + ": request does not fit in a size_t");
    EXPECT_EQ(err, Z_STREAM_ERROR);
    EXPECT_EQ(gzputc(out, 'x'), -1) << "the error blocks writing";
    gzclearerr(out);
    // The same kind of refusal as for the item function, but with another code, and gzwrite
    // signals it with 0, where gzputs answers -1 and gzprintf and gzflush return a negative code.
    EXPECT_EQ(gzwrite(out, "abc", 1u << 31), 0);
    EXPECT_EQ(error_of(out, &err), path() + ": requested length does not fit in int");
    EXPECT_EQ(err, Z_DATA_ERROR);
    EXPECT_EQ(gzputs(out, "x"), -1);
    EXPECT_EQ(gzprintf(out, "x"), Z_STREAM_ERROR);
    EXPECT_EQ(gzflush(out, Z_SYNC_FLUSH), Z_STREAM_ERROR);
    gzclearerr(out);
    ASSERT_EQ(gzclose(out), Z_OK);
    // Only the two characters got through; none of the refused calls left a byte in the stream.
    EXPECT_EQ(read_through(path()), "A\xff");
}

TEST_F(GzFileTest, ParametersChangeBetweenData) {
    KLEX_useQUORcompression(0);
    const std::string data = sample(50000);
    gzFile out = gzopen(path().c_str(), "w1");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, data.data(), 100), 100);
    // The 100 bytes are still pending at this point and belong to the old parameters, so they must
    // be compressed before the new ones take effect. Reading the file back shows that neither
    // change loses or reorders data.
    EXPECT_EQ(gzsetparams(out, 9, Z_FILTERED), Z_OK);
    EXPECT_EQ(state_of(out)->level, 9);
    EXPECT_EQ(gzwrite(out, data.data() + 100, 49900), 49900);
    EXPECT_EQ(gzsetparams(out, 0, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(gzputs(out, "end"), 3);
    ASSERT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_through(path()), data + "end");
}

// A full flush used to be refused on the QUOR side and to lose the frame in progress: the file
// was left empty, and read as an empty file without an error. It now ends the frame, which is
// where a reader can start afresh, and the next data begins a new one.
TEST_F(GzFileTest, RegressionFullFlushEndsTheFrameAndLosesNothing) {
    const std::string data = sample(100000), tail = sample(100, 2);
    for (int quor : {1, 0}) {
        SCOPED_TRACE(quor ? "QUOR" : "zlib");
        KLEX_useQUORcompression(quor);
        gzFile out = gzopen(path().c_str(), "w");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(gzwrite(out, data.data(), unsigned(data.size())), int(data.size()));
        EXPECT_EQ(gzflush(out, Z_FULL_FLUSH), Z_OK);
        EXPECT_EQ(error_of(out), "");
        // Done for QUOR only, while the writer is still open: a full flush there completes the
        // frame, so a second handle can read to a proper end. A gzip member has no trailer yet at
        // this point, and read_through would report the file as cut short.
        if (quor) {
            EXPECT_EQ(read_through(path()), data) << "a complete frame so far";
        }
        ASSERT_EQ(gzwrite(out, tail.data(), unsigned(tail.size())), int(tail.size()));  // pending only
        EXPECT_EQ(gzflush(out, Z_FULL_FLUSH), Z_OK);
        if (quor) {
            EXPECT_EQ(read_through(path()), data + tail);
        }
        // With no data since the last flush there is no frame to end; the call succeeds, and the
        // comparison at the end shows that it adds no data.
        EXPECT_EQ(gzflush(out, Z_FULL_FLUSH), Z_OK) << "nothing since the last flush";
        ASSERT_EQ(gzwrite(out, tail.data(), unsigned(tail.size())), int(tail.size()));
        ASSERT_EQ(gzclose(out), Z_OK);
        EXPECT_EQ(read_through(path()), data + tail + tail);
    }
}

// New parameters with data in the frame used to be refused on the QUOR side, losing it. They
// now end the frame; the next frame is compressed at the new level.
TEST_F(GzFileTest, RegressionQuorParametersTakeEffectAtTheNextFrame) {
    // The variable overrides the level a handle asks for, so frames at two levels could not be
    // told apart.
    if (std::getenv("_QUOR_COMPRESSION_LEVEL") != nullptr) GTEST_SKIP() << "the level is fixed";
    KLEX_useQUORcompression(1);
    const std::string later = sample(100000, 4);
    // What a handle writes for `data` alone, opened with `mode`.
    auto file_of = [&](const std::string& data, const char* mode) {
        // Written to a file of its own, so that asking for a reference does not overwrite the file
        // under test.
        write_through(path("reference"), data, mode);
        return read_file(path("reference"));
    };
    ASSERT_NE(file_of(later, "w9"), file_of(later, "w")) << "the levels must differ for the test to tell";
    // 100 bytes stay pending; 8192 are compressed at once, so that the frame has data but
    // nothing is pending.
    for (size_t first_size : {size_t(100), size_t(8192)}) {
        SCOPED_TRACE(std::to_string(first_size) + " bytes before the change");
        const std::string first = sample(first_size, 3);
        gzFile out = gzopen(path().c_str(), "w");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(gzwrite(out, first.data(), unsigned(first.size())), int(first.size()));
        EXPECT_EQ(gzsetparams(out, 9, Z_DEFAULT_STRATEGY), Z_OK);
        EXPECT_EQ(state_of(out)->level, 9);
        ASSERT_EQ(gzwrite(out, later.data(), unsigned(later.size())), int(later.size()));
        ASSERT_EQ(gzclose(out), Z_OK);
        EXPECT_EQ(read_through(path()), first + later);
        // Compressed bytes are compared only here, to tell each frame's level.
        EXPECT_EQ(read_file(path()), file_of(first, "w") + file_of(later, "w9"));
    }
    // Before any data the stream is merely set up anew: one frame, at the new level.
    gzFile out = gzopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The handle has a stream after this but no data in it. The change of level must then not
    // leave an empty frame in front, which the comparison with a single frame's bytes would show.
    EXPECT_EQ(gzflush(out, Z_SYNC_FLUSH), Z_OK);  // sets the stream up
    EXPECT_EQ(gzsetparams(out, 9, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_EQ(gzwrite(out, later.data(), unsigned(later.size())), int(later.size()));
    ASSERT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_file(path()), file_of(later, "w9"));
}

// Bytes of heap in use, or 0 where the allocator's figures are not those of the heap used.
size_t heap_in_use() {
#ifdef KLEX_SANITIZED
    // Both measurements are 0 then, and the comparisons with 65536 bytes of slack pass by
    // themselves.
    return 0;  // the leak checker sees leaks there
#else
    const struct mallinfo2 info = mallinfo2();
    // Large blocks are mapped separately and do not show in uordblks, so hblkhd is added;
    // otherwise a large leaked context could be missed.
    return info.uordblks + info.hblkhd;
#endif
}

// Turning the compression switch while a write handle was open leaked the stream's context at
// the close (about 710 KB for a QUOR stream): the close's calls went to the other side, which
// refused them. The handle's stream keeps the side it was set up on. Forcing zlib decoding
// while a read handle decodes a QUOR frame is the same for the reader.
TEST_F(GzFileTest, RegressionSwitchesTurnedWhileAHandleIsOpenLeakNothing) {
    const std::string data = sample(100000);
    for (int quor_at_open : {1, 0}) {
        // With 0 the second write does nothing; with 100 it leaves bytes waiting in the buffer,
        // which the close has to compress after the switch has been turned.
        for (size_t pending : {size_t(0), size_t(100)}) {
            SCOPED_TRACE(std::string(quor_at_open ? "QUOR" : "zlib") + " stream, " + std::to_string(pending) +
                         " bytes pending");
            KLEX_useQUORcompression(quor_at_open);
            const size_t before = heap_in_use();
            gzFile out = gzopen(path().c_str(), "w");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(gzwrite(out, data.data(), unsigned(data.size())), int(data.size()));
            ASSERT_EQ(gzwrite(out, data.data(), unsigned(pending)), int(pending));
            KLEX_useQUORcompression(!quor_at_open);
            const int closed = gzclose(out);
            KLEX_useQUORcompression(quor_at_open);
            // The slack allows for memory the library or the test keeps for other reasons, and is
            // far below the size of a leaked QUOR context. The reading is taken after the close
            // and before the file is read back, so no other handle disturbs it.
            EXPECT_LT(heap_in_use(), before + 65536);
            // A stream of zlib's is served by zlib whatever the switch says. A QUOR stream is
            // finished while z_deflate keeps QUOR contexts on their side; otherwise the close
            // reports the loss.
            if (!quor_at_open) {
                EXPECT_EQ(closed, Z_OK);
            }
            if (closed == Z_OK) {
                EXPECT_EQ(read_through(path()), data + data.substr(0, pending));
            } else {
                EXPECT_EQ(closed, Z_STREAM_ERROR);
            }
        }
    }

    KLEX_useQUORcompression(1);
    for (const std::string& file : {quor_frame(data), gzip_member(data)}) {
        SCOPED_TRACE(file == quor_frame(data) ? "reading a QUOR frame" : "reading a gzip member");
        // The file is written before the first measurement, so the difference covers the handle
        // alone.
        write_file(path("input"), file);
        KLEX_setDecompressionType(KLEX_AUTO);
        const size_t before = heap_in_use();
        gzFile in = gzopen(path("input").c_str(), "r");
        ASSERT_NE(in, nullptr);
        char buf[1000];
        // A hundredth of the data, so the stream is in the middle of its frame or member when the
        // setting changes under it.
        EXPECT_EQ(gzread(in, buf, sizeof buf), int(sizeof buf));
        KLEX_setDecompressionType(KLEX_FORCE_ZLIB);
        EXPECT_EQ(gzclose(in), Z_OK);
        EXPECT_LT(heap_in_use(), before + 65536);
    }
}

// gzseek64 near the ends of the 64-bit range used to overflow (UBSan aborted; a release build
// answered -9223372036854775806). A target that cannot be held, or is negative, is refused
// with -1 and changes nothing.
TEST_F(GzFileTest, RegressionSeeksOutOfRangeAnswerMinusOne) {
    constexpr z_off64_t max = INT64_MAX, min = INT64_MIN;
    const std::string data = sample(5000);
    for (const std::string& file : {gzip_member(data), data}) {
        SCOPED_TRACE(file == data ? "plain file" : "gzip member");
        gzFile in = open_with(file);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(gzseek64(in, min, SEEK_SET), -1);
        EXPECT_EQ(gzseek64(in, -1, SEEK_CUR), -1);
        const z_off64_t far = gzseek64(in, max, SEEK_SET);  // a plain file's descriptor may refuse it
        EXPECT_TRUE(far == max || far == -1) << far;
        if (far == max) {
            // Each refusal must come from a check made before the addition: max + 1 and max + max
            // do not fit in 64 bits, while max + min fits but is -1, a negative target.
            EXPECT_EQ(gzseek64(in, 1, SEEK_CUR), -1);
            EXPECT_EQ(gzseek64(in, max, SEEK_CUR), -1);
            EXPECT_EQ(gztell64(in), max);
            EXPECT_EQ(gzseek64(in, min, SEEK_CUR), -1) << "a target of -1";
        }
        EXPECT_EQ(gzseek64(in, 0, SEEK_SET), 0);
        // One byte pushed back at the start puts the position at -1.
        EXPECT_EQ(gzungetc('x', in), 'x');
        EXPECT_EQ(gztell64(in), -1);
        // From -1 the distance to max is max + 1, which cannot be held although the target itself
        // can. Seen from the current position, a distance of max leads to max - 1, which is
        // allowed.
        EXPECT_EQ(gzseek64(in, max, SEEK_SET), -1);
        const z_off64_t near = gzseek64(in, max, SEEK_CUR);
        EXPECT_TRUE(near == max - 1 || (near == -1 && file == data)) << near;
        // Going back to the start also drops the pushed-back character: the data read below begins
        // without the x.
        EXPECT_EQ(gzseek64(in, 0, SEEK_SET), 0);
        EXPECT_EQ(read_rest(in), data) << "the handle reads on";
        EXPECT_EQ(gzclose(in), Z_OK);
    }

    gzFile out = gzopen(path().c_str(), "w");
    ASSERT_NE(out, nullptr);
    // The zeros are merely noted and not written, so the huge target costs nothing yet and can
    // still be taken back to 0 below. Closing at this point would have to write them.
    EXPECT_EQ(gzseek64(out, max, SEEK_SET), max);
    EXPECT_EQ(gzseek64(out, 1, SEEK_CUR), -1);
    EXPECT_EQ(gztell64(out), max);
    EXPECT_EQ(gzseek64(out, 0, SEEK_SET), 0) << "the pending zeros are dropped";
    EXPECT_EQ(gzputs(out, "abc"), 3);
    // The position is 3 by now. 3 + min is negative and 3 + max does not fit, and neither refusal
    // may leave a pending seek, as the file of just three bytes shows.
    EXPECT_EQ(gzseek64(out, min, SEEK_CUR), -1);
    EXPECT_EQ(gzseek64(out, max, SEEK_CUR), -1);
    ASSERT_EQ(gzclose(out), Z_OK);
    EXPECT_EQ(read_through(path()), "abc");
}

TEST_F(GzFileTest, FailingWritesAreReportedWithTheSystemText) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    const std::string expected = "/dev/full: " + std::string(std::strerror(ENOSPC));
    // Noise hardly shrinks, so a megabyte of it cannot stay in the buffers and the large write
    // meets the full device during the call itself.
    const std::string data = testing_support::lcgNoise(1 << 20);  // compressed, it fills the output buffer at once
    for (int quor : {0, 1}) {
        KLEX_useQUORcompression(quor);
        for (const char* mode : {"w", "wT"}) {
            SCOPED_TRACE(std::string(mode) + (quor ? " QUOR" : " zlib"));
            int err = 0;
            gzFile small = gzopen("/dev/full", mode);
            ASSERT_NE(small, nullptr);
            EXPECT_EQ(gzwrite(small, data.data(), 100), 100) << "pending: nothing written yet";
            // The small write was accepted because its 100 bytes fit in the buffer. The failure
            // appears with the first call that really writes, and the close reports it once more.
            EXPECT_EQ(gzflush(small, Z_SYNC_FLUSH), Z_ERRNO);
            EXPECT_EQ(error_of(small, &err), expected);
            EXPECT_EQ(err, Z_ERRNO);
            EXPECT_EQ(gzclose(small), Z_ERRNO);

            gzFile large = gzopen("/dev/full", mode);
            ASSERT_NE(large, nullptr);
            // The failed write answers 0, not -1. The system's text is recorded with the first
            // failure; later calls are refused with Z_STREAM_ERROR, but the close still returns
            // the original Z_ERRNO.
            EXPECT_EQ(gzwrite(large, data.data(), unsigned(data.size())), 0);
            EXPECT_EQ(error_of(large, &err), expected);
            EXPECT_EQ(gzflush(large, Z_SYNC_FLUSH), Z_STREAM_ERROR) << "refused after the error";
            EXPECT_EQ(gzclose(large), Z_ERRNO);
        }
    }
}

// A large write that failed used to leave the stream pointing into the caller's buffer, which
// the close then read after the caller had released it.
TEST_F(GzFileTest, RegressionFailedLargeWriteKeepsNoPointerIntoTheCallersBuffer) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    for (const char* mode : {"w", "wT"}) {
        SCOPED_TRACE(mode);
        gzFile out = gzopen("/dev/full", mode);
        ASSERT_NE(out, nullptr);
        const std::string bytes = testing_support::lcgNoise(1 << 20);
        // Held by pointer so that it can be released before the close. A close that still read
        // from it would touch freed memory, which a sanitizer build reports.
        auto* buffer = new std::vector<char>(bytes.begin(), bytes.end());
        EXPECT_EQ(gzwrite(out, buffer->data(), unsigned(buffer->size())), 0);
        const z_off_t taken = gztell(out);
        EXPECT_LT(taken, z_off_t(buffer->size())) << "the position counts only what was taken";
        delete buffer;
        // With no input left on the stream, the close has nothing to compress and does not follow
        // the old input pointer.
        EXPECT_EQ(state_of(out)->strm.avail_in, 0u);
        EXPECT_EQ(gzclose(out), Z_ERRNO);
    }
}

}  // namespace
