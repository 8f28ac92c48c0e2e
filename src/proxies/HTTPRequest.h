#pragma once
// How the WWW proxy frames a client's request: where its head ends, which header lines it
// holds, and which of the bytes after it are the body. Pure functions over bytes, bounded,
// used by the WWW session and by the fuzzer.
//
// A line ends at LF, with or without a CR before it. A CR anywhere else, a NUL, a folded
// header line (one that starts with a blank), a header line without a name and a colon,
// two different Content-Length values, Content-Length together with Transfer-Encoding, and
// a Transfer-Encoding that does not end in "chunked" make the request malformed: none of it
// is forwarded.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace www {

enum class HeadStatus { NeedMore, Complete, Malformed };

struct RequestHead {
    size_t length = 0;             // bytes of the head, its empty line included
    std::string requestLine;       // without its line end
    bool simple = false;           // a request line without a version: the head ends with it
    std::vector<std::string> fields;  // the header lines, without their line ends
    enum Body { kNoBody, kLength, kChunked } body = kNoBody;
    uint64_t contentLength = 0;
};

// Reads the head from the start of data (limit: maxHead bytes, beyond which an unfinished
// head is malformed).
HeadStatus ReadHead(std::string_view data, RequestHead& head, size_t maxHead);

// The name of a header line, without the blanks around it ("" for a line without colon).
std::string_view FieldName(std::string_view line);

// Passes on exactly the body that a head declares: Content-Length bytes, or a chunked body
// up to and including its last chunk and trailer. What comes after it is not the body.
class CBodyFramer {
public:
    explicit CBodyFramer(const RequestHead& head);
    // Appends to out the bytes of data that belong to the body, and returns how many of
    // data it took (all of them, until the body is done or found broken).
    size_t Feed(const char* data, size_t len, std::string& out);
    bool Done() const { return m_state == kDone; }
    // A chunked body that is not one (a bad size line or a missing line end).
    bool Broken() const { return m_state == kBroken; }

    // Longest chunk-size line (extensions included) and trailer line taken.
    static constexpr size_t kMaxLine = 8192;

private:
    enum State { kLength, kSize, kSizeExtension, kSizeLF, kData, kDataCR, kDataLF, kTrailer, kTrailerLF, kDone,
                 kBroken };
    State m_state;
    uint64_t m_nLeft = 0;     // body bytes (kLength) or chunk bytes (kData) still to come
    size_t m_nLine = 0;       // bytes of the current size or trailer line
    int m_nDigits = 0;
    bool m_bLineHasText = false;  // the current trailer line is not the empty one

    bool Step(char c);
};

}  // namespace www
