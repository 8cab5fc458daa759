#!/usr/bin/env python3
"""The web view in a real browser: headless Chromium driven by Selenium against the real program
polling the meter simulator. Exit 0 on success, 77 when the browser or its driver is missing,
1 on a failure (a screenshot is saved beside the build's test log)."""
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import traceback

build = sys.argv[1]
program = os.path.join(build, 'ulm12db')
simulator = os.path.join(build, 'ulm-sim')

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print('SKIP: python3-selenium is not installed')
    sys.exit(77)
if not shutil.which('chromium') or not shutil.which('chromedriver'):
    print('SKIP: chromium and chromedriver are not installed')
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


HOSTILE = '<script>alert(1)</script>'
HOSTILE_NUMBER = "'; DROP TABLE x; --<b>"

folder = tempfile.mkdtemp(prefix='ulm-web-')
sim_port, http_port = free_port(), free_port()
base = f'http://127.0.0.1:{http_port}'
procs = []
driver = None


def wait_for(predicate, timeout=30, what='condition'):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if predicate():
                return
        except Exception:
            pass
        time.sleep(0.2)
    raise AssertionError('timed out waiting for ' + what)


try:
    lines = ['[Main]', 'Items=2']
    for n, info in ((1, 'Узел учета 1'), (2, HOSTILE)):
        lines += [f'[{n}]', 'DevName=УЛМ-12.03С', f'DevNumber=100{n}', f'DevInfo={info}', f'NetAddr={n}',
                  'ConnType=2', 'SockIP=127.0.0.1', f'SockPort={sim_port}', 'NByte=100', 'NPacket=150',
                  'NRepeat=10']
    with open(os.path.join(folder, 'devices.lst'), 'wb') as f:
        f.write('\r\n'.join(lines + ['']).encode('cp1251'))
    with open(os.path.join(folder, 'ulm12db.ini'), 'wb') as f:
        f.write(f'[Main]\r\nAutoStart=1\r\nReadDayStat=1\r\nHttpListen=127.0.0.1:{http_port}\r\nStationName=Тестовая\r\n'.encode('cp1251'))
    # A meter of another kind of store: a hostile number whose table is already there.
    db = sqlite3.connect(os.path.join(folder, 'base.mdb'))
    db.execute(f'CREATE TABLE "{HOSTILE_NUMBER}_T" (QueryDate DOUBLE PRIMARY KEY, Gplus DOUBLE, Gminus DOUBLE, '
               'Vplus DOUBLE, Vminus DOUBLE, Twork DOUBLE, Tmin DOUBLE, Tmax DOUBLE, Ttn DOUBLE, CycleStart INTEGER)')
    db.execute(f'INSERT INTO "{HOSTILE_NUMBER}_T" VALUES (46000, 1, 0, 10, 0, 0, 0, 0, 0, 0)')
    db.commit()
    db.close()

    add = subprocess.run([program, '--folder', folder, '--web-user', 'add', 'disp'], input=b'parol\n',
                         capture_output=True, timeout=60)
    assert add.returncode == 0, add.stderr

    procs.append(subprocess.Popen([simulator, '--speed', '60', '--history-hours', '200', '--tcp',
                                   f'{sim_port}:1,2'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(0.5)
    log = open(os.path.join(folder, 'run.out'), 'wb')
    procs.append(subprocess.Popen([program, '--headless', '--folder', folder], stdout=log, stderr=log))
    wait_for(lambda: b'(1002)' in open(os.path.join(folder, 'run.out'), 'rb').read(), 60, 'first turns')

    options = webdriver.ChromeOptions()
    for flag in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--disable-dev-shm-usage', f'--user-data-dir={folder}/chrome', '--window-size=1280,900'):
        options.add_argument(flag)
    options.binary_location = shutil.which('chromium')
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)
    driver.set_page_load_timeout(30)

    def no_alert():
        try:
            driver.switch_to.alert
            return False
        except NoAlertPresentException:
            return True

    def log_in(password):
        driver.get(base + '/web/login')
        driver.find_element(By.ID, 'user').send_keys('disp')
        driver.find_element(By.ID, 'password').send_keys(password)
        driver.find_element(By.ID, 'login').click()

    # A wrong password is refused without saying which part was wrong.
    driver.get(base + '/web/')
    assert driver.current_url.endswith('/web/login'), driver.current_url
    log_in('wrong')
    assert 'Неверное имя пользователя или пароль' in driver.find_element(By.ID, 'message').text

    log_in('parol')
    wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, '#meters tbody tr')) >= 3, 30, 'meters rows')
    rows = driver.find_elements(By.CSS_SELECTOR, '#meters tbody tr')
    texts = [r.text for r in rows]
    assert any('1001' in t and 'Тестовая' in t for t in texts), texts
    # Hostile texts are shown as written and run nothing.
    cells = [c.text for c in driver.find_elements(By.CSS_SELECTOR, '#meters td')]
    assert HOSTILE in cells, cells
    assert any(HOSTILE_NUMBER.strip() in c for c in cells), cells
    assert no_alert()

    # The page refreshes by itself: the newest reading's time moves on.
    def last_of(number):
        for r in driver.find_elements(By.CSS_SELECTOR, '#meters tbody tr'):
            tds = r.find_elements(By.TAG_NAME, 'td')
            if tds and tds[0].text == number:
                return tds[5].text
    first = last_of('1001')
    wait_for(lambda: last_of('1001') not in (None, first), 40, 'a refresh with a newer reading')

    # Filter and sort.
    filt = driver.find_element(By.ID, 'filter')
    filt.send_keys('1002')
    wait_for(lambda: [r.find_element(By.TAG_NAME, 'td').text for r in
                      driver.find_elements(By.CSS_SELECTOR, '#meters tbody tr')] == ['1002'], 10, 'filter')
    filt.send_keys(Keys.ESCAPE)
    header = driver.find_element(By.CSS_SELECTOR, 'th[data-key="number"]')
    header.click()
    header.click()
    numbers = [r.find_element(By.TAG_NAME, 'td').text for r in driver.find_elements(By.CSS_SELECTOR, '#meters tbody tr')]
    assert numbers.index('1002') < numbers.index('1001'), numbers

    # One meter: graphs for a day and for everything, rows, CSV.
    driver.get(base + '/web/meter?device=1001')
    wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, '#chart-flow canvas')) == 1, 30, 'the flow graph')
    wait_for(lambda: 'записей' in driver.find_element(By.ID, 'info').text, 30, 'the information line')
    driver.find_element(By.CSS_SELECTOR, 'button[data-range="all"]').click()
    wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, '#rows tbody tr')) > 0, 30, 'archive rows')
    status = driver.execute_async_script(
        'const done = arguments[0]; fetch(document.getElementById("csv").href).then(r => done(r.status));')
    assert status == 200, status
    # The daily report downloads as a workbook (a zip file: "PK").
    report = driver.execute_async_script(
        'const done = arguments[0]; fetch(document.getElementById("report-daily").href)'
        '.then(async r => done([r.status, r.headers.get("content-type"), Array.from(new Uint8Array(await r.arrayBuffer()).slice(0, 2))]));')
    assert report[0] == 200 and 'spreadsheetml' in report[1] and report[2] == [80, 75], report

    # The event log with its colours.
    driver.get(base + '/web/log')
    wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, '#log tbody tr')) > 5, 30, 'log lines')

    # A phone-sized screen turns the meters table into a list.
    driver.set_window_size(390, 844)
    driver.get(base + '/web/')
    wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, '#meters tbody tr')) >= 3, 30, 'meters on a phone')
    assert driver.find_element(By.CSS_SELECTOR, '#meters thead').value_of_css_property('display') == 'none'
    driver.set_window_size(1280, 900)

    # Script errors only: the refused login above is a 401 the network log rightly shows.
    severe = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE' and e.get('source') != 'network']
    assert not severe, severe

    # Logout ends the session on the server: the page asks for a login again.
    cookie = driver.get_cookie('ulm_session')
    driver.find_element(By.ID, 'logout').click()
    wait_for(lambda: driver.current_url.endswith('/web/login'), 10, 'the login page after logout')
    driver.add_cookie({'name': 'ulm_session', 'value': cookie['value'], 'path': '/web'})
    driver.get(base + '/web/')
    assert driver.current_url.endswith('/web/login'), driver.current_url
    print('browser test passed')
    result = 0
except Exception:
    traceback.print_exc()
    if driver:
        shot = os.path.join(build, 'tests', 'web-browser-failure.png')
        driver.save_screenshot(shot)
        print('screenshot:', shot)
    try:
        print(open(os.path.join(folder, 'run.out'), encoding='utf-8', errors='replace').read()[-3000:])
    except OSError:
        pass
    result = 1
finally:
    if driver:
        driver.quit()
    for p in reversed(procs):
        p.terminate()
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(folder, ignore_errors=True)
sys.exit(result)
