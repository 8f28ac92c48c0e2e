// The console's status page, its first tab: the ports and their state, the sessions now and
// per service, the traffic of the last ten minutes, the DNS server and the dialler, the last
// log lines (live through the event stream) and the running sessions, one of which can be
// ended. Loaded before app.js, whose helpers (api, confirmed, el, toast) it uses once the
// page runs.
'use strict';

const StatusPage = {
  log: [],
  loaded: false,
  timer: null,

  render(panel) {
    this.panel = panel;
    const section = (title, ...kids) => el('section', { class: 'st-box' }, el('h3', {}, title), ...kids);
    this.ports = el('table', { class: 'list', id: 'status-ports' },
      el('thead', {}, el('tr', {}, ['Port', 'Type', 'State', 'Why'].map((c) => el('th', {}, c)))), el('tbody'));
    this.summary = el('p', { id: 'status-summary' });
    this.perService = el('ul', { class: 'st-services', id: 'status-services' });
    this.chart = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    this.chart.setAttribute('id', 'status-traffic');
    this.chart.setAttribute('viewBox', '0 0 600 140');
    this.chart.setAttribute('role', 'img');
    this.chart.setAttribute('aria-label', 'Traffic over the last ten minutes');
    this.chartNote = el('p', { class: 'st-note', id: 'status-traffic-note' });
    this.dns = el('p', { id: 'status-dns' });
    this.dial = el('p', { id: 'status-dial' });
    this.logList = el('ol', { class: 'st-log', id: 'status-log' });
    this.sessions = el('table', { class: 'list', id: 'status-sessions' },
      el('thead', {}, el('tr', {}, ['Client', 'Service', 'Target', 'Bytes up', 'Bytes down', 'Age', ''].map((c) => el('th', {}, c)))),
      el('tbody'));
    this.sessionsNote = el('p', { class: 'st-note', id: 'status-sessions-note' });
    panel.append(el('div', { class: 'st-grid' },
      section('Ports', el('div', { class: 'listwrap' }, this.ports)),
      section('Sessions', this.summary, this.perService),
      section('Traffic, last ten minutes', this.chart, this.chartNote),
      section('DNS and dialling', this.dns, this.dial)),
    section('Running sessions', el('div', { class: 'listwrap' }, this.sessions), this.sessionsNote),
    section('Log', el('div', { class: 'st-logwrap' }, this.logList)));
    this.refresh();
    // Figures come by asking every two seconds while the page is shown; log lines come as
    // events whatever the page.
    if (!this.timer) this.timer = setInterval(() => { if (!this.panel.hidden) this.refresh(); }, 2000);
  },

  async refresh() {
    const r = await api('GET', 'status');
    if (r.status !== 200 || !r.body) return;
    this.show(r.body);
  },

  show(s) {
    const ports = this.ports.querySelector('tbody');
    ports.replaceChildren(...s.ports.map((p) => el('tr', { 'data-port': p.port, 'data-state': p.state },
      el('td', {}, String(p.port)), el('td', {}, p.type), el('td', { class: 'st-' + p.state }, p.state), el('td', {}, p.reason))));
    if (!s.ports.length) ports.append(el('tr', {}, el('td', { colspan: 4, class: 'st-note' }, 'No ports are configured.')));

    const n = s.sessions;
    this.summary.textContent = `${n.open} open now, ${n.total} since start-up, ${n.refused} refused.`;
    this.perService.replaceChildren(...Object.entries(n.perService).map(([k, v]) => el('li', { 'data-service': k }, `${k}: ${v}`)));

    this.drawTraffic(s.traffic, s.trafficStep);

    this.dns.textContent = `DNS: ${s.dns.text} Queries ${s.dns.queries}, answers ${s.dns.answers}.`;
    this.dns.dataset.running = s.dns.running ? '1' : '0';
    this.dial.textContent = `Dialler: ${s.dialler.status}${s.dialler.connected ? ' (on line)' : ''}`;

    // The log as the gateway has it, then what the stream adds.
    if (!this.loaded) {
      this.loaded = true;
      const seen = new Set(s.log);
      this.log = s.log.concat(this.log.filter((l) => !seen.has(l))).slice(-100);
      this.drawLog();
    }

    const rows = this.sessions.querySelector('tbody');
    rows.replaceChildren(...s.table.map((t) => el('tr', { 'data-id': t.id },
      el('td', {}, t.client), el('td', {}, t.service), el('td', {}, t.target || '-'),
      el('td', { class: 'num' }, String(t.up)), el('td', { class: 'num' }, String(t.down)), el('td', {}, this.age(t.age)),
      el('td', {}, el('button', { type: 'button', class: 'st-end', 'data-caption': 'End', onclick: () => this.end(t.id) }, 'End')))));
    this.sessionsNote.textContent = !s.table.length ? 'No sessions are running.'
      : s.table.length >= s.tableLimit ? `The oldest ${s.tableLimit} sessions are shown.` : '';
  },

  age(seconds) {
    if (seconds < 60) return `${seconds} s`;
    if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
    return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
  },

  // Two lines, bytes up and down per interval, scaled to the largest.
  drawTraffic(points, step) {
    const svg = this.chart;
    const ns = 'http://www.w3.org/2000/svg';
    while (svg.firstChild) svg.firstChild.remove();
    const w = 600; const h = 140; const pad = 6; const slots = 60;
    const max = Math.max(1, ...points.map((p) => Math.max(p.up, p.down)));
    const x = (i) => pad + ((w - 2 * pad) * (slots - points.length + i)) / (slots - 1);
    const y = (v) => h - pad - ((h - 2 * pad) * v) / max;
    const base = document.createElementNS(ns, 'line');
    for (const [k, v] of Object.entries({ x1: pad, x2: w - pad, y1: h - pad, y2: h - pad, class: 'st-axis' })) base.setAttribute(k, v);
    svg.append(base);
    // Before the first figure the line starts from nothing, so that one figure shows too.
    const drawn = points.length && points.length < slots ? [{ up: 0, down: 0 }].concat(points) : points;
    const xd = (i) => x(i - (drawn.length - points.length));
    ['up', 'down'].forEach((dir, k) => {
      if (!drawn.length) return;
      const line = document.createElementNS(ns, 'polyline');
      line.setAttribute('points', drawn.map((p, i) => `${xd(i).toFixed(1)},${y(p[dir]).toFixed(1)}`).join(' '));
      line.setAttribute('class', 'st-' + dir);
      svg.append(line);
      const label = document.createElementNS(ns, 'text');
      for (const [a, v] of Object.entries({ x: pad + 4 + k * 60, y: pad + 12, class: 'st-' + dir + '-label' })) label.setAttribute(a, v);
      label.textContent = dir === 'up' ? '▲ up' : '▼ down';
      svg.append(label);
    });
    const rate = (b) => (b / step >= 1048576 ? `${(b / step / 1048576).toFixed(1)} MB/s` : b / step >= 1024 ? `${(b / step / 1024).toFixed(1)} kB/s` : `${Math.round(b / step)} B/s`);
    this.chartNote.textContent = points.length
      ? `Peak ${rate(max)}; now up ${rate(points[points.length - 1].up)}, down ${rate(points[points.length - 1].down)}.`
      : 'No figures yet: the first comes ten seconds after start-up.';
  },

  drawLog() {
    this.logList.replaceChildren(...this.log.map((line) => el('li', {}, line)));
    this.logList.parentNode.scrollTop = this.logList.parentNode.scrollHeight;
  },

  async end(id) {
    const r = await confirmed('DELETE', 'sessions/' + id, {});
    if (r.status === 404) toast('Torvane', 'The session has ended already.');
    else if (r.status >= 400 && r.status !== 409) toast('Torvane', (r.body && r.body.error) || 'Command failed.');
    setTimeout(() => this.refresh(), 300);
  },

  // Events of the console's stream that concern this page.
  onEvent(name, data) {
    if (name !== 'log' || !data || typeof data.line !== 'string') return;
    this.log.push(data.line);
    if (this.log.length > 100) this.log.splice(0, this.log.length - 100);
    if (this.logList) this.drawLog();
  },
};
