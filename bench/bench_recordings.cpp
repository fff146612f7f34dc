// Recording throughput: a recording streamed to the real korvane in 8 MiB pieces over its local
// API, against writing the same pieces straight into the same folder, and korvane's peak
// resident memory while it does so (it must not grow with the recording's length).
// Needs a display for korvane's window: run under xvfb-run (bench/bench_recordings.sh).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/korvane_process.h"

using namespace krvn::test;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t MiB = 1024 * 1024;
// Every request body and every direct write is one piece of this size, so a 128 MiB recording
// takes 16 pieces and a 1024 MiB one takes 128; both sizes are whole multiples, so no piece is
// partial.
constexpr std::size_t PIECE = 8 * MiB;

// Members are built in declaration order: the temporary folder exists before the process starts on
// it, and the port is read from the process once it is constructed. The destructor sends SIGTERM
// and waits up to 15 s.
struct Korvane {
    TempDir appdata;
    KorvaneProcess proc{appdata.path(), {"--no-window"}};
    int port = proc.port();
    fs::path recdir() const { return appdata.path() / "Korvane" / "recordings"; }
    ~Korvane() {
        proc.signal(SIGTERM);
        proc.wait_exit(15s);
    }
};

std::unique_ptr<Korvane> instance;  // one korvane for the whole run, ended in main

// Created by the first benchmark that needs it and shared by every later one, so all sizes and
// both benchmarks use the same process and the same recordings folder.
Korvane& korvane() {
    if (!instance) instance = std::make_unique<Korvane>();
    return *instance;
}

// Built once and reused: the fixed seed gives the same pseudo-random bytes in every run, and
// because PIECE is a multiple of 8 the eight-byte steps fill every byte.
const std::string& piece_bytes() {
    static const std::string bytes = [] {
        std::string s(PIECE, '\0');
        std::mt19937_64 gen(42);
        for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
            auto v = gen();
            std::memcpy(s.data() + i, &v, 8);
        }
        return s;
    }();
    return bytes;
}

// One kept-alive connection, as the page's browser would use.
class Client {
public:
    // The socket connects in the constructor, and every post goes over that one connection as an
    // HTTP/1.1 request.
    explicit Client(int port) : port_(port), socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    nlohmann::json post(const std::string& target, std::string_view body) {
        bhttp::request<bhttp::span_body<const char>> req{bhttp::verb::post, target, 11};
        req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
        req.body() = {body.data(), body.size()};
        req.prepare_payload();
        bhttp::write(socket_, req);
        bhttp::response<bhttp::string_body> res;
        // buffer_ is a member so that bytes read past one response stay available for the next
        // read on the same connection.
        bhttp::read(socket_, buffer_, res);
        // Any status but 200 throws with the target, the status and the body; a body that is not
        // JSON makes parse throw.
        if (res.result_int() != 200) throw std::runtime_error(target + " -> " + std::to_string(res.result_int()) + " " + res.body());
        return nlohmann::json::parse(res.body());
    }

private:
    int port_;
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// The number after "Field:" in the status file: "VmRSS:   524288 kB" gives 524288, because stol
// skips the blanks and stops at the unit. The result is -1 when no line has the field.
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// User plus system CPU time the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold spaces
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the text after the closing parenthesis begins with the third
    // field, which makes the 14th and 15th the user and system ticks. At 100 ticks per second, 250
    // plus 50 ticks give 3.0 s.
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts a new peak: the kernel sets VmHWM back to the current resident size.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

struct Figures {
    double api_mbs = 0, direct_mbs = 0, korvane_cpu_s = 0;
    long rss_before_kib = 0, hwm_kib = 0;
};
std::map<std::size_t, Figures> results;  // by recording size in MiB

void BM_ApiRecording(benchmark::State& state) {
    Korvane& k = korvane();
    if (k.port == 0) {
        state.SkipWithError("korvane did not start");
        return;
    }
    const std::size_t total = static_cast<std::size_t>(state.range(0)) * MiB;
    for (auto _ : state) {
        // The peak is reset and the resident size read before connecting, so VmHWM read after the
        // stop is the highest resident size during this recording alone.
        reset_peak(k.proc.pid());
        long before = status_kib(k.proc.pid(), "VmRSS");
        Client client(k.port);
        double cpu0 = cpu_seconds(k.proc.pid());
        // The timed span runs from start through every chunk to stop, so the save made on stop
        // counts against throughput.
        auto t0 = std::chrono::steady_clock::now();
        std::string id = client.post("/desktop/recording/start", "{}")["id"];
        for (std::size_t sent = 0; sent < total; sent += PIECE) client.post("/desktop/recording/chunk?id=" + id, piece_bytes());
        auto saved = client.post("/desktop/recording/stop", nlohmann::json{{"id", id}}.dump());
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        if (saved["size"] != total) state.SkipWithError("saved size differs from the bytes sent");
        auto& f = results[total / MiB];
        // This counts megabytes of 10^6 bytes: 128 MiB is 134,217,728 bytes, which over 2.0 s
        // gives 67.1 MB/s.
        f.api_mbs = static_cast<double>(total) / 1e6 / secs;
        f.rss_before_kib = before;
        f.korvane_cpu_s = cpu_seconds(k.proc.pid()) - cpu0;
        f.hwm_kib = status_kib(k.proc.pid(), "VmHWM");
        state.counters["MB/s"] = f.api_mbs;
        state.counters["VmHWM_MiB"] = static_cast<double>(f.hwm_kib) / 1024.0;
        state.counters["korvane_cpu_s"] = f.korvane_cpu_s;
        fs::remove(saved["path"].get<std::string>());
    }
}

// The same pieces are written with plain write() into korvane's recordings folder, with the open
// and the close inside the timed span. The inner loop sends the rest of a piece again after a
// short write.
void BM_DirectWrite(benchmark::State& state) {
    Korvane& k = korvane();
    const std::size_t total = static_cast<std::size_t>(state.range(0)) * MiB;
    fs::path target = k.recdir() / "direct.bin";
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            state.SkipWithError("cannot create the file");
            return;
        }
        const std::string& piece = piece_bytes();
        for (std::size_t sent = 0; sent < total; sent += PIECE)
            for (std::size_t done = 0; done < piece.size();) {
                ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
                if (n <= 0) {
                    state.SkipWithError("write failed");
                    ::close(fd);
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
        ::close(fd);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        results[total / MiB].direct_mbs = static_cast<double>(total) / 1e6 / secs;
        state.counters["MB/s"] = results[total / MiB].direct_mbs;
        fs::remove(target);
    }
}

// Direct before API for each size, so both meet the disk in the same state.
BENCHMARK(BM_DirectWrite)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiRecording)->Arg(128)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectWrite)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiRecording)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// main is written out here instead of BENCHMARK_MAIN so that the table can be printed after every
// benchmark has run and the shared korvane is ended last.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-10s %10s %12s %7s %15s %15s %15s\n", "recording", "API MB/s", "direct MB/s", "ratio",
                "korvane CPU s", "RSS before MiB", "VmHWM MiB");
    // The ratio is API throughput over direct throughput, or 0 when no direct figure exists for
    // that size; the map prints sizes in ascending order.
    for (auto& [mib, f] : results)
        std::printf("%6zu MiB %10.1f %12.1f %7.2f %15.2f %15.1f %15.1f\n", mib, f.api_mbs, f.direct_mbs,
                    f.direct_mbs > 0 ? f.api_mbs / f.direct_mbs : 0.0, f.korvane_cpu_s, f.rss_before_kib / 1024.0,
                    f.hwm_kib / 1024.0);
    // Resetting runs Korvane's destructor, so the process gets SIGTERM and is waited for before
    // main returns.
    instance.reset();
    return 0;
}
