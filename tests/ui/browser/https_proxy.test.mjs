// Chromium with the gateway as its HTTP proxy (loopback not bypassed) opens an https page
// from nginx on loopback through a CONNECT tunnel, renders it, and a screenshot is written
// (in CONSOLE_SHOTS). With the gateway gone the same page no longer opens, which shows that
// the tunnel carried it.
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
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tvhttps.'));
const store = path.join(dir, 'torvane.reg');
const title = 'Through the Torvane tunnel';
let gateway, nginx, wwwPort, tlsPort;

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const hex8 = (n) => n.toString(16).padStart(8, '0');
const waitForPort = async (port, ms = 10000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
      c.once('error', () => resolve(false));
    });
    if (ok) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
};
const browse = async (target) => {
  const context = await chromium.launchPersistentContext(path.join(dir, `profile-${Date.now()}`), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1024, height: 600 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--proxy-server=http://127.0.0.1:${wwwPort}`, '--proxy-bypass-list=<-loopback>',
      '--ignore-certificate-errors'],
  });
  const page = context.pages()[0] || await context.newPage();
  return { context, page, response: await page.goto(target, { timeout: 20000 }).catch((e) => e) };
};

before(async () => {
  assert.ok(bin, 'TORVANE_BIN names the gateway to test');
  fs.mkdirSync(shots, { recursive: true });
  fs.mkdirSync(path.join(dir, 'www'));
  fs.writeFileSync(path.join(dir, 'www', 'index.html'),
    `<!doctype html><html><head><title>${title}</title></head>` +
    `<body style="font-family:sans-serif"><h1 id="t">${title}</h1><p>Served over TLS by nginx on loopback.</p></body></html>\n`);
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem')],
  { stdio: 'ignore' });
  tlsPort = await freePort();
  wwwPort = await freePort();
  fs.writeFileSync(path.join(dir, 'nginx.conf'), [
    'daemon off;', 'master_process off;', `error_log ${path.join(dir, 'error.log')};`, `pid ${path.join(dir, 'nginx.pid')};`,
    'events {}', 'http {', ' access_log off;', ' server {', `  listen 127.0.0.1:${tlsPort} ssl;`,
    `  ssl_certificate ${path.join(dir, 'cert.pem')};`, `  ssl_certificate_key ${path.join(dir, 'key.pem')};`,
    `  root ${path.join(dir, 'www')};`, ' }', '}', ''].join('\n'));
  nginx = spawn('/usr/sbin/nginx', ['-p', `${dir}/`, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf')],
    { stdio: 'ignore' });
  assert.ok(await waitForPort(tlsPort), 'nginx listens');
  const key = (s) => `[HKEY_LOCAL_MACHINE\\SOFTWARE\\Yendle Software\\Torvane V1.3\\${s}]`;
  fs.writeFileSync(store, ['REGEDIT4', '', key('Settings'), `"ConsolePort"=dword:${hex8(await freePort())}`,
    '"NumPorts"=dword:00000001', '', key('Port0'), '"PortType"="CWWWProxyPort"', `"PortNumber"=dword:${hex8(wwwPort)}`,
    '"IsListening"=dword:00000001', `"ConnectPorts"="443, ${tlsPort}"`, ''].join('\n'));
  gateway = spawn(bin, ['--store', store], { stdio: ['ignore', 'inherit', 'inherit'] });
  assert.ok(await waitForPort(wwwPort), 'the WWW proxy listens');
});

after(async () => {
  if (gateway && gateway.exitCode === null) { gateway.kill('SIGTERM'); await new Promise((r) => gateway.once('exit', r)); }
  if (nginx) { nginx.kill('SIGTERM'); await new Promise((r) => nginx.once('exit', r)); }
  fs.rmSync(dir, { recursive: true, force: true });
});

test('Chromium renders an https page through the CONNECT tunnel', async () => {
  const target = `https://localhost:${tlsPort}/`;
  const { context, page, response } = await browse(target);
  try {
    assert.ok(!(response instanceof Error), `the page opens: ${response}`);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), title);
    assert.equal(await page.locator('#t').textContent(), title);
    const file = path.join(shots, 'https-through-proxy.png');
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(fs.statSync(file).size > 1000, 'a screenshot is written');
  } finally {
    await context.close();
  }

  // Without the gateway there is no way to the page.
  gateway.kill('SIGTERM');
  await new Promise((r) => gateway.once('exit', r));
  const again = await browse(target);
  try {
    assert.ok(again.response instanceof Error, 'the page does not open without the proxy');
    assert.match(String(again.response), /ERR_PROXY_CONNECTION_FAILED|ERR_TUNNEL_CONNECTION_FAILED/);
  } finally {
    await again.context.close();
  }
});
