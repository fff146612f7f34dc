/*
 * Derives a machine fingerprint from the first machine-id file, or else from a network card's
 * hardware address. It hashes that identity behind the deployment prefix. LAN addresses come from
 * resolving the host's own name and keeping only the private IPv4 ranges. The machine_detail steps
 * are chained only by machine_fingerprint and lan_ips.
 */
#include "desktop/localsrv/machine_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "deployment.h"

namespace krvn::localsrv {

namespace fs = std::filesystem;

namespace machine_detail {

namespace {
std::string trim(std::string s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Two 32-bit draws are joined, masked to 48 bits, and bit 40 is set. Bit 40 is the lowest bit of
// the first octet, the group bit.
std::uint64_t random_node() {
    std::random_device rd;
    std::uint64_t n = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    return (n & 0xffffffffffffull) | (1ull << 40);
}
}  // namespace

// The search stops at the first existing path, even when that file is empty or cannot be opened.
// The next candidate is then never tried.
std::string read_machine_id(const std::vector<fs::path>& candidates) {
    for (const auto& p : candidates) {
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        std::ifstream in(p, std::ios::binary);
        if (!in) return {};
        std::ostringstream text;
        text << in.rdbuf();
        return trim(text.str());
    }
    return {};
}

std::optional<std::uint64_t> hardware_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::uint64_t> found;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        // Only AF_PACKET entries carry link-layer addresses; loopback is skipped.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen != 6) continue;
        std::uint64_t v = 0;
        // Octets are packed first-highest, so 00:11:22:33:44:55 gives 0x001122334455. An all-zero
        // address is skipped, and the loop ends at the first hit.
        for (int i = 0; i < 6; ++i) v = (v << 8) | ll->sll_addr[i];
        if (v != 0) found = v;
    }
    freeifaddrs(list);
    return found;
}

std::string mac_identity(std::optional<std::uint64_t> hw) {
    // Drawn once on the first call, whether or not a hardware address is passed.
    static const std::uint64_t fallback = random_node();
    char buf[32];
    // Zero-padded to 12 hex digits: 0x1122334455 gives "mac:001122334455".
    std::snprintf(buf, sizeof buf, "mac:%012llx", static_cast<unsigned long long>(hw ? *hw : fallback));
    return buf;
}

std::string fingerprint_of(std::string_view raw) {
    std::string input = std::string(deployment::FINGERPRINT_PREFIX) + std::string(raw);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Only the first 16 of the 32 digest bytes are used, high nibble first, giving 32 characters.
    for (unsigned i = 0; i < 16; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

std::vector<std::string> keep_lan_ips(const std::vector<std::string>& addresses) {
    std::vector<std::string> kept;
    for (const auto& text : addresses) {
        in_addr a{};
        if (inet_pton(AF_INET, text.c_str(), &a) != 1) continue;
        auto b = reinterpret_cast<const unsigned char*>(&a.s_addr);
        bool lan = b[0] == 10 || (b[0] == 192 && b[1] == 168) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
        if (!lan || std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
        kept.push_back(text);
        if (kept.size() == 16) break;
    }
    return kept;
}

}  // namespace machine_detail

std::string machine_fingerprint() {
    using namespace machine_detail;
    std::string raw = read_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
    if (raw.empty()) raw = mac_identity(hardware_address());
    return fingerprint_of(raw);
}

std::vector<std::string> lan_ips() {
    std::vector<std::string> answers;
    char name[256] = {};
    // The buffer is zeroed and one byte is kept back, so the name stays terminated even if it is
    // cut.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // The AF_INET hint makes each result a sockaddr_in. Repeats from several socket types are
    // removed later by keep_lan_ips.
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return {};
    for (addrinfo* r = res; r; r = r->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<const sockaddr_in*>(r->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) answers.emplace_back(text);
    }
    freeaddrinfo(res);
    return machine_detail::keep_lan_ips(answers);
}

}  // namespace krvn::localsrv
