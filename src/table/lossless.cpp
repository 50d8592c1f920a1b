// Base64 and the test that tells a memo value of bytes from one of text.
#include "zeldbf/lossless.h"

#include "zeldbf/fields.h"

namespace zel {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(const char* bytes, size_t n) {
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8) | p[i + 2];
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    if (n - i == 1) {
        const unsigned v = unsigned{p[i]} << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out += "==";
    } else if (n - i == 2) {
        const unsigned v = (unsigned{p[i]} << 16) | (unsigned{p[i + 1]} << 8);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

bool base64_decode(const char* text, size_t n, std::string& out) {
    out.clear();
    if (n % 4 != 0) return false;
    out.reserve(n / 4 * 3);
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n; i += 4) {
        const bool last = i + 4 == n;
        int pad = 0;
        if (last && p[i + 3] == '=') pad = p[i + 2] == '=' ? 2 : 1;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            int s = k >= 4 - pad ? 0 : sextet(p[i + k]);
            if (s < 0) return false;
            v = (v << 6) | static_cast<unsigned>(s);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return true;
}

bool binary_column(const zelfield* f) {
    const char letter = f->column_letter();
    if (letter == 'G' || letter == 'P' || letter == 'W') return true;
    // B at a length other than 8 is a memo column; Visual FoxPro's binary
    // flag (descriptor byte 18, 0x04) marks a memo column of bytes too.
    const bool memo = dynamic_cast<const zelmemo*>(f) != nullptr;
    return memo && (letter == 'B' || (f->descriptor_flags() & 0x04) != 0);
}

bool binary_value(const zelfield* f, const char* bytes, size_t n) {
    if (binary_column(f)) return true;
    // NUL bytes after the text are filler some programs write (a C string's
    // end), not content.
    while (n > 0 && bytes[n - 1] == '\0') --n;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    }
    return false;
}

}  // namespace zel
