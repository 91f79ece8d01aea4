// Column payload decoders: integer encodings, bit-packed flags, length-
// prefixed entries, and whole columns back to cells. Payloads are untrusted:
// every read goes through ByteReader and every structural fault returns the
// same kind of message through DECODE_CHECK, naming the layout and the fault.
#include "format/column/column_decoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "format/column/nested_value.h"
#include "format/type_codes.h"

namespace varn {

namespace {

Status corrupt(const char* layout, const char* what) {
    return Status::corrupt(std::string(layout) + " payload: " + what);
}

// Wrapped in do/while(0) so that the check is one statement, safe after an unbraced if and
// followed by a semicolon.
#define DECODE_CHECK(cond, layout, what)                  \
    do {                                                  \
        if (!(cond)) return corrupt((layout), (what));    \
    } while (0)

constexpr const char* kRle = "Rle";
constexpr const char* kDelta = "Delta";
constexpr const char* kFor = "FrameOfReference";
constexpr const char* kCDelta = "ConstDelta";
constexpr const char* kFlags = "BitPacked";
constexpr const char* kEntries = "length-prefixed";

// Adds in unsigned arithmetic, so a sum past the int64 range wraps modulo 2^64 (INT64_MAX plus 1
// gives INT64_MIN) instead of being undefined signed overflow.
inline int64_t wrap_add(int64_t a, uint64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + b);
}

// The decoders below ask `dest(rows)` for where the values go once the
// payload's header has passed its checks (so a payload refused there
// allocates nothing), write out[0..rows) and nothing past it; on failure
// what they wrote is meaningless.

template <class Dest>
Status decode_rle(ByteView payload, size_t rows, Dest dest) {
    ByteReader r(payload);
    uint64_t runs;
    // Only the run count is read before dest is called, so a payload without one allocates
    // nothing.
    DECODE_CHECK(r.read_leb128(runs), kRle, "truncated run count");
    int64_t* const out = dest(rows);
    size_t at = 0;
    for (uint64_t k = 0; k < runs; ++k) {
        uint64_t len;
        int64_t value;
        DECODE_CHECK(r.read_leb128(len) && r.read_zigzag(value), kRle, "truncated run");
        DECODE_CHECK(len != 0, kRle, "run of length 0");
        // Written as a difference because `at` never exceeds rows, so `at + len` cannot overflow:
        // with rows 10 and at 7, a run of 4 is refused.
        DECODE_CHECK(len <= rows - at, kRle, "runs hold more values than the row count");
        std::fill_n(out + at, static_cast<size_t>(len), value);
        at += static_cast<size_t>(len);
    }
    DECODE_CHECK(at == rows, kRle, "runs hold fewer values than the row count");
    DECODE_CHECK(r.at_end(), kRle, "bytes left over after the last run");
    return Status::ok();
}

template <class Dest>
Status decode_delta(ByteView payload, size_t rows, Dest dest) {
    ByteReader r(payload);
    // Every value takes at least one byte.
    DECODE_CHECK(rows <= payload.size(), kDelta, "fewer bytes than values");
    int64_t* const out = dest(rows);
    int64_t x = 0;
    for (size_t i = 0; i < rows; ++i) {
        int64_t d;
        DECODE_CHECK(r.read_zigzag(d), kDelta, "truncated value");
        // The first value is stored as read, each later one as a difference from the one before:
        // zigzag values 10, 2, -3 give 10, 12, 9.
        x = i == 0 ? d : wrap_add(x, static_cast<uint64_t>(d));
        out[i] = x;
    }
    DECODE_CHECK(r.at_end(), kDelta, "bytes left over after the last value");
    return Status::ok();
}

// Reads `bits` (at most 56) bits, least significant first, refilling a byte
// at a time: the caller has checked that the bytes are there.
struct BitReader {
    const uint8_t* p;
    uint64_t acc = 0;
    unsigned nbits = 0;

    // Refills whole bytes until at least `bits` are buffered. Since nbits < bits <= 56 before each
    // refill, the shift stays below 64 and nbits never exceeds 63.
    uint64_t take(unsigned bits) {
        while (nbits < bits) {
            acc |= static_cast<uint64_t>(*p++) << nbits;
            nbits += 8;
        }
        // With bits 0 the mask is 0 and nothing is consumed, which the skip at the resume point
        // relies on when value i starts on a byte boundary.
        uint64_t v = acc & ((uint64_t{1} << bits) - 1);
        acc >>= bits;
        nbits -= bits;
        return v;
    }
};

template <class Dest>
Status decode_for(ByteView payload, size_t rows, Dest dest) {
    // Zero rows have no header at all, so any byte is an error.
    if (rows == 0) {
        DECODE_CHECK(payload.empty(), kFor, "bytes for zero rows");
        dest(0);
        return Status::ok();
    }
    ByteReader r(payload);
    int64_t lo;
    uint8_t w;
    DECODE_CHECK(r.read_zigzag(lo) && r.read_u8(w), kFor, "truncated header");
    DECODE_CHECK(w <= 64, kFor, "bit width above 64");
    // Width 0 means every value equals lo, with no packed bytes.
    if (w == 0) {
        DECODE_CHECK(r.at_end(), kFor, "packed bytes with bit width 0");
        std::fill_n(dest(rows), rows, lo);
        return Status::ok();
    }
    // Keeps rows * w + 7 within size_t: at w 64, rows may be at most (SIZE_MAX - 7) / 64.
    DECODE_CHECK(rows <= (SIZE_MAX - 7) / w, kFor, "row count too large");
    // Bytes needed for rows * w bits, rounded up: 5 rows of 3 bits are 15 bits, 2 bytes.
    const size_t packed = (rows * w + 7) / 8;
    DECODE_CHECK(r.remaining() == packed, kFor, "packed length does not match the row count");
    const uint8_t* packed_at = r.position();
    int64_t* const out = dest(rows);
    size_t i = 0;
    if (w <= 56 && packed >= 8) {
        // Each value lies within the eight bytes from its first byte: one
        // load each, while those eight bytes are inside the packed bytes.
        const uint64_t mask = (uint64_t{1} << w) - 1;
        // Value i starts in byte (i*w)>>3, which must be at most packed - 8, so i <=
        // (8*(packed-8)+7)/w. With packed 10 and w 5: (16+7)/5 + 1 = 5 values, the fifth starting
        // at bit 20 in byte 2. Its at most 7 + 56 bits fit the 64 loaded.
        const size_t direct = std::min(rows, (8 * (packed - 8) + 7) / w + 1);
        for (; i < direct; ++i) {
            const size_t bit = i * w;
            uint64_t word;
            std::memcpy(&word, packed_at + (bit >> 3), 8);
            // Puts the loaded bytes in little-endian order, so bit 0 of the word is bit 0 of the
            // first byte, as in BitReader.
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
            out[i] = wrap_add(lo, (word >> (bit & 7)) & mask);
        }
    }
    // The rest bit by bit, from the first bit of value i.
    BitReader bits{packed_at + ((i * w) >> 3)};
    // Drops the bits of earlier values that share value i's first byte. After the fast path covers
    // every row, this instead loads the final partial byte, so the padding check below still sees
    // its spare bits.
    bits.take(static_cast<unsigned>((i * w) & 7));
    for (; i < rows; ++i) {
        uint64_t off;
        // take handles at most 56 bits, so wider values come in two parts: width 60 reads 32 low
        // bits, then 28 high bits.
        if (w <= 56) {
            off = bits.take(w);
        } else {
            off = bits.take(32);
            off |= bits.take(w - 32u) << 32;
        }
        out[i] = wrap_add(lo, off);
    }
    // Whatever is left in the accumulator after the last value is padding of the last byte, and it
    // must be zero.
    DECODE_CHECK(bits.acc == 0, kFor, "padding bits are not zero");
    return Status::ok();
}

template <class Dest>
Status decode_cdelta(ByteView payload, size_t rows, Dest dest) {
    ByteReader r(payload);
    int64_t first, step;
    DECODE_CHECK(r.read_zigzag(first) && r.read_zigzag(step), kCDelta, "truncated first value or step");
    // Exactly two zigzag numbers make up the payload. Any row count expands from them, so rows
    // must already be bounded by the caller.
    DECODE_CHECK(r.at_end(), kCDelta, "bytes left over after the step");
    int64_t* const out = dest(rows);
    for (size_t i = 0; i < rows; ++i) {
        // The product wraps in unsigned arithmetic: first 100 and step -3 give 100, 97, 94.
        out[i] = wrap_add(first, static_cast<uint64_t>(i) * static_cast<uint64_t>(step));
    }
    return Status::ok();
}

// Plain, BitPacked and any other id are refused with their numeric id, since they carry no
// integers.
template <class Dest>
Status decode_ints(ColumnEncoding e, ByteView payload, size_t rows, Dest dest) {
    switch (e) {
        case ColumnEncoding::Rle: return decode_rle(payload, rows, dest);
        case ColumnEncoding::Delta: return decode_delta(payload, rows, dest);
        case ColumnEncoding::FrameOfReference: return decode_for(payload, rows, dest);
        case ColumnEncoding::ConstDelta: return decode_cdelta(payload, rows, dest);
        default:
            return Status::corrupt("encoding " + std::to_string(static_cast<unsigned>(e)) +
                                 " is not an integer encoding");
    }
}

// Values into a vector, sized to `rows` unless it holds that many already
// (a vector reused for chunks of one size is not cleared again).
struct IntoVector {
    std::vector<int64_t>& v;
    int64_t* operator()(size_t rows) const {
        if (v.size() != rows) v.resize(rows);
        return v.data();
    }
};
// Ignores the row count: the caller guarantees room for `rows` values at p.
struct IntoBuffer {
    int64_t* p;
    int64_t* operator()(size_t) const { return p; }
};

Status wrong_encoding(uint8_t type_code, ColumnEncoding e) {
    return Status::corrupt("column of type " + std::to_string(type_code) + " cannot have encoding " +
                         std::to_string(static_cast<unsigned>(e)));
}

}  // namespace

// Accepts exactly the ids of the ColumnEncoding enumerators, so the cast yields a named value.
Result<ColumnEncoding> column_encoding_from_id(uint8_t id) {
    switch (id) {
        case 0: case 1: case 2: case 4: case 6: case 7: return static_cast<ColumnEncoding>(id);
        default: return Status::corrupt("unknown column encoding " + std::to_string(id));
    }
}

Status decode_int_values(ColumnEncoding e, ByteView payload, size_t rows, int64_t* out) {
    return decode_ints(e, payload, rows, IntoBuffer{out});
}

// The two-byte prefix is checked and skipped, and the rest is an ordinary integer payload.
Status decode_float_values(ColumnEncoding e, ByteView payload, size_t rows, int64_t* scaled) {
    DECODE_CHECK(payload.size() >= 2 && payload[0] == kFloatPayloadPrefix[0] &&
                     payload[1] == kFloatPayloadPrefix[1],
                 "Float", "missing FE 04 prefix");
    return decode_int_values(e, payload.subspan(2), rows, scaled);
}

Status decode_int_payload(ColumnEncoding e, ByteView payload, size_t rows, std::vector<int64_t>& out) {
    return decode_ints(e, payload, rows, IntoVector{out});
}

Status decode_float_payload(ColumnEncoding e, ByteView payload, size_t rows,
                            std::vector<int64_t>& scaled) {
    DECODE_CHECK(payload.size() >= 2 && payload[0] == kFloatPayloadPrefix[0] &&
                     payload[1] == kFloatPayloadPrefix[1],
                 "Float", "missing FE 04 prefix");
    return decode_ints(e, payload.subspan(2), rows, IntoVector{scaled});
}

Status check_flags(ByteView payload, size_t rows) {
    // ceil(rows / 8): 10 rows need 2 bytes, and bits 2 to 7 of the second must be zero.
    const size_t bytes = rows / 8 + (rows % 8 != 0);
    DECODE_CHECK(payload.size() == bytes, kFlags, "length is not one bit per row");
    // When rows is a multiple of 8 there are no padding bits. This also keeps payload[bytes - 1]
    // from being read when rows is 0.
    if (rows % 8 != 0) {
        DECODE_CHECK((payload[bytes - 1] >> (rows % 8)) == 0, kFlags, "padding bits are not zero");
    }
    return Status::ok();
}

Status decode_flags(ByteView payload, size_t rows, std::vector<uint8_t>& out) {
    // Cleared before the checks, so a refused payload leaves `out` empty.
    out.clear();
    VARN_RETURN_IF_ERROR(check_flags(payload, rows));
    out.resize(rows);
    for (size_t i = 0; i < rows; ++i) out[i] = (payload[i / 8] >> (i % 8)) & 1;
    return Status::ok();
}

Status EntryWalk::start(ByteView payload, size_t rows) {
    p_ = payload.data();
    end_ = p_ + payload.size();
    // Clears a fault left by an earlier walk, so the same EntryWalk can be started again.
    fault_ = nullptr;
    // Every entry takes at least its one-byte length.
    DECODE_CHECK(rows <= payload.size(), kEntries, "fewer bytes than entries");
    return Status::ok();
}

// The general path behind take(): lengths of 0x80 and above, or entries the inline test could not
// place. p_ must point at the entry's length.
bool EntryWalk::next_long(ByteView& e) {
    if (fault_) return false;
    ByteReader r(ByteView(p_, static_cast<size_t>(end_ - p_)));
    uint64_t n;
    if (!r.read_leb128(n)) {
        fault_ = "truncated length";
        return false;
    }
    if (!r.read_bytes(n, e)) {
        fault_ = "entry longer than the bytes left";
        return false;
    }
    // Advances only on success; after a fault the walk stays at the start of the bad entry.
    p_ = r.position();
    return true;
}

Status EntryWalk::fault() const {
    // "walk stopped" covers a call with no recorded fault.
    return corrupt(kEntries, fault_ ? fault_ : "walk stopped");
}

Status EntryWalk::finish() const {
    DECODE_CHECK(p_ == end_, kEntries, "bytes left over after the last entry");
    return Status::ok();
}

Status decode_length_prefixed(ByteView payload, size_t rows, std::vector<ByteView>& out) {
    out.clear();
    EntryWalk walk;
    VARN_RETURN_IF_ERROR(walk.start(payload, rows));
    // Sized first so that take writes views in place; on a fault the partial views are dropped.
    out.resize(rows);
    if (!walk.take(out.data(), rows)) {
        out.clear();
        return walk.fault();
    }
    return walk.finish();
}

Status decode_column_cells(uint8_t type_code, ColumnEncoding e, ByteView payload, size_t rows,
                           std::vector<KVal>& out) {
    out.clear();
    // The type and encoding pair is checked before any decoding, so a mismatch fails before
    // anything is allocated.
    if (!format::encoding_allowed(type_code, static_cast<uint8_t>(e)))
        return wrong_encoding(type_code, e);
    const format::ColumnKind kind = format::kind_of(type_code);
    switch (kind) {
        case format::ColumnKind::Int:
        case format::ColumnKind::Float: {
            std::vector<int64_t> v;
            if (kind == format::ColumnKind::Int) {
                VARN_RETURN_IF_ERROR(decode_int_payload(e, payload, rows, v));
            } else {
                VARN_RETURN_IF_ERROR(decode_float_payload(e, payload, rows, v));
            }
            out.reserve(rows);
            for (int64_t x : v) {
                out.push_back(kind == format::ColumnKind::Int
                                  ? KVal::make_int(x)
                                  : KVal::make_float(static_cast<double>(x) / kFloatScale));
            }
            return Status::ok();
        }
        case format::ColumnKind::Flags: {
            std::vector<uint8_t> flags;
            VARN_RETURN_IF_ERROR(decode_flags(payload, rows, flags));
            out.reserve(rows);
            for (uint8_t f : flags) out.push_back(KVal::make_bool(f != 0));
            return Status::ok();
        }
        default: break;
    }
    // Text, Bytes and Nested: one length-prefixed entry per row.
    std::vector<ByteView> entries;
    // The views point into `payload`, so they are turned into cells before payload can go away.
    VARN_RETURN_IF_ERROR(decode_length_prefixed(payload, rows, entries));
    out.resize(rows);
    for (size_t i = 0; i < rows; ++i) {
        const ByteView t = entries[i];
        switch (kind) {
            case format::ColumnKind::Text:
                out[i] = KVal::make_str(std::string(reinterpret_cast<const char*>(t.data()), t.size()));
                break;
            case format::ColumnKind::Nested: {
                // Decodes into the cell in place. A fault is prefixed with its row, such as "row
                // 3: " followed by the nested decoder's message.
                Status s = decode_nested_val(t, out[i]);
                if (s.failed()) {
                    return Status::corrupt("row " + std::to_string(i) + ": " + s.message());
                }
                break;
            }
            // Every other kind that reaches here, Bytes, is copied out as a byte string.
            default: out[i] = KVal::make_bytes(Bytes(t.begin(), t.end())); break;
        }
    }
    return Status::ok();
}

template <class Offset>
bool unpack_length_prefixed(ByteView payload, size_t rows, Offset* offsets, uint8_t* data, size_t& empties,
                            bool& boundaries) {
    const uint8_t* p = payload.data();
    const uint8_t* const end = p + payload.size();
    // Each entry takes at least its length byte, so more rows than bytes cannot fit.
    if (rows > payload.size()) return false;
    size_t at = 0, zero = 0;
    // Bit 7 set: a non-empty entry starts with a continuation byte (10xxxxxx).
    unsigned cont = 0;
    offsets[0] = 0;
    // While this many bytes are left, an entry with a one-byte length and
    // the 32 bytes after its length lie inside the payload: it is copied 32
    // bytes at once (16 at a time past that) with no bounds test. Entries
    // nearer the end, and longer ones, take the general path.
    constexpr size_t kFar = 1 + 127 + 32;
    for (size_t i = 0; i < rows; ++i) {
        size_t len;
        // Short-circuit: len is read only once enough bytes remain.
        if (static_cast<size_t>(end - p) >= kFar && (len = *p) < 0x80) {
            const unsigned first = p[1];
            std::memcpy(data + at, p + 1, 16);
            std::memcpy(data + at + 16, p + 17, 16);
            for (size_t k = 32; k < len; k += 16) std::memcpy(data + at + k, p + 1 + k, 16);
            zero += len == 0;
            // Bit 7 of first & ~(first << 1): 10xxxxxx; of len + 127: len > 0.
            cont |= first & ~(first << 1) & static_cast<unsigned>(len + 127);
            p += len + 1;
        } else {
            // Bytes ran out while entries were still due.
            if (p == end) return false;
            len = *p;
            if (len < 0x80) {
                ++p;
            } else {
                ByteReader r(ByteView(p, static_cast<size_t>(end - p)));
                uint64_t n;
                if (!r.read_leb128(n)) return false;
                p = r.position();
                // Compared before narrowing to size_t, so a huge LEB128 length cannot truncate
                // into a small one.
                if (n > static_cast<uint64_t>(end - p)) return false;
                len = static_cast<size_t>(n);
            }
            const size_t left = static_cast<size_t>(end - p);
            if (len > left) return false;
            if (len == 0) {
                ++zero;
            } else {
                if ((p[0] & 0xC0) == 0x80) cont = 0x80;
                // Copies in 16-byte chunks only when at least 16 payload bytes follow the entry,
                // so reads past it stay inside the payload; otherwise the copy is exact.
                if (left - len >= 16) {
                    for (size_t k = 0; k < len; k += 16) std::memcpy(data + at + k, p + k, 16);
                } else {
                    std::memcpy(data + at, p, len);
                }
            }
            p += len;
        }
        at += len;
        offsets[i + 1] = static_cast<Offset>(at);
    }
    empties = zero;
    // True when no non-empty entry began with a continuation byte.
    boundaries = (cont & 0x80) == 0;
    // Every row must be read and no byte left over.
    return p == end;
}

// The two offset widths the header allows, instantiated here because the template is defined only
// in this file.
template bool unpack_length_prefixed<int32_t>(ByteView, size_t, int32_t*, uint8_t*, size_t&, bool&);
template bool unpack_length_prefixed<int64_t>(ByteView, size_t, int64_t*, uint8_t*, size_t&, bool&);

#undef DECODE_CHECK

}  // namespace varn
