// The machine fingerprint and LAN addresses that the desktop markers carry. The fingerprint must
// equal the one the GPU node agent computes, so it is checked against sha256sum, not against
// our own hashing.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "deployment.h"
#include "desktop/localsrv/machine_info.h"

namespace krvn::localsrv {
namespace {

namespace fs = std::filesystem;
using namespace machine_detail;

// Runs a shell command and returns everything it printed to standard output; when popen fails the
// loop is skipped and the result is empty.
std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

// Writes the text byte for byte to a temporary file and hashes it with the external sha256sum
// tool, so the expected value never comes from the code under test; the first 32 hex characters
// are the first half of the 64-character digest.
std::string sha256sum_prefix32(const std::string& text) {
    std::string file = ::testing::TempDir() + "fp-input";
    std::ofstream(file, std::ios::binary) << text;
    return run("sha256sum '" + file + "'").substr(0, 32);
}

TEST(MachineFingerprint, IsTheFirstHalfOfSha256OverPrefixAndIdentity) {
    // Each identity is given FINGERPRINT_PREFIX in front before hashing, exactly as fingerprint_of
    // is expected to do, including for non-ASCII bytes.
    for (std::string raw : {"3d1219c7c4c5404aaa1f6d2a48adfda4", "mac:0242ac110002", "", "身份"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(fingerprint_of(raw), sha256sum_prefix32(deployment::FINGERPRINT_PREFIX + raw));
    }
}

TEST(MachineFingerprint, ThisMachineUsesItsMachineId) {
    // Shape is checked before the skip below, so hosts without a machine id still test the format:
    // 32 lower-case hex characters.
    std::string fp = machine_fingerprint();
    ASSERT_EQ(fp.size(), 32u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
    // Same two paths, in the same order, as the fingerprint is expected to read.
    std::string id = read_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
    if (id.empty()) GTEST_SKIP() << "no machine id on this system";
    EXPECT_EQ(fp, sha256sum_prefix32(deployment::FINGERPRINT_PREFIX + id));
    EXPECT_EQ(machine_fingerprint(), fp) << "stable within the process";
}

TEST(MachineFingerprint, MachineIdFiles) {
    fs::path dir = fs::path(::testing::TempDir()) / "machine-id-cases";
    fs::create_directories(dir);
    // Writes a case file with the given bytes, or deletes it when content is null, so a file left
    // by the previous case never leaks into the next.
    auto file = [&](const std::string& name, const char* content) {
        fs::path p = dir / name;
        if (content) std::ofstream(p, std::ios::binary) << content;
        else fs::remove(p);
        return p;
    };
    // The table pins the fallback rule: the second path is read only when the first does not
    // exist, while an existing first file that trims to nothing gives an empty id.
    struct Case {
        const char* name;
        const char* first;   // nullptr: the file does not exist
        const char* second;
        std::string expected;
    } cases[] = {
        {"first wins, white space trimmed", " \tabc123\n\n", "def", "abc123"},
        {"first missing", nullptr, "def\n", "def"},
        {"first empty: second not tried", "", "def", ""},
        {"first only white space", "\n  \n", "def", ""},
        {"neither", nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are rewritten or removed in each round.
        auto a = file("a", c.first), b = file("b", c.second);
        EXPECT_EQ(read_machine_id({a, b}), c.expected);
    }
    // A path that exists but cannot be read as a file gives nothing, not the second.
    EXPECT_EQ(read_machine_id({dir, file("b", "def")}), "");
}

TEST(MachineFingerprint, MacIdentity) {
    // The 48-bit value is printed as twelve zero-padded lower-case hex digits after "mac:", so 0x1
    // becomes 000000000001.
    EXPECT_EQ(mac_identity(0x0242ac110002ull), "mac:0242ac110002");
    EXPECT_EQ(mac_identity(0x1ull), "mac:000000000001");
    EXPECT_EQ(mac_identity(0xffffffffffffull), "mac:ffffffffffff");

    // Without a hardware address: one random address per process, with the multicast bit set
    // so it cannot collide with a real card's.
    std::string r = mac_identity(std::nullopt);
    // Four characters for "mac:" plus twelve hex digits.
    ASSERT_EQ(r.size(), 16u);
    ASSERT_TRUE(r.starts_with("mac:"));
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef", 4), std::string::npos) << r;
    // Bit 40 of the 48-bit value is the lowest bit of the first octet, e.g. 0x010000000000 >> 40
    // gives 1.
    EXPECT_TRUE((std::stoull(r.substr(4), nullptr, 16) >> 40) & 1) << r;
    EXPECT_EQ(mac_identity(std::nullopt), r);
}

TEST(MachineFingerprint, HardwareAddressIsOneOfTheMachinesCards) {
    std::set<std::uint64_t> cards;
    // Gathers every non-loopback interface address from sysfs, colons removed, as the set
    // hardware_address must choose from.
    for (const auto& entry : fs::directory_iterator("/sys/class/net")) {
        if (entry.path().filename() == "lo") continue;
        std::ifstream in(entry.path() / "address");
        std::string text;
        in >> text;
        std::string hex;
        for (char ch : text)
            if (ch != ':') hex += ch;
        // Only six-octet addresses count, and all-zero ones are ignored.
        if (hex.size() == 12 && hex != "000000000000") cards.insert(std::stoull(hex, nullptr, 16));
    }
    auto hw = hardware_address();
    // With no usable card, hardware_address must report nothing rather than invent an address.
    if (cards.empty()) {
        EXPECT_FALSE(hw.has_value());
        return;
    }
    ASSERT_TRUE(hw.has_value());
    EXPECT_TRUE(cards.count(*hw)) << std::hex << *hw;
}

TEST(LanIps, PrivateRangesOnlyFirstOccurrenceAtMostSixteen) {
    EXPECT_EQ(keep_lan_ips({"10.0.0.1", "172.15.255.255", "172.16.0.1", "172.31.255.254", "172.32.0.1",
                            "192.168.1.5", "192.169.0.1", "127.0.0.1", "169.254.1.1", "8.8.8.8", "10.0.0.1",
                            "not an address", "11.0.0.1", "192.167.1.1"}),
              (std::vector<std::string>{"10.0.0.1", "172.16.0.1", "172.31.255.254", "192.168.1.5"}));

    std::vector<std::string> many;
    for (int i = 1; i <= 20; ++i) many.push_back("10.1.1." + std::to_string(i));
    // Of twenty addresses only the first sixteen survive, in input order.
    auto kept = keep_lan_ips(many);
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(kept.front(), "10.1.1.1");
    EXPECT_EQ(kept.back(), "10.1.1.16");
}

// The resolver's answers for the host name, as getent sees them, filtered by the rule above.
TEST(LanIps, ThisMachineByItsHostName) {
    std::vector<std::string> answers;
    std::istringstream lines(run("getent ahostsv4 \"$(hostname)\""));
    // Each getent line starts with the address followed by a space, so the text before the first
    // space is the address.
    for (std::string line; std::getline(lines, line);) answers.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(lan_ips(), keep_lan_ips(answers));
}

}  // namespace
}  // namespace krvn::localsrv
