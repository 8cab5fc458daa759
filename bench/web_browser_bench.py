#!/usr/bin/env python3
"""The web view in headless Chromium (Selenium) against the real program, on stores written
by bench_web:
- the meters page with 512 meters: first contentful paint, and the time until the table holds
  every meter and the frame after it is drawn (both from the start of the navigation, medians of
  reloads; the server's short cache of the meters data has run out before each);
- one meter with ten years of one-minute rows: from the click on "all" until the information
  line says the new interval and the frame with the redrawn graphs is on screen.
The times are taken in the page (performance.now(), a PerformanceObserver's paint entries),
not from the driver, whose own round trips would be counted otherwise."""
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webbench_util as wb  # noqa: E402

build = sys.argv[1]
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    wb.fail('python3-selenium is not installed')
if not shutil.which('chromium') or not shutil.which('chromedriver'):
    wb.fail('chromium and chromedriver are not installed')

RUNS = 1 if wb.quick() else 7
# Wide enough that the page asks for about 1500 points, as the "all" graph does on a wide screen.
WINDOW = '1540,900'

# Installed before any script of each page: notes when the meters table first holds `want`
# rows, and when the frame after that has been drawn.
ROWS_OBSERVER = '''
(() => {
  if (location.pathname !== '/web/') return;
  const want = %d;
  window.__bench = {};
  const obs = new MutationObserver(() => {
    if (document.querySelectorAll('#meters tbody tr').length < want) return;
    obs.disconnect();
    window.__bench.rows = performance.now();
    requestAnimationFrame(() => setTimeout(() => { window.__bench.shown = performance.now(); }, 0));
  });
  obs.observe(document, {childList: true, subtree: true});
})();
'''

# Clicks a quick range and answers when the information line shows the new interval and the
# frame after it is drawn: {info, shown} in ms after the click, and what the page shows.
CLICK_RANGE = '''
const range = arguments[0], done = arguments[arguments.length - 1];
const info = document.getElementById('info');
const before = info.textContent;
const t0 = performance.now();
const obs = new MutationObserver(() => {
  if (info.textContent === before || !info.textContent.includes('записей')) return;
  obs.disconnect();
  const tInfo = performance.now();
  requestAnimationFrame(() => setTimeout(() => done({
    info: tInfo - t0, shown: performance.now() - t0, text: info.textContent,
    canvases: document.querySelectorAll('#chart-flow canvas').length}), 0));
});
obs.observe(info, {childList: true, characterData: true, subtree: true});
document.querySelector('button[data-range="' + range + '"]').click();
'''


def browser(profile):
    options = webdriver.ChromeOptions()
    for flag in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--disable-dev-shm-usage', f'--user-data-dir={profile}', f'--window-size={WINDOW}'):
        options.add_argument(flag)
    options.binary_location = shutil.which('chromium')
    driver = webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=options)
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(180)
    return driver


def log_in(driver, base):
    driver.get(base + '/web/login')
    driver.find_element(By.ID, 'user').send_keys(wb.USER)
    driver.find_element(By.ID, 'password').send_keys(wb.PASSWORD)
    driver.find_element(By.ID, 'login').click()
    wb.wait_for(lambda: driver.current_url.rstrip('/').endswith('/web'), 60, 'the login')


def meters_page(build, profile):
    program = wb.Program(build, store_kind='meters')
    driver = None
    try:
        program.start()
        meters = program.store_info['meters']
        base = f'http://127.0.0.1:{program.port}'
        driver = browser(profile)
        driver.execute_cdp_cmd('Page.addScriptToEvaluateOnNewDocument', {'source': ROWS_OBSERVER % meters})
        log_in(driver, base)
        paints, rows, shown = [], [], []
        # The first load (nothing cached by the browser) is left out of the medians.
        for run in range(RUNS + 1):
            time.sleep(1.6)  # the server's meters data is read from the store again
            driver.get(base + '/web/')
            wb.wait_for(lambda: driver.execute_script('return window.__bench && window.__bench.shown'), 120,
                        f'{meters} rows on the meters page')
            b = driver.execute_script('return window.__bench')
            fcp = driver.execute_script(
                "const e = performance.getEntriesByName('first-contentful-paint')[0]; return e ? e.startTime : null")
            if run == 0 and RUNS > 1:
                wb.report(f'web.browser.meters_{meters}.cold_rows_on_screen', b['shown'], 'ms')
                continue
            paints.append(fcp if fcp is not None else float('nan'))
            rows.append(b['rows'])
            shown.append(b['shown'])
        name = f'web.browser.meters_{meters}'
        wb.report(name + '.first_contentful_paint', wb.median(paints), 'ms')
        wb.report(name + '.first_contentful_paint.reference_goal', 1000, 'ms')
        wb.report(name + '.rows_in_table', wb.median(rows), 'ms')
        wb.report(name + '.rows_on_screen', wb.median(shown), 'ms')
        wb.report(name + '.rows_on_screen.reference_goal', 1000, 'ms')
    except Exception as e:
        wb.fail(f'meters page: {e!r}', program)
    finally:
        if driver:
            driver.quit()
        program.stop()


def all_graph(build, profile):
    program = wb.Program(build, store_kind='decade')
    driver = None
    try:
        program.start()
        info = program.store_info
        base = f'http://127.0.0.1:{program.port}'
        driver = browser(profile)
        log_in(driver, base)
        driver.get(base + '/web/meter?device=' + info['number'])
        wb.wait_for(lambda: 'записей' in driver.find_element(By.ID, 'info').text, 120, "the day's graph")
        infos, shown = [], []
        for _ in range(RUNS):
            r = driver.execute_async_script(CLICK_RANGE, 'all')
            if r['canvases'] != 1 or str(info['minutes']) not in r['text'].replace(' ', ''):
                raise AssertionError(f"the all graph shows {r['text']!r} with {r['canvases']} canvases")
            infos.append(r['info'])
            shown.append(r['shown'])
            driver.execute_async_script(CLICK_RANGE, 'day')
        name = f"web.browser.series_{info['minutes']}_rows.all_graph"
        wb.report(name + '.info_line', wb.median(infos), 'ms')
        wb.report(name + '.on_screen', wb.median(shown), 'ms')
        wb.report(name + '.on_screen.reference_goal', 1000, 'ms')
    except Exception as e:
        wb.fail(f'all graph: {e!r}', program)
    finally:
        if driver:
            driver.quit()
        program.stop()


profiles = tempfile.mkdtemp(prefix='ulm-webbench-chrome-')
try:
    meters_page(build, os.path.join(profiles, 'meters'))
    all_graph(build, os.path.join(profiles, 'graph'))
finally:
    shutil.rmtree(profiles, ignore_errors=True)
