// The Torvane console page. Every dialog's fields, captions and checks come from the
// gateway (/api/forms); this script only lays them out, carries the strings and shows
// what the gateway answers.
'use strict';

const state = { forms: null, state: null, page: 0, ports: [], rules: [], users: [], selPort: null, selRule: null };

// ---- the token: taken from the address (#token= or ?token=), kept for this tab only ----
// Returns whether the address carried one; a link pasted into an open tab brings a new one.
function takeToken() {
  const m = location.hash.match(/token=([0-9a-f]{64})/) || location.search.match(/token=([0-9a-f]{64})/);
  if (!m) return false;
  sessionStorage.setItem('torvane-token', m[1]);
  history.replaceState(null, '', location.pathname);
  return true;
}
takeToken();
const token = () => sessionStorage.getItem('torvane-token') || '';
window.addEventListener('hashchange', () => { if (takeToken()) connect(); });

// ---- the link to the gateway: a banner while it is lost or refuses the token -------------
const link = { up: true, why: '' };
function linkLost(why) {
  if (!link.up && link.why === why) return;
  if (stream.stop) return;
  link.up = false; link.why = why;
  const b = document.getElementById('banner');
  b.dataset.state = why;
  if (why === 'down') b.textContent = 'Disconnected from Torvane. Connecting again…';
  else if (token()) b.textContent = 'Disconnected: Torvane does not know this page\'s token (it may have restarted). Open the address that "torvane --console-url" prints.';
  else b.textContent = 'The console needs its token: open the address that "torvane --console-url" prints.';
  b.hidden = false;
  // What the page shows may be stale: it cannot be used until it is loaded again.
  document.getElementById('sheet').inert = true;
}

async function api(method, path, body) {
  const init = { method, headers: { Authorization: 'Bearer ' + token() } };
  if (method !== 'GET') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  let res;
  try { res = await fetch('/api/' + path, init); } catch (e) { linkLost('down'); return { status: 0, body: null }; }
  if (res.status === 401) linkLost('token');
  let data = null;
  try { data = await res.json(); } catch (e) { data = null; }
  return { status: res.status, body: data };
}

// The body of a GET, or null when it failed (the banner or a toast says why).
async function fetched(path) {
  const r = await api('GET', path);
  return r.status === 200 ? r.body : null;
}

// What a failed request says: never the gateway's raw refusal of a token.
function failure(r) {
  if (r.status === 0 || r.status === 401) return null;
  return (r.body && (r.body.error || r.body.text)) || 'Command failed.';
}

// A step that the gateway asks to confirm is sent again with "confirmed".
async function confirmed(method, path, body) {
  let r = await api(method, path, body);
  if (r.status === 409 && await ask(r.body.title, r.body.text)) r = await api(method, path, Object.assign({}, body, { confirmed: true }));
  return r;
}

// ---- small DOM helpers -------------------------------------------------------------
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const k of kids.flat()) if (k !== null && k !== undefined) e.append(k instanceof Node ? k : document.createTextNode(k));
  return e;
}

// "&Add" shows "Add" with the A underlined and as access key.
function caption(text) {
  const span = el('span', { class: 'caption' });
  const i = text.indexOf('&');
  if (i < 0 || i === text.length - 1) { span.append(text.replace('&', '')); return span; }
  span.dataset.at0 = String(i);
  markKey(span, text.replace('&', ''), i);
  return span;
}
// Underlines the letter at i of plainText as the caption's access key (none when i < 0).
function markKey(span, plainText, i) {
  span.dataset.plain = plainText;
  span.dataset.at = String(i);
  if (i < 0) { span.replaceChildren(plainText); delete span.dataset.key; return; }
  span.replaceChildren(plainText.slice(0, i), el('u', {}, plainText[i]), plainText.slice(i + 1));
  span.dataset.key = plainText[i].toLowerCase();
}

// ---- access keys: one control per letter on each screen ------------------------------
// A screen is the menu with the page shown, or one dialog. A caption whose letter is taken
// by a control before it on its screen takes the next free letter of its own text, as
// "Move Do&wn" and "D&one" do beside "&Delete" and "&Defaults"; the menu keeps its keys.
function keyTarget(span) {
  const b = span.closest('button');
  if (b) return b;
  const suffix = span.closest('.suffix');
  if (suffix) return suffix.previousElementSibling && suffix.previousElementSibling.matches('input') ? suffix.previousElementSibling : null;
  const label = span.closest('label');
  if (label) return label.control || label.querySelector('input, select');
  const legend = span.closest('legend');
  if (legend) {
    // A group's key goes to its first control, unless that has a key of its own.
    const ctl = legend.parentNode.querySelector('input, select');
    const own = ctl && [...ctl.labels || []].some((l) => l.querySelector('.caption[data-at0]'));
    return ctl && !own ? ctl : null;
  }
  return null;
}

function assignKeys(roots) {
  const used = new Set();
  const spans = roots.flatMap((r) => [...r.querySelectorAll('span.caption[data-at0]')]).filter((e) => e.getClientRects().length > 0);
  for (const span of spans) {
    const text = span.dataset.plain;
    const first = Number(span.dataset.at0);
    let at = -1;
    for (let k = 0; k < text.length && at < 0; ++k) {
      const i = (first + k) % text.length;
      if (/[a-z0-9]/i.test(text[i]) && !used.has(text[i].toLowerCase())) at = i;
    }
    if (Number(span.dataset.at) !== at) markKey(span, text, at);
    const target = keyTarget(span);
    if (at < 0) { if (target) target.removeAttribute('accesskey'); continue; }
    const key = text[at].toLowerCase();
    used.add(key);
    if (target && target.getAttribute('accesskey') !== key) target.setAttribute('accesskey', key);
  }
}

function refreshKeys() {
  for (const d of document.querySelectorAll('dialog.dlg[open]')) assignKeys([d]);
  const panel = document.querySelector('#pages > section:not([hidden])');
  assignKeys([document.getElementById('menu')].concat(panel ? [panel] : []));
}
// Whatever is drawn or shown, the keys are checked again (a second pass changes nothing).
new MutationObserver(refreshKeys).observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden', 'open'] });
const plain = (text) => text.replace('&', '');

function button(text, onclick, cls) {
  const c = caption(text);
  return el('button', { type: 'button', class: cls || '', accesskey: c.dataset.key, onclick, 'data-caption': plain(text) }, c);
}

function toast(title, text) {
  const t = el('div', { class: 'toast', role: 'status' }, el('strong', {}, title), el('p', {}, text));
  document.getElementById('toasts').append(t);
  setTimeout(() => t.remove(), 6000);
}

// ---- modal dialogs -----------------------------------------------------------------
// The first button is the dialog's default (Enter), the last its cancel (Escape).
function openDialog(title, body, buttons) {
  const d = el('dialog', { class: 'dlg', 'aria-label': title });
  const foot = el('footer', {}, buttons.map(([text, fn, cls]) => button(text, () => fn(d), cls)));
  d.append(el('header', {}, el('h2', {}, title)), el('div', { class: 'body' }, body), foot);
  d.addEventListener('cancel', (e) => { e.preventDefault(); foot.lastChild.click(); });
  // Closed by the browser itself (a second Escape may be): the same as Cancel.
  d.addEventListener('close', () => { if (!d.dataset.closing) foot.lastChild.click(); });
  d.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const t = e.target;
    // Buttons press themselves, and a list row opens its entry.
    if (t.closest('button, select, textarea, tr, [data-own-enter]')) return;
    e.preventDefault();
    foot.firstChild.click();
  });
  document.body.append(d);
  d.showModal();
  return d;
}
function closeDialog(d) { d.dataset.closing = '1'; d.close(); d.remove(); }

function ask(title, text) {
  return new Promise((resolve) => {
    const d = openDialog(title, el('p', { class: 'question' }, text), [
      ['&OK', (dlg) => { closeDialog(dlg); resolve(true); }, 'primary'],
      ['&Cancel', (dlg) => { closeDialog(dlg); resolve(false); }],
    ]);
    d.querySelector('footer button').focus();
  });
}

// Asks before deleting the entry that what names (kind: "port", "mapping" or "rule").
function askDelete(kind, what) {
  const q = state.forms.deleteQuestions;
  return ask(q.title, q[kind].replace('%s', what));
}

// ---- forms -------------------------------------------------------------------------
// Lays out a form's fields; returns the element and a reader of its values.
function buildForm(form, values) {
  const root = el('div', { class: 'form' });
  const inputs = {};
  const groups = {};
  let row = null;
  const container = (group) => {
    if (!group) return root;
    if (!groups[group]) { groups[group] = el('fieldset', {}, el('legend', {}, caption(group))); root.append(groups[group]); }
    return groups[group];
  };
  for (const f of form.fields) {
    const v = values[f.name] !== undefined ? values[f.name] : '';
    const err = el('span', { class: 'error', 'data-error-for': f.name, role: 'alert' });
    const id = 'f-' + f.name;
    if (f.kind === 'check') {
      const c = caption(f.caption);
      const input = el('input', { type: 'checkbox', id, name: f.name, accesskey: c.dataset.key, checked: v === '1' });
      inputs[f.name] = { read: () => (input.checked ? '1' : '0'), focus: () => input.focus() };
      row = el('div', { class: 'row' }, el('label', { for: id }, input, c), err);
      container(f.group).append(row);
    } else if (f.kind === 'radio') {
      const set = el('div', { class: 'radios', role: 'radiogroup', 'data-field': f.name });
      f.choices.forEach((choice, i) => {
        const c = caption(choice);
        set.append(el('label', {}, el('input', { type: 'radio', name: f.name, value: String(i), accesskey: c.dataset.key, checked: v === String(i) }), c));
      });
      inputs[f.name] = {
        read: () => { const r = set.querySelector('input:checked'); return r ? r.value : ''; },
        focus: () => { const r = set.querySelector('input'); if (r) r.focus(); },
      };
      const box = f.group ? container(f.group) : container(f.caption);
      box.append(set, err);
      row = null;
    } else if (f.name === 'SOCKSUsers') {
      const u = usersEditor(f, v, err);
      inputs[f.name] = u.input;
      container(f.group).append(u.root);
      row = null;
    } else if (f.kind === 'status') {
      continue;
    } else {
      const type = f.kind === 'password' ? 'password' : 'text';
      const input = el('input', { type, id, name: f.name, value: v, autocomplete: 'off',
        inputmode: f.kind === 'unsigned' || f.kind === 'signed' ? 'numeric' : undefined, class: f.kind === 'text' || f.kind === 'password' || f.kind === 'combo' ? 'wide' : 'num' });
      if (f.kind === 'combo') input.setAttribute('list', 'entries');
      inputs[f.name] = { read: () => input.value, focus: () => { input.focus(); input.select(); } };
      const parts = [];
      if (f.caption) { const c = caption(f.caption); input.setAttribute('accesskey', c.dataset.key || ''); parts.push(el('label', { for: id }, c)); }
      parts.push(input);
      if (f.suffix) parts.push(el('span', { class: 'suffix' }, caption(f.suffix)));
      if (!f.caption && row && row.parentNode === container(f.group)) {
        row.insertBefore(el('span', { class: 'inline' }, ...parts), row.lastChild);
        row.append(err);
      } else {
        row = el('div', { class: 'row' }, ...parts, err);
        container(f.group).append(row);
      }
    }
  }
  const read = () => { const out = {}; for (const [k, i] of Object.entries(inputs)) out[k] = i.read(); return out; };
  const showError = (e) => {
    root.querySelectorAll('.error').forEach((x) => { x.textContent = ''; });
    if (!e) return;
    const spot = root.querySelector(`[data-error-for="${e.field}"]`);
    if (spot) spot.textContent = e.message; else toast('Torvane', e.message);
    if (inputs[e.field]) inputs[e.field].focus();
  };
  return { root, read, showError };
}

// The SOCKS dialog's users: a list of names with add, remove and set password. Only names
// come from the gateway; a password typed here goes back once, as "name:password".
function usersEditor(f, value, err) {
  const users = (value || '').split('\n').filter(Boolean).map((name) => ({ name, password: null }));
  const list = el('select', { id: 'f-SOCKSUsers', size: 4, class: 'wide', 'aria-label': plain(f.caption) });
  const fill = () => list.replaceChildren(...users.map((u, i) =>
    el('option', { value: String(i) }, u.password === null ? u.name : `${u.name} (new password)`)));
  const name = el('input', { type: 'text', class: 'wide', name: 'SOCKSUserName', placeholder: 'User name', 'aria-label': 'User name', autocomplete: 'off' });
  const pass = el('input', { type: 'password', class: 'wide', name: 'SOCKSUserPassword', placeholder: 'Password', 'aria-label': 'Password', autocomplete: 'new-password' });
  const add = () => {
    const n = name.value.trim();
    if (!n) { name.focus(); return; }
    const u = users.find((x) => x.name === n);
    if (u) u.password = pass.value; else users.push({ name: n, password: pass.value });
    name.value = ''; pass.value = ''; fill();
  };
  const setPassword = () => {
    const i = list.selectedIndex;
    if (i < 0) return;
    users[i].password = pass.value; pass.value = ''; fill();
  };
  const remove = () => {
    const i = list.selectedIndex;
    if (i < 0) return;
    users.splice(i, 1); fill();
  };
  fill();
  const root = el('div', { class: 'row users-editor' },
    el('label', { for: 'f-SOCKSUsers' }, caption(f.caption)), list,
    el('div', { class: 'row' }, name, pass),
    el('div', { class: 'row' }, button('A&dd user', add), button('Set pass&word', setPassword), button('&Remove user', remove)),
    err);
  return {
    root,
    input: {
      read: () => users.map((u) => (u.password === null ? u.name : `${u.name}:${u.password}`)).join('\n'),
      focus: () => list.focus(),
    },
  };
}

// Runs a form in a dialog; submit(values) answers {status, body}; the dialog stays open
// on 422 with the message beside its field.
function formDialog(form, values, submit, extra, okText) {
  const f = buildForm(form, values);
  const body = el('div', {}, f.root, extra ? extra.root : null);
  return new Promise((resolve) => {
    openDialog(form.title, body, [
      [okText || '&OK', async (d) => {
        const r = await submit(f.read());
        if (r.status === 422) { f.showError(r.body); return; }
        if (r.status >= 400 || r.status === 0) { const why = failure(r); if (why) toast('Torvane', why); return; }
        closeDialog(d); resolve(r);
      }, 'primary'],
      ['&Cancel', (d) => { closeDialog(d); resolve(null); }],
    ]);
  });
}

// ---- tabs --------------------------------------------------------------------------
// The status page (status.js) comes first, before the property sheet's tabs.
const pages = { Status: StatusPage };

function renderTabs() {
  const tabs = document.getElementById('tabs');
  const host = document.getElementById('pages');
  tabs.replaceChildren();
  host.replaceChildren();
  ['Status'].concat(state.state.tabs).forEach((name, i) => {
    tabs.append(el('button', { type: 'button', role: 'tab', id: 'tab-' + name, 'aria-selected': i === state.page ? 'true' : 'false',
      onclick: () => selectPage(i) }, name));
    const panel = el('section', { role: 'tabpanel', id: 'page-' + name, 'aria-label': name, hidden: i !== state.page });
    host.append(panel);
    pages[name].render(panel);
  });
}

async function selectPage(i) {
  state.page = i;
  document.querySelectorAll('#tabs [role=tab]').forEach((t, j) => t.setAttribute('aria-selected', j === i ? 'true' : 'false'));
  document.querySelectorAll('#pages > section').forEach((p, j) => { p.hidden = j !== i; });
  if (i > 0) await api('PUT', 'current-page', { page: i - 1 });
}

function listBox(id, columns) {
  const table = el('table', { class: 'list', id });
  if (columns) table.append(el('thead', {}, el('tr', {}, columns.map((c) => el('th', {}, c)))));
  table.append(el('tbody'));
  return table;
}

// A list of entries: a click or the arrow keys choose one, a double click or Enter opens
// it. The chosen row is the list's one stop in the tab order.
function fillList(table, rows, selected, onselect, onopen) {
  const tb = table.querySelector('tbody');
  const hadFocus = tb.contains(document.activeElement);
  tb.replaceChildren();
  const choose = (tr, focus) => {
    onselect(tr.__id);
    tb.querySelectorAll('tr').forEach((x) => {
      x.setAttribute('aria-selected', x === tr ? 'true' : 'false');
      x.tabIndex = x === tr ? 0 : -1;
    });
    if (focus) { tr.focus(); tr.scrollIntoView({ block: 'nearest' }); }
  };
  for (const r of rows) {
    const tr = el('tr', { tabindex: '-1', 'aria-selected': r.id === selected ? 'true' : 'false', 'data-id': r.id },
      r.line.split('\t').map((c) => el('td', {}, c)));
    tr.__id = r.id;
    tr.addEventListener('click', () => choose(tr, true));
    if (onopen) tr.addEventListener('dblclick', () => { choose(tr, true); onopen(); });
    tb.append(tr);
  }
  table.setAttribute('role', 'grid');
  table.onkeydown = (e) => {
    const list = [...tb.querySelectorAll('tr')];
    if (!list.length) return;
    const at = list.findIndex((x) => x.getAttribute('aria-selected') === 'true');
    const go = { ArrowDown: at + 1, ArrowUp: at < 0 ? 0 : at - 1, Home: 0, End: list.length - 1, PageDown: at + 10, PageUp: at - 10 }[e.key];
    if (go !== undefined) {
      e.preventDefault();
      choose(list[Math.max(0, Math.min(list.length - 1, go))], true);
    } else if (e.key === 'Enter' && at >= 0 && onopen) {
      e.preventDefault();
      onopen();
    }
  };
  const sel = tb.querySelector('tr[aria-selected=true]') || tb.firstChild;
  if (sel) sel.tabIndex = 0;
  if (hadFocus && sel) sel.focus();
}

async function save() {
  const r = await api('POST', 'save');
  if (r.status === 200) setState(r.body); else toast('Torvane', 'The configuration was not saved.');
}

// ---- Proxies -----------------------------------------------------------------------
pages.Proxies = {
  render(panel) {
    const p = state.forms.pages.Proxies;
    this.table = listBox('ports', p.columns);
    panel.append(el('div', { class: 'listwrap' }, this.table), el('div', { class: 'buttons' },
      button(p.buttons[0], () => this.add()), button(p.buttons[1], () => this.edit()),
      button(p.buttons[2], () => this.remove()), button(p.buttons[3], save)));
    this.fill();
  },
  fill() { if (this.table) fillList(this.table, state.ports, state.selPort, (id) => { state.selPort = id; }, () => this.edit()); },
  async add() {
    const a = state.forms.addProxy;
    const set = el('div', { class: 'radios', role: 'radiogroup' });
    a.types.forEach((t, i) => {
      const c = caption(t.caption);
      set.append(el('label', {}, el('input', { type: 'radio', name: 'proxytype', value: t.type, checked: i === 0, disabled: !t.available }), c));
    });
    const type = await new Promise((resolve) => {
      openDialog(a.title, el('fieldset', {}, el('legend', {}, caption(a.group)), set), [
        [a.buttons[0], (d) => { const v = set.querySelector('input:checked').value; closeDialog(d); resolve(v); }, 'primary'],
        [a.buttons[1], (d) => { closeDialog(d); resolve(null); }],
      ]);
    });
    if (!type) return;
    const form = state.forms.ports[type];
    if (type === 'CMapPort') return this.mapDialog(null, form.initial);
    const r = await formDialog(form, form.initial, (v) => api('POST', 'ports', Object.assign({ PortType: type }, v)));
    if (r) { state.selPort = r.body.id; await refreshPorts(); }
  },
  async edit() {
    const port = state.ports.find((x) => x.id === state.selPort);
    if (!port) return;
    if (port.PortType === 'CMapPort') return this.mapDialog(port, port);
    const form = state.forms.ports[port.PortType];
    const r = await formDialog(form, port, (v) => api('PUT', 'ports/' + port.id, v));
    if (r) await refreshPorts();
  },
  async remove() {
    const port = state.ports.find((x) => x.id === state.selPort);
    if (!port || !await askDelete('port', port.line.split('\t').slice(0, 2).join(' '))) return;
    await api('DELETE', 'ports/' + port.id);
    state.selPort = null;
    await refreshPorts();
  },
  // The mapped link's dialog: its mappings change at once for a port that exists, and go
  // with the new port when it is created.
  async mapDialog(port, values) {
    const form = state.forms.ports.CMapPort;
    const mf = state.forms.mapping;
    let pending = [];
    let sel = null;
    let rows = [];
    const table = listBox('mappings');
    const refill = async () => {
      rows = pending.map((m, i) => ({ id: 'n' + i, line: `Host ${m.RequestingHost} mapped to host ${m.MappedHost} on port ${m.MappedPort}`, m }));
      if (port) {
        const r = await api('GET', `ports/${port.id}/mappings`);
        rows = r.status === 200 ? r.body.mappings : [];
      }
      rows.sort((a, b) => (a.line < b.line ? -1 : a.line > b.line ? 1 : 0));
      fillList(table, rows, sel, (id) => { sel = id; }, () => editMapping());
    };
    const mappingDialog = (vals, submit) => formDialog(mf, vals, submit);
    const addMapping = async () => {
      if (port) await mappingDialog({ MappedPort: '0' }, (v) => api('POST', `ports/${port.id}/mappings`, v));
      else await mappingDialog({ MappedPort: '0' }, async (v) => {
        // A new link's mappings are checked by the gateway with the link; a creation that
        // must fail (no port number) asks it for the mapping's message now.
        const probe = await api('POST', 'ports', { PortType: 'CMapPort', PortNumber: '', mappings: [v] });
        if (probe.status === 422 && probe.body.field !== 'PortNumber') return probe;
        pending.push(v); return { status: 201, body: v };
      });
      await refill();
    };
    const editMapping = async () => {
      const row = rows.find((r) => r.id === sel);
      if (!row) return;
      if (port) await mappingDialog(row, (v) => api('PUT', `ports/${port.id}/mappings/${row.id}`, v));
      else await mappingDialog(row.m, async (v) => { Object.assign(row.m, v); return { status: 200, body: v }; });
      await refill();
    };
    const deleteMapping = async () => {
      const row = rows.find((r) => r.id === sel);
      if (!row || !await askDelete('mapping', row.line)) return;
      if (port) await api('DELETE', `ports/${port.id}/mappings/${row.id}`); else pending = pending.filter((m) => m !== row.m);
      sel = null;
      await refill();
    };
    const b = state.forms.mappingButtons;
    const extra = { root: el('div', { class: 'mappings' }, el('div', { class: 'listwrap' }, table),
      el('div', { class: 'buttons' }, button(b[0], addMapping), button(b[1], editMapping), button(b[2], deleteMapping))) };
    await refill();
    const r = await formDialog(form, values, (v) => (port ? api('PUT', 'ports/' + port.id, v)
      : api('POST', 'ports', Object.assign({ PortType: 'CMapPort', mappings: pending }, v))), extra, b[3]);
    if (r && r.body.id) state.selPort = r.body.id;
    await refreshPorts();
  },
};

async function refreshPorts() {
  const r = await api('GET', 'ports');
  if (r.status !== 200) return;
  state.ports = r.body.ports;
  pages.Proxies.fill();
}

// ---- Rules -------------------------------------------------------------------------
pages.Rules = {
  render(panel) {
    const b = state.forms.pages.Rules.buttons;
    this.table = listBox('rules');
    panel.append(el('div', { class: 'listwrap' }, this.table), el('div', { class: 'buttons' },
      button(b[0], () => this.add()), button(b[1], () => this.edit()), button(b[2], () => this.remove()),
      button(b[3], () => this.defaults()), button(b[4], () => this.move('up')), button(b[5], () => this.move('down')),
      button(b[6], save)));
    this.fill();
  },
  fill() { if (this.table) fillList(this.table, state.rules, state.selRule, (id) => { state.selRule = id; }, () => this.edit()); },
  async add() {
    const r = await formDialog(state.forms.rule, { Action: '0', RuleType: '0', Comparison: '0', Data: '' }, (v) => api('POST', 'rules', v));
    if (r) { state.selRule = r.body.id; await refreshRules(); }
  },
  async edit() {
    const rule = state.rules.find((x) => x.id === state.selRule);
    if (!rule) return;
    if (await formDialog(state.forms.rule, rule, (v) => api('PUT', 'rules/' + rule.id, v))) await refreshRules();
  },
  async remove() {
    const rule = state.rules.find((x) => x.id === state.selRule);
    if (!rule || !await askDelete('rule', rule.line)) return;
    await api('DELETE', 'rules/' + rule.id);
    state.selRule = null;
    await refreshRules();
  },
  async move(direction) {
    if (state.selRule === null) return;
    await api('POST', `rules/${state.selRule}/move`, { direction });
    await refreshRules();
  },
  async defaults() {
    const cur = await fetched('rules/defaults');
    if (!cur) return;
    await formDialog(state.forms.defaults, cur, (v) => api('PUT', 'rules/defaults', v));
  },
};

async function refreshRules() {
  const r = await api('GET', 'rules');
  if (r.status !== 200) return;
  state.rules = r.body.rules;
  pages.Rules.fill();
}

// ---- Users -------------------------------------------------------------------------
pages.Users = {
  render(panel) {
    this.list = el('ul', { class: 'users', id: 'users' });
    panel.append(el('div', { class: 'listwrap' }, this.list));
    this.fill();
  },
  fill() {
    if (!this.list) return;
    this.list.replaceChildren(...state.users.slice().sort().map((u) => el('li', {}, u)));
    if (!state.users.length) this.list.append(el('li', { class: 'empty' }, 'No users have open sessions.'));
  },
};

// ---- Settings and Dialling ---------------------------------------------------------
function pageForm(panel, form, path, buttons, after) {
  const wrap = el('div', {});
  panel.append(wrap);
  let f = null;
  const load = async (values) => {
    values = values || await fetched(path);
    if (!values) return;
    f = buildForm(form, values);
    wrap.replaceChildren(f.root);
    if (after) after(wrap, values);
  };
  const apply = async () => {
    const r = await api('PUT', path, f.read());
    if (r.status === 422) { f.showError(r.body); return false; }
    if (r.status !== 200) { const why = failure(r); if (why) toast('Torvane', why); return false; }
    await load(r.body);
    return true;
  };
  panel.append(el('div', { class: 'buttons' }, buttons.map(([text, fn]) => button(text, () => fn(apply)))));
  load();
}

pages.Settings = {
  render(panel) {
    const b = state.forms.pages.Settings.buttons;
    pageForm(panel, state.forms.settings, 'settings', [[b[0], (apply) => apply()], [b[1], async (apply) => { if (await apply()) await save(); }]],
      (wrap, v) => {
        this.dns = el('p', { class: 'status', id: 'dns-status', role: 'status' });
        wrap.append(this.dns);
        this.showDNS(v);
      });
  },
  // Whether the DNS server really serves, from the page's answer or a "dns" event.
  showDNS(v) {
    if (!this.dns || !this.dns.isConnected) return;
    this.dns.textContent = v.DNSStatus || '';
    this.dns.dataset.running = v.DNSRunning ? '1' : '0';
  },
};

pages.Dialling = {
  render(panel) {
    const b = state.forms.pages.Dialling.buttons;
    this.status = el('p', { class: 'status', id: 'dialler-status' }, state.state.dialler);
    pageForm(panel, state.forms.dialling, 'dialling', [
      [b[0], async () => { const r = await confirmed('POST', 'dialling/reset', {}); if (r.body && r.body.status) this.show(r.body.status); }],
      [b[1], async () => { const r = await api('POST', 'dialling/dial', {}); if (r.body && r.body.status) this.show(r.body.status); }],
      [b[2], () => this.options()],
      [b[3], (apply) => apply()],
      [b[4], async (apply) => { if (await apply()) await save(); }],
    ], (wrap, v) => {
      wrap.append(el('datalist', { id: 'entries' }, (v.entries || []).map((e) => el('option', { value: e }))),
        el('fieldset', {}, el('legend', {}, state.forms.pages.Dialling.status), this.status));
      // What the page says as it opens: no phone-book entry, or a stale profile.
      for (const m of v.messages || []) toast(m.title, m.text);
    });
  },
  show(text) { if (this.status) this.status.textContent = text; },
  async options() {
    const cur = await fetched('dialling/options');
    if (!cur) return;
    const list = el('select', { size: 5, class: 'sites', id: 'sites' });
    const site = el('input', { type: 'text', class: 'wide', id: 'site' });
    const fill = (sites) => list.replaceChildren(...sites.map((s) => el('option', { value: s }, s)));
    fill(cur.sites || []);
    const change = async (body) => { const r = await api('PUT', 'dialling/options', body); if (r.status === 200) fill(r.body.sites); return r.status === 200; };
    const add = async () => { if (site.value) await change({ addSite: site.value }); };
    const del = async () => {
      const s = list.value; if (!s) return;
      if (await change({ removeSite: s })) site.value = s;
    };
    const extra = { root: el('fieldset', {}, el('legend', {}, 'When to dial'), el('label', { for: 'site' }, caption(state.forms.sitesCaption)),
      el('div', { class: 'row' }, site, button('&>>', add), button('&<<', del)), list) };
    await formDialog(state.forms.options, cur, (v) => { if (!v.Password) delete v.Password; return api('PUT', 'dialling/options', v); }, extra);
  },
};

// ---- the tray menu and the state ---------------------------------------------------
function setState(s) {
  state.state = s;
  document.getElementById('unsaved').hidden = !s.unsaved;
  if (pages.Dialling.status) pages.Dialling.show(s.dialler);
}

function renderMenu() {
  const m = state.forms.menu;
  document.getElementById('menu').replaceChildren(
    button(m[0], () => { document.getElementById('sheet').scrollIntoView(); document.querySelector('#tabs [aria-selected=true]').focus(); }),
    button(m[1], async () => { const r = await api('POST', 'dial-now', {}); if (r.body && r.body.status) toast('Dialler', r.body.status); }),
    button(m[2], async () => { const r = await confirmed('POST', 'reset', {}); if (r.status >= 200 && r.status < 300 && r.body.status) toast('Dialler', r.body.status); }),
    button(m[3], async () => {
      const r = await confirmed('POST', 'exit', {});
      if (r.status === 200) {
        stream.stop = true;
        if (stream.abort) stream.abort.abort();
        document.getElementById('ended').hidden = false;
      }
    }));
}

// Server-sent events, read with fetch so that the token goes in a header. Each connection
// has a generation; a new one (a new token) ends the old. Every time the stream opens, the
// page is loaded afresh, so nothing from before a loss or a restart is shown.
const stream = { stop: false, gen: 0, abort: null };
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function connect() {
  const gen = ++stream.gen;
  if (stream.abort) stream.abort.abort();
  const current = () => gen === stream.gen && !stream.stop;
  while (current()) {
    const ctl = new AbortController();
    stream.abort = ctl;
    try {
      const res = await fetch('/api/events', { headers: { Authorization: 'Bearer ' + token() }, signal: ctl.signal });
      if (res.status === 401) linkLost('token');
      else if (!res.ok) linkLost('down');
      else if (!await load(current)) ctl.abort();
      else {
        await readEvents(res);
        if (current()) linkLost('down');
      }
    } catch (e) {
      // The gateway went away, or this connection was replaced: try again shortly.
      if (current()) linkLost('down');
    }
    if (!current()) return;
    await pause(1000);
  }
}

async function readEvents(res) {
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    buf += dec.decode(value, { stream: true });
    let cut;
    while ((cut = buf.indexOf('\n\n')) >= 0) {
      const block = buf.slice(0, cut);
      buf = buf.slice(cut + 2);
      let name = 'message'; let data = '';
      for (const line of block.split('\n')) {
        if (line.startsWith('event: ')) name = line.slice(7);
        else if (line.startsWith('data: ')) data += line.slice(6);
      }
      if (data) onEvent(name, JSON.parse(data));
    }
  }
}

function onEvent(name, data) {
  StatusPage.onEvent(name, data);
  if (name === 'users') { state.users = data.users; pages.Users.fill(); }
  else if (name === 'ports') { state.ports = data.ports; pages.Proxies.fill(); }
  else if (name === 'rules') { state.rules = data.rules; pages.Rules.fill(); }
  else if (name === 'state') setState(data);
  else if (name === 'dialler') pages.Dialling.show(data.status);
  else if (name === 'dns') pages.Settings.showDNS(data);
  else if (name === 'message') toast(data.title, data.text);
}

// Everything the page shows, fetched afresh and drawn again; false when the gateway cannot
// be reached or refuses the token (the banner then says which).
async function load(current) {
  const [st, forms, ports, rules, users] = await Promise.all(['state', 'forms', 'ports', 'rules', 'users'].map((p) => api('GET', p)));
  if (!current() || [st, forms, ports, rules, users].some((r) => r.status !== 200)) return false;
  // Dialogs opened before hold what may no longer be: they are cancelled.
  for (const d of [...document.querySelectorAll('dialog.dlg')].reverse()) { const b = d.querySelector('footer button:last-child'); if (b) b.click(); }
  state.forms = forms.body;
  setState(st.body);
  // state.page stays as it is: the status page at first, the tab that was shown after a
  // reconnection.
  state.ports = ports.body.ports;
  state.rules = rules.body.rules;
  state.users = users.body.users;
  state.selPort = null;
  state.selRule = null;
  renderMenu();
  renderTabs();
  link.up = true;
  document.getElementById('banner').hidden = true;
  document.getElementById('sheet').inert = false;
  document.body.classList.add('ready');
  return true;
}

connect();
