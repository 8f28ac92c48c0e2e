/*
 * Finds where a WWW request's head ends and how its body is framed, then passes on exactly that
 * body. ReadHead rescans the whole buffered data on each call, keeps the request line and header
 * lines, and hands them to ReadFraming, which sets head.body from Content-Length or
 * Transfer-Encoding. A CBodyFramer built from that head is then fed the bytes after head.length,
 * piece by piece, until Done or Broken. Its state lasts across Feed calls, so a chunk-size line
 * split between two reads is still parsed.
 */
#include "proxies/HTTPRequest.h"

#include <strings.h>

#include <algorithm>

namespace www {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Case-insensitive, with the length checked first: "content-length" matches "Content-Length", but
// "Content-Lengths" does not.
bool NameIs(std::string_view name, const char* wanted) {
    const size_t n = std::char_traits<char>::length(wanted);
    return name.size() == n && strncasecmp(name.data(), wanted, n) == 0;
}

// A request line names a version when it has a third blank-delimited word.
bool HasVersion(std::string_view line) {
    // Blanks, VT and FF all separate words: "GET /" has two words, so it is a simple request,
    // while "GET / HTTP/1.0" has three.
    int words = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (IsBlank(line[i]) || line[i] == '\v' || line[i] == '\f')) ++i;
        if (i == line.size()) break;
        ++words;
        while (i < line.size() && !(IsBlank(line[i]) || line[i] == '\v' || line[i] == '\f')) ++i;
    }
    return words >= 3;
}

// One Content-Length value: a list of equal decimal numbers.
bool ReadLength(std::string_view value, uint64_t& length, bool& seen) {
    // seen and length carry over between Content-Length lines, so a second line with a different
    // value also fails. "5, 5" gives 5; "5,6" and "5," fail. Eighteen digits at most keep n below
    // 10^18, well within uint64_t.
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string_view item = Trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (item.empty() || item.size() > 18) return false;
        uint64_t n = 0;
        for (char c : item) {
            if (c < '0' || c > '9') return false;
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (seen && n != length) return false;
        length = n;
        seen = true;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// The body a set of header lines declares; false when the declaration is malformed.
bool ReadFraming(RequestHead& head) {
    bool lengthSeen = false;
    bool encodingSeen = false;
    std::string_view lastCoding;
    for (const std::string& field : head.fields) {
        const std::string_view line(field);
        const std::string_view name = FieldName(line);
        // Only lines with a colon reach head.fields, so find never returns npos here.
        const std::string_view value = line.substr(line.find(':') + 1);
        if (NameIs(name, "Content-Length")) {
            if (!ReadLength(value, head.contentLength, lengthSeen)) return false;
        } else if (NameIs(name, "Transfer-Encoding")) {
            encodingSeen = true;
            const size_t comma = value.rfind(',');
            // Only the last coding of the last Transfer-Encoding line counts: "gzip, chunked" is
            // accepted, and "chunked, gzip" is refused below.
            lastCoding = Trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
        }
    }
    if (encodingSeen) {
        // Both at once let two readers find two different ends; a coding other than
        // chunked last leaves the end unknown.
        if (lengthSeen || !NameIs(lastCoding, "chunked")) return false;
        head.body = RequestHead::kChunked;
    } else if (lengthSeen && head.contentLength > 0) {
        head.body = RequestHead::kLength;
    }
    return true;
}

}  // namespace

std::string_view FieldName(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    return Trim(line.substr(0, colon));
}

HeadStatus ReadHead(std::string_view data, RequestHead& head, size_t maxHead) {
    // Resetting first keeps fields from an earlier, unfinished call from being counted twice.
    head = RequestHead{};
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t lf = data.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? data.size() : lf;
        std::string_view line = data.substr(pos, end - pos);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A CR that does not end a line, or a NUL, is malformed wherever it is seen.
        if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
            return HeadStatus::Malformed;
        // An unfinished line only asks for more data while the buffer is still within maxHead.
        if (lf == std::string_view::npos) return data.size() > maxHead ? HeadStatus::Malformed : HeadStatus::NeedMore;
        // A line that is complete but ends beyond maxHead is refused just the same.
        if (lf + 1 > maxHead) return HeadStatus::Malformed;
        pos = lf + 1;
        if (first) {
            first = false;
            head.requestLine = std::string(line);
            if (!HasVersion(line)) {
                head.simple = true;
                // A simple request has no header lines and no body; its head is the request line
                // alone.
                head.length = pos;
                return HeadStatus::Complete;
            }
            continue;
        }
        if (line.empty()) break;
        // Folded lines, and lines that are not "name: value", are refused, not guessed at.
        if (IsBlank(line.front())) return HeadStatus::Malformed;
        const size_t colon = line.find(':');
        // "Host : x" is refused because of the blank before the colon, and ": x" because it has no
        // name.
        if (colon == std::string_view::npos || colon == 0 || IsBlank(line[colon - 1])) return HeadStatus::Malformed;
        head.fields.emplace_back(line);
    }
    head.length = pos;
    return ReadFraming(head) ? HeadStatus::Complete : HeadStatus::Malformed;
}

// ---------------------------------------------------------------------------------------
// CBodyFramer

CBodyFramer::CBodyFramer(const RequestHead& head) {
    switch (head.body) {
        case RequestHead::kLength:
            m_state = kLength;
            m_nLeft = head.contentLength;
            break;
        case RequestHead::kChunked: m_state = kSize; break;
        default: m_state = kDone;
    }
}

size_t CBodyFramer::Feed(const char* data, size_t len, std::string& out) {
    size_t used = 0;
    while (used < len && m_state != kDone && m_state != kBroken) {
        if (m_state == kLength || m_state == kData) {
            // Takes whatever is both left and available: with m_nLeft 10 and 4 bytes given, 4 are
            // appended and 6 remain.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(m_nLeft, len - used));
            out.append(data + used, n);
            used += n;
            m_nLeft -= n;
            if (m_nLeft == 0) m_state = m_state == kLength ? kDone : kDataCR;
            continue;
        }
        // Framing bytes go one at a time through Step and are passed on as they came, size lines
        // and line ends included. A refused byte is not counted in used.
        if (!Step(data[used])) {
            m_state = kBroken;
            break;
        }
        out.push_back(data[used++]);
    }
    return used;
}

bool CBodyFramer::Step(char c) {
    auto hex = [](char h) {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    auto sizeLineEnds = [this] {
        if (m_nDigits == 0) return false;
        // A size of 0 is the last chunk and leads to the trailer; any other size leads to that
        // many data bytes.
        m_state = m_nLeft == 0 ? kTrailer : kData;
        m_nLine = 0;
        return true;
    };
    // Every byte of a size or trailer line counts here, its CR and LF included; the counter is
    // reset at each new line.
    if (++m_nLine > kMaxLine) return false;
    switch (m_state) {
        case kSize: {
            const int d = hex(c);
            if (d >= 0) {
                // Fifteen hex digits at most: no chunk comes near that, and the count
                // cannot overflow.
                if (++m_nDigits > 15) return false;
                // Fifteen hex digits give at most 2^60 - 1, so multiplying by 16 cannot wrap. For
                // example, "1a" leaves m_nLeft at 26.
                m_nLeft = m_nLeft * 16 + static_cast<uint64_t>(d);
                return true;
            }
            if (m_nDigits == 0) return false;
            if (c == ';' || IsBlank(c)) m_state = kSizeExtension;
            else if (c == '\r') m_state = kSizeLF;
            else if (c == '\n') return sizeLineEnds();
            else return false;
            return true;
        }
        case kSizeExtension:
            if (c == '\0') return false;
            if (c == '\r') m_state = kSizeLF;
            else if (c == '\n') return sizeLineEnds();
            return true;
        case kSizeLF: return c == '\n' && sizeLineEnds();
        // The line end after chunk data may be CRLF or a bare LF. Either one starts a fresh size
        // line.
        case kDataCR:
            if (c == '\r') m_state = kDataLF;
            else if (c == '\n') m_state = kSize;
            else return false;
            if (m_state == kSize) m_nDigits = 0, m_nLine = 0;
            return true;
        case kDataLF:
            if (c != '\n') return false;
            m_state = kSize;
            m_nDigits = 0;
            m_nLine = 0;
            return true;
        case kTrailer:
        case kTrailerLF:
            if (c == '\n') {
                // The empty line after the last chunk (and its trailer lines) ends the body.
                m_state = m_bLineHasText ? kTrailer : kDone;
                m_bLineHasText = false;
                m_nLine = 0;
                return true;
            }
            if (m_state == kTrailerLF || c == '\0') return false;
            if (c == '\r') m_state = kTrailerLF;
            else m_bLineHasText = true;
            return true;
        default: return false;
    }
}

}  // namespace www
