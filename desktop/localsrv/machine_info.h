#pragma once
// What the page learns about this machine through the desktop markers: a stable fingerprint
// that the portal matches against the fingerprints its GPU nodes report (the node agent derives
// its own by the same rule, so the two must never drift apart), and the machine's LAN addresses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krvn::localsrv {

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over the deployment prefix and the
// machine's identity (machine id, else "mac:" and the hardware address).
std::string machine_fingerprint();

// The machine's own IPv4 addresses in the three private ranges, in the resolver's order,
// without repeats, at most 16.
std::vector<std::string> lan_ips();

// The steps of the two above, apart so each rule can be checked against chosen inputs.
namespace machine_detail {

// Content of the first existing file of `candidates`, surrounding white space removed; "" when
// none exists or it cannot be read. An empty first file ends the search.
std::string read_machine_id(const std::vector<std::filesystem::path>& candidates);

// Hardware address of the first interface that is not loopback and has a non-zero 48-bit
// address; nothing when there is none.
std::optional<std::uint64_t> hardware_address();

// "mac:%012x" for `hw`, or for a random 48-bit number with the multicast bit set (so it can
// never equal a real card's address), chosen once per process.
std::string mac_identity(std::optional<std::uint64_t> hw);

// The fingerprint of an identity text.
std::string fingerprint_of(std::string_view raw);

// Keeps the private-range IPv4 texts of `addresses`, first occurrence only, at most 16.
std::vector<std::string> keep_lan_ips(const std::vector<std::string>& addresses);

}  // namespace machine_detail

}  // namespace krvn::localsrv
