#pragma once
// CPort: one configured service, a TCP listening socket with the service's settings. Ports
// live on the main thread; each accepted connection is handed to a new session thread as a
// bare handle. Port classes register themselves by their stored "PortType" name.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/SafeSocket.h"

class CSession;

class CPort : public CSafeSocket {
public:
    CPort() = default;
    ~CPort() override = default;

    virtual void StartListening();
    virtual void StopListening();
    virtual const std::string& GetListText() { return m_strListText; }
    // Runs the port's settings dialog; 1 = OK. Without a dialog it accepts as it is.
    virtual int Configure() { return 1; }
    virtual void SaveSettings(const std::string&) {}
    virtual void LoadSettings(const std::string&) {}
    // The stored class name ("PortType").
    virtual const char* TypeName() const { return ""; }

    unsigned PortNumber = 0;
    int32_t IsListening = 1;
    int32_t Timeout = 180;
    int32_t KillOnTimeout = 0;

    // Listen backlog. A full accept queue makes Linux drop connection attempts, which
    // stalls clients for a second or more, so the queue is sized for bursts.
    static constexpr int kBacklog = 1024;

    // Factories by "PortType" name.
    using Factory = std::function<CPort*()>;
    static void RegisterClass(const std::string& typeName, Factory factory);
    static CPort* CreateByName(const std::string& typeName);

protected:
    std::string m_strListText;
    // Formats "%u\t<service>\t<Enabled|Disabled>" into the list text.
    const std::string& FormatListText(const std::string& service);
    // Writes and reads the four values common to every port.
    void SaveCommon(const std::string& key);
    void LoadCommon(const std::string& key, unsigned port, int32_t kill, int32_t timeout);
    // Starts a session for a handle accepted by this port (the accept pattern of every
    // port): SetTimeout with the port's values, then its thread. A session whose thread
    // cannot start is deleted with its handle.
    void StartSession(CSession* session);
    // Accepts one connection as a bare handle; INVALID_SOCKET when there is none.
    SOCKET TryAccept();
};

// Registers a port class at start-up: TORVANE_REGISTER_PORT(CTelnetPort)
#define TORVANE_REGISTER_PORT(Class)                                                       \
    namespace {                                                                            \
    const bool Class##_registered = (CPort::RegisterClass(#Class, [] { return new Class(); }), true); \
    }
