"""What the web view's Python benchmarks share: the real program in a temporary folder with one
web user, logging in over HTTP, and the "bench <name>: <value> <unit>" lines."""
import http.client
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

USER = 'dispatcher'
PASSWORD = 'bench password'


def quick():
    q = os.environ.get('ULM_BENCH_QUICK', '')
    return q not in ('', '0')


def report(name, value, unit):
    print(f'bench {name}: {value:.4g} {unit}', flush=True)


def median(values):
    return statistics.median(values) if values else float('nan')


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        try:
            result = predicate()
            if result:
                return result
        except Exception:
            pass
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


def request(port, method, path, cookie=None, form=None, timeout=30):
    """One request on a fresh connection: (status, headers, body)."""
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=timeout)
    try:
        headers = {}
        body = None
        if cookie:
            headers['Cookie'] = cookie
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers['Content-Type'] = 'application/x-www-form-urlencoded'
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def log_in(port):
    """A session cookie ("ulm_session=...") of the benchmark's user."""
    _, _, page = request(port, 'GET', '/web/login')
    token = re.search(rb'name="csrf" value="([^"]+)"', page).group(1).decode()
    status, headers, _ = request(port, 'POST', '/web/login',
                                 form={'user': USER, 'password': PASSWORD, 'csrf': token})
    if status != 303:
        raise AssertionError(f'login answered {status}')
    return headers['Set-Cookie'].split(';')[0]


class Program:
    """The headless program in its own temporary folder, serving HTTP on a free loopback port.
    `devices` is the device list's text (None: an empty list); `store_kind` ('meters' or
    'decade') has bench_web write the base.mdb first."""

    def __init__(self, build, devices=None, store_kind=None, extra_ini=''):
        self.build = build
        self.folder = tempfile.mkdtemp(prefix='ulm-webbench-')
        self.port = free_port()
        self.process = None
        self.store_info = None
        if store_kind:
            out = subprocess.run([os.path.join(build, 'bench', 'bench_web'), '--make-store', store_kind,
                                  self.folder], capture_output=True, check=True, timeout=1800)
            number, meters, minutes = out.stdout.decode().split()
            self.store_info = {'number': number, 'meters': int(meters), 'minutes': int(minutes)}
        with open(os.path.join(self.folder, 'devices.lst'), 'wb') as f:
            f.write((devices or '[Main]\r\nItems=0\r\n').encode('cp1251'))
        with open(os.path.join(self.folder, 'ulm12db.ini'), 'wb') as f:
            f.write(f'[Main]\r\nHttpListen=127.0.0.1:{self.port}\r\nStationName=Бенч\r\n{extra_ini}'.encode('cp1251'))
        add = subprocess.run([self.program(), '--folder', self.folder, '--web-user', 'add', USER],
                             input=(PASSWORD + '\n').encode(), capture_output=True, timeout=120)
        if add.returncode != 0:
            raise AssertionError('--web-user add failed: ' + add.stderr.decode(errors='replace'))

    def program(self):
        return os.path.join(self.build, 'ulm12db')

    def start(self):
        self.log = open(os.path.join(self.folder, 'run.out'), 'wb')
        self.process = subprocess.Popen([self.program(), '--headless', '--folder', self.folder],
                                        stdout=self.log, stderr=self.log)
        wait_for(lambda: request(self.port, 'GET', '/web/login', timeout=5)[0] == 200, 120,
                 'the web view to answer')

    def output(self):
        with open(os.path.join(self.folder, 'run.out'), encoding='utf-8', errors='replace') as f:
            return f.read()

    def stop(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def fail(message, program=None):
    print('FAILED: ' + message, file=sys.stderr)
    if program:
        print(program.output()[-3000:], file=sys.stderr)
    sys.exit(1)
