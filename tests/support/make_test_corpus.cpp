// Writes the test corpus into the directory given: eleven files of generated data, the same bytes
// on every machine and in every run. Each file stands in for the benchmark corpus file of the
// same name, with its size and its kind: English prose, a play, a poem, HTML, a URL list,
// protocol-buffer records, a binary table, a PDF (text with compressed streams), a JPEG (random
// bytes after its markers: incompressible), and the HTML four times over (repeats further back
// than a deflate window reaches). The tests ask for the files by these names.
//   make_test_corpus DIRECTORY
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// splitmix64: a fixed sequence for a given seed, whatever the compiler and its library.
class Sequence {
public:
    explicit Sequence(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number in [0, n).
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }

private:
    std::uint64_t state_;
};

// Common English words, most frequent first.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "the", "of", "and", "to", "a", "in", "that", "it", "was", "he", "her", "said", "you", "she", "for", "with",
        "on", "as", "at", "had", "his", "be", "not", "but", "they", "all", "this", "is", "so", "what", "there",
        "very", "one", "would", "out", "little", "could", "were", "if", "them", "about", "down", "then", "when",
        "know", "into", "like", "went", "up", "no", "thought", "again", "time", "herself", "see", "off", "way",
        "began", "how", "must", "now", "great", "think", "only", "head", "first", "quite", "never", "get",
        "voice", "looked", "rather", "much", "well", "come", "over", "came", "your", "after", "before", "round",
        "other", "long", "large", "found", "heard", "going", "tell", "three", "eyes", "moment", "right", "minute",
        "night", "house", "while", "door", "under", "nothing", "never", "enough", "another", "question",
        "garden", "table", "window", "morning", "people", "nobody", "something", "anything", "through",
        "himself", "without", "answer", "remark", "curious", "prince", "farmer", "miller", "horse", "sheep",
        "fox", "widow", "shepherd", "cat", "owl", "court", "jury", "witness", "sentence",
        "verdict", "evidence", "letter", "history", "lesson", "school", "master", "sister", "father", "mother",
        "brother", "friend", "stranger", "journey", "river", "forest", "mountain", "village", "country", "city",
        "street", "market", "church", "castle", "bridge", "harbour", "ship", "sailor", "captain", "soldier",
        "battle", "peace", "summer", "winter", "spring", "autumn", "weather", "storm", "wind", "rain", "snow",
        "fire", "light", "shadow", "silence", "music", "dance", "supper", "dinner", "bread", "butter", "wine",
        "water", "tea", "cup", "plate", "knife", "chair", "bed", "room", "wall", "floor", "stair", "corner",
        "picture", "book", "page", "word", "story", "poem", "song", "name", "reason", "matter", "business",
        "money", "price", "trade", "labour", "power", "science", "nature", "experiment", "machine", "engine",
        "electric", "current", "measure", "instrument", "observation", "theory", "principle", "method",
        "certainly", "perhaps", "suddenly", "slowly", "quietly", "exactly", "however", "indeed", "therefore",
        "beautiful", "strange", "wonderful", "terrible", "gentle", "proud", "angry", "happy", "tired", "young",
        "ancient", "golden", "silver", "white", "black", "green", "bright", "dark", "cold", "warm", "deep"};
    return words;
}

// A word picked with a falling frequency: the first words of the list come up most often.
const std::string& pickWord(Sequence& seq) {
    const auto& words = vocabulary();
    std::size_t bound = words.size();
    for (int halvings = 0; halvings < 3 && seq.chance(55); ++halvings) bound = bound / 3 + 1;
    return words[seq.below(bound)];
}

std::string capitalised(std::string word) {
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

// Text built with <<, whose operands C++ evaluates from left to right: an expression that draws
// several times from a Sequence then gives the same bytes with every compiler (with + it would
// not, as the operands of + may be evaluated in any order).
class Text {
public:
    Text& operator<<(const std::string& s) {
        text_ += s;
        return *this;
    }
    Text& operator<<(const char* s) {
        text_ += s;
        return *this;
    }
    Text& operator<<(char c) {
        text_ += c;
        return *this;
    }
    Text& operator<<(std::size_t n) {
        text_ += std::to_string(n);
        return *this;
    }
    std::size_t size() const { return text_.size(); }
    std::string& str() { return text_; }
    // The text cut to exactly `size` bytes.
    std::string cut(std::size_t size) {
        text_.resize(size);
        return std::move(text_);
    }

private:
    std::string text_;
};

// One sentence of 4 to 24 words, with commas and a final stop.
std::string sentence(Sequence& seq) {
    Text s;
    s << capitalised(pickWord(seq));
    const std::size_t words = 4 + seq.below(21);
    for (std::size_t i = 1; i < words; ++i) {
        if (seq.chance(8)) s << ',';
        s << ' ';
        if (seq.chance(3))
            s << capitalised(pickWord(seq));
        else
            s << pickWord(seq);
    }
    static const char stops[] = {'.', '.', '.', '.', '?', '!', ';'};
    s << stops[seq.below(sizeof stops)];
    return std::move(s.str());
}

// `count` sentences, one space apart.
std::string sentences(Sequence& seq, std::size_t count) {
    Text s;
    for (std::size_t i = 0; i < count; ++i) s << (i == 0 ? "" : " ") << sentence(seq);
    return std::move(s.str());
}

// Adds `words` to `out`, breaking lines before they pass `width` columns.
void appendWrapped(Text& out, const std::string& words, std::size_t width, const std::string& indent = "") {
    std::size_t column = 0, start = 0;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::size_t length = end - start;
        if (column > 0 && column + 1 + length > width) {
            out << '\n';
            column = 0;
        }
        if (column == 0) {
            out << indent;
            column = indent.size();
        } else {
            out << ' ';
            ++column;
        }
        out.str().append(words, start, length);
        column += length;
        start = end + 1;
    }
    out << '\n';
}

// Prose: chapters of paragraphs wrapped at 70 columns.
std::string prose(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    Text text;
    for (std::size_t chapter = 1; text.size() < size; ++chapter) {
        text << "\n\nCHAPTER " << chapter << "\n\n";
        for (std::size_t paragraphs = 5 + seq.below(20); paragraphs > 0 && text.size() < size; --paragraphs) {
            appendWrapped(text, sentences(seq, 1 + seq.below(7)), 70);
            text << '\n';
        }
    }
    return text.cut(size);
}

// A play: scene headings, stage directions, and speeches under the speaker's name.
std::string play(std::size_t size, std::uint64_t seed) {
    static const char* const speakers[] = {"MARTHA", "EDMUND", "THE STEWARD", "LUCY", "HENRY", "A MESSENGER",
                                           "THE OLD MAN", "GRACE", "WALTER", "NELL", "FIRST GUARD", "SECOND GUARD"};
    Sequence seq(seed);
    Text text;
    for (std::size_t scene = 1; text.size() < size; ++scene) {
        text << "\n\nSCENE " << scene << "\tThe " << pickWord(seq) << " near the " << pickWord(seq) << ".\n\n";
        for (std::size_t speeches = 10 + seq.below(30); speeches > 0 && text.size() < size; --speeches) {
            text << speakers[seq.below(std::size(speakers))] << ".\n";
            appendWrapped(text, sentences(seq, 1 + seq.below(4)), 60, "\t");
            if (seq.chance(10)) text << "\n\t[Exit " << speakers[seq.below(std::size(speakers))] << "]\n";
            text << '\n';
        }
    }
    return text.cut(size);
}

// A poem: numbered books of short lines, indented.
std::string poem(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    Text text;
    for (std::size_t book = 1; text.size() < size; ++book) {
        text << "\n\n                    BOOK " << book << "\n\n";
        for (std::size_t lines = 200 + seq.below(400); lines > 0 && text.size() < size; --lines) {
            text << "  " << capitalised(pickWord(seq));
            for (std::size_t words = 5 + seq.below(5); words > 0; --words) text << ' ' << pickWord(seq);
            if (seq.chance(30)) text << (seq.chance(50) ? "," : ";");
            if (seq.chance(10)) text << ".\n";
            text << '\n';
        }
    }
    return text.cut(size);
}

// An HTML page: a header, navigation, then articles of markup around short paragraphs and links.
std::string html(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    Text page;
    page << "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nServer: httpd/2.1\r\n\r\n"
            "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n<html>\n<head>\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">\n"
            "<title>The " << pickWord(seq) << " " << pickWord(seq) << "</title>\n"
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"/styles/main.css\">\n</head>\n<body bgcolor=\"#ffffff\">\n"
            "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\">\n<tr>\n";
    for (int i = 0; i < 12; ++i) {
        const std::string& w = pickWord(seq);
        page << "<td class=\"nav\"><a href=\"/" << w << "/index.html\">" << capitalised(w) << "</a></td>\n";
    }
    page << "</tr>\n</table>\n";
    for (std::size_t article = 1; page.size() < size; ++article) {
        page << "<table class=\"story\" width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"4\">\n"
                "<tr><td valign=\"top\" class=\"storytitle\"><a name=\"a" << article << "\"></a><b>"
             << capitalised(pickWord(seq)) << " " << pickWord(seq) << "</b></td></tr>\n"
             << "<tr><td valign=\"top\" class=\"storybody\">\n<p>" << sentences(seq, 1 + seq.below(2))
             << "</p>\n</td></tr>\n<tr><td class=\"storylinks\">\n<ul>\n";
        for (std::size_t links = 2 + seq.below(5); links > 0; --links) {
            const std::string& w = pickWord(seq);
            page << "<li><a href=\"http://www." << w << ".com/news/" << pickWord(seq) << ".html\" target=\"_blank\">"
                 << capitalised(w) << "</a></li>\n";
        }
        page << "</ul>\n<font size=\"-1\" color=\"#666666\">Posted " << 1 + seq.below(28) << "/" << 1 + seq.below(12)
             << "/2004 | <a href=\"/comments.php?id=" << article << "\">Comments</a></font>\n</td></tr>\n</table>\n";
    }
    return page.cut(size);
}

// A token of 3 to 10 random letters and digits, as in the names of hosts, directories and
// pages that no vocabulary holds.
std::string token(Sequence& seq) {
    static const char characters[] = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz0123456789_-";
    Text name;
    for (std::size_t n = 3 + seq.below(8); n > 0; --n) name << characters[seq.below(sizeof characters - 1)];
    return std::move(name.str());
}

// A list of URLs, one a line, as a crawl gathers them: a quarter from one directory site of
// numbered pages, most of the rest from a few hundred sites that come back, the busier ones
// more often, anywhere in the list (mostly further back than a deflate window reaches), a few
// pages of one directory at a time, and the remainder from sites seen once.
std::string urls(std::size_t size, std::uint64_t seed) {
    static const char* const tlds[] = {"com", "com", "com", "org", "net", "edu", "de", "co.uk", "dk", "gov", "or.jp"};
    static const char* const suffixes[] = {".html", ".html", ".htm", ".asp", ".php", "/", ".shtml", ".cgi"};
    Sequence seq(seed);
    auto host = [&seq] {
        Text name;
        if (seq.chance(8)) {
            name << seq.below(256) << '.' << seq.below(256) << '.' << seq.below(256) << '.' << seq.below(256);
        } else {
            name << (seq.chance(70) ? "www." : "");
            if (seq.chance(30)) name << token(seq) << '.';
            name << token(seq) << '.' << tlds[seq.below(std::size(tlds))];
            if (seq.chance(5)) name << ":8080";
        }
        return std::move(name.str());
    };
    auto path = [&seq](std::size_t depth) {
        Text directory;
        for (; depth > 0; --depth) directory << '/' << token(seq);
        return std::move(directory.str());
    };
    struct Site {
        std::string host;
        std::vector<std::string> directories;
    };
    std::vector<Site> sites(300);
    for (Site& site : sites) {
        site.host = host();
        for (std::size_t n = 1 + seq.below(4); n > 0; --n) site.directories.push_back(path(1 + seq.below(4)));
    }
    const std::string directorySite = "http://directory." + token(seq) + ".com/";
    Text list;
    while (list.size() < size) {
        const std::size_t kind = seq.below(100);
        if (kind < 24) {
            list << directorySite << seq.below(10) << '/' << seq.below(100) << '/' << seq.below(100) << '/'
                 << seq.below(100) << ".html\n";
        } else if (kind < 85) {
            const Site& site = sites[seq.below(1 + seq.below(sites.size()))];
            const std::string& directory = site.directories[seq.below(site.directories.size())];
            const char* suffix = suffixes[seq.below(std::size(suffixes))];
            const std::string stem = token(seq);
            for (std::size_t pages = 1 + seq.below(6); pages > 0; --pages) {
                list << "http://" << site.host << directory << '/' << stem << '_' << seq.below(100000) << suffix;
                if (seq.chance(10)) list << "?id=" << seq.below(1000000) << "&l=" << token(seq);
                list << '\n';
            }
        } else {
            list << "http://" << host() << path(seq.below(5)) << '/' << token(seq)
                 << suffixes[seq.below(std::size(suffixes))] << '\n';
        }
    }
    return list.cut(size);
}

void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out += static_cast<char>(value | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// A field of a protocol-buffer message: a varint, a fixed 64-bit value, or bytes (a string or a
// nested message).
struct ProtoField {
    unsigned number;
    enum Wire : unsigned { kVarint = 0, kFixed64 = 1, kBytes = 2 } wire;
    std::uint64_t value;
    std::string bytes;
};

std::vector<ProtoField> protoFields(Sequence& seq) {
    std::vector<ProtoField> fields;
    for (std::size_t n = 3 + seq.below(12); n > 0; --n) {
        switch (seq.below(4)) {
            case 0: {
                const unsigned number = 1 + static_cast<unsigned>(seq.below(8));
                const std::uint64_t value = seq.chance(50) ? seq.below(200) : seq.next() >> (8 + seq.below(48));
                fields.push_back({number, ProtoField::kVarint, value, {}});
                break;
            }
            case 1: {
                const unsigned number = 9 + static_cast<unsigned>(seq.below(4));
                fields.push_back({number, ProtoField::kFixed64, seq.next(), {}});
                break;
            }
            case 2: {
                const unsigned number = 13 + static_cast<unsigned>(seq.below(3));
                fields.push_back({number, ProtoField::kBytes, 0, pickWord(seq)});
                break;
            }
            default: {
                std::string inner;
                for (std::size_t k = 1 + seq.below(4); k > 0; --k) {
                    inner += static_cast<char>(8 | 0);
                    appendVarint(inner, seq.below(300));
                }
                fields.push_back({16, ProtoField::kBytes, 0, inner});
            }
        }
    }
    return fields;
}

std::string protoMessage(const std::vector<ProtoField>& fields) {
    std::string message;
    for (const ProtoField& field : fields) {
        message += static_cast<char>(field.number << 3 | field.wire);
        if (field.wire == ProtoField::kVarint) {
            appendVarint(message, field.value);
        } else if (field.wire == ProtoField::kFixed64) {
            for (int b = 0; b < 8; ++b) message += static_cast<char>(field.value >> (8 * b));
        } else {
            appendVarint(message, field.bytes.size());
            message += field.bytes;
        }
    }
    return message;
}

// Protocol-buffer records: length-prefixed messages of one schema, each a copy of one of a few
// dozen typical records with some of its numbers changed a little, as records of places or
// readings differ from their neighbours in a few low digits.
std::string protoRecords(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    std::vector<std::vector<ProtoField>> typical;
    for (int i = 0; i < 40; ++i) typical.push_back(protoFields(seq));
    std::string data;
    while (data.size() < size) {
        std::vector<ProtoField> record = typical[seq.below(typical.size())];
        for (ProtoField& field : record) {
            if (!seq.chance(15)) continue;
            if (field.wire == ProtoField::kVarint)
                field.value += seq.below(64);
            else if (field.wire == ProtoField::kFixed64)
                field.value ^= seq.below(1u << 20);
        }
        const std::string message = protoMessage(record);
        appendVarint(data, message.size());
        data += message;
    }
    data.resize(size);
    return data;
}

// A binary table: a header, then fixed-size rows of little-endian 16-bit cells that hold mostly
// small values in runs, with rare large ones.
std::string binaryTable(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    std::string data(128, '\x03');
    const std::size_t columns = 24;
    std::vector<unsigned> row(columns, 0x15);
    while (data.size() < size) {
        for (unsigned& cell : row) {
            if (seq.chance(20)) cell = seq.chance(90) ? 0x11 + 4 * static_cast<unsigned>(seq.below(4)) : static_cast<unsigned>(seq.below(65536));
            data += static_cast<char>(cell & 0xFF);
            data += static_cast<char>(cell >> 8);
        }
    }
    data.resize(size);
    return data;
}

std::string randomBytes(std::size_t size, Sequence& seq) {
    std::string bytes;
    bytes.reserve(size + 8);
    while (bytes.size() < size) {
        std::uint64_t v = seq.next();
        for (int b = 0; b < 8; ++b) bytes += static_cast<char>(v >> (8 * b));
    }
    bytes.resize(size);
    return bytes;
}

// A JPEG: its start marker and header segments, then random bytes for the entropy-coded image,
// then its end marker. Compressors can gain nothing on it.
std::string jpeg(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    std::string image("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x01\x00\x48\x00\x48\x00\x00", 20);
    image += std::string("\xFF\xDB\x00\x43\x00", 5) + randomBytes(64, seq);
    image += std::string("\xFF\xC0\x00\x11\x08\x02\x00\x03\x00\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19);
    image += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
    image += randomBytes(size - image.size() - 2, seq);
    image += "\xFF\xD9";
    return image;
}

// A PDF: dictionaries and content streams in text, and image streams of random bytes (the
// deflated data a real PDF carries), with a cross-reference table at the end.
std::string pdf(std::size_t size, std::uint64_t seed) {
    Sequence seq(seed);
    Text doc, xref;
    doc << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    xref << "xref\n0 1\n0000000000 65535 f \n";
    for (std::size_t object = 1; doc.size() < size; ++object) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%010zu 00000 n \n", doc.size());
        xref << offset;
        doc << object << " 0 obj\n";
        if (seq.chance(25)) {
            const std::size_t length = 500 + seq.below(4000);
            doc << "<< /Type /XObject /Subtype /Image /Width " << 64 + seq.below(512) << " /Height " << 64 + seq.below(512)
                << " /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode /Length " << length
                << " >>\nstream\n" << randomBytes(length, seq) << "\nendstream\n";
        } else if (seq.chance(50)) {
            Text content;
            content << "BT\n/F1 10 Tf\n";
            for (std::size_t lines = 5 + seq.below(30); lines > 0; --lines)
                content << "1 0 0 1 72 " << 720 - 12 * (lines % 60) << " Tm\n(" << sentence(seq) << ") Tj\n";
            content << "ET\n";
            doc << "<< /Length " << content.size() << " >>\nstream\n" << content.str() << "endstream\n";
        } else {
            doc << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " << object + 1
                << " 0 R /Resources << /Font << /F1 " << 3 + seq.below(4) << " 0 R >> /ProcSet [/PDF /Text /ImageC] >> >>\n";
        }
        doc << "endobj\n";
    }
    doc << xref.str() << "trailer\n<< /Size 1 /Root 1 0 R >>\n%%EOF\n";
    return doc.cut(size);
}

struct CorpusFile {
    const char* name;
    std::string data;
};

std::vector<CorpusFile> testCorpus() {
    const std::string page = html(102400, 5);
    return {{"alice29.txt", prose(152089, 1)},
            {"asyoulik.txt", play(125179, 2)},
            {"fireworks.jpeg", jpeg(123093, 3)},
            {"geo.protodata", protoRecords(118588, 4)},
            {"html", page},
            {"html_x_4", page + page + page + page},
            {"kppkn.gtb", binaryTable(184320, 6)},
            {"lcet10.txt", prose(426754, 7)},
            {"paper-100k.pdf", pdf(102400, 8)},
            {"plrabn12.txt", poem(481861, 9)},
            {"urls.10K", urls(702087, 10)}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], dir.c_str(), error.message().c_str());
        return 1;
    }
    for (const CorpusFile& file : testCorpus()) {
        // Written under a temporary name and renamed, so that no half-written file is ever seen.
        const std::filesystem::path path = dir / file.name, partial = dir / (std::string(file.name) + ".partial");
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
        out.close();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], partial.c_str());
            return 1;
        }
        std::filesystem::rename(partial, path, error);
        if (error) {
            std::fprintf(stderr, "%s: cannot rename %s: %s\n", argv[0], partial.c_str(), error.message().c_str());
            return 1;
        }
    }
    return 0;
}
