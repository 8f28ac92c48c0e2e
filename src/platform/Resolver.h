#pragma once
// Host lookups that never block a strand: forward (name to IPv4 address) and reverse
// (address to name) lookups run on a small pool of lookup threads, and each result is posted
// back to the strand that asked. Dropping the returned handle cancels the lookup: a result
// that arrives afterwards is thrown away, never delivered to an object that has gone.
//
// Errors are the lookup numbers of the Windows Sockets table: 11001 not found, 11002 try
// again, 11004 no data.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using LookupHandle = std::shared_ptr<void>;

// done(0, address in network order) or done(error, 0), on the calling strand.
LookupHandle LookupHostAddressAsync(const std::string& host, std::function<void(int, uint32_t)> done);
// Every IPv4 address of host, each once: done(0, addresses in network order) or
// done(error, {}), on the calling strand.
LookupHandle LookupHostAddressesAsync(const std::string& host,
                                      std::function<void(int, const std::vector<uint32_t>&)> done);
// done(0, name) or done(error, ""), on the calling strand. An address without a name is 11001.
LookupHandle LookupHostNameAsync(uint32_t networkOrder, std::function<void(int, const std::string&)> done);
