// The console in headless Chromium against a real gateway: every tab with its captions,
// a port and a rule added, edited and deleted through the dialogs, the Users tab following
// connections live, and a screenshot of each tab (in CONSOLE_SHOTS).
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
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvconsole.'));
const store = path.join(dir, 'torvane.reg');
let gateway, echo, context, page, consolePort, linkPort, url;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const hex8 = (n) => n.toString(16).padStart(8, '0');
const waitFor = async (cond, ms = 10000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await cond()) return true; await new Promise((r) => setTimeout(r, 50)); }
  return false;
};
// A client of the mapped link that has had its first byte echoed.
const connectThrough = (port) => new Promise((resolve, reject) => {
  const c = net.connect(port, '127.0.0.1', () => c.write('x'));
  c.once('data', () => resolve(c));
  c.once('error', reject);
});
const api = async (method, p, body) => {
  const token = url.split('#token=')[1];
  const res = await fetch(`http://127.0.0.1:${consolePort}/api/${p}`, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
};

const panel = (name) => page.locator(`#page-${name}`);
const pageButton = (name, caption) => panel(name).locator(`button[data-caption="${caption}"]`);
const dialog = () => page.locator('dialog.dlg[open]').last();
const dialogButton = (caption) => dialog().locator(`footer button[data-caption="${caption}"]`);
const shot = (name) => page.screenshot({ path: path.join(shots, `console-${name}.png`), fullPage: true });

before(async () => {
  assert.ok(bin, 'TORVANE_BIN names the gateway to test');
  fs.mkdirSync(shots, { recursive: true });
  echo = net.createServer((c) => c.pipe(c)).listen(0, '127.0.0.1');
  await new Promise((r) => echo.once('listening', r));
  consolePort = await freePort();
  linkPort = await freePort();
  const key = (s) => `[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\${s}]`;
  fs.writeFileSync(store, ['REGEDIT4', '', key('Settings'),
    `"ConsolePort"=dword:${hex8(consolePort)}`, '"NumPorts"=dword:00000001', '', key('Port0'),
    '"PortType"="CMapPort"', `"PortNumber"=dword:${hex8(linkPort)}`, '"IsListening"=dword:00000001',
    '"DefaultHost"="127.0.0.1"', `"DefaultPort"=dword:${hex8(echo.address().port)}`,
    '"DefaultEnabled"=dword:00000001', ''].join('\n'));
  gateway = spawn(bin, ['--store', store], { stdio: ['ignore', 'inherit', 'inherit'] });
  assert.ok(await waitFor(async () => {
    try { url = execFileSync(bin, ['--console-url', '--store', store], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim(); } catch { return false; }
    return (await fetch(`http://127.0.0.1:${consolePort}/`).then((r) => r.ok, () => false));
  }), 'the console answers');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  await page.goto(url);
  await page.locator('body.ready').waitFor();
});

after(async () => {
  if (context) await context.close();
  if (gateway) { gateway.kill('SIGTERM'); await new Promise((r) => gateway.once('exit', r)); }
  if (echo) echo.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('every tab renders with its captions', async () => {
  assert.equal(await page.title(), 'Torvane 1.3');
  assert.equal(new URL(page.url()).hash, '', 'the token leaves the address bar');
  assert.deepEqual(await page.locator('#menu button').allTextContents(), ['Properties', 'Dial Now', 'Reset', 'Exit']);
  assert.deepEqual(await page.locator('#tabs [role=tab]').allTextContents(), ['Status', 'Proxies', 'Rules', 'Users', 'Settings']);
  const expected = {
    Proxies: ['Port', 'Proxy Type', 'Status', 'Add', 'Edit', 'Delete', 'Save', `${linkPort}TCP Mapping ProxyEnabled`],
    Rules: ['Add', 'Edit', 'Delete', 'Defaults', 'Move Up', 'Move Down', 'Save'],
    Users: ['No users have open sessions.'],
    Settings: ['DNS Server', 'Enable DNS Server', 'Allow DNS requests to initiate dialler', 'Advanced Socket Options',
      'Blocking Send / Recv', 'Non-blocking Send / Recv', 'Readfile / WriteFile API (Windows NT only)',
      'Run in System Tray', 'Apply', 'Save', 'The DNS server is stopped.'],
  };
  for (const [tab, captions] of Object.entries(expected)) {
    await page.click(`#tab-${tab}`);
    await panel(tab).waitFor({ state: 'visible' });
    const text = await panel(tab).innerText();
    for (const c of captions) assert.ok(text.replace(/\s+/g, ' ').includes(c) || text.replace(/\s/g, '').includes(c.replace(/\s/g, '')), `${tab} shows "${c}"`);
    await shot(tab);
  }
  // The view remembers its page in the store at once.
  assert.match(fs.readFileSync(store, 'utf8'), /"CurrentPage"=dword:00000003/);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click('#tab-Proxies');
  await shot('Proxies-phone');
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('a port is added, edited and deleted through its dialogs', async () => {
  const port = await freePort();
  await page.click('#tab-Proxies');
  await pageButton('Proxies', 'Add').click();
  assert.equal(await dialog().locator('h2').innerText(), 'Add Proxy');
  await dialog().locator('label', { hasText: 'World Wide Web' }).locator('input').check();
  await dialogButton('Create').click();
  assert.equal(await dialog().locator('h2').innerText(), 'WWW Proxy');
  assert.ok((await dialog().innerText()).includes('Enable connections to proxy on port'));
  await dialog().locator('input[name=PortNumber]').fill('12ab');
  await dialogButton('OK').click();
  await dialog().locator('[data-error-for=PortNumber]', { hasText: 'Please enter a positive integer.' }).waitFor();
  await shot('dialog-error');
  await dialog().locator('input[name=PortNumber]').fill(String(port));
  await dialogButton('OK').click();
  const row = panel('Proxies').locator('tr', { hasText: `${port}` });
  await row.waitFor();
  assert.equal((await row.innerText()).replace(/\s+/g, ' ').trim(), `${port} WWW Proxy Enabled`);
  assert.ok(await new Promise((r) => { const c = net.connect(port, '127.0.0.1', () => { c.destroy(); r(true); }); c.on('error', () => r(false)); }));

  await row.click();
  await pageButton('Proxies', 'Edit').click();
  await dialog().locator('input[name=Timeout]').fill('45');
  await dialog().locator('input[name=IsListening]').uncheck();
  await dialogButton('OK').click();
  await panel('Proxies').locator('tr', { hasText: `${port}` }).filter({ hasText: 'Disabled' }).waitFor();
  const listed = (await api('GET', 'ports')).ports.find((p) => p.PortNumber === String(port));
  assert.equal(listed.Timeout, '45');
  await page.locator('#unsaved').waitFor({ state: 'visible' });

  await panel('Proxies').locator('tr', { hasText: `${port}` }).click();
  await pageButton('Proxies', 'Delete').click();
  await panel('Proxies').locator('tr', { hasText: `${port}` }).waitFor({ state: 'detached' });
});

test('a rule is added, edited and deleted through its dialog', async () => {
  await page.click('#tab-Rules');
  await pageButton('Rules', 'Add').click();
  assert.equal(await dialog().locator('h2').innerText(), 'Rule');
  await dialog().locator('label', { hasText: 'Deny' }).locator('input').check();
  await dialog().locator('label', { hasText: 'Connections To Host' }).locator('input').check();
  await dialog().locator('label', { hasText: 'Is Subdomain Of' }).locator('input').check();
  await dialog().locator('input[name=Data]').fill('example.com');
  await dialogButton('OK').click();
  const row = panel('Rules').locator('tr', { hasText: 'example.com' });
  await row.waitFor();
  assert.equal(await row.innerText(), 'Deny connections to host is subdomain of example.com');
  await shot('Rules-with-rule');

  await row.click();
  await pageButton('Rules', 'Edit').click();
  assert.ok(await dialog().locator('label', { hasText: 'Is Subdomain Of' }).locator('input').isChecked());
  await dialog().locator('label', { hasText: 'Contains' }).locator('input').check();
  await dialogButton('OK').click();
  await panel('Rules').locator('tr', { hasText: 'Deny connections to host containing example.com' }).waitFor();

  await panel('Rules').locator('tr', { hasText: 'example.com' }).click();
  await pageButton('Rules', 'Delete').click();
  await panel('Rules').locator('tr', { hasText: 'example.com' }).waitFor({ state: 'detached' });
});

test('the Users tab follows connections live', async () => {
  await page.click('#tab-Users');
  const a = await connectThrough(linkPort);
  const b = await connectThrough(linkPort);
  await panel('Users').locator('li', { hasText: 'User on 127.0.0.1 has 2 open sessions' }).waitFor();
  await shot('Users-live');
  a.destroy();
  await panel('Users').locator('li', { hasText: 'User on 127.0.0.1 has 1 open session' }).waitFor();
  b.destroy();
  await panel('Users').locator('li', { hasText: 'No users have open sessions.' }).waitFor();
});
