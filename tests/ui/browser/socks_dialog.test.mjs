// The console's SOCKS and WWW dialogs in headless Chromium against a real gateway: a SOCKS
// port made with log-in required and users added through the dialog, a missing password
// answered beside the list, a user removed and a password set; the store keeps hashes only,
// and curl logs in with the password given. The dialog's screenshot goes to CONSOLE_SHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const bin = process.env.TORVANE_BIN;
const shots = process.env.CONSOLE_SHOTS || path.join(os.tmpdir(), 'console-screenshots');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvsocksdlg.'));
const store = path.join(dir, 'torvane.reg');
let gateway, web, context, page, consolePort, url;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const hex8 = (n) => n.toString(16).padStart(8, '0');
const waitFor = async (cond, ms = 10000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await cond()) return true; await new Promise((r) => setTimeout(r, 50)); }
  return false;
};
const api = async (method, p, body) => {
  const token = url.split('#token=')[1];
  const res = await fetch(`http://127.0.0.1:${consolePort}/api/${p}`, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body ? JSON.stringify(body) : undefined,
  });
  return res.json();
};
const dialog = () => page.locator('dialog.dlg[open]').last();
const dialogButton = (caption) => dialog().locator(`button[data-caption="${caption}"]`);
// Run without blocking: the web server that curl reaches lives in this process.
const curl = (args) => new Promise((resolve) => {
  execFile('curl', ['-s', '-m', '15', ...args], (err, stdout) => resolve(err ? null : stdout));
});

before(async () => {
  assert.ok(bin, 'TORVANE_BIN names the gateway to test');
  fs.mkdirSync(shots, { recursive: true });
  web = net.createServer((c) => c.once('data', () => c.end('HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello')))
    .listen(0, '127.0.0.1');
  await new Promise((r) => web.once('listening', r));
  consolePort = await freePort();
  const key = (s) => `[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\${s}]`;
  fs.writeFileSync(store, ['REGEDIT4', '', key('Settings'), `"ConsolePort"=dword:${hex8(consolePort)}`,
    '"NumPorts"=dword:00000000', ''].join('\n'));
  gateway = spawn(bin, ['--store', store], { stdio: ['ignore', 'inherit', 'inherit'] });
  assert.ok(await waitFor(async () => {
    try { url = execFileSync(bin, ['--console-url', '--store', store], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim(); } catch { return false; }
    return (await fetch(`http://127.0.0.1:${consolePort}/`).then((r) => r.ok, () => false));
  }), 'the console answers');
  context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] || await context.newPage();
  await page.goto(url);
  await page.locator('body.ready').waitFor();
});

after(async () => {
  if (context) await context.close();
  if (gateway) { gateway.kill('SIGTERM'); await new Promise((r) => gateway.once('exit', r)); }
  if (web) web.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('SOCKS users are added, checked, removed and given passwords in the dialog', async () => {
  const port = await freePort();
  await page.click('#tab-Proxies');
  await page.locator('#page-Proxies button[data-caption="Add"]').click();
  await dialog().locator('label', { hasText: 'Socks' }).locator('input').check();
  await dialogButton('Create').click();
  assert.equal(await dialog().locator('h2').innerText(), 'SOCKS Proxy');
  await dialog().locator('input[name=PortNumber]').fill(String(port));
  await dialog().locator('input[name=SOCKS5Auth]').check();
  const name = dialog().locator('input[name=SOCKSUserName]');
  const pass = dialog().locator('input[name=SOCKSUserPassword]');
  await name.fill('alice');
  await pass.fill('alice-pw');
  await dialogButton('Add user').click();
  await name.fill('bob');
  await dialogButton('Add user').click();
  assert.deepEqual(await dialog().locator('#f-SOCKSUsers option').allTextContents(),
    ['alice (new password)', 'bob (new password)']);
  // bob was given an empty password: the gateway's message stands beside the list.
  await dialogButton('OK').click();
  await dialog().locator('[data-error-for=SOCKSUsers]', { hasText: 'Please enter a password for bob.' }).waitFor();
  await page.screenshot({ path: path.join(shots, 'console-socks-users.png'), fullPage: true });
  await dialog().locator('#f-SOCKSUsers').selectOption({ label: 'bob (new password)' });
  await pass.fill('bob-pw');
  await dialogButton('Set password').click();
  await dialogButton('OK').click();
  await page.locator('#page-Proxies tr', { hasText: `${port}` }).waitFor();
  let listed = (await api('GET', 'ports')).ports.find((p) => p.PortNumber === String(port));
  assert.equal(listed.SOCKSUsers, 'alice\nbob');
  assert.equal(listed.SOCKS5Auth, '1');

  const target = `http://127.0.0.1:${web.address().port}/`;
  // New passwords are hashed off the console's thread: a log-in works once that is done.
  assert.ok(await waitFor(async () => await curl(['--socks5-hostname', `bob:bob-pw@127.0.0.1:${port}`, target]) === 'hello'));
  assert.equal(await curl(['--socks5-hostname', `bob:wrong@127.0.0.1:${port}`, target]), null);

  // Edit: remove alice; bob keeps his password.
  await page.locator('#page-Proxies tr', { hasText: `${port}` }).click();
  await page.locator('#page-Proxies button[data-caption="Edit"]').click();
  assert.deepEqual(await dialog().locator('#f-SOCKSUsers option').allTextContents(), ['alice', 'bob']);
  await dialog().locator('#f-SOCKSUsers').selectOption({ label: 'alice' });
  await dialogButton('Remove user').click();
  await dialogButton('OK').click();
  assert.ok(await waitFor(async () => {
    listed = (await api('GET', 'ports')).ports.find((p) => p.PortNumber === String(port));
    return listed.SOCKSUsers === 'bob';
  }));
  assert.equal(await curl(['--socks5-hostname', `bob:bob-pw@127.0.0.1:${port}`, target]), 'hello');
  assert.equal(await curl(['--socks5-hostname', `alice:alice-pw@127.0.0.1:${port}`, target]), null);

  await api('POST', 'save');
  const saved = fs.readFileSync(store, 'utf8');
  assert.ok(!saved.includes('bob-pw') && !saved.includes('alice-pw'), 'no password in the store');
  assert.match(saved, /"SOCKSUsers"="bob:\$y\$/);
});

test('the WWW dialog edits the CONNECT ports with the usual 422 answer', async () => {
  const port = await freePort();
  await page.locator('#page-Proxies button[data-caption="Add"]').click();
  await dialog().locator('label', { hasText: 'World Wide Web' }).locator('input').check();
  await dialogButton('Create').click();
  await dialog().locator('input[name=PortNumber]').fill(String(port));
  assert.equal(await dialog().locator('input[name=ConnectPorts]').inputValue(), '443');
  await dialog().locator('input[name=ConnectPorts]').fill('443;8443');
  await dialogButton('OK').click();
  await dialog().locator('[data-error-for=ConnectPorts]',
    { hasText: 'Please enter port numbers from 1 to 65535, separated by commas.' }).waitFor();
  await dialog().locator('input[name=ConnectPorts]').fill('443, 8443');
  await dialogButton('OK').click();
  await page.locator('#page-Proxies tr', { hasText: `${port}` }).waitFor();
  const listed = (await api('GET', 'ports')).ports.find((p) => p.PortNumber === String(port));
  assert.equal(listed.ConnectPorts, '443, 8443');
});
