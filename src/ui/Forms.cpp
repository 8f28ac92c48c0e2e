/*
 * Turns the page's text into 32-bit numbers and builds the field checks that the forms call; each
 * check returns the message to show beside the field, or nothing when the text is accepted.
 * ParseDigits does the digit work, the two Parse functions add trimming, sign and range, and the
 * Check builders capture their bounds in lambdas.
 */
#include "ui/Forms.h"

#include <cctype>
#include <climits>

namespace ui {

namespace {
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Eleven digits at most keep v below 10^11, well inside long long, while values just past 32 bits
// still reach the callers' range tests; an empty string or any non-digit, a sign included, fails.
std::optional<long long> ParseDigits(const std::string& digits) {
    if (digits.empty() || digits.size() > 11) return std::nullopt;
    long long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}
}  // namespace

std::string RangeMessage(long long low, long long high) {
    return "Please enter an integer between " + std::to_string(low) + " and " + std::to_string(high) + ".";
}

std::optional<uint32_t> ParseUnsigned(const std::string& text) {
    auto v = ParseDigits(Trim(text));
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::optional<int32_t> ParseSigned(const std::string& text) {
    std::string t = Trim(text);
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.erase(0, 1);
    }
    auto v = ParseDigits(t);
    if (!v) return std::nullopt;
    // A lone sign leaves t empty, which ParseDigits rejects; "-2147483648" becomes -2147483648 and
    // passes, while "2147483648" fails the range test.
    long long s = negative ? -*v : *v;
    if (s < INT32_MIN || s > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(s);
}

std::optional<std::string> CheckFlag(const std::string& text) {
    if (text == "0" || text == "1") return std::nullopt;
    return std::string(kNotCheck);
}

std::function<std::optional<std::string>(const std::string&)> CheckChoice(size_t count) {
    return [count](const std::string& text) -> std::optional<std::string> {
        auto v = ParseUnsigned(text);
        // The length test takes only the plain form of the number: "1" passes for count 2, but "
        // 1" or "01" parse to 1 and are still refused.
        if (!v || *v >= count || text.size() != std::to_string(*v).size()) return std::string(kNotChoice);
        return std::nullopt;
    };
}

std::function<std::optional<std::string>(const std::string&)> CheckUnsigned(uint32_t low, uint32_t high) {
    return [low, high](const std::string& text) -> std::optional<std::string> {
        auto v = ParseUnsigned(text);
        if (!v) return std::string(kNotPositive);
        if (*v < low || *v > high) return RangeMessage(low, high);
        return std::nullopt;
    };
}

std::function<std::optional<std::string>(const std::string&)> CheckSigned(int32_t low, int32_t high) {
    return [low, high](const std::string& text) -> std::optional<std::string> {
        auto v = ParseSigned(text);
        if (!v) return std::string(kNotInteger);
        if (*v < low || *v > high) return RangeMessage(low, high);
        return std::nullopt;
    };
}

std::string FlagText(int32_t v) { return v ? "1" : "0"; }

}  // namespace ui
