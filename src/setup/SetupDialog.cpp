/*
 * Runs the quick set-up as questions and answers on a pair of streams. Each question shows the
 * current value in brackets, an empty answer keeps that value, and end of input makes each step
 * return false. Run asks every field, offers to keep the foreign ports, and repeats the whole form
 * while FindPortClash finds a clash. It then lists the configuration and asks for a last yes.
 */
#include "setup/SetupDialog.h"

namespace setup {

namespace {

// Also strips '\r', so lines that end in CR LF read the same; an all-blank line gives "".
std::string Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

// Servers come first and then services in enum order, as WriteConfiguration writes them, not in
// the form's order: "119\tmapped link to news.test:119 (News Server)".
std::vector<std::string> DescribeConfiguration(const Choices& choices)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < kServerCount; ++i) {
        if (!choices.servers[i].empty())
            lines.push_back(std::to_string(kServers[i].port) + "\tmapped link to " + choices.servers[i] + ":" +
                            std::to_string(kServers[i].port) + " (" + kServers[i].caption + ")");
    }
    for (size_t i = 0; i < kServiceCount; ++i) {
        if (choices.serviceOn[i])
            lines.push_back(std::to_string(choices.servicePort[i]) + "\t" + kServices[i].caption);
    }
    lines.push_back(std::string("DNS Server ") + (choices.dnsOn ? "on" : "off"));
    return lines;
}

bool CSetupDialog::Ask(const std::string& question, const std::string& current, std::string& answer)
{
    m_out << question << " [" << current << "]: " << std::flush;
    std::string line;
    // End of input or a read error ends the dialogue; every caller passes the false upward.
    if (!std::getline(m_in, line))
        return false;
    answer = Trim(line);
    return true;
}

bool CSetupDialog::AskYesNo(const std::string& question, bool& value)
{
    for (;;) {
        std::string answer;
        // The capital letter in the brackets marks the answer that Enter keeps.
        if (!Ask(question, value ? "Y/n" : "y/N", answer))
            return false;
        std::string a = Lower(answer);
        if (a.empty())
            return true;
        // Answers are lowered first, so "YES" and "No" count; anything else prints a hint and asks
        // again.
        if (a == "y" || a == "yes" || a == "n" || a == "no") {
            value = a[0] == 'y';
            return true;
        }
        m_out << "Please answer y or n.\n";
    }
}

bool CSetupDialog::AskPort(const std::string& question, uint32_t& port)
{
    for (;;) {
        std::string answer;
        if (!Ask(question, std::to_string(port), answer))
            return false;
        if (answer.empty())
            return true;
        // A refused text leaves port unchanged, because ParsePort sets it only on success.
        std::optional<std::string> refused = ParsePort(answer, port);
        if (!refused)
            return true;
        m_out << *refused << "\n";
    }
}

bool CSetupDialog::AskText(const std::string& question, std::string& value)
{
    std::string answer;
    if (!Ask(question, value, answer))
        return false;
    // Control characters cannot be part of a host name; what is left of the line is.
    std::string clean;
    for (unsigned char c : answer)
        if (c >= 0x20 && c != 0x7f)
            clean += static_cast<char>(c);
    // "-" clears the field, so the server is not installed; an empty answer keeps the value shown.
    if (clean == "-")
        value.clear();
    else if (!clean.empty())
        value = clean;
    return true;
}

bool CSetupDialog::AskFields(Choices& choices)
{
    m_out << kBasicServicesHeading << "\n";
    for (Service s : kFormOrder) {
        if (!AskYesNo(kServices[s].caption, choices.serviceOn[s]))
            return false;
        // A port is asked only for a service that is on.
        if (choices.serviceOn[s] && !AskPort(std::string("  ") + kServices[s].caption + " " + kPortHeading,
                                             choices.servicePort[s]))
            return false;
    }
    if (!AskYesNo("DNS Server", choices.dnsOn))
        return false;
    m_out << "\n" << kServersHeading << " (Enter keeps the value shown, - clears it)\n";
    for (size_t i = 0; i < kServerCount; ++i) {
        if (!AskText(kServers[i].caption, choices.servers[i]))
            return false;
    }
    return true;
}

bool CSetupDialog::Run(Choices& choices, const std::string& storePath)
{
    bool keep = false;
    return Run(choices, storePath, {}, keep);
}

bool CSetupDialog::Run(Choices& choices, const std::string& storePath, const std::vector<ExistingPort>& foreign,
                       bool& keepForeign)
{
    m_out << kTitle << "\n\n" << kIntroduction << "\n\n";
    for (;;) {
        if (!AskFields(choices))
            return false;
        // Reset on each round so that keeping is the offered default; with no foreign ports it
        // stays true but has nothing to keep.
        keepForeign = true;
        if (!foreign.empty()) {
            m_out << "\n" << storePath << " holds " << foreign.size()
                  << (foreign.size() == 1 ? " port" : " ports") << " that this setup did not write:\n";
            for (const ExistingPort& p : foreign)
                m_out << "  " << DescribePort(p) << "\n";
            if (!AskYesNo("Keep them after the new ones", keepForeign))
                return false;
        }
        const std::optional<std::string> clash =
            FindPortClash(choices, keepForeign ? foreign : std::vector<ExistingPort>());
        if (!clash)
            break;
        m_out << "\n" << *clash << " Please change one of them.\n\n";
    }
    m_out << "\nThe configuration written to " << storePath << " will be:\n";
    for (const std::string& line : DescribeConfiguration(choices))
        m_out << "  " << line << "\n";
    if (keepForeign)
        for (const ExistingPort& p : foreign)
            m_out << "  " << DescribePort(p) << " (kept)\n";
    bool ok = true;
    if (!AskYesNo("Write it", ok))
        return false;
    // Answering no returns false just as end of input does.
    return ok;
}

} // namespace setup
