// What the console's browser tests share: a real gateway on a store of the test's own, headless
// Chromium on its console, and a record of every script error and console error of the page.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const bin = process.env.TORVANE_BIN;
export const shots = process.env.CONSOLE_SHOTS || path.join(os.tmpdir(), 'console-screenshots');

export const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
export const hex8 = (n) => n.toString(16).padStart(8, '0');
export const waitFor = async (cond, ms = 10000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await cond()) return true; await new Promise((r) => setTimeout(r, 50)); }
  return false;
};

// Store file text from sections of value lines.
export function storeText(sections) {
  const key = (s) => `[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\${s}]`;
  const out = ['REGEDIT4', ''];
  for (const [name, values] of Object.entries(sections)) {
    out.push(key(name));
    for (const [k, v] of Object.entries(values)) out.push(typeof v === 'number' ? `"${k}"=dword:${hex8(v)}` : `"${k}"=${JSON.stringify(v)}`);
    out.push('');
  }
  return out.join('\n');
}

// Expected answers of the API that Chromium reports as failed resources: a question (409)
// and a refused form (422). Anything else in the browser's console fails the test.
const expectedResource = /Failed to load resource: the server responded with a status of (409|422)\b/;

// A gateway and a browser on its console. sections: the store's sections besides the console
// port; allow: further console messages that the test expects.
export class ConsoleRun {
  constructor(name) {
    this.name = name;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvconsole.'));
    this.store = path.join(this.dir, 'torvane.reg');
    this.problems = [];
    this.allow = [];
  }

  async start(sections = {}) {
    assert.ok(bin, 'TORVANE_BIN names the gateway to test');
    fs.mkdirSync(shots, { recursive: true });
    this.consolePort = await freePort();
    const settings = Object.assign({ ConsolePort: this.consolePort }, sections.Settings || {});
    fs.writeFileSync(this.store, storeText(Object.assign({}, sections, { Settings: settings })));
    await this.startGateway();
    this.context = await chromium.launchPersistentContext(path.join(this.dir, 'profile'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    this.page = this.context.pages()[0] || await this.context.newPage();
    this.page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    this.page.on('console', (m) => {
      if (m.type() !== 'error' || expectedResource.test(m.text()) || this.allow.some((a) => a.test(m.text()))) return;
      this.problems.push(`console error: ${m.text()} (${m.location().url})`);
    });
    await this.page.goto(this.url);
    await this.page.locator('body.ready').waitFor();
    return this.page;
  }

  async startGateway() {
    this.stderr = '';
    this.gateway = spawn(bin, ['--store', this.store], { stdio: ['ignore', 'inherit', 'pipe'] });
    this.gateway.stderr.on('data', (d) => { this.stderr += d; process.stderr.write(d); });
    assert.ok(await waitFor(async () => {
      try { this.url = execFileSync(bin, ['--console-url', '--store', this.store], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim(); } catch { return false; }
      return fetch(`http://127.0.0.1:${this.consolePort}/`).then((r) => r.ok, () => false);
    }), 'the console answers');
  }

  async stopGateway() {
    const g = this.gateway;
    this.gateway = null;
    if (!g || g.exitCode !== null) return;
    const ended = new Promise((r) => g.once('exit', r));
    g.kill('SIGTERM');
    await ended;
  }

  async close() {
    if (this.context) await this.context.close();
    await this.stopGateway();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // Fails when the page has had a script error or an unexpected console error.
  assertClean() { assert.deepEqual(this.problems, [], 'no page or console errors'); }

  // The API with the console's token, as the page uses it.
  async api(method, p, body) {
    const token = this.url.split('#token=')[1];
    const res = await fetch(`http://127.0.0.1:${this.consolePort}/api/${p}`, {
      method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, body: await res.json() };
  }

  panel(name) { return this.page.locator(`#page-${name}`); }
  pageButton(name, captionText) { return this.panel(name).locator(`button[data-caption="${captionText}"]`); }
  dialog() { return this.page.locator('dialog.dlg[open]').last(); }
  dialogButton(captionText) { return this.dialog().locator(`button[data-caption="${captionText}"]`).last(); }
  async dialogTitle() { return this.dialog().locator('h2').innerText(); }
  // The title of the top dialog, or null; and a wait for it to be title (polled: the page's
  // policy forbids the evaluated strings that waitForFunction uses).
  topTitle() {
    return this.page.evaluate(() => { const d = [...document.querySelectorAll('dialog.dlg[open]')].pop(); return d ? d.querySelector('h2').textContent : null; });
  }
  async waitTitle(title, ms = 10000) {
    assert.ok(await waitFor(async () => (await this.topTitle()) === title, ms), `the dialog "${title}" is shown (top: ${await this.topTitle()})`);
  }
  shot(name) { return this.page.screenshot({ path: path.join(shots, `console-${name}.png`), fullPage: true }); }

  // The access keys of the screen shown (the top dialog, or the menu with the page shown):
  // each letter once, and each the letter underlined in its caption.
  async assertKeysUnique(where) {
    const keys = await this.page.evaluate(() => {
      const dlg = [...document.querySelectorAll('dialog.dlg[open]')].pop();
      const roots = dlg ? [dlg] : [document.getElementById('menu'), document.querySelector('#pages > section:not([hidden])')];
      const out = [];
      for (const root of roots.filter(Boolean)) {
        for (const e of root.querySelectorAll('[accesskey]')) {
          if (!e.getClientRects().length && !(e.labels && [...e.labels].some((l) => l.getClientRects().length))) continue;
          out.push(e.getAttribute('accesskey'));
        }
        for (const u of root.querySelectorAll('span.caption u')) if (u.getClientRects().length) out.push('u:' + u.textContent.toLowerCase());
      }
      return out;
    });
    const access = keys.filter((k) => !k.startsWith('u:'));
    const dup = access.filter((k, i) => access.indexOf(k) !== i);
    assert.deepEqual(dup, [], `${where}: no access key twice (${access.join(' ')})`);
    const underlined = keys.filter((k) => k.startsWith('u:')).map((k) => k.slice(2));
    const udup = underlined.filter((k, i) => underlined.indexOf(k) !== i);
    assert.deepEqual(udup, [], `${where}: no letter underlined twice (${underlined.join(' ')})`);
  }
}
