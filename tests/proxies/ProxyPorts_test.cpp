// The FTP, POP3 and IRC port classes: values on creation, defaults when loaded from the
// store, list texts, and a save and reload that keeps every value in the classes' order.

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "core/Port.h"
#include "platform/RegStore.h"
#include "proxies/FTPProxy.h"
#include "proxies/IRCProxy.h"
#include "proxies/POP3Proxy.h"

using namespace tvtest;

namespace {

// Parses the store file at storePath and returns the value names of one section in the order they
// are stored there, or an empty list when that section is absent; the save checks below compare
// this order exactly.
std::vector<std::string> ValueNames(const std::string& storePath, const std::string& section) {
    CRegTree tree = CRegTree::Parse(ReadFile(storePath), storePath);
    for (const auto& s : tree.Sections())
        if (s.name == section) {
            std::vector<std::string> names;
            for (const auto& v : s.values) names.push_back(v.name);
            return names;
        }
    return {};
}

}  // namespace

// Ports created by class name take their creation defaults, which differ from those used on load:
// they start listening, have no kill on time-out and a 180 second time-out.
TEST(ProxyPorts, ValuesOnCreation) {
    std::unique_ptr<CPort> ftp(CPort::CreateByName("CFTPPort"));
    std::unique_ptr<CPort> pop(CPort::CreateByName("CPOP3Port"));
    std::unique_ptr<CPort> irc(CPort::CreateByName("CIRCPort"));
    ASSERT_TRUE(ftp && pop && irc);
    auto* f = dynamic_cast<CFTPPort*>(ftp.get());
    auto* p = dynamic_cast<CPOP3Port*>(pop.get());
    ASSERT_TRUE(f && p && dynamic_cast<CIRCPort*>(irc.get()));
    EXPECT_EQ(f->PortNumber, 0u);
    EXPECT_EQ(f->UseFirewall, 0);
    EXPECT_EQ(f->FirewallHost, "");
    EXPECT_EQ(f->FirewallPort, 21u);
    EXPECT_EQ(p->PortNumber, 110u);
    EXPECT_EQ(p->Delimiter, "");
    EXPECT_EQ(irc->PortNumber, 6667u);
    // KillOnTimeout, Timeout and IsListening are read through the base class, so the same checks
    // cover all three port types.
    for (CPort* port : {ftp.get(), pop.get(), irc.get()}) {
        EXPECT_EQ(port->IsListening, 1);
        EXPECT_EQ(port->KillOnTimeout, 0);
        EXPECT_EQ(port->Timeout, 180);
    }
    // List text is port number, name and state joined by tabs; "Enabled" follows IsListening being
    // 1.
    EXPECT_EQ(ftp->GetListText(), "0\tFTP Proxy\tEnabled");
    EXPECT_EQ(pop->GetListText(), "110\tPOP3 Proxy\tEnabled");
    EXPECT_EQ(irc->GetListText(), "6667\tIRC Proxy\tEnabled");
}

// Each port section names only its PortType, so every other value is a load default. These differ
// from creation: not listening, so "Disabled"; KillOnTimeout 1; POP3 Delimiter "#"; and a 60
// second time-out for POP3 and IRC, while FTP keeps 180.
TEST(ProxyPorts, LoadDefaultsSaveAndReload) {
    TempDir dir;
    const std::string path = dir.File("torvane.reg");
    StoreText()
        .Number("Settings", "NumPorts", 3)
        .Text("Port0", "PortType", "CFTPPort")
        .Text("Port1", "PortType", "CPOP3Port")
        .Text("Port2", "PortType", "CIRCPort")
        .WriteTo(path);
    // A free port lets the reloaded FTP port really listen. The first app lives in its own block,
    // so it is gone before the file is read and before the second app binds the same port.
    const unsigned ftpPort = FreePort();
    {
        RunningApp app(path);
        ASSERT_TRUE(app.Started());
        app.OnMain([&] {
            const auto& ports = app.Manager().Ports();
            ASSERT_EQ(ports.size(), 3u);
            auto* f = dynamic_cast<CFTPPort*>(ports[0]);
            auto* p = dynamic_cast<CPOP3Port*>(ports[1]);
            auto* i = dynamic_cast<CIRCPort*>(ports[2]);
            ASSERT_TRUE(f && p && i);
            EXPECT_EQ(f->GetListText(), "0\tFTP Proxy\tDisabled");
            EXPECT_EQ(f->UseFirewall, 0);
            EXPECT_EQ(f->FirewallHost, "");
            EXPECT_EQ(f->FirewallPort, 21u);
            EXPECT_EQ(f->KillOnTimeout, 1);
            EXPECT_EQ(f->Timeout, 180);
            EXPECT_EQ(p->GetListText(), "110\tPOP3 Proxy\tDisabled");
            EXPECT_EQ(p->Delimiter, "#");
            EXPECT_EQ(p->KillOnTimeout, 1);
            EXPECT_EQ(p->Timeout, 60);
            EXPECT_EQ(i->GetListText(), "6667\tIRC Proxy\tDisabled");
            EXPECT_EQ(i->KillOnTimeout, 1);
            EXPECT_EQ(i->Timeout, 60);

            // Settings as the dialogs would change them.
            f->PortNumber = ftpPort;
            f->UseFirewall = 1;
            f->FirewallHost = "fw.example.org";
            f->FirewallPort = 2121;
            f->KillOnTimeout = 0;
            f->Timeout = 300;
            // Listening is started here, so IsListening is saved as 1. The reload then shows
            // "Enabled" and serves at once.
            f->StartListening();
            p->Delimiter = "%";
            // The POP3 port gets a new number but is never started, so it reloads as "Disabled" on
            // 1110.
            p->PortNumber = 1110;
            i->Timeout = 90;
            EXPECT_TRUE(app.App().SaveSettings());
        });
    }
    // Saved order is PortType, PortNumber and IsListening first, then the class's own values, then
    // KillOnTimeout and Timeout.
    EXPECT_EQ(ValueNames(path, "Port0"),
              (std::vector<std::string>{"PortType", "PortNumber", "IsListening", "UseFirewall", "FirewallHost",
                                        "FirewallPort", "KillOnTimeout", "Timeout"}));
    EXPECT_EQ(ValueNames(path, "Port1"), (std::vector<std::string>{"PortType", "PortNumber", "IsListening",
                                                                   "Delimiter", "KillOnTimeout", "Timeout"}));
    EXPECT_EQ(ValueNames(path, "Port2"),
              (std::vector<std::string>{"PortType", "PortNumber", "IsListening", "KillOnTimeout", "Timeout"}));

    RunningApp again(path);
    ASSERT_TRUE(again.Started());
    again.OnMain([&] {
        const auto& ports = again.Manager().Ports();
        ASSERT_EQ(ports.size(), 3u);
        auto* f = dynamic_cast<CFTPPort*>(ports[0]);
        auto* p = dynamic_cast<CPOP3Port*>(ports[1]);
        ASSERT_TRUE(f && p);
        EXPECT_EQ(f->GetListText(), std::to_string(ftpPort) + "\tFTP Proxy\tEnabled");
        EXPECT_EQ(f->UseFirewall, 1);
        EXPECT_EQ(f->FirewallHost, "fw.example.org");
        EXPECT_EQ(f->FirewallPort, 2121u);
        EXPECT_EQ(f->KillOnTimeout, 0);
        EXPECT_EQ(f->Timeout, 300);
        EXPECT_EQ(p->GetListText(), "1110\tPOP3 Proxy\tDisabled");
        EXPECT_EQ(p->Delimiter, "%");
        // The IRC port's changed time-out is checked through the base pointer alone.
        EXPECT_EQ(ports[2]->Timeout, 90);
    });
    // Loaded as listening, the FTP port serves at once.
    Client c(ftpPort);
    // Receiving the FTP greeting with its line end on ftpPort shows that the reloaded port accepts
    // connections without StartListening being called.
    EXPECT_EQ(c.RecvUntil("\r\n"), std::string(ftp::kGreeting) + "\r\n");
}
