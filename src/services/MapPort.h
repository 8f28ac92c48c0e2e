#pragma once
// CMapPort: a mapped link. Each client is forwarded untouched to the host and port that its
// own address selects in the mapping table, or to the default remote host. TCP clients get
// a relay session each; a UDP link runs a switch thread (started by the UDP side).

#include "platform/ThreadSafety.h"
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/Port.h"

class CMapping {
public:
    CMapping() = default;
    CMapping(std::string requesting, std::string mapped, unsigned port)
        : m_strRequestingHost(std::move(requesting)), m_strMappedHost(std::move(mapped)), m_nMappedPort(port) {}
    // "Host %s mapped to host %s on port %u"
    const std::string& GetDescription();

    std::string m_strRequestingHost;
    std::string m_strMappedHost;
    unsigned m_nMappedPort = 0;

private:
    std::string m_strDescription;
};

class CUDPSwitchLink;

class CMapPort : public CPort {
public:
    CMapPort();
    ~CMapPort() override;

    const char* TypeName() const override { return "CMapPort"; }
    // The most mappings a port section may declare; a larger count stops the start-up.
    static constexpr uint32_t kMaxMappings = 4096;
    void StartListening() override;
    void StopListening() override;
    const std::string& GetListText() override;
    void SaveSettings(const std::string& key) override;
    void LoadSettings(const std::string& key) override;

    // The table is read by the UDP switch's thread while the main thread may edit it; every
    // access goes through these, under the port's lock.
    CMapping* FindMapping(const std::string& clientAddress);
    void AddMapping(CMapping* mapping);
    void RemoveMapping(CMapping* mapping);
    size_t MappingCount();
    // Target for a client: its first mapping, else the default host when enabled.
    bool SelectTarget(const std::string& clientAddress, std::string& host, unsigned& port);
    // Runs edit with the table and default-host values locked (dialog stores).
    template <class F> void Edit(F&& edit) {
        tv::LockGuard<tv::Mutex> g(m_lock);
        edit();
    }

    std::list<std::unique_ptr<CMapping>> m_mappings;
    std::string DefaultHost;
    unsigned DefaultPort = 0;
    int32_t DefaultEnabled = 1;
    int32_t SocketType = 0;

    // The UDP side plugs in here: start a switch for this port, and stop it. The port holds
    // only the shared link, never the switch itself, so it cannot reach a switch whose
    // thread has ended, and the switch stops reading the port once the link is stopped.
    struct UdpHooks {
        std::shared_ptr<CUDPSwitchLink> (*start)(CMapPort& port) = nullptr;
        void (*stop)(CUDPSwitchLink& link) = nullptr;
    };
    static UdpHooks& Udp();

protected:
    CSession* NewSession(SOCKET accepted, const std::string& clientAddress) override;

private:
    tv::Mutex m_lock;
    std::shared_ptr<CUDPSwitchLink> m_pSwitch;
    CMapping* FindMappingLocked(const std::string& clientAddress) REQUIRES(m_lock);
    void StopSwitch();
};
