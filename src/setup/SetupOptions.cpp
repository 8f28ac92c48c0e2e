/*
 * Parses tvsetup's command line against a table of option specs built once: each spec has a name,
 * whether it takes a value, and an apply function that changes Options or returns why the value is
 * refused. ParseOptions walks the arguments, accepts "--name", "--name=value" and "--name value",
 * and stops at the first error, which it leaves in Options::error. UsageText builds the help from
 * the same server and service tables that Specs uses, so each of their options appears in both.
 */
#include "setup/SetupOptions.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace setup {

namespace {

// apply gets an empty value for flags, and returns the reason for refusing or nullopt.
struct OptionSpec {
    std::string name;          // without the leading "--"
    bool takesValue;
    std::function<std::optional<std::string>(Options&, const std::string&)> apply;   // error or nullopt
};

// Bytes are compared as unsigned char, so a tab or DEL counts as a control character while bytes
// from 0x80 up pass.
bool HasControl(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::vector<OptionSpec> Specs()
{
    std::vector<OptionSpec> specs;
    // Wraps a setter into a spec that takes no value and never refuses; it captures specs by
    // reference, so it is used only inside this function.
    auto flag = [&](const std::string& name, std::function<void(Options&)> set) {
        specs.push_back({name, false, [set](Options& o, const std::string&) {
                             set(o);
                             return std::optional<std::string>();
                         }});
    };
    flag("yes", [](Options& o) { o.yes = true; });
    flag("help", [](Options& o) { o.help = true; });
    flag("about", [](Options& o) { o.about = true; });
    flag("version", [](Options& o) { o.version = true; });
    flag("no-dns", [](Options& o) { o.choices.dnsOn = false; });
    // "--store=" is refused, since the path would be empty.
    specs.push_back({"store", true, [](Options& o, const std::string& v) -> std::optional<std::string> {
                         if (v.empty())
                             return "the store path is empty";
                         o.store = v;
                         return std::nullopt;
                     }});
    // One option per server; an empty host passes, because HasControl finds nothing in it.
    for (size_t i = 0; i < kServerCount; ++i) {
        specs.push_back({kServers[i].option, true, [i](Options& o, const std::string& v) -> std::optional<std::string> {
                             if (HasControl(v))
                                 return "a host name cannot hold control characters";
                             o.choices.servers[i] = v;
                             return std::nullopt;
                         }});
    }
    // Each service gets a "--no-" flag and a "-port" option whose refusal is the one ParsePort
    // returns.
    for (size_t i = 0; i < kServiceCount; ++i) {
        flag(std::string("no-") + kServices[i].option, [i](Options& o) { o.choices.serviceOn[i] = false; });
        specs.push_back({std::string(kServices[i].option) + "-port", true,
                         [i](Options& o, const std::string& v) { return ParsePort(v, o.choices.servicePort[i]); }});
    }
    return specs;
}

} // namespace

Options ParseOptions(const std::vector<std::string>& args)
{
    // Built on the first call and reused by later ones.
    static const std::vector<OptionSpec> specs = Specs();
    Options o;
    // Later options overwrite earlier ones: "--www-port 1 --www-port 2" leaves 2.
    for (size_t i = 0; i < args.size() && o.error.empty(); ++i) {
        const std::string& arg = args[i];
        // "-h" is the only short form; any other word, including a bare "--", is refused below.
        if (arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            o.error = "unexpected argument '" + arg + "'";
            break;
        }
        size_t eq = arg.find('=');
        // The name runs from after "--" to the first '=': "--www-port=8080" gives "www-port", and
        // "--=x" gives an empty name, which no spec matches.
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& s : specs)
            if (s.name == name)
                spec = &s;
        if (!spec) {
            o.error = "unrecognized option '--" + name + "'";
            break;
        }
        std::string value;
        // Without '=', the next argument is taken as the value whatever it holds: "--store --yes"
        // sets the store path to "--yes".
        if (spec->takesValue) {
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                o.error = "option '--" + name + "' requires an argument";
                break;
            }
        } else if (eq != std::string::npos) {
            o.error = "option '--" + name + "' doesn't allow an argument";
            break;
        }
        // The message names the option and its value, as in "--www-port abc: " followed by
        // ParsePort's reason.
        if (std::optional<std::string> refused = spec->apply(o, value))
            o.error = "--" + name + " " + value + ": " + *refused;
    }
    return o;
}

std::string UsageText()
{
    std::string text =
        "Usage: tvsetup [OPTION]...\n"
        "Write a first configuration for the torvane gateway: basic services on their ports,\n"
        "the provider's mail, news and IRC servers as mapped links, and the DNS server.\n"
        "On a terminal it asks for each value and confirms before writing; otherwise give --yes.\n"
        "\n"
        "      --store PATH         the configuration store (default " + std::string(kDefaultStorePath) + ")\n"
        "      --yes                write at once, without questions\n";
    // Pads the left column to 27 characters, six-space indent included, with at least one space:
    // an 11-character "      --yes" is padded to 27, while a 30-character left part gets a single
    // space.
    auto line = [&](const std::string& left, const std::string& right) {
        std::string l = "      " + left;
        l.resize(std::max<size_t>(l.size() + 1, 27), ' ');
        text += l + right + "\n";
    };
    for (const ServerInfo& s : kServers)
        line(std::string("--") + s.option + " HOST", std::string("install a mapped link on port ") +
                                                       std::to_string(s.port) + " to HOST");
    for (const ServiceInfo& s : kServices)
        line(std::string("--no-") + s.option, std::string("do not install the ") + s.caption);
    line("--no-dns", "leave the DNS server off");
    for (const ServiceInfo& s : kServices)
        line(std::string("--") + s.option + "-port N", std::string("port of the ") + s.caption +
                                                         " (default " + std::to_string(s.defaultPort) + ")");
    line("--about", "show the about box's text");
    line("--version", "show the program's version");
    line("-h, --help", "show this help");
    text +=
        "\n"
        "Ports in the store that this setup did not write (added in the console, say) are\n"
        "listed and kept after its own when the answer is yes; --yes keeps them.\n"
        "\n"
        "Exit status: 0 when the configuration was written (or nothing was asked to be),\n"
        "1 when it was cancelled or could not be written, 2 for a wrong command line.\n";
    return text;
}

} // namespace setup
