// Code pages: the language driver table and the conversions through iconv.
//
// The language driver byte (header byte 29) names the code page of the
// table's text. The table below is the one dBASE, FoxPro and Visual FoxPro
// use; several bytes name one code page (they differ in collation only),
// and the first byte of a code page in the table is the one new tables get.
#include "zeldbf/codepage.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/ascii.h"

namespace zel {

namespace {

struct Driver {
    unsigned char id;
    int codepage;
};

// The byte new tables get comes first for each code page.
constexpr Driver kDrivers[] = {
    {0x01, 437},   {0x02, 850},   {0x03, 1252},  {0x04, 10000}, {0x08, 865},   {0x09, 437},
    {0x0A, 850},   {0x0B, 437},   {0x0D, 437},   {0x0E, 850},   {0x0F, 437},   {0x10, 850},
    {0x11, 437},   {0x12, 850},   {0x13, 932},   {0x14, 850},   {0x15, 437},   {0x16, 850},
    {0x17, 865},   {0x18, 437},   {0x19, 437},   {0x1A, 850},   {0x1B, 437},   {0x1C, 863},
    {0x1D, 850},   {0x1F, 852},   {0x22, 852},   {0x23, 852},   {0x24, 860},   {0x25, 850},
    {0x26, 866},   {0x37, 850},   {0x40, 852},   {0x4D, 936},   {0x4E, 949},   {0x4F, 950},
    {0x50, 874},   {0x57, 1252},  {0x58, 1252},  {0x59, 1252},  {0x64, 852},   {0x65, 866},
    {0x66, 865},   {0x67, 861},   {0x6A, 737},   {0x6B, 857},   {0x78, 950},   {0x79, 949},
    {0x7A, 936},   {0x7B, 932},   {0x7C, 874},   {0x7D, 1255},  {0x7E, 1256},  {0x96, 10007},
    {0x97, 10029}, {0x98, 10006}, {0xC8, 1250},  {0xC9, 1251},  {0xCA, 1254},  {0xCB, 1253},
};

struct Names {
    int codepage;
    const char* iconv;  // null: no conversion in the C library
    const char* name;
};

constexpr Names kNames[] = {
    {437, "CP437", "cp437"},       {737, "CP737", "cp737"},       {850, "CP850", "cp850"},
    {852, "CP852", "cp852"},       {857, "CP857", "cp857"},       {860, "CP860", "cp860"},
    {861, "CP861", "cp861"},       {863, "CP863", "cp863"},       {865, "CP865", "cp865"},
    {866, "CP866", "cp866"},       {874, "CP874", "cp874"},       {932, "CP932", "cp932"},
    {936, "CP936", "cp936"},       {949, "CP949", "cp949"},       {950, "CP950", "cp950"},
    {1250, "CP1250", "cp1250"},    {1251, "CP1251", "cp1251"},    {1252, "CP1252", "cp1252"},
    {1253, "CP1253", "cp1253"},    {1254, "CP1254", "cp1254"},    {1255, "CP1255", "cp1255"},
    {1256, "CP1256", "cp1256"},    {10000, "MACINTOSH", "mac_roman"},
    {10006, nullptr, "mac_greek"}, {10007, "MAC-CYRILLIC", "mac_cyrillic"},
    {10029, "MAC-CENTRALEUROPE", "mac_latin2"},
};

const Names* names_of(int codepage) {
    for (const Names& n : kNames)
        if (n.codepage == codepage) return &n;
    return nullptr;
}

// Open conversion descriptors, one per code page and direction, kept for
// the thread's life: opening one costs far more than a field's text.
class Converters {
public:
    ~Converters() {
        for (Entry& e : entries_) iconv_close(e.cd);
    }
    // null when the code page cannot be converted.
    iconv_t get(int codepage, bool to_utf8) {
        for (Entry& e : entries_)
            if (e.codepage == codepage && e.to_utf8 == to_utf8) return e.cd;
        const Names* n = names_of(codepage);
        if (!n || !n->iconv) return nullptr;
        iconv_t cd = to_utf8 ? iconv_open("UTF-8", n->iconv) : iconv_open(n->iconv, "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
        entries_.push_back({codepage, to_utf8, cd});
        return cd;
    }

private:
    struct Entry {
        int codepage;
        bool to_utf8;
        iconv_t cd;
    };
    std::vector<Entry> entries_;
};

Converters& converters() {
    thread_local Converters c;
    return c;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if invalid.
size_t utf8_sequence(const unsigned char* s, size_t n) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

int codepage_of_language_driver(unsigned char id) {
    for (const Driver& d : kDrivers)
        if (d.id == id) return d.codepage;
    return 0;
}

unsigned char language_driver_of_codepage(int codepage) {
    for (const Driver& d : kDrivers)
        if (d.codepage == codepage) return d.id;
    return 0;
}

const char* codepage_iconv_name(int codepage) {
    const Names* n = names_of(codepage);
    return n ? n->iconv : nullptr;
}

const char* codepage_name(int codepage) {
    const Names* n = names_of(codepage);
    return n ? n->name : nullptr;
}

int codepage_from_name(const char* name) {
    if (!name) return 0;
    std::string s;
    for (const char* p = name; *p; ++p)
        if (*p != '-' && *p != '_' && *p != ' ') s.push_back(ascii::lower(*p));
    for (const Names& n : kNames) {
        std::string own;
        for (const char* p = n.name; *p; ++p)
            if (*p != '_') own.push_back(*p);
        if (s == own) return n.codepage;
    }
    for (const char* prefix : {"windows", "cp", "ibm", "dos", ""}) {
        size_t k = std::strlen(prefix);
        if (s.compare(0, k, prefix) != 0 || s.size() == k || s.size() > k + 5) continue;
        bool digits = true;
        for (size_t i = k; i < s.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(s[i]));
        if (!digits) continue;
        int cp = std::stoi(s.substr(k));
        if (names_of(cp)) return cp;
    }
    return 0;
}

bool codepage_supported(int codepage) { return converters().get(codepage, true) != nullptr; }

namespace text {

size_t utf8_prefix(const char* s, size_t n, size_t room) {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    size_t at = 0;
    while (at < n) {
        size_t len = utf8_sequence(u + at, n - at);
        if (len == 0) len = 1;
        if (at + len > room) break;
        at += len;
    }
    return at;
}

size_t utf8_sequence_length(const char* s, size_t n) {
    return n == 0 ? 0 : utf8_sequence(reinterpret_cast<const unsigned char*>(s), n);
}

bool valid_utf8(const char* s, size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    for (size_t at = 0; at < n;) {
        size_t len = utf8_sequence(u + at, n - at);
        if (len == 0) return false;
        at += len;
    }
    return true;
}

void to_utf8(int codepage, const char* bytes, size_t n, std::string& out) {
    iconv_t cd = codepage != 0 ? converters().get(codepage, true) : nullptr;
    if (!cd) {
        // Taken as UTF-8: valid sequences as they are.
        const auto* u = reinterpret_cast<const unsigned char*>(bytes);
        for (size_t at = 0; at < n;) {
            size_t len = utf8_sequence(u + at, n - at);
            if (len == 0) {
                out += kReplacement;
                ++at;
            } else {
                out.append(bytes + at, len);
                at += len;
            }
        }
        return;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes);
    size_t in_left = n;
    char buf[1024];
    while (in_left > 0) {
        char* o = buf;
        size_t o_left = sizeof(buf);
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(buf, sizeof(buf) - o_left);
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // A byte (or an incomplete double-byte character) the code page
        // does not define.
        out += kReplacement;
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
}

Encode from_utf8(int codepage, const char* utf8, size_t n, size_t room, std::string& out) {
    out.clear();
    if (!valid_utf8(utf8, n)) return Encode::bad_utf8;
    iconv_t cd = codepage != 0 ? converters().get(codepage, false) : nullptr;
    if (!cd) {
        size_t keep = utf8_prefix(utf8, n, room);
        out.assign(utf8, keep);
        return keep < n ? Encode::cut : Encode::ok;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    out.resize(room);
    char* in = const_cast<char*>(utf8);
    size_t in_left = n;
    char* o = out.data();
    size_t o_left = room;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.resize(room - o_left);
    if (r != static_cast<size_t>(-1)) {
        // Flush any shift state (none for these code pages).
        return Encode::ok;
    }
    if (errno != E2BIG) return Encode::unmappable;
    // Cut: the rest must still be characters the code page holds.
    char scratch[256];
    while (in_left > 0) {
        char* so = scratch;
        size_t s_left = sizeof(scratch);
        if (iconv(cd, &in, &in_left, &so, &s_left) != static_cast<size_t>(-1)) break;
        if (errno != E2BIG) return Encode::unmappable;
    }
    return Encode::cut;
}

}  // namespace text
}  // namespace zel
