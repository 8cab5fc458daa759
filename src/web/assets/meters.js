'use strict';
(() => {
  const body = document.querySelector('#meters tbody');
  const filter = document.getElementById('filter');
  let meters = [];
  let sortKey = null, sortDir = 1;
  // Severity for sorting by status: failure first.
  const severity = {2: 0, 3: 1, 4: 2, 0: 3, 1: 4};

  function compare(a, b) {
    const th = document.querySelector('th[data-key="' + sortKey + '"]');
    const type = th ? th.dataset.type : '';
    let x = a[sortKey], y = b[sortKey];
    if (type === 'status') { x = severity[x] ?? 9; y = severity[y] ?? 9; }
    else if (type === 'number') {
      const nx = Number(x), ny = Number(y);
      if (!isNaN(nx) && !isNaN(ny) && x !== undefined && y !== undefined && x !== '' && y !== '') { x = nx; y = ny; }
      else { x = String(x ?? ''); y = String(y ?? ''); }
    } else { x = String(x ?? '').toLowerCase(); y = String(y ?? '').toLowerCase(); }
    return x < y ? -sortDir : x > y ? sortDir : 0;
  }

  function render() {
    const text = filter.value.trim().toLowerCase();
    let list = meters.filter((m) => !text || [m.number, m.name, m.info].some((v) => String(v ?? '').toLowerCase().includes(text)));
    if (sortKey) list = list.slice().sort(compare);
    const rows = document.createDocumentFragment();
    for (const m of list) {
      const tr = document.createElement('tr');
      tr.className = ulm.statusClass(m.status);
      const cells = [
        ['Номер', null], ['Название', m.name], ['Расположение', m.info], ['Станция', m.station],
        ['Состояние', m.statusText], ['Последнее чтение', ulm.time(m.last)],
        ['G+, м³/ч', ulm.number(m.gplus, 3)], ['G−, м³/ч', ulm.number(m.gminus, 3)],
        ['V+, м³', ulm.number(m.vplus, 3)], ['V−, м³', ulm.number(m.vminus, 3)]];
      for (const [label, value] of cells) {
        const td = document.createElement('td');
        td.dataset.label = label;
        if (value === null) {
          const a = document.createElement('a');
          a.href = '/web/meter?device=' + encodeURIComponent(m.number);
          a.textContent = m.number;
          td.appendChild(a);
        } else {
          td.textContent = value ?? '';
        }
        tr.appendChild(td);
      }
      rows.appendChild(tr);
    }
    body.replaceChildren(rows);
    document.getElementById('summary').textContent = 'Показано ' + list.length + ' из ' + meters.length;
  }

  async function refresh() {
    try {
      const data = await ulm.get('/web/api/meters');
      meters = data.meters;
      ulm.setError('');
      render();
    } catch (e) {
      ulm.setError(e.message);
    }
  }

  document.querySelectorAll('#meters th').forEach((th) => {
    th.addEventListener('click', () => {
      // First click sorts up, the second down, the third returns to the list's order.
      if (sortKey !== th.dataset.key) { sortKey = th.dataset.key; sortDir = 1; }
      else if (sortDir === 1) sortDir = -1;
      else sortKey = null;
      document.querySelectorAll('#meters th').forEach((h) => h.removeAttribute('aria-sort'));
      if (sortKey) th.setAttribute('aria-sort', sortDir === 1 ? 'ascending' : 'descending');
      render();
    });
  });
  filter.addEventListener('input', render);
  filter.addEventListener('keydown', (e) => { if (e.key === 'Escape') { filter.value = ''; render(); } });
  refresh();
  setInterval(refresh, 5000);
})();
