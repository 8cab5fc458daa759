'use strict';
(() => {
  const body = document.querySelector('#log tbody');
  let after = 0;
  async function refresh() {
    try {
      const data = await ulm.get('/web/api/log?after=' + after);
      const rows = document.createDocumentFragment();
      for (const line of data.lines) {
        after = Math.max(after, line.serial);
        const tr = document.createElement('tr');
        tr.className = 'level-' + line.level;
        for (const v of [line.number, line.time, line.text]) {
          const td = document.createElement('td');
          td.textContent = v;
          tr.appendChild(td);
        }
        rows.appendChild(tr);
      }
      body.appendChild(rows);
      while (body.rows.length > 2000) body.deleteRow(0);
      ulm.setError('');
      if (data.lines.length) window.scrollTo(0, document.body.scrollHeight);
    } catch (e) {
      ulm.setError(e.message);
    }
  }
  refresh();
  setInterval(refresh, 3000);
})();
