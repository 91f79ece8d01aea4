// Throughput of the block compressor on realistic column payloads (raw text
// columns as the writer produces them: LEB128 length + bytes per cell, 65,536
// cells), beside zlib at levels 6 and 1 on the same bytes in the same run.
// With --file, the payloads are instead every column record of VARN files
// (decoded once, then compressed over and over), one row per column name,
// without zlib.
//
//   bench_block [--level fast|default|small] [--file F.varn]... [seconds [column-name]]
//   (default: level default, 1.0 seconds per measurement, all columns)
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu_timing.h"
#include "format/block/block_compression.h"
#include "format/file/reader.h"

using namespace varn;

namespace {

constexpr size_t kCells = 65536;

// Calls `cell` once for each index from 0 to kCells - 1, in order, so a generator that keeps state
// (the shared rng, the running timestamp) advances once per cell. The payload's size depends on
// the cell lengths: a 6-byte cell adds 7 bytes, 1 for its length and 6 for the text.
Bytes payload(const std::function<std::string(size_t)>& cell) {
    Bytes b;
    for (size_t i = 0; i < kCells; ++i) {
        std::string s = cell(i);
        put_leb128(b, s.size());
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// Joins 1 to 3 syllables taken from the 24 two-letter ones, so a word has 2 to 6 letters. When
// rng() % 3 is 2, three syllables are drawn and the word has 6 letters. Words can repeat, since
// nothing checks them against earlier ones.
std::string pseudo_word(std::mt19937_64& rng) {
    static const char* syll[] = {"ka", "to", "ri", "an", "el", "mo", "su", "ne", "li", "ra", "de", "th",
                                 "or", "is", "en", "at", "ul", "ve", "co", "mi", "pa", "st", "er", "on"};
    std::string w;
    int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) w += syll[rng() % std::size(syll)];
    return w;
}

// One synthetic column: `name` is printed in the first column of the table and matched against the
// column-name filter, and `data` is the payload built by payload().
struct Column {
    std::string name;
    Bytes data;
};

// The payloads of every column record of the files, by column name in
// schema order (a name shared by files gathers all their payloads).
bool file_columns(const std::vector<std::string>& files, std::vector<std::string>& names,
                  std::map<std::string, std::vector<Bytes>>& payloads) {
    // Files are read in the order given. The first file that fails to open or read stops the whole
    // gathering, and the caller then returns 1.
    for (const std::string& path : files) {
        auto opened = VarnReader::open(path);
        if (!opened.is_ok()) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), opened.status().message().c_str());
            return false;
        }
        VarnReader& r = *opened.value();
        for (size_t col = 0; col < r.column_count(); ++col) {
            const std::string& name = r.columns()[col].name;
            // A name is added to `names` only the first time it is seen, so the order is the
            // schema order of the first file that has it, with new names from later files appended
            // after.
            if (!payloads.count(name)) names.push_back(name);
            std::vector<Bytes>& list = payloads[name];
            for (size_t chunk = 0; chunk < r.chunk_count(); ++chunk) {
                Bytes payload;
                if (r.read_payload(chunk, col, payload).failed()) {
                    std::fprintf(stderr, "%s: column %zu of chunk %zu does not read\n", path.c_str(), col, chunk);
                    return false;
                }
                // Empty payloads are dropped, so they count toward no byte total and are never
                // compressed.
                if (!payload.empty()) list.push_back(std::move(payload));
            }
        }
    }
    return true;
}

// Compresses the payloads of each file column at `level`: size, CPU MB/s and
// the tags taken; checks that every block decodes back.
int run_files(const std::vector<std::string>& files, BlockLevel level, double seconds, const char* only) {
    std::vector<std::string> names;
    std::map<std::string, std::vector<Bytes>> payloads;
    if (!file_columns(files, names, payloads)) return 1;
    // Short names indexed by the block's first byte (its tag). A tag of 6 or more has no name here
    // and is not counted.
    static const char* tags[] = {"lz", "lzh", "st", "h", "r", "lzr"};
    std::printf("level %s\n%-24s %11s %11s %6s %9s  tags\n", block_level_name(level), "column", "bytes",
                "compressed", "%", "MB/s");
    // A single compressor serves every payload, both in the checking pass and in the timed pass.
    BlockCompressor compressor(level);
    Bytes out, back;
    size_t total_in = 0, total_out = 0;
    double total_time = 0;
    for (const std::string& name : names) {
        if (only && name != only) continue;
        const std::vector<Bytes>& list = payloads[name];
        size_t in_bytes = 0, out_bytes = 0;
        int tag_count[6] = {};
        // This untimed pass compresses each payload once and decodes it back with its known size.
        // The same pass gives the sizes and tag counts that are printed.
        for (const Bytes& p : list) {
            compressor.compress(as_bytes(p), out);
            // Comparing the bytes means a decode that reports success but returns different
            // content still fails the run.
            if (decompress_block(as_bytes(out), back, p.size()).failed() || back != p) {
                std::fprintf(stderr, "round trip failed on %s\n", name.c_str());
                return 1;
            }
            in_bytes += p.size();
            out_bytes += out.size();
            if (out[0] < 6) ++tag_count[out[0]];
        }
        // Each timed run compresses the whole list, so `t` is the seconds for all of it. For
        // example, 50,000,000 bytes at 0.25 s a run prints 200.0 MB/s.
        const double t = varn_bench::seconds_per_run(seconds, [&] {
            for (const Bytes& p : list) compressor.compress(as_bytes(p), out);
        });
        // Builds a list such as "lz:3,st:1" in tag order, leaving out tags with no blocks.
        std::string tag_text;
        for (int i = 0; i < 6; ++i)
            if (tag_count[i]) tag_text += std::string(tag_text.empty() ? "" : ",") + tags[i] + ":" +
                                          std::to_string(tag_count[i]);
        std::printf("%-24s %11zu %11zu %6.2f %9.1f  %s\n", name.c_str(), in_bytes, out_bytes,
                    100.0 * static_cast<double>(out_bytes) / static_cast<double>(in_bytes),
                    static_cast<double>(in_bytes) / t / 1e6, tag_text.c_str());
        total_in += in_bytes;
        total_out += out_bytes;
        // Times are summed so that the "all" row is total bytes over total time: a rate weighted
        // by bytes, not the mean of the column rates.
        total_time += t;
    }
    std::printf("%-24s %11zu %11zu %6.2f %9.1f\n", "all", total_in, total_out,
                100.0 * static_cast<double>(total_out) / static_cast<double>(total_in),
                static_cast<double>(total_in) / total_time / 1e6);
    return 0;
}

std::vector<Column> make_columns() {
    // A fixed seed makes the payloads identical from run to run. One rng is shared by all the
    // columns, which are built in order, so changing one generator changes every column built
    // after it.
    std::mt19937_64 rng(12345);
    std::vector<Column> cols;
    // Consecutive 8-digit numbers: 10000000 up to 10065535.
    cols.push_back({"ids", payload([](size_t i) { return std::to_string(10000000 + i); })});

    // `t` is captured by reference. payload() runs the lambda at once, inside push_back, so `t` is
    // still alive. Each cell adds 0 to 89 to `t`, so the timestamps never go down.
    long long t = 1700000000;
    cols.push_back({"timestamps", payload([&](size_t) {
                        t += static_cast<long long>(rng() % 90);
                        // `s` is the second within the day. Month and day come from `t` by fixed
                        // periods, not by a calendar, so the text always shows 2024, a month 01 to
                        // 12 and a day 01 to 28.
                        long long s = t % 86400;
                        char buf[32];
                        std::snprintf(buf, sizeof buf, "2024-%02lld-%02lld %02lld:%02lld:%02lld",
                                      1 + (t / 2592000) % 12, 1 + (t / 86400) % 28, s / 3600, (s / 60) % 60,
                                      s % 60);
                        return std::string(buf);
                    })});

    std::vector<std::string> cats;
    // Category words come from pseudo_word and may repeat.
    for (int i = 0; i < 40; ++i) cats.push_back(pseudo_word(rng));
    // Zipf-like choice among 40 categories.
    cols.push_back({"categories", payload([&](size_t) {
                        double u = std::uniform_real_distribution<double>(0, 1)(rng);
                        // 40^u runs from 1 up to 40, so `k` runs from 0 to 38, with small values
                        // common. For u = 0.5, 40^0.5 ≈ 6.32, so k = 5: half the cells take one of
                        // the first six categories.
                        size_t k = static_cast<size_t>(std::pow(40.0, u)) - 1;
                        return cats[std::min<size_t>(k, cats.size() - 1)];
                    })});

    cols.push_back({"floats", payload([&](size_t) {
                        // Normal around 500 with spread 180, so negative values such as "-12.3"
                        // occur. Each cell gets its own number of decimals, from 1 to 4.
                        double v = std::normal_distribution<double>(500.0, 180.0)(rng);
                        char buf[32];
                        std::snprintf(buf, sizeof buf, "%.*f", 1 + static_cast<int>(rng() % 4), v);
                        return std::string(buf);
                    })});

    std::vector<std::string> vocab;
    // With 24 syllables there are few distinct short words, so many of the 2000 entries are
    // repeats.
    for (int i = 0; i < 2000; ++i) vocab.push_back(pseudo_word(rng));
    cols.push_back({"free text", payload([&](size_t) {
                        std::string s;
                        // Each sentence has 4 to 17 words, separated by single spaces and ended by
                        // '.'.
                        int words = 4 + static_cast<int>(rng() % 14);
                        for (int w = 0; w < words; ++w) {
                            double u = std::uniform_real_distribution<double>(0, 1)(rng);
                            // The same skew as the categories over 2000 entries: for u = 0.5,
                            // 2000^0.5 ≈ 44.7, so k = 43.
                            size_t k = static_cast<size_t>(std::pow(2000.0, u)) - 1;
                            if (w) s += ' ';
                            s += vocab[std::min<size_t>(k, vocab.size() - 1)];
                        }
                        s += '.';
                        return s;
                    })});

    cols.push_back({"uuids", payload([&](size_t) {
                        char buf[40];
                        // Two 64-bit draws fill 8, 4, 3, 4 and 12 hex digits around a fixed '4'.
                        // That makes 36 characters plus the NUL, which fits in buf[40].
                        uint64_t a = rng(), b = rng();
                        std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-%04llx-%012llx",
                                      static_cast<unsigned long long>(a >> 32),
                                      static_cast<unsigned long long>((a >> 16) & 0xFFFF),
                                      static_cast<unsigned long long>(a & 0xFFF),
                                      static_cast<unsigned long long>(b >> 48),
                                      static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
                        return std::string(buf);
                    })});
    return cols;
}

// Runs fn for `seconds` of CPU time (at least 3 times); returns MB/s (10^6 bytes).
double measure(double seconds, size_t bytes, const std::function<void()>& fn) {
    // For example, 1,000,000 bytes at 0.002 s a run gives 500.0.
    return static_cast<double>(bytes) / varn_bench::seconds_per_run(seconds, fn) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    BlockLevel level = BlockLevel::Default;
    std::vector<std::string> files, positional;
    // Arguments are read in one pass. --level and --file each take the next argument; anything
    // else is positional.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--level") == 0 && i + 1 < argc) {
            const auto l = block_level_from_name(argv[++i]);
            if (!l) {
                std::fprintf(stderr, "unknown level %s\n", argv[i]);
                return 2;
            }
            level = *l;
        } else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) {
            files.emplace_back(argv[++i]);
        } else {
            positional.emplace_back(argv[i]);
        }
    }
    // The first positional argument is the seconds per measurement and the second is the
    // column-name filter; any further positional arguments are ignored.
    const double seconds = !positional.empty() ? std::atof(positional[0].c_str()) : 1.0;
    const char* only = positional.size() > 1 ? positional[1].c_str() : nullptr;
    // Given any --file, only the file columns are run: no synthetic payloads and no zlib.
    if (!files.empty()) return run_files(files, level, seconds, only);
    std::printf("level %s\n", block_level_name(level));
    const std::vector<Column> cols = make_columns();
    std::printf("%-11s %9s | %9s %9s %9s | %9s %9s %9s | %6s %6s  tag\n", "column", "bytes", "varn", "zlib6",
                "zlib1", "varn MB/s", "z6 MB/s", "z1 MB/s", "v/z6", "v/z1");
    BlockCompressor compressor(level);
    Bytes out;
    size_t total_in = 0, total_v = 0, total_z6 = 0, total_z1 = 0;
    double time_v = 0, time_z6 = 0, time_z1 = 0;
    for (const Column& c : cols) {
        if (only && c.name != only) continue;
        const Bytes& in = c.data;
        // Sized by compressBound, so compress2 always has room. The lambda resets `len` before
        // each call because compress2 overwrites it with the output length.
        std::vector<Bytef> z(compressBound(static_cast<uLong>(in.size())));
        uLongf zlen6 = 0, zlen1 = 0;
        auto zlib = [&](int zlevel, uLongf& len) {
            len = static_cast<uLongf>(z.size());
            if (compress2(z.data(), &len, in.data(), static_cast<uLong>(in.size()), zlevel) != Z_OK) std::abort();
        };
        // The last timed call leaves `out` holding the block, so `vlen` and `tag` come from it.
        // The round trip is checked only after timing.
        double v = measure(seconds, in.size(), [&] { compressor.compress(as_bytes(in), out); });
        const size_t vlen = out.size();
        const int tag = out[0];
        Bytes back;
        if (decompress_block(as_bytes(out), back, in.size()).failed() || back != in) {
            std::fprintf(stderr, "round trip failed on %s\n", c.name.c_str());
            return 1;
        }
        // zlen6 and zlen1 keep the output size of the last timed call.
        double z6 = measure(seconds, in.size(), [&] { zlib(6, zlen6); });
        double z1 = measure(seconds, in.size(), [&] { zlib(1, zlen1); });
        std::printf("%-11s %9zu | %9zu %9lu %9lu | %9.1f %9.1f %9.1f | %6.2f %6.2f  %d\n", c.name.c_str(), in.size(), vlen,
                    static_cast<unsigned long>(zlen6), static_cast<unsigned long>(zlen1), v, z6, z1, v / z6, v / z1,
                    tag);
        total_in += in.size();
        total_v += vlen;
        total_z6 += zlen6;
        total_z1 += zlen1;
        // bytes / (MB/s) is the time in microseconds. Summed, then divided into total bytes, it
        // gives the combined MB/s: for example, 1,000,000 bytes at 200 MB/s adds 5000.
        time_v += static_cast<double>(in.size()) / v;
        time_z6 += static_cast<double>(in.size()) / z6;
        time_z1 += static_cast<double>(in.size()) / z1;
    }
    const double all = static_cast<double>(total_in);
    std::printf("%-11s %9zu | %9zu %9zu %9zu | %9.1f %9.1f %9.1f | %6.2f %6.2f\n", "all", total_in, total_v, total_z6,
                total_z1, all / time_v, all / time_z6, all / time_z1, time_z6 / time_v, time_z1 / time_v);
    return 0;
}
