/*
 * Gives each socket exception its text: one built from a code looks the text up in a fixed table
 * and falls back to the formatted number, while one built from a text keeps that text with code 0.
 */
#include "platform/SocketException.h"

#include <cstdio>

std::string CSocketException::TextForCode(int code) {
    switch (code) {
        case 0: return "You should never get this error";
        case 6: return "Invalid handle used in Read/Write file";
        case 8: return "Not enough memory to perform Read/Write file";
        case 1784: return "Invalid user buffer in Read/Write file";
        case 10022: return "Could not connect to remote host";
        case 10050: return "Remote Network Down";
        case 10051: return "Remote Network Unreachable";
        case 10053: return "Timed Out";
        case 10054: return "Connection Reset by Remote Host";
        case 10055: return "Out of buffers";
        case 10060: return "Connection to Remote Host timed out";
        case 10061: return "Connection refused by Remote Host";
        case 10065: return "Host unreachable";
        // Codes outside the table get a generic text, so 10013 yields "Socket Error 10013"; 32
        // bytes hold any int with the prefix.
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "Socket Error %i", code);
            return buf;
        }
    }
}

CSocketException::CSocketException(int code) : m_nCode(code), m_strText(TextForCode(code)) {}
CSocketException::CSocketException(std::string text) : m_nCode(0), m_strText(std::move(text)) {}
