#pragma once
// CPort: one configured service, a TCP listening socket with the service's settings. Ports
// live on the main strand, but every loop thread accepts from a port's socket itself: the
// loop that takes a connection makes its session (NewSession runs there) and starts its
// strand there. Stopping a port stops every loop's accepting before it returns. Port
// classes register themselves by their stored "PortType" name.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/GatewayHost.h"
#include "core/SafeSocket.h"

class CSession;

class CPort : public CSafeSocket {
public:
    CPort() = default;
    ~CPort() override;

    virtual void StartListening();
    virtual void StopListening();
    virtual const std::string& GetListText() { return m_strListText; }
    // Why the port could not listen when it last tried; empty while it listens or is off.
    const std::string& Failure() const { return m_strFailure; }
    // Runs the port's settings dialog; 1 = OK. Without a dialog it accepts as it is.
    virtual int Configure() { return 1; }
    // Writes the port's values in the stored order: "PortType", "PortNumber",
    // "IsListening", the service's own values, "KillOnTimeout", "Timeout".
    virtual void SaveSettings(const std::string& key);
    virtual void LoadSettings(const std::string&) {}
    // The stored class name ("PortType").
    virtual const char* TypeName() const { return ""; }

    // The running gateway; set by the session manager before the settings are loaded.
    void SetHost(CGatewayHost* host) { m_pHost = host; }
    CGatewayHost* Host() const { return m_pHost; }

    unsigned PortNumber = 0;
    int32_t IsListening = 1;
    int32_t Timeout = 180;
    int32_t KillOnTimeout = 0;

    // Listen backlog. A full accept queue makes Linux drop connection attempts, which
    // stalls clients for a second or more, so the queue is sized for bursts.
    static constexpr int kBacklog = 1024;

    // The log's line for a port of that type and number that could not start.
    static void LogFailure(unsigned number, const char* typeName, const std::string& reason);

    // Factories by "PortType" name.
    using Factory = std::function<CPort*()>;
    static void RegisterClass(const std::string& typeName, Factory factory);
    static CPort* CreateByName(const std::string& typeName);

protected:
    std::string m_strListText;
    CGatewayHost* m_pHost = nullptr;

    // The session for one accepted connection, or null to refuse it (it is then closed).
    // Runs on the loop thread that accepted the connection.
    virtual CSession* NewSession(SOCKET accepted, const std::string& clientAddress) = 0;
    // The service's own values, written between "IsListening" and "KillOnTimeout".
    virtual void SaveServiceValues(const std::string&) {}
    // Formats "%u\t<service>\t<Enabled|Disabled>" into the list text.
    const std::string& FormatListText(const std::string& service);
    // Reads the four values common to every port.
    void LoadCommon(const std::string& key, unsigned port, int32_t kill, int32_t timeout);

private:
    std::string m_strFailure;
    // What each session gets from its port, as the port was when it started listening.
    struct SessionValues {
        int32_t killOnTimeout;
        int32_t timeout;
        CGatewayHost* host;
        int service;       // for the session's figures and log line
        unsigned port;
    };
    // One accepted connection, on the loop that took it.
    void Accepted(SOCKET handle, uint32_t peerAddress, const SessionValues& values);
};

// Registers a port class at start-up: TORVANE_REGISTER_PORT(CTelnetPort)
#define TORVANE_REGISTER_PORT(Class)                                                       \
    namespace {                                                                            \
    const bool Class##_registered = (CPort::RegisterClass(#Class, [] { return new Class(); }), true); \
    }
