/*
 * Serves the gateway's figures and status over HTTP, and lets one running session be ended. Each
 * GET route first has onMain run ReadGatewayState, which gathers the ports, the dialler and the
 * DNS server's state into a GatewayState. MetricsText then writes those values and the metrics
 * counters as exposition text, and StatusJson writes them as the status page's JSON. The DELETE
 * route looks the session up in metrics::Sessions and ends it by posting a task to the session's
 * own strand. Log lines are forwarded to the console's event stream by the listener installed at
 * registration.
 */
#include "ui/StatusApi.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Metrics.h"
#include "core/Port.h"
#include "dialler/RASManager.h"
#include "dns/DNSServer.h"
#include "manager/App.h"
#include "manager/SessionManager.h"
#include "platform/Log.h"
#include "platform/Thread.h"
#include "ui/Console.h"
#include "ui/ConsoleEvents.h"

// After the gateway's own headers: it defines INVALID_SOCKET as a macro.
#include <httplib.h>

using nlohmann::json;

namespace ui {

namespace {

// The sessions table shows at most this many rows, the oldest first.
constexpr size_t kMaxTableRows = 500;

// The title of the confirmation question that the DELETE route returns with its 409 answer.
constexpr const char* kEndTitle = "End Session";

// A label value with `\`, `"` and line ends escaped.
std::string Label(const std::string& v) {
    // Escapes only what would end or break a quoted label value. For example, a"b becomes a\"b,
    // and a line end becomes the two characters \n.
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') out += '\\', out += c;
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Accumulates exposition text in order. Each Family writes the HELP and TYPE lines that must come
// before that family's samples, so callers call Family once and then Sample for each of its
// series.
class Exposition {
public:
    void Family(const char* name, const char* type, const char* help) {
        m_out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }
    // Uses %.17g so that a double is printed with enough digits to read back exactly. Integer
    // counters go through the uint64_t overload instead.
    void Sample(const std::string& name, const std::string& labels, double value) {
        m_out << name;
        if (!labels.empty()) m_out << '{' << labels << '}';
        char buf[64];
        // 64 bytes hold any %.17g double, whose longest form has about 24 characters.
        std::snprintf(buf, sizeof buf, "%.17g", value);
        m_out << ' ' << buf << '\n';
    }
    void Sample(const std::string& name, const std::string& labels, uint64_t value) {
        m_out << name;
        if (!labels.empty()) m_out << '{' << labels << '}';
        m_out << ' ' << value << '\n';
    }
    std::string Text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

std::string ServiceLabel(int s) { return std::string("service=\"") + metrics::ServiceName(s) + "\""; }

// The second field of statm is the count of resident pages. With 1000 pages of 4096 bytes this
// gives 4096000. An unreadable file gives 0.
uint64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Counts the entries of the process's descriptor folder. If opening or advancing the iterator
// fails, the count reached so far is returned, which is 0 when the folder cannot be opened.
uint64_t OpenDescriptors() {
    std::error_code ec;
    uint64_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

void SendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Returns the tab-separated field at index. For "a\tb\tc" and index 1, start lands just after the
// first tab and the result is "b". For the last field, find returns npos and substr takes the rest
// of the line. A field past the end gives "".
std::string Field(const std::string& line, int index) {
    size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = line.find('\t', start);
        if (start == std::string::npos) return "";
        ++start;
    }
    return line.substr(start, line.find('\t', start) - start);
}

}  // namespace

// Must run on the main thread, because it reads the ports, the dialler and the DNS state directly.
// The routes call it only through onMain.
GatewayState ReadGatewayState(CTorvaneApp& app) {
    GatewayState st;
    if (CSessionManager* sm = app.SessionManager()) {
        for (CPort* p : sm->Ports()) {
            GatewayState::Port port;
            port.number = p->PortNumber;
            port.type = Field(p->GetListText(), 1);
            port.service = metrics::ServiceName(metrics::ServiceOfType(p->TypeName()));
            port.reason = p->Failure();
            // A port that is not listening reads "disabled" whatever its failure text says. A
            // listening port with a failure reason reads "failed".
            port.state = !p->IsListening ? "disabled" : port.reason.empty() ? "listening" : "failed";
            st.ports.push_back(std::move(port));
        }
        // Sorted by port number, so that the metrics series and the JSON list keep a stable order
        // between calls.
        std::sort(st.ports.begin(), st.ports.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    }
    if (CRASManager* d = app.Dialler()) {
        st.dialStatus = d->StatusText();
        st.dialConnected = d->IsInstalled() && d->IsConnected();
    }
    const std::shared_ptr<CDNSServerState> dns = app.DNSState();
    // DNS counts as available only when its state object exists and its server thread id is
    // nonzero. This flag also chooses the text that CConsole::DNSStatus returns.
    st.dnsAvailable = dns && app.DNSServerThread() != 0;
    if (dns) {
        st.dnsEnabled = dns->m_bEnabled.load();
        st.dnsRunning = dns->m_bRunning.load();
        st.dnsPort = dns->m_nPort.load();
    }
    // get<std::string> throws if the "DNSStatus" entry is not a string, so this relies on
    // DNSStatus always filling that key with text.
    st.dnsText = CConsole::DNSStatus(dns.get(), st.dnsAvailable)["DNSStatus"].get<std::string>();
    return st;
}

std::string MetricsText(const GatewayState& state) {
    const metrics::Totals t = metrics::Sum();
    Exposition e;
    e.Family("torvane_sessions_open", "gauge", "Sessions open now, per service.");
    // Open sessions are started minus ended, held at 0 rather than wrapping if ended reads ahead
    // of started. These loops cover services below kOtherService, while StatusJson sums up to
    // kServiceCount.
    for (int s = 0; s < metrics::kOtherService; ++s)
        e.Sample("torvane_sessions_open", ServiceLabel(s), t.started[s] >= t.ended[s] ? t.started[s] - t.ended[s] : 0);
    e.Family("torvane_sessions_total", "counter", "Sessions started since start-up, per service.");
    for (int s = 0; s < metrics::kOtherService; ++s) e.Sample("torvane_sessions_total", ServiceLabel(s), t.started[s]);
    e.Family("torvane_session_bytes_total", "counter",
             "Bytes clients sent (up) and received (down) through the sessions, per service.");
    for (int s = 0; s < metrics::kOtherService; ++s) {
        e.Sample("torvane_session_bytes_total", ServiceLabel(s) + ",direction=\"up\"", t.up[s]);
        e.Sample("torvane_session_bytes_total", ServiceLabel(s) + ",direction=\"down\"", t.down[s]);
    }
    e.Family("torvane_refused_total", "counter", "Connections and requests refused, per kind.");
    for (int k = 0; k < metrics::kRefusalCount; ++k)
        e.Sample("torvane_refused_total", std::string("kind=\"") + metrics::RefusalName(k) + "\"", t.refused[k]);

    const metrics::DnsCounters& d = metrics::Dns();
    e.Family("torvane_dns_running", "gauge", "1 while the DNS server serves.");
    // The casts pick the uint64_t overload. A plain int would match both overloads equally and
    // fail to compile.
    e.Sample("torvane_dns_running", "", static_cast<uint64_t>(state.dnsRunning ? 1 : 0));
    e.Family("torvane_dns_queries_total", "counter", "DNS queries taken from allowed clients.");
    e.Sample("torvane_dns_queries_total", "", d.queries.load());
    e.Family("torvane_dns_answers_total", "counter", "DNS replies sent.");
    e.Sample("torvane_dns_answers_total", "", d.answers.load());
    e.Family("torvane_dns_cache_hits_total", "counter", "DNS queries answered from the cache.");
    e.Sample("torvane_dns_cache_hits_total", "", d.cacheHits.load());
    e.Family("torvane_dns_upstream_failures_total", "counter", "Upstream DNS lookups that failed.");
    e.Sample("torvane_dns_upstream_failures_total", "", d.upstreamFailures.load());
    e.Family("torvane_dns_upstream_latency_seconds", "histogram", "Time the upstream servers took to answer.");
    // Histogram buckets are cumulative. With two bounds and latency counts {3,2,1}, the buckets
    // read 3 and 5, +Inf reads 6, and _count is 6. The last latency slot, past kBuckets, holds
    // answers slower than every bound.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < metrics::DnsCounters::kBuckets.size(); ++i) {
        cumulative += d.latency[i].load();
        char le[32];
        std::snprintf(le, sizeof le, "le=\"%g\"", metrics::DnsCounters::kBuckets[i]);
        e.Sample("torvane_dns_upstream_latency_seconds_bucket", le, cumulative);
    }
    cumulative += d.latency[metrics::DnsCounters::kBuckets.size()].load();
    e.Sample("torvane_dns_upstream_latency_seconds_bucket", "le=\"+Inf\"", cumulative);
    // The sum is kept in microseconds and written in seconds, as the family's name says.
    e.Sample("torvane_dns_upstream_latency_seconds_sum", "", d.latencySumMicros.load() / 1e6);
    e.Sample("torvane_dns_upstream_latency_seconds_count", "", cumulative);

    e.Family("torvane_dial_connected", "gauge", "1 while the dial-up link is up.");
    e.Sample("torvane_dial_connected", "", static_cast<uint64_t>(state.dialConnected ? 1 : 0));
    e.Family("torvane_dial_status", "gauge", "The dialler's status line, as a label.");
    // The status line is carried in a label on a sample that is always 1, so it has to go through
    // Label's escaping.
    e.Sample("torvane_dial_status", "status=\"" + Label(state.dialStatus) + "\"", static_cast<uint64_t>(1));

    e.Family("torvane_port_state", "gauge", "Each configured port: 1 for its state (listening, failed or disabled).");
    for (const auto& p : state.ports) {
        // Each port gets one series per state, with exactly one of them set to 1. A port that
        // changes state therefore moves the 1 between series instead of creating a new series.
        for (const char* s : {"listening", "failed", "disabled"}) {
            e.Sample("torvane_port_state",
                     "port=\"" + std::to_string(p.number) + "\",service=\"" + p.service + "\",state=\"" + s + "\"",
                     static_cast<uint64_t>(p.state == s ? 1 : 0));
        }
    }
    e.Family("torvane_log_lines_dropped_total", "counter", "Log lines not written under a flood.");
    e.Sample("torvane_log_lines_dropped_total", "", tvlog::DroppedTotal());
    e.Family("process_open_fds", "gauge", "Open file descriptors of the gateway.");
    e.Sample("process_open_fds", "", OpenDescriptors());
    e.Family("process_resident_memory_bytes", "gauge", "Resident memory of the gateway in bytes.");
    e.Sample("process_resident_memory_bytes", "", ResidentBytes());
    return e.Text();
}

json StatusJson(const GatewayState& state) {
    const metrics::Totals t = metrics::Sum();
    json ports = json::array();
    for (const auto& p : state.ports)
        ports.push_back({{"port", p.number}, {"type", p.type}, {"service", p.service}, {"state", p.state}, {"reason", p.reason}});

    json perService = json::object();
    uint64_t open = 0, total = 0;
    // Open and total here sum every service up to kServiceCount. perService lists only the
    // services that have open sessions.
    for (int s = 0; s < metrics::kServiceCount; ++s) {
        const uint64_t now = t.started[s] >= t.ended[s] ? t.started[s] - t.ended[s] : 0;
        open += now;
        total += t.started[s];
        if (now > 0) perService[metrics::ServiceName(s)] = now;
    }
    uint64_t refused = 0;
    for (uint64_t r : t.refused) refused += r;

    json traffic = json::array();
    for (const auto& p : metrics::Traffic()) traffic.push_back({{"time", p.time}, {"up", p.up}, {"down", p.down}});

    auto entries = metrics::Sessions();
    // Sorted oldest first before the cut, so when there are more than kMaxTableRows sessions, the
    // newest ones are the ones left out.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a->m_nStartedMs < b->m_nStartedMs; });
    if (entries.size() > kMaxTableRows) entries.resize(kMaxTableRows);
    const uint64_t now = metrics::NowMs();
    json table = json::array();
    for (const auto& e : entries) {
        std::string host, address;
        unsigned port = 0;
        e->Target(host, address, port);
        // Formats the target as "host:port", adding " (address)" only when the resolved address
        // differs from the host. When there is no host, the target is the " (address)" part alone,
        // or "" when there is no address either.
        std::string target = host.empty() ? "" : host + ":" + std::to_string(port);
        if (!address.empty() && address != host) target += " (" + address + ")";
        table.push_back({{"id", e->m_nStrand},
                         {"client", e->m_strClient},
                         {"service", metrics::ServiceName(e->m_nService)},
                         {"target", target},
                         {"up", e->m_nUp.load(std::memory_order_relaxed)},
                         {"down", e->m_nDown.load(std::memory_order_relaxed)},
                         {"age", (now - e->m_nStartedMs) / 1000}});
    }
    const metrics::DnsCounters& d = metrics::Dns();
    return {
        {"ports", ports},
        {"sessions", {{"open", open}, {"total", total}, {"refused", refused}, {"perService", perService}}},
        {"traffic", traffic},
        {"trafficStep", metrics::kTrafficStepSeconds},
        {"dns",
         {{"running", state.dnsRunning},
          {"enabled", state.dnsEnabled},
          {"port", state.dnsPort},
          {"text", state.dnsText},
          {"queries", d.queries.load()},
          {"answers", d.answers.load()}}},
        {"dialler", {{"status", state.dialStatus}, {"connected", state.dialConnected}}},
        {"log", tvlog::Recent()},
        {"table", table},
        {"tableLimit", kMaxTableRows},
    };
}

// The route lambdas hold app by reference, so app must outlive the server. The log listener keeps
// events alive through its shared_ptr copy.
void RegisterStatusRoutes(httplib::Server& server, CTorvaneApp& app, OnMainFn onMain,
                          std::shared_ptr<CConsoleEvents> events) {
    // Log lines reach open status pages as they are written.
    tvlog::SetListener([events](const std::string& line) { events->Publish("log", json{{"line", line}}.dump()); });

    server.Get("/metrics", [&app, onMain](const httplib::Request&, httplib::Response& res) {
        GatewayState st;
        // onMain returns false when the main thread can no longer run the read. The route then
        // answers 503 instead of serving an empty state.
        if (!onMain([&] { st = ReadGatewayState(app); })) {
            SendJson(res, 503, {{"error", "the gateway is stopping"}});
            return;
        }
        res.set_content(MetricsText(st), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/api/status", [&app, onMain](const httplib::Request&, httplib::Response& res) {
        GatewayState st;
        if (!onMain([&] { st = ReadGatewayState(app); })) {
            SendJson(res, 503, {{"error", "the gateway is stopping"}});
            return;
        }
        SendJson(res, 200, StatusJson(st));
    });
    // The id is limited to 10 digits, so stoull cannot overflow or throw on it.
    server.Delete(R"(/api/sessions/(\d{1,10}))", [](const httplib::Request& req, httplib::Response& res) {
        const unsigned long long id = std::stoull(req.matches[1].str());
        std::shared_ptr<metrics::SessionEntry> entry;
        // If more than one entry carries the id, the last one found is used. Holding the
        // shared_ptr keeps the entry alive after it leaves the table.
        for (const auto& e : metrics::Sessions())
            if (e->m_nStrand == id) entry = e;
        if (!entry) {
            SendJson(res, 404, {{"error", "the session has ended"}});
            return;
        }
        // Parsing does not throw. Malformed JSON gives a discarded value that is not an object, so
        // it counts as unconfirmed and gets the 409 question.
        const json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
        const bool confirmed = body.is_object() && body.contains("confirmed") && body["confirmed"].is_boolean() &&
                               body["confirmed"].get<bool>();
        if (!confirmed) {
            std::string host, address;
            unsigned port = 0;
            entry->Target(host, address, port);
            std::string text = "End the " + std::string(metrics::ServiceName(entry->m_nService)) + " session of " + entry->m_strClient;
            if (!host.empty()) text += " to " + host + ":" + std::to_string(port);
            text += "?\nIts client's connection will be closed.";
            SendJson(res, 409, {{"title", kEndTitle}, {"text", text}});
            return;
        }
        // The session ends on its own strand; one that has ended meanwhile is left alone.
        const bool posted = PostTask(entry->m_nStrand, [entry] {
            // m_endOnStrand is checked again on the strand, because the session may have ended
            // after the lookup.
            if (entry->m_endOnStrand) entry->m_endOnStrand();
        });
        // PostTask failing means the strand is gone, so the session is reported as ended, just as
        // when it was not found.
        if (!posted) {
            SendJson(res, 404, {{"error", "the session has ended"}});
            return;
        }
        // 202 means the end has been queued, not that it is done. The page should see the session
        // leave the table on a later status read.
        SendJson(res, 202, {{"ending", entry->m_nStrand}});
    });
}

}  // namespace ui
