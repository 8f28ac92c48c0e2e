#pragma once
// CSettingsStore: the configuration values of the store as the objects that load and save
// them see it, without knowing who keeps the file (the application object does).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/RegStore.h"

// The configuration values of the store, as the objects that load and save them see it.
// Safe from any thread.
class CSettingsStore {
public:
    virtual ~CSettingsStore() = default;
    virtual uint32_t ReadNumber(const std::string& section, const std::string& name, uint32_t def) = 0;
    virtual std::string ReadText(const std::string& section, const std::string& name, const std::string& def) = 0;
    virtual bool WriteNumber(const std::string& section, const std::string& name, uint32_t value) = 0;
    virtual bool WriteText(const std::string& section, const std::string& name, const std::string& value) = 0;
    // A value as stored, for what a text cannot hold.
    virtual std::optional<CRegValue> ReadRawValue(const std::string& section, const std::string& name) = 0;
    virtual bool WriteRawValue(const std::string& section, const std::string& name, CRegValue value) = 0;
};

