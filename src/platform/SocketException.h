#pragma once
// A socket, lookup or dial failure: a Windows Sockets code and a ready-made text. Raised by
// the socket class and caught by every service around a whole exchange.

#include <exception>
#include <string>

class CSocketException : public std::exception {
public:
    explicit CSocketException(int code);
    // A text of the raiser's own; the code is then 0.
    explicit CSocketException(std::string text);
    int GetCode() const { return m_nCode; }
    const std::string& GetErrorMessage() const { return m_strText; }
    const char* what() const noexcept override { return m_strText.c_str(); }
    // The table text for a code.
    static std::string TextForCode(int code);

private:
    int m_nCode = 0;
    std::string m_strText;
};
