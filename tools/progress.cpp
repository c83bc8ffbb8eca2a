/*
 * Times the work on one file and writes its progress and result to standard error. update() drops
 * calls that come within 100 ms of the last drawing; draw() then builds the whole line as one
 * string that starts with a carriage return and so overwrites the previous one. drawn_ and
 * finished_ tell finish() and the destructor whether a live line is on the screen and has to be
 * replaced or cleared.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

int terminalWidth() {
    struct winsize size {};
    // A terminal that reports fewer than 40 columns, or 0 for an unknown size, is taken as 80
    // wide.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
    return 80;
}

std::string format(const char* pattern, double value) {
    char text[32];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

std::string padded(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string clockTime(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 gives 1:00 and never 0:60.
    auto total = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

}  // namespace

std::string humanSize(double bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    // Stops at TiB, the last unit, however large the value: 1536 becomes 1.50 KiB, while 4096 TiB
    // stays in TiB.
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? format("%.0f B", bytes) : format(bytes < 10 ? "%.2f " : "%.1f ", bytes) + kUnits[unit];
}

std::string sizeSummary(std::uint64_t uncompressed, std::optional<std::uint64_t> compressed,
                         double seconds, bool compressing) {
    std::string known = compressed ? std::to_string(*compressed) : std::string("?");
    std::string text = compressing ? std::to_string(uncompressed) + " -> " + known + " bytes"
                                   : known + " -> " + std::to_string(uncompressed) + " bytes";
    if (compressed && uncompressed > 0) {
        // Negative when the output grew: 100 bytes coded as 120 give -20.0% saved.
        text += format(" (%.1f%% saved)", 100.0 * (1.0 - double(*compressed) / double(uncompressed)));
    }
    text += format(", %.3f s", seconds);
    if (seconds > 0) text += ", " + humanSize(double(uncompressed) / seconds) + "/s";
    return text;
}

Progress::Display Progress::displayFor(bool verbose) {
    if (!verbose) return Display::none;
    return ::isatty(STDERR_FILENO) ? Display::live : Display::summary;
}

Progress::Progress(Display display, std::string name, std::optional<std::uint64_t> total)
    : display_(display), name_(std::move(name)), total_(total), start_(Clock::now()),
      lastDraw_(start_ - kRedrawInterval) {}  // the first update draws at once

double Progress::elapsedSeconds() const {
    return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Progress::update(std::uint64_t done) {
    if (display_ != Display::live) return;
    auto now = Clock::now();
    if (now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    draw(done);
}

void Progress::draw(std::uint64_t done) {
    double seconds = elapsedSeconds();
    double rate = seconds > 0 ? double(done) / seconds : 0;
    // Fixed widths, so that the bar keeps its length while the figures change.
    std::string figures = padded(humanSize(double(done)), 10);
    std::string bar;
    if (total_ && *total_ > 0) {
        double fraction = std::min(1.0, double(done) / double(*total_));
        figures += " / " + humanSize(double(*total_)) + format("  %3.0f%%", 100 * fraction);
        figures += "  " + padded(humanSize(rate) + "/s", 12);
        // The min keeps the unsigned subtraction from wrapping when done has passed the total, as
        // with a file that grows while it is read; the time left is then 0:00.
        if (rate > 0) figures += "  " + clockTime(double(*total_ - std::min(done, *total_)) / rate) + " left";
        // Brackets and spaces take 4 of the 6 columns and 2 stay free, because a line that wrapped
        // could not be overwritten from its start by a carriage return. With a room of 40 and a
        // fraction of 0.25, 10 # and 30 dots are drawn; below 10 columns the bar is left out.
        int room = terminalWidth() - int(name_.size()) - int(figures.size()) - 6;
        if (room >= 10) {
            int filled = int(fraction * room);
            bar = " [" + std::string(filled, '#') + std::string(room - filled, '.') + "]";
        }
    } else {
        figures += "  " + padded(humanSize(rate) + "/s", 12);
    }
    std::string line = "\r" + name_ + bar + " " + figures + "\033[K";
    std::fputs(line.c_str(), stderr);
    drawn_ = true;
}

Progress::~Progress() {
    // Interrupted by an error: clear the live line so that the message starts on its own.
    if (drawn_ && !finished_) std::fputs("\r\033[K", stderr);
}

void Progress::finish(const std::string& result) {
    finished_ = true;
    if (display_ == Display::none) return;
    std::string line = (drawn_ ? "\r" : "") + name_ + ": " + result + (drawn_ ? "\033[K\n" : "\n");
    std::fputs(line.c_str(), stderr);
}

}  // namespace cli
