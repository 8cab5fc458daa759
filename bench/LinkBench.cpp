// Link speed against the meter simulator: requests per second and a complete first visit over
// loopback TCP (with a minimal raw-socket client as the reference), and the time per request at
// 9600 baud over a paced pseudo-terminal against the wire time of its bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstring>

#include "BenchUtil.h"
#include "SimFrame.h"
#include "Simulator.h"
#include "link/Tmod07.h"

namespace {

// command and sub pick the Tmod07 call that runWithLink makes; data is the request body.
struct Req {
    std::uint8_t command, sub;
    std::vector<std::uint8_t> data;
    int replyData;
};

// The requests of a complete first visit: identification, 8 register and 32 settings blocks,
// the 5 current-value reads, the archive pointers, and both rings walked in 16-byte halves.
std::vector<Req> firstVisit() {
    std::vector<Req> r;
    // Identification is command 0 with no data.
    r.push_back({0, 0, {}, 13});
    // Register blocks take a one-byte address, 16 × k, and a length of 16.
    for (int k = 0; k < 8; ++k) r.push_back({15, 2, {std::uint8_t(16 * k), 16}, 16});
    // Settings addresses take two bytes, high byte first; for example, k = 31 gives 496, sent as
    // {1, 240, 16}.
    for (int k = 0; k < 32; ++k)
        r.push_back({15, 1, {std::uint8_t((16 * k) >> 8), std::uint8_t(16 * k), 16}, 16});
    r.push_back({12, 1, {0, 180, 4}, 4});
    r.push_back({15, 2, {8, 16}, 16});
    r.push_back({15, 2, {16, 8}, 8});
    r.push_back({15, 2, {22, 8}, 8});
    r.push_back({15, 2, {28, 4}, 4});
    r.push_back({15, 2, {40, 12}, 12});
    // Each 32-byte record is read as two 16-byte halves; the first record of the 0x4000 ring reads
    // 0x4000, then 0x4010.
    auto ring = [&](int first, int records) {
        for (int k = 0; k < records; ++k)
            for (int half = 0; half < 2; ++half) {
                const int a = first + 32 * k + 16 * half;
                r.push_back({15, 3, {std::uint8_t(a >> 8), std::uint8_t(a), 16}, 16});
            }
    };
    // The two rings add 2 × (1080 + 366) = 2892 requests to the 47 before them.
    ring(0x4000, 1080);
    ring(0xD000, 366);
    return r;
}

// Dispatch is by command, then sub: 0 identifies, 12 reads measurements, sub 2 reads registers,
// sub 1 reads settings and anything else reads the archive, always at address 1. A link error is
// printed, and the run carries on.
void runWithLink(Tmod07& link, const std::vector<Req>& reqs) {
    std::uint8_t out[80];
    for (const Req& q : reqs) {
        if (q.command == 0) {
            link.Identify(1);
        } else if (q.command == 12) {
            // Rebuilds the two-byte address, high byte first, from data[0] and data[1].
            link.ReadMeasurements(1, std::uint16_t(q.data[0] << 8 | q.data[1]), q.data[2], out);
        } else if (q.sub == 2) {
            link.ReadRegisters(1, q.data[0], q.data[1], out);
        } else if (q.sub == 1) {
            link.ReadSettings(1, std::uint16_t(q.data[0] << 8 | q.data[1]), q.data[2], out);
        } else {
            link.ReadArchive(1, std::uint16_t(q.data[0] << 8 | q.data[1]), q.data[2], out);
        }
        if (link.ErrorCode() != 0) std::fprintf(stderr, "link error %d\n", link.ErrorCode());
    }
}

// The least a client can do: blocking socket, one send, reads until the frame is complete.
void runRaw(int fd, const std::vector<Req>& reqs) {
    std::uint8_t buf[128];
    for (const Req& q : reqs) {
        const auto frame = sim::buildRequest(1, q.command, q.sub, q.data);
        ::send(fd, frame.data(), frame.size(), 0);
        // want starts at 7; once byte 5 has arrived it becomes that byte plus 7, so 16 data bytes
        // give 23.
        std::size_t got = 0, want = 7;
        while (got < want) {
            const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
            // An error or a closed connection ends the whole run, not only this request.
            if (n <= 0) return;
            got += std::size_t(n);
            if (got >= 6) want = std::size_t(buf[5]) + 7;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    sim::Simulator simulator;
    sim::MeterConfig meter;
    meter.speed = 0;
    sim::LineConfig tcp;
    tcp.meters = {meter};
    std::string error;
    if (!simulator.addLine(tcp, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const auto port = std::uint16_t(simulator.tcpPort(0));
    const auto visit = firstVisit();

    Tmod07 link;
    link.SetTcpMode(true);
    link.SetHost(QStringLiteral("127.0.0.1"));
    link.SetTcpPort(port);
    link.SetPacketTimeout(150);
    link.SetByteTimeout(100);
    link.SetTries(10);
    link.Open(0, 0);

    // 2000 identical register reads give the round-trip rate of a single request; the link stays
    // open through all the runs.
    const std::vector<Req> single(2000, Req{15, 2, {8, 16}, 16});
    const double singleSec = bench::medianSeconds(5, [&] { runWithLink(link, single); });
    bench::print("link.requests_per_second_tcp", double(single.size()) / singleSec, "req/s");

    const double visitSec = bench::medianSeconds(5, [&] { runWithLink(link, visit); });
    bench::print("link.first_visit_tcp", visitSec, "s");
    bench::print("link.first_visit_requests", double(visit.size()), "requests");

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const double rawSec = bench::medianSeconds(5, [&] { runRaw(fd, visit); });
    ::close(fd);
    bench::print("link.first_visit_tcp.reference_raw_socket", rawSec, "s");
    // A ratio above 1 is the time the link adds over the minimal client.
    bench::print("link.first_visit_tcp.ratio_to_reference", visitSec / rawSec, "x");

    // 9600 baud over a paced pseudo-terminal.
    sim::LineConfig pty;
    pty.tcp = false;
    pty.baud = 9600;
    pty.meters = {meter};
    if (!simulator.addLine(pty, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The pseudo-terminal line is the second line added, index 1.
    const QString path = QString::fromStdString(simulator.ptyPath(1));
    Tmod07 serial;
    // The namer maps any port number to the pty path, so Open(1, 9600) reaches the simulator.
    serial.SetPortNamer([path](int) { return path; });
    serial.SetPacketTimeout(400);
    serial.SetByteTimeout(100);
    serial.SetTries(5);
    serial.Open(1, 9600);
    const std::vector<Req> regs(100, Req{15, 2, {8, 16}, 16});
    const double serialSec = bench::medianSeconds(3, [&] { runWithLink(serial, regs); });
    // Ten bit times per byte: 32 bytes × 10 / 9600 ≈ 33.3 ms per request.
    const double wire = (9 + 7 + 16) * 10.0 / 9600.0;  // request 9 bytes, reply 23
    bench::print("link.request_9600_baud", serialSec / double(regs.size()) * 1000, "ms");
    bench::print("link.request_9600_baud.reference_wire_time", wire * 1000, "ms");
    // The measured time per request divided by the wire time of its bytes.
    bench::print("link.request_9600_baud.ratio_to_wire", serialSec / double(regs.size()) / wire,
                 "x");
    simulator.stop();
    return 0;
}
