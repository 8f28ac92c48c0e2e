#include "dialler/RASManager.h"

#include "platform/Thread.h"

namespace {
std::atomic<CRASManager*> g_instance{nullptr};
}

CRASManager::CRASManager() { g_instance.store(this); }

CRASManager::~CRASManager() {
    CRASManager* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

CRASManager* CRASManager::Instance() { return g_instance.load(); }

bool CRASManager::IsExcludedSite(const std::string&) const { return false; }

void CRASManager::RequestLink(const std::string&, std::function<void(int, const std::string&)> done) {
    // Without a backend there is nothing to dial: the connection goes ahead as it is.
    done(0, std::string());
}

void CRASManager::ResetIdleTimer() {
    m_nIdleDeadline.store(GetTickCount32() + static_cast<uint32_t>(m_nDisconnectAfter) * 60000u);
    m_nResets.fetch_add(1);
}

void CRASManager::LoadSettings() {}
void CRASManager::SaveSettings() {}
