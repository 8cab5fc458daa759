'use strict';
(() => {
  const device = new URLSearchParams(location.search).get('device') || '';
  const enc = encodeURIComponent(device);
  const spans = {day: 86400, week: 7 * 86400, month: 31 * 86400, year: 366 * 86400};
  let meter = {};
  let from = 0, to = 0, page = 0;
  const charts = {};

  function inputValue(seconds) { return new Date(seconds * 1000).toISOString().slice(0, 16); }
  function inputSeconds(id) {
    const v = document.getElementById(id).value;
    return v ? Math.floor(Date.parse(v + ':00Z') / 1000) : NaN;
  }

  // Tick labels in the Russian form: times within two days, dates beyond.
  function timeTicks(u, vals) {
    const span = u.scales.x.max - u.scales.x.min;
    return vals.map((v) => {
      const t = ulm.time(v);
      if (span <= 3600) return t.slice(11, 19);
      return span <= 2 * 86400 ? t.slice(11, 16) + (t.slice(11, 16) === '00:00' ? '\n' + t.slice(0, 5) : '') : t.slice(0, 10);
    });
  }

  function makeChart(id, names, unit, data, aggregated) {
    const el = document.getElementById(id);
    if (charts[id]) charts[id].destroy();
    const colors = ['#1f77b4', '#d62728'];
    const series = [{label: 'Время', value: (u, v) => (v === null || v === undefined) ? '' : ulm.time(v)}];
    const labels = {Gplus: 'G+', Gminus: 'G−', Vplus: 'V+', Vminus: 'V−'};
    const bands = [];
    names.forEach((name, i) => {
      const value = (u, v) => (v === null || v === undefined) ? '—' : ulm.number(v, 3) + ' ' + unit;
      if (aggregated) {
        const base = series.length;
        series.push({label: labels[name] + ' среднее', stroke: colors[i], width: 1.5, value});
        series.push({label: labels[name] + ' мин.', stroke: colors[i] + '66', width: 0.5, value});
        series.push({label: labels[name] + ' макс.', stroke: colors[i] + '66', width: 0.5, value});
        bands.push({series: [base + 2, base + 1], fill: colors[i] + '22'});
      } else {
        series.push({label: labels[name], stroke: colors[i], width: 1.5, value});
      }
    });
    const opts = {
      width: Math.max(300, el.clientWidth || 800), height: 260,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), 'Etc/UTC'),
      series, bands,
      scales: {x: {time: true, range: () => [from, to]}},
      axes: [{values: timeTicks, space: 60}, {size: 90, values: (u, vals) => vals.map((v) => ulm.number(v, 1))}],
      cursor: {drag: {x: true, y: false}},
      hooks: {setSelect: [(u) => {
        if (u.select.width < 5) return;
        const a = Math.floor(u.posToVal(u.select.left, 'x'));
        const b = Math.ceil(u.posToVal(u.select.left + u.select.width, 'x'));
        u.setSelect({left: 0, width: 0}, false);
        if (b > a) setRange(a, b);
      }]},
    };
    charts[id] = new uPlot(opts, data, el);
  }

  function chartData(s, names) {
    const data = [s.t];
    for (const n of names) {
      const v = s.values[n];
      data.push(v.value);
      if (s.kind !== 'raw') { data.push(v.min); data.push(v.max); }
    }
    return data;
  }

  async function loadSeries() {
    const points = Math.min(4000, Math.max(100, Math.floor(document.body.clientWidth)));
    const s = await ulm.get('/web/api/series?device=' + enc + '&from=' + from + '&to=' + to + '&points=' + points);
    const aggregated = s.kind !== 'raw';
    document.getElementById('info').textContent = ulm.time(from) + ' — ' + ulm.time(to) + ': ' +
        s.rows + ' записей' + (s.kind === 'hourly' ? ', по часовым сводкам: минимум, максимум и среднее за ' +
        (s.bucketSeconds / 3600) + ' ч' : aggregated ? ', показаны минимум, максимум и среднее по ' +
        Math.round(s.bucketSeconds / 60) + ' мин' : '');
    makeChart('chart-flow', ['Gplus', 'Gminus'], 'м³/ч', chartData(s, ['Gplus', 'Gminus']), aggregated);
    makeChart('chart-volume', ['Vplus', 'Vminus'], 'м³', chartData(s, ['Vplus', 'Vminus']), aggregated);
  }

  async function loadRows() {
    const kind = document.getElementById('kind').value;
    const q = 'device=' + enc + '&kind=' + kind + '&from=' + from + '&to=' + to;
    document.getElementById('csv').href = '/web/download/csv?' + q;
    // A daily report covers at most 32 days: the last ones of the interval.
    const reportFrom = Math.max(from, to - 31 * 86400);
    document.getElementById('report-daily').href = '/web/download/report?device=' + enc + '&kind=daily&from=' + reportFrom + '&to=' + to;
    document.getElementById('report-hourly').href = '/web/download/report?device=' + enc + '&kind=hourly&from=' + from + '&to=' + (from + 86400);
    const d = await ulm.get('/web/api/archive?' + q + '&page=' + page);
    const head = document.createElement('tr');
    for (const c of d.columns) { const th = document.createElement('th'); th.textContent = c; head.appendChild(th); }
    document.querySelector('#rows thead').replaceChildren(head);
    const rows = document.createDocumentFragment();
    for (const r of d.rows) {
      const tr = document.createElement('tr');
      r.forEach((v, i) => {
        const td = document.createElement('td');
        const whole = /^(EVENTS|CycleStart)$/.test(d.columns[i]);
        td.textContent = i === 0 ? ulm.time(v) : ulm.number(v, whole ? 0 : 3);
        tr.appendChild(td);
      });
      rows.appendChild(tr);
    }
    document.querySelector('#rows tbody').replaceChildren(rows);
    const pages = Math.max(1, Math.ceil(d.total / d.pageRows));
    document.getElementById('page').textContent = ' стр. ' + (page + 1) + ' из ' + pages + ' (' + d.total + ' записей) ';
    document.getElementById('prev').disabled = page <= 0;
    document.getElementById('next').disabled = page + 1 >= pages;
  }

  async function setRange(a, b) {
    from = a; to = b; page = 0;
    document.getElementById('from').value = inputValue(from);
    document.getElementById('to').value = inputValue(to);
    try {
      ulm.setError('');
      await Promise.all([loadSeries(), loadRows()]);
    } catch (e) { ulm.setError(e.message); }
  }

  function quick(range) {
    const end = (meter.last ?? Math.floor(Date.now() / 1000)) + 60;
    if (range === 'all') setRange((meter.first ?? end - 86400) - 60, end);
    else setRange(end - spans[range], end);
  }

  document.querySelectorAll('#ranges button[data-range]').forEach((b) => b.addEventListener('click', () => quick(b.dataset.range)));
  document.getElementById('apply').addEventListener('click', () => {
    const a = inputSeconds('from'), b = inputSeconds('to');
    if (isNaN(a) || isNaN(b) || a >= b) { ulm.setError('Неверный интервал'); return; }
    setRange(a, b);
  });
  document.getElementById('kind').addEventListener('change', () => { page = 0; loadRows().catch((e) => ulm.setError(e.message)); });
  document.getElementById('prev').addEventListener('click', () => { page--; loadRows().catch((e) => ulm.setError(e.message)); });
  document.getElementById('next').addEventListener('click', () => { page++; loadRows().catch((e) => ulm.setError(e.message)); });

  (async () => {
    try {
      meter = await ulm.get('/web/api/meter?device=' + enc);
      document.getElementById('title').textContent = 'Прибор ' + meter.number + (meter.name ? ' — ' + meter.name : '');
      document.getElementById('subtitle').textContent = [meter.info, meter.station].filter(Boolean).join(' · ');
      document.title = 'Прибор ' + meter.number + ' — Ulm12DB';
      quick('day');
    } catch (e) { ulm.setError(e.message); }
  })();
})();
