// What -v shows on standard error while a file is processed: a live line when standard error
// is a terminal (bar, bytes, rate and time left when the input size is known; bytes and rate
// otherwise), and a summary line per file in every case.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cli {

class Progress {
public:
    enum class Display { none, summary, live };
    // The display -v asks for on this standard error.
    static Display displayFor(bool verbose);

    // total: the size the done counts of update() run up to, when it is known.
    Progress(Display display, std::string name, std::optional<std::uint64_t> total);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    // Whether update() draws anything: only a live line does.
    bool isLive() const { return display_ == Display::live; }
    // Cheap enough for every block: redraws at most a few times a second.
    void update(std::uint64_t done);
    // Replaces the live line with "NAME: result".
    void finish(const std::string& result);
    double elapsedSeconds() const;

private:
    void draw(std::uint64_t done);

    Display display_;
    std::string name_;
    std::optional<std::uint64_t> total_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
    bool finished_ = false;
};

// "12.3 MiB", "512 B".
std::string humanSize(double bytes);
// "152089 -> 54179 bytes (64.4% saved), 0.010 s, 14.5 MiB/s", sizes in the direction of the
// work; the rate is in uncompressed bytes. compressed is unknown when the output is a pipe.
std::string sizeSummary(std::uint64_t uncompressed, std::optional<std::uint64_t> compressed,
                         double seconds, bool compressing);

}  // namespace cli
