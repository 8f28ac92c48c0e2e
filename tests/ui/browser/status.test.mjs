// The console's status page in headless Chromium against a real gateway: a port whose number
// is taken shows as failed with the system's reason, a live session shows in the sessions
// table, and ending it (after the confirmation) closes the client's connection. Any error
// of the page fails the run. Screenshots go to CONSOLE_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const bin = process.env.TORVANE_BIN;
const shots = process.env.CONSOLE_SHOTS || path.join(os.tmpdir(), 'console-screenshots');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvstatus.'));
const store = path.join(dir, 'torvane.reg');
const pageErrors = [];
let gateway, stderr = '', echo, holder, context, page, consolePort, linkPort, takenPort, url;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const hex8 = (n) => n.toString(16).padStart(8, '0');
const waitFor = async (cond, ms = 10000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await cond()) return true; await new Promise((r) => setTimeout(r, 50)); }
  return false;
};
const shot = (name) => page.screenshot({ path: path.join(shots, `status-${name}.png`), fullPage: true });
const panel = () => page.locator('#page-Status');

before(async () => {
  assert.ok(bin, 'TORVANE_BIN names the gateway to test');
  fs.mkdirSync(shots, { recursive: true });
  echo = net.createServer((c) => c.pipe(c)).listen(0, '127.0.0.1');
  await new Promise((r) => echo.once('listening', r));
  // A port number that another program holds before the gateway starts.
  holder = net.createServer(() => {}).listen(0, '0.0.0.0');
  await new Promise((r) => holder.once('listening', r));
  takenPort = holder.address().port;
  consolePort = await freePort();
  linkPort = await freePort();
  const key = (s) => `[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\${s}]`;
  fs.writeFileSync(store, ['REGEDIT4', '', key('Settings'),
    `"ConsolePort"=dword:${hex8(consolePort)}`, '"NumPorts"=dword:00000002', '', key('Port0'),
    '"PortType"="CMapPort"', `"PortNumber"=dword:${hex8(linkPort)}`, '"IsListening"=dword:00000001',
    '"DefaultHost"="127.0.0.1"', `"DefaultPort"=dword:${hex8(echo.address().port)}`,
    '"DefaultEnabled"=dword:00000001', '', key('Port1'),
    '"PortType"="CWWWProxyPort"', `"PortNumber"=dword:${hex8(takenPort)}`, '"IsListening"=dword:00000001', ''].join('\n'));
  gateway = spawn(bin, ['--store', store], { stdio: ['ignore', 'inherit', 'pipe'] });
  gateway.stderr.on('data', (d) => { stderr += d; process.stderr.write(d); });
  assert.ok(await waitFor(async () => {
    try { url = execFileSync(bin, ['--console-url', '--store', store], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim(); } catch { return false; }
    return (await fetch(`http://127.0.0.1:${consolePort}/`).then((r) => r.ok, () => false));
  }), 'the console answers');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // The browser reports every answer of 400 and more; the confirmation's 409 is the
    // console's way of asking, and the icon it looks for is not served.
    const where = m.location().url || '';
    if (/status of 409/.test(m.text()) && where.includes('/api/sessions/')) return;
    if (where.endsWith('/favicon.ico')) return;
    pageErrors.push(`${m.text()} (${where})`);
  });
  await page.goto(url);
  await page.locator('body.ready').waitFor();
});

after(async () => {
  if (context) await context.close();
  if (gateway) { gateway.kill('SIGTERM'); await new Promise((r) => gateway.once('exit', r)); }
  if (echo) echo.close();
  if (holder) holder.close();
  fs.rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(pageErrors, [], 'the page raised no error');
});

test('the status page comes first and shows a taken port as failed', async () => {
  const tabs = await page.locator('#tabs [role=tab]').allTextContents();
  assert.equal(tabs[0], 'Status');
  assert.deepEqual(tabs.slice(1, 5), ['Proxies', 'Rules', 'Users', 'Settings']);
  await panel().waitFor({ state: 'visible' });
  const failed = panel().locator(`#status-ports tr[data-port="${takenPort}"]`);
  await failed.waitFor();
  assert.equal(await failed.getAttribute('data-state'), 'failed');
  assert.match(await failed.innerText(), /failed\s+Address already in use/);
  assert.equal(await panel().locator(`#status-ports tr[data-port="${linkPort}"]`).getAttribute('data-state'), 'listening');
  // The same failure in the log, on the page and on standard error, naming the port.
  await panel().locator('#status-log li', { hasText: `event=port-failed port=${takenPort}` }).waitFor();
  assert.match(stderr, new RegExp(`event=port-failed port=${takenPort} type=CWWWProxyPort .*reason="Address already in use"`));
  // The Proxies tab shows it failed too, not "Disabled".
  await page.click('#tab-Proxies');
  await page.locator('#page-Proxies tr', { hasText: String(takenPort) }).filter({ hasText: 'Failed' }).waitFor();
  await page.click('#tab-Status');
  await shot('failed-port');
});

test('a live session shows in the table and ending it closes the client', async () => {
  const client = await new Promise((resolve, reject) => {
    const c = net.connect(linkPort, '127.0.0.1', () => c.write('hello'));
    c.once('data', () => resolve(c));
    c.once('error', reject);
  });
  let closed = false;
  client.on('close', () => { closed = true; });
  client.on('error', () => {});
  const row = panel().locator('#status-sessions tbody tr', { hasText: `127.0.0.1:${echo.address().port}` });
  await row.waitFor({ timeout: 10000 });
  const cells = await row.locator('td').allInnerTexts();
  assert.equal(cells[0], '127.0.0.1');
  assert.equal(cells[1], 'map');
  assert.equal(cells[3], '5', 'bytes up');
  assert.equal(cells[4], '5', 'bytes down');
  await panel().locator('#status-services li[data-service=map]', { hasText: 'map: 1' }).waitFor();
  await shot('live-session');

  await row.locator('button[data-caption=End]').click();
  const dlg = page.locator('dialog.dlg[open]').last();
  assert.equal(await dlg.locator('h2').innerText(), 'End Session');
  assert.match(await dlg.innerText(), /End the map session of 127\.0\.0\.1/);
  await shot('end-confirmation');
  // Cancel leaves it running.
  await dlg.locator('footer button[data-caption=Cancel]').click();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(closed, false);
  await row.locator('button[data-caption=End]').click();
  await page.locator('dialog.dlg[open]').last().locator('footer button[data-caption=OK]').click();
  assert.ok(await waitFor(() => closed, 5000), "the client's connection is closed");
  await row.waitFor({ state: 'detached', timeout: 10000 });
  await panel().locator('#status-log li', { hasText: 'end=ended_by_admin' }).waitFor();
  assert.match(stderr, /event=session service=map listen=\d+ client=127\.0\.0\.1 target=127\.0\.0\.1 addr=127\.0\.0\.1 port=\d+ up=5 down=5 duration=[\d.]+ end=ended_by_admin/);
  await shot('ended');
});

test('the traffic chart draws the figures of the last ten minutes', async () => {
  // A point every ten seconds; some bytes through the link first.
  const c = await new Promise((resolve, reject) => {
    const s = net.connect(linkPort, '127.0.0.1', () => s.write('x'.repeat(4096)));
    let got = 0;
    s.on('data', (d) => { got += d.length; if (got >= 4096) resolve(s); });
    s.once('error', reject);
  });
  c.destroy();
  await panel().locator('#status-traffic polyline.st-up').waitFor({ state: 'attached', timeout: 30000 });
  assert.equal(await panel().locator('#status-traffic polyline').count(), 2);
  assert.match(await panel().locator('#status-traffic polyline.st-up').getAttribute('points'), /^[\d.]+,[\d.]+ [\d.]+,[\d.]+/);
  assert.match(await panel().locator('#status-traffic-note').innerText(), /^Peak [\d.]+ (B|kB|MB)\/s; now up/);
  await shot('traffic');
});
