'use strict';
// Shared by the pages: data requests, the header, number and time formats. Every text that comes
// from data is set with textContent, never as HTML.
const ulm = {
  async get(url) {
    const r = await fetch(url, {credentials: 'same-origin', cache: 'no-store'});
    if (r.status === 401) { location.href = '/web/login'; throw new Error('Нужен вход'); }
    let body = null;
    try { body = await r.json(); } catch (e) { /* not JSON */ }
    if (!r.ok) throw new Error((body && body.error) || ('HTTP ' + r.status));
    return body;
  },
  // Wall-clock seconds (the meter's local time counted as UTC) as dd.MM.yyyy HH:mm:ss.
  time(seconds) {
    if (seconds === undefined || seconds === null) return '';
    const d = new Date(seconds * 1000);
    const p = (n) => String(n).padStart(2, '0');
    return p(d.getUTCDate()) + '.' + p(d.getUTCMonth() + 1) + '.' + d.getUTCFullYear() + ' ' +
        p(d.getUTCHours()) + ':' + p(d.getUTCMinutes()) + ':' + p(d.getUTCSeconds());
  },
  number(v, digits) {
    if (v === undefined || v === null) return '';
    return Number(v).toLocaleString('ru-RU', {minimumFractionDigits: digits, maximumFractionDigits: digits});
  },
  setError(text) {
    const e = document.getElementById('error');
    if (e) e.textContent = text || '';
  },
  async header() {
    try {
      const s = await ulm.get('/web/api/session');
      document.getElementById('station').textContent = s.station + (s.user ? ' — ' + s.user : '');
      if (s.login) {
        document.getElementById('logout-csrf').value = s.csrf;
        document.getElementById('logout-form').hidden = false;
      }
    } catch (e) { ulm.setError(e.message); }
  },
  statusClass(status) { return 'status-' + (Number.isInteger(status) ? status : 0); },
};
ulm.header();
