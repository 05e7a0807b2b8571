/*
 * Escapes output a whole line at a time. Bytes written to EscapedOutput gather raw in mLine; a
 * line end sends them through Printable into the block buffer of mOut, which writes to the
 * descriptor. An unfinished line stays in mLine through a flush and leaves it only by its line end
 * or Close.
 */
#include "Escape.h"

#include <cstdio>
#include <cstring>

namespace vel::cli {

namespace {

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there starts none.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    // Leads 0xc0 and 0xc1 could start only overlong forms, and those above 0xf4 lie past U+10FFFF,
    // so they get 0.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) length = 3;
    else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
    else return 0;
    // A sequence cut off by the end of the text is not valid, and its bytes are then escaped one
    // by one.
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = c >= 0x80 ? Utf8Length(text, i) : 0;
        if (length > 0) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
        out += escaped;
        // Moves on by one byte only, so what follows a bad lead is judged afresh: e2 28 a1 becomes
        // "\xe2(\xa1".
        ++i;
    }
    return out;
}

void EscapedOutput::EndLine() {
    const std::string line = Printable(mLine);
    mOut.sputn(line.data(), static_cast<std::streamsize>(line.size()));
    // Added after the escaping, since Printable would turn it into "\x0a".
    mOut.sputc('\n');
    mLine.clear();
    if (mFlushLines) mOut.Flush();
}

EscapedOutput::int_type EscapedOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    if (byte == '\n') EndLine();
    else mLine += byte;
    return c;
}

// For "ab\ncd" this completes the line with "ab" and leaves "cd" held for the next write.
std::streamsize EscapedOutput::xsputn(const char* data, std::streamsize count) {
    const char* end = data + count;
    for (const char* at = data; at < end;) {
        const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
        if (newline == nullptr) {
            mLine.append(at, end);
            break;
        }
        mLine.append(at, newline);
        EndLine();
        at = newline + 1;
    }
    return count;
}

// A flush writes the complete lines only: a line is escaped whole, so that a character of several
// bytes is never cut.
int EscapedOutput::sync() {
    // The -1 makes a flush of the stream above fail, unlike DescriptorOutput's own sync.
    return mOut.Flush() == 0 ? 0 : -1;
}

// Adds no line end to the last line. Clearing mLine lets the destructor call this again without
// writing the text twice.
void EscapedOutput::Close() {
    if (!mLine.empty()) {
        const std::string line = Printable(mLine);
        mOut.sputn(line.data(), static_cast<std::streamsize>(line.size()));
        mLine.clear();
    }
    mOut.Flush();
}

}  // namespace vel::cli
