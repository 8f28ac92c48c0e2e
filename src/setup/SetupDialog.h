#pragma once
// The set-up form on a terminal: one question per field, in the form's order, each showing
// its current value, which Enter keeps; then a summary and a confirmation. Reads answers
// line by line from in and writes the questions to out, so tests drive it with streams.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "setup/QuickSetup.h"

namespace setup {

// One line per port section that the choices write, for the summary.
std::vector<std::string> DescribeConfiguration(const Choices& choices);

class CSetupDialog {
public:
    CSetupDialog(std::istream& in, std::ostream& out) : m_in(in), m_out(out) {}

    // Asks every field and then whether to write to storePath. True for "OK" with choices
    // updated; false for "Cancel", a "no" to the confirmation, or the end of the input.
    bool Run(Choices& choices, const std::string& storePath);
    // The same on a store holding ports that the set-up did not write (foreign): they are
    // listed and the administrator says whether they stay, after the set-up's own ports
    // (keepForeign). Choices that give one port number to two services are refused and the
    // form is asked again.
    bool Run(Choices& choices, const std::string& storePath, const std::vector<ExistingPort>& foreign,
             bool& keepForeign);

private:
    bool Ask(const std::string& question, const std::string& current, std::string& answer);
    bool AskYesNo(const std::string& question, bool& value);
    bool AskPort(const std::string& question, uint32_t& port);
    bool AskText(const std::string& question, std::string& value);
    bool AskFields(Choices& choices);

    std::istream& m_in;
    std::ostream& m_out;
};

} // namespace setup
