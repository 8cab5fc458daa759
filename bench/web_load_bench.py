#!/usr/bin/env python3
"""The poll cycle under web clients: the real program polls 32 simulated meters (tools/ulm-sim
over loopback TCP, every reply 10 ms after its request, current values only, as bench_parallel
polls them: a first cycle that walks 32 archives at that pace would take minutes)
while 50 logged-in clients each load the meters page and its data every 2 s. The cycle's
duration is the program's own figure (ulm12db_cycle_duration_seconds in /metrics, read once per
completed cycle); rounds without and with the clients alternate, so that a change of the shared
machine's load touches both alike."""
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webbench_util as wb  # noqa: E402

build = sys.argv[1]
METERS = 32
CLIENTS = 10 if wb.quick() else 50
PERIOD_S = 2.0
ROUNDS = 1 if wb.quick() else 3
CYCLES_PER_ROUND = 2 if wb.quick() else 6


def metric(text, name):
    m = re.search(rb'^' + name.encode() + rb'(?:\{\})? ([0-9.eE+-]+)$', text, re.M)
    return float(m.group(1)) if m else None


class Cycles:
    """Cycle durations as the program reports them, one per completed cycle."""

    def __init__(self, port):
        self.port = port
        self.seen = self.count()

    def scrape(self):
        return wb.request(self.port, 'GET', '/metrics', timeout=30)[2]

    def count(self):
        return metric(self.scrape(), 'ulm12db_cycles_total') or 0

    def collect(self, cycles):
        durations = []
        end = time.time() + 600 + 60 * cycles
        while len(durations) < cycles:
            if time.time() > end:
                raise AssertionError('the program completes no cycles')
            text = self.scrape()
            count = metric(text, 'ulm12db_cycles_total') or 0
            if count > self.seen:
                # A scrape may have missed a cycle between two; only the newest one is known.
                self.seen = count
                durations.append(metric(text, 'ulm12db_cycle_duration_seconds'))
            time.sleep(0.05)
        return durations


class Clients:
    """`n` logged-in clients, each loading /web/ and /web/api/meters every PERIOD_S, their
    starts spread over one period."""

    def __init__(self, port, n):
        self.port = port
        self.cookies = [wb.log_in(port) for _ in range(n)]
        self.stopping = threading.Event()
        self.latencies = []
        self.failures = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(k,), daemon=True) for k in range(n)]
        for t in self.threads:
            t.start()

    def run(self, k):
        if self.stopping.wait(PERIOD_S * k / len(self.cookies)):
            return
        while not self.stopping.is_set():
            t0 = time.monotonic()
            try:
                ok = all(wb.request(self.port, 'GET', path, cookie=self.cookies[k])[0] == 200
                         for path in ('/web/', '/web/api/meters'))
            except OSError:
                ok = False
            spent = time.monotonic() - t0
            with self.lock:
                self.latencies.append(spent)
                self.failures += not ok
            self.stopping.wait(max(0.0, PERIOD_S - spent))

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


def main():
    simulator_port = wb.free_port()
    addresses = ','.join(str(a) for a in range(1, METERS + 1))
    simulator = subprocess.Popen([os.path.join(build, 'ulm-sim'), '--history-hours', '2', '--reply-delay', '10',
                                  '--tcp', f'{simulator_port}:{addresses}'],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    devices = f'[Main]\r\nItems={METERS}\r\n' + ''.join(
        f'[{a}]\r\nDevNumber={5000 + a}\r\nNetAddr={a}\r\nConnType=2\r\nSockIP=127.0.0.1\r\n'
        f'SockPort={simulator_port}\r\nNPacket=500\r\nNRepeat=3\r\nSkipStat=1\r\n' for a in range(1, METERS + 1))
    program = None
    clients = None
    try:
        program = wb.Program(build, devices=devices, extra_ini='AutoStart=1\r\nQueryTimeout=0\r\n')
        program.start()
        cycles = Cycles(program.port)
        cycles.collect(2)  # the first cycles read the configurations and the history
        without, with_clients = [], []
        latencies, failures = [], 0
        for _ in range(ROUNDS):
            cycles.collect(1)  # a cycle begun before the round
            without += cycles.collect(CYCLES_PER_ROUND)
            clients = Clients(program.port, CLIENTS)
            cycles.collect(1)
            with_clients += cycles.collect(CYCLES_PER_ROUND)
            clients.stop()
            latencies += clients.latencies
            failures += clients.failures
            clients = None
        if failures:
            raise AssertionError(f'{failures} client refreshes failed')
        name = f'web.load.cycle_{METERS}_meters'
        a, b = wb.median(without), wb.median(with_clients)
        wb.report(f'{name}.with_{CLIENTS}_clients', b, 's')
        wb.report(f'{name}.reference_no_client', a, 's')
        wb.report(f'{name}.growth', (b / a - 1) * 100, '%')
        wb.report(f'{name}.growth.reference_goal', 5, '%')
        wb.report(f'web.load.client_refresh_{CLIENTS}_clients', wb.median(latencies) * 1000, 'ms')
    except Exception as e:
        wb.fail(repr(e), program)
    finally:
        if clients:
            clients.stop()
        if program:
            program.stop()
        simulator.terminate()
        simulator.wait()


main()
