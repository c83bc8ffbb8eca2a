// The gzip-file layer when the descriptor fails under it: writes to a full device, reads that
// the system refuses, descriptors closed or replaced while a handle holds them. The failing call
// reports the failure (Z_ERRNO with the system's text after the path), the close reports what
// it could not finish, and no call claims more data written than reached the file.
#include <gtest/gtest.h>
#include <klex.h>

#include "support/samples.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string sample(size_t size, unsigned seed = 3) {
    return testing_support::wordSample(size, seed, {"device ", "full ", "write ", "read ", "QUOR ", "\n", "gzip ", "klex "});
}

struct Format {
    const char* name;
    bool quor;
    const char* write_mode;
};

std::ostream& operator<<(std::ostream& os, const Format& f) { return os << f.name; }

const Format kFormats[] = {
    {"quor_frames", true, "wb"},
    {"gzip_members", false, "wb"},
    {"transparent", true, "wbT"},
};

// A fresh directory per test.
class DescriptorFailure : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) c = c == '/' ? '_' : c;
        dir_ = fs::temp_directory_path() / ("klex-io-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        KLEX_useQUORcompression(1);
        fs::remove_all(dir_);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    // The handle's error code; its text goes to *text.
    static int error_of(gzFile file, std::string* text) {
        int errnum = Z_OK;
        const char* message = gzerror(file, &errnum);
        *text = message != nullptr ? message : "(null)";
        return errnum;
    }

    fs::path dir_;
};

// Each case in every format a handle writes.
class IoFailure : public DescriptorFailure, public ::testing::WithParamInterface<Format> {
protected:
    void SetUp() override {
        DescriptorFailure::SetUp();
        KLEX_useQUORcompression(GetParam().quor);
    }

    // A file written through the layer, nothing failing.
    std::string written(const std::string& data) {
        const std::string file = path("good.gz");
        gzFile out = gzopen(file.c_str(), GetParam().write_mode);
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(gzwrite(out, data.data(), unsigned(data.size())), int(data.size()));
        EXPECT_EQ(gzclose(out), Z_OK);
        return file;
    }
};

std::string read_all(const std::string& file, int* last) {
    std::string data;
    gzFile in = gzopen(file.c_str(), "rb");
    if (in == nullptr) {
        *last = -2;
        return data;
    }
    char buffer[8192];
    while ((*last = gzread(in, buffer, sizeof buffer)) > 0) data.append(buffer, size_t(*last));
    gzclose(in);
    return data;
}

TEST_P(IoFailure, FullDeviceFailsTheWriteThatReachesItAndTheClose) {
    const std::string data = sample(200000);
    gzFile out = gzopen("/dev/full", GetParam().write_mode);
    ASSERT_NE(out, nullptr);
    // Enough data to fill the output buffer several times over: some call must meet the device.
    int failed_at = -1;
    for (int i = 0; i < 20 && failed_at < 0; ++i) {
        if (gzwrite(out, data.data(), unsigned(data.size())) != int(data.size())) failed_at = i;
    }
    ASSERT_GE(failed_at, 0) << "4 MB went to /dev/full without an error";
    std::string text;
    EXPECT_EQ(error_of(out, &text), Z_ERRNO);
    EXPECT_EQ(text, std::string("/dev/full: ") + std::strerror(ENOSPC));
    // The error blocks the handle: later writes and flushes are refused, not half done.
    EXPECT_EQ(gzwrite(out, "more", 4), 0);
    EXPECT_NE(gzflush(out, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(gzclose(out), Z_ERRNO);
}

TEST_P(IoFailure, BufferedDataThatNeverReachesTheDeviceFailsTheClose) {
    gzFile out = gzopen("/dev/full", GetParam().write_mode);
    ASSERT_NE(out, nullptr);
    // A small write is only copied; the close is the call that meets the device.
    EXPECT_EQ(gzwrite(out, "hello", 5), 5);
    EXPECT_EQ(gzclose(out), Z_ERRNO);
}

TEST_P(IoFailure, FinishFlushToAFullDeviceIsNotReportedAsDone) {
    gzFile out = gzopen("/dev/full", GetParam().write_mode);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, "hello", 5), 5);
    EXPECT_EQ(gzflush(out, Z_FINISH), Z_ERRNO);
    std::string text;
    EXPECT_EQ(error_of(out, &text), Z_ERRNO);
    EXPECT_EQ(gzclose(out), Z_ERRNO);
}

TEST_P(IoFailure, DescriptorClosedUnderAWriteHandleFailsTheClose) {
    const std::string file = path("closed.gz");
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    gzFile out = gzdopen(fd, GetParam().write_mode);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(gzwrite(out, "hello", 5), 5);
    ASSERT_EQ(close(fd), 0);
    // Neither the final write nor the close of the descriptor can succeed.
    EXPECT_EQ(gzclose(out), Z_ERRNO);
    EXPECT_EQ(fs::file_size(file), 0u) << "bytes reached a descriptor that was closed";
}

TEST_P(IoFailure, DeviceFillingUpMidFileLeavesOnlyWhatWasReported) {
    // The descriptor is swapped for /dev/full after the first flush: what the file holds is what
    // the calls before reported written, and it reads back as such.
    const std::string file = path("cut.gz");
    const std::string first = sample(30000, 1), second = sample(300000, 2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    gzFile out = gzdopen(fd, GetParam().write_mode);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(gzwrite(out, first.data(), unsigned(first.size())), int(first.size()));
    ASSERT_EQ(gzflush(out, Z_FINISH), Z_OK);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, fd), fd);
    close(full);
    const int wrote = gzwrite(out, second.data(), unsigned(second.size()));
    EXPECT_TRUE(wrote == 0 || wrote == int(second.size()));
    EXPECT_EQ(gzclose(out), Z_ERRNO);

    int last = 0;
    const std::string back = read_all(file, &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(back.size(), first.size());
    EXPECT_TRUE(back == first);
}

TEST_F(DescriptorFailure, ReadOfADirectoryFailsWithTheSystemText) {
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    gzFile in = gzdopen(fd, "rb");
    ASSERT_NE(in, nullptr);
    char buffer[100];
    EXPECT_EQ(gzread(in, buffer, sizeof buffer), -1);
    std::string text;
    EXPECT_EQ(error_of(in, &text), Z_ERRNO);
    EXPECT_EQ(text, "<fd:" + std::to_string(fd) + ">: " + std::strerror(EISDIR));
    // Blocking: the next read fails at once, also a character or a line.
    EXPECT_EQ(gzread(in, buffer, 1), -1);
    EXPECT_EQ(gzgetc(in), -1);
    EXPECT_EQ(gzgets(in, buffer, sizeof buffer), nullptr);
    // A read handle's close reports only an unexpected end and its own close.
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_P(IoFailure, ReadFailingMidFileDeliversOnlyFileData) {
    const std::string data = sample(400000, 7);
    const std::string file = written(data);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    gzFile in = gzdopen(fd, "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(gzbuffer(in, 1024), 0);
    std::string got(1000, '\0');
    ASSERT_EQ(gzread(in, got.data(), 1000), 1000);
    // From here on every read of the descriptor fails.
    const int directory = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ASSERT_EQ(dup2(directory, fd), fd);
    close(directory);
    std::string rest;
    char buffer[4096];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0) rest.append(buffer, size_t(n));
    EXPECT_EQ(n, -1);
    std::string text;
    EXPECT_EQ(error_of(in, &text), Z_ERRNO);
    EXPECT_NE(text.find(std::strerror(EISDIR)), std::string::npos) << text;
    const std::string delivered = got + rest;
    ASSERT_LT(delivered.size(), data.size());
    EXPECT_TRUE(delivered == data.substr(0, delivered.size())) << "bytes that the file does not hold";
    EXPECT_EQ(gzclose(in), Z_OK);
}

TEST_P(IoFailure, DescriptorClosedUnderAReadHandleFailsTheReadAndTheClose) {
    const std::string file = written(sample(50000, 9));
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    gzFile in = gzdopen(fd, "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(close(fd), 0);
    char buffer[100];
    EXPECT_EQ(gzread(in, buffer, sizeof buffer), -1);
    std::string text;
    EXPECT_EQ(error_of(in, &text), Z_ERRNO);
    EXPECT_EQ(text, "<fd:" + std::to_string(fd) + ">: " + std::strerror(EBADF));
    EXPECT_EQ(gzclose(in), Z_ERRNO);
}

TEST_F(DescriptorFailure, WriteOnlyDescriptorGivenForReadingFails) {
    const std::string file = path("write-only");
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    gzFile in = gzdopen(fd, "rb");
    ASSERT_NE(in, nullptr);
    char buffer[10];
    EXPECT_EQ(gzread(in, buffer, sizeof buffer), -1);
    std::string text;
    EXPECT_EQ(error_of(in, &text), Z_ERRNO);
    EXPECT_EQ(gzclose(in), Z_OK);
}

INSTANTIATE_TEST_SUITE_P(Formats, IoFailure, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
