#pragma once
// The log's lines captured in a file instead of standard error, and a reader of the
// `key=value` form.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/Log.h"

namespace tvtest {

// Splits a log line into its pairs; a quoted value loses its quotes and escapes. Fails the
// calling test on a line that is not of the form.
inline std::map<std::string, std::string> ParseLogLine(const std::string& line, bool* ok = nullptr) {
    std::map<std::string, std::string> out;
    bool good = true;
    size_t i = 0;
    while (i < line.size() && good) {
        const size_t eq = line.find('=', i);
        if (eq == std::string::npos || eq == i) {
            good = false;
            break;
        }
        const std::string key = line.substr(i, eq - i);
        std::string value;
        i = eq + 1;
        if (i < line.size() && line[i] == '"') {
            ++i;
            bool closed = false;
            while (i < line.size()) {
                const char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c != '\\' || i >= line.size()) {
                    value += c;
                    continue;
                }
                const char e = line[i++];
                if (e == 'x' && i + 2 <= line.size()) {
                    value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
                    i += 2;
                } else {
                    value += e;
                }
            }
            good = closed;
        } else {
            const size_t end = line.find(' ', i);
            value = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
        }
        if (i < line.size()) {
            if (line[i] != ' ') good = false;
            ++i;
        }
        good = good && !out.count(key);
        out[key] = value;
    }
    if (ok) *ok = good;
    return out;
}

// While it lives, the log writes into a file of its own; Lines() are what it has written.
class LogCapture {
public:
    LogCapture() {
        m_nFd = ::open(m_dir.File("log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        tvlog::Flush(2000);
        tvlog::SetOutputForTest(m_nFd);
        tvlog::ResetLimiterForTest();
    }
    ~LogCapture() {
        tvlog::Flush(2000);
        tvlog::SetOutputForTest(-1);
        ::close(m_nFd);
    }
    std::vector<std::string> Lines() {
        tvlog::Flush(2000);
        std::vector<std::string> out;
        std::string all = ReadFile(m_dir.File("log"));
        size_t start = 0;
        for (size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
            out.push_back(all.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }
    // The lines of one event whose pairs include every one of want.
    std::vector<std::map<std::string, std::string>> Find(const std::string& event,
                                                         const std::map<std::string, std::string>& want = {}) {
        std::vector<std::map<std::string, std::string>> out;
        for (const auto& line : Lines()) {
            auto pairs = ParseLogLine(line);
            if (pairs["event"] != event) continue;
            bool match = true;
            for (const auto& [k, v] : want) match = match && pairs.count(k) && pairs[k] == v;
            if (match) out.push_back(pairs);
        }
        return out;
    }
    // Waits up to ms for a line as Find would return it.
    bool WaitFor(const std::string& event, const std::map<std::string, std::string>& want = {}, int ms = 5000) {
        return RunningApp::WaitFor([&] { return !Find(event, want).empty(); }, ms);
    }
    std::string Text() { return ReadFile(m_dir.File("log")); }

private:
    TempDir m_dir;
    int m_nFd = -1;
};

}  // namespace tvtest
