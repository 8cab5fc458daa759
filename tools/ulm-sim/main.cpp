// ulm-sim: simulated flow meters on TCP ports and pseudo-terminals, for tests, benchmarks and
// the demo.
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "Simulator.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) {
    g_stop = 1;
}

const char* kUsage = R"(ulm-sim: simulated flow meters for Ulm12DB

Usage: ulm-sim [options] LINE...

Lines (each may be given several times; ADDRS is a comma list of meter addresses, default 1):
  --tcp PORT[:ADDRS]      meters behind an Ethernet-to-serial converter on 127.0.0.1:PORT
                          (PORT 0 picks a free port)
  --pty LINK[:ADDRS]      meters on a serial line: a pseudo-terminal reachable as LINK
  --modem LINK[:ADDRS]    meters behind a telephone modem on a pseudo-terminal LINK
                          (answers ATZ, ATDT/ATDP, +++, ATH0)

Options (apply to the lines and meters named after them):
  --baud N                pace pseudo-terminal lines at N baud (10 bits per byte)
  --reply-delay MS        every reply of the lines after it starts MS after its request
  --shared-bus            every connection to the --tcp lines after it hears every reply of
                          their meters (a converter that forwards its bus to all sessions)
  --answers LIST          modem answers to successive dials: connect, busy, nocarrier, silent
                          (the last repeats; default connect)
  --dial-delay MS         time from a dial command to its answer (default 2500)
  --history-hours N       archive history written before the start (default 1200)
  --speed X               simulated seconds per real second (default 1; 3600 = an hour a second;
                          0 freezes the meters)
  --fault CLASS=P         answer with a fault with probability P; CLASS is one of noreply, noise,
                          complement, checksum, oversize, late, drop, wrongaddress
  --late-ms MS            delay of a late reply (default 300)
  --seed N                seed of the fault generator
  --peer KIND             what the following --tcp lines are: meters (default), or a hostile
                          peer: noise (random bytes without end), drip (one 0x00 every 100 ms),
                          silent (accepts, never answers), reset (resets every connection)

The simulator prints one line per started line (its port or device) and runs until SIGINT or
SIGTERM; then it prints how many requests it served and how many of them talked over a line
whose meter was still answering (a client that does not wait for replies, or two clients on
one line). For the program's demo, point a device at the line: connection type Ethernet with
SockIP 127.0.0.1 and the port, or a serial port whose [Ports] COM<N> names the LINK.

Example: ulm-sim --speed 60 --tcp 10001:1,2,3 --baud 9600 --pty /tmp/ulm/ttyULM0:4 --modem /tmp/ulm/ttyMODEM0:5
)";

// Turns a list such as "1,2,3" into three copies of base that differ only in address, and an empty
// list into one meter at address 1. atoi gives 0 for text that is not a number, and the cast keeps
// only the low 8 bits, so "257" becomes address 1 and "1,,2" yields a meter at address 0.
std::vector<sim::MeterConfig> metersOf(const std::string& list, const sim::MeterConfig& base) {
    std::vector<sim::MeterConfig> meters;
    std::stringstream ss(list.empty() ? "1" : list);
    std::string item;
    while (std::getline(ss, item, ',')) {
        sim::MeterConfig m = base;
        m.address = static_cast<std::uint8_t>(std::atoi(item.c_str()));
        meters.push_back(m);
    }
    return meters;
}

// Gives "10001:1,2,3" head "10001" and list "1,2,3". A colon-free "/tmp/ulm/ttyULM0" keeps the
// whole argument as head with an empty list, which metersOf turns into address 1.
void splitLineArgument(const std::string& argument, std::string* head, std::string* addrs) {
    const auto colon = argument.rfind(':');
    // A path may not hold a colon-free address list; "PORT:ADDRS" and "LINK:ADDRS" both split at
    // the last colon.
    if (colon == std::string::npos) {
        *head = argument;
        // Cleared so that whatever the caller's string held before does not pass for an address
        // list.
        addrs->clear();
    } else {
        *head = argument.substr(0, colon);
        *addrs = argument.substr(colon + 1);
    }
}

// Items are kept as written, without trimming, and an empty string gives no items at all.
std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(item);
    return out;
}

}  // namespace

// Arguments are read left to right, and each line starts as soon as its --tcp, --pty or --modem is
// read. Settings therefore reach only the lines named after them: "--baud 9600 --pty A --pty B"
// paces both lines, while "--pty A --baud 9600" leaves A unpaced.
int main(int argc, char** argv) {
    sim::Simulator simulator;
    sim::MeterConfig meterBase;
    int baud = 0;
    int replyDelay = 0;
    bool sharedBus = false;
    sim::ModemConfig modem;
    sim::Peer peer = sim::Peer::Meters;
    int lines = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and advances i past it, so the loop does not read it again as an
        // option; an option at the end of the command line exits with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ulm-sim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        std::string error;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--baud") {
            baud = std::atoi(value().c_str());
        } else if (a == "--reply-delay") {
            replyDelay = std::atoi(value().c_str());
        } else if (a == "--shared-bus") {
            sharedBus = true;
        } else if (a == "--answers") {
            modem.answers = splitList(value());
        } else if (a == "--dial-delay") {
            modem.dialDelayMs = std::atoi(value().c_str());
        } else if (a == "--history-hours") {
            meterBase.historyHours = std::atoi(value().c_str());
        } else if (a == "--speed") {
            meterBase.speed = std::atof(value().c_str());
        } else if (a == "--late-ms") {
            simulator.faults().setLateMs(std::atoi(value().c_str()));
        } else if (a == "--seed") {
            simulator.faults().reseed(std::uint32_t(std::atoi(value().c_str())));
        } else if (a == "--fault") {
            const std::string v = value();
            const auto eq = v.find('=');
            const auto fault = sim::faultByName(v.substr(0, eq));
            // With no '=', substr(0, npos) looks up the whole value, so a bare known class name
            // passes faultByName; the npos test keeps eq + 1 from being used as an offset in that
            // case.
            if (!fault || eq == std::string::npos) {
                std::fprintf(stderr, "ulm-sim: bad --fault %s\n", v.c_str());
                return 2;
            }
            simulator.faults().setProbability(*fault, std::atof(v.c_str() + eq + 1));
        } else if (a == "--peer") {
            const std::string v = value();
            bool known = false;
            // Compares the value with the name of each Peer; the match holds for every later --tcp
            // line until another --peer replaces it.
            for (auto p : {sim::Peer::Meters, sim::Peer::NoiseStream, sim::Peer::Drip,
                           sim::Peer::Silent, sim::Peer::ResetOnAccept})
                if (v == sim::peerName(p)) {
                    peer = p;
                    known = true;
                }
            if (!known) {
                std::fprintf(stderr, "ulm-sim: bad --peer %s\n", v.c_str());
                return 2;
            }
        } else if (a == "--tcp" || a == "--pty" || a == "--modem") {
            std::string head, addrs;
            splitLineArgument(value(), &head, &addrs);
            sim::LineConfig line;
            // The hostile peer and the shared bus apply only to TCP lines, and pacing applies only
            // to pseudo-terminals, whatever options came before.
            line.tcp = a == "--tcp";
            if (line.tcp) line.peer = peer;
            if (line.tcp)
                line.tcpPort = std::atoi(head.c_str());
            else
                line.ptyLink = head;
            line.baud = line.tcp ? 0 : baud;
            line.replyDelayMs = replyDelay;
            line.sharedBus = line.tcp && sharedBus;
            // Every line gets a copy of the current modem settings, but only --modem lines enable
            // them, so --answers and --dial-delay have no effect on other lines.
            line.modem = modem;
            line.modem.enabled = a == "--modem";
            line.meters = metersOf(addrs, meterBase);
            // A line that cannot start ends the program with status 1; lines already started are
            // stopped by the simulator's destructor.
            if (!simulator.addLine(line, &error)) {
                std::fprintf(stderr, "ulm-sim: %s\n", error.c_str());
                return 1;
            }
            // The new line is the last one, so its index is count minus one; its port is read back
            // because port 0 asks for any free port.
            const std::size_t k = simulator.lineCount() - 1;
            if (line.tcp)
                std::printf("tcp 127.0.0.1:%d meters %s\n", simulator.tcpPort(k),
                            addrs.empty() ? "1" : addrs.c_str());
            else
                std::printf("%s %s meters %s\n", line.modem.enabled ? "modem" : "pty",
                            simulator.ptyPath(k).c_str(), addrs.empty() ? "1" : addrs.c_str());
            // Flushed at once so that a process reading stdout through a pipe learns each port or
            // device before the simulator starts waiting.
            std::fflush(stdout);
            ++lines;
        } else {
            std::fprintf(stderr, "ulm-sim: unknown argument %s\n\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // Without any line there is nothing to serve, so the program prints usage to stderr and exits
    // with status 2.
    if (lines == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // The handlers are installed only after every line has started, so a signal during setup still
    // ends the process the default way.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!g_stop) ::usleep(100000);
    // Stopping every line before reading the counters means no request is still being counted when
    // the totals are printed.
    simulator.stop();
    std::printf("served %llu requests; %llu came while their line was still answering\n",
                static_cast<unsigned long long>(simulator.requestsServed()),
                static_cast<unsigned long long>(simulator.overlaps()));
    return 0;
}
