// The console in headless Chromium against a real gateway: every tab with its captions and
// access keys, a port and a rule added, edited and deleted, the keyboard (arrow keys, Enter,
// Escape), the questions before Delete and Exit, the Users tab following connections live,
// and a screenshot of each tab (in CONSOLE_SHOTS). Any script or console error fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { ConsoleRun, freePort, waitFor } from './support.mjs';

const run = new ConsoleRun('console');
let echo, page, linkPort;

// A client of the mapped link that has had its first byte echoed.
const connectThrough = (port) => new Promise((resolve, reject) => {
  const c = net.connect(port, '127.0.0.1', () => c.write('x'));
  c.once('data', () => resolve(c));
  c.once('error', reject);
});
const topTitle = () => run.topTitle();
const waitTitle = (t) => run.waitTitle(t);

before(async () => {
  echo = net.createServer((c) => c.pipe(c)).listen(0, '127.0.0.1');
  await new Promise((r) => echo.once('listening', r));
  linkPort = await freePort();
  page = await run.start({
    Settings: { NumPorts: 1 },
    Port0: { PortType: 'CMapPort', PortNumber: linkPort, IsListening: 1, DefaultHost: '127.0.0.1',
      DefaultPort: echo.address().port, DefaultEnabled: 1 },
  });
});

after(async () => {
  await run.close();
  if (echo) echo.close();
});

test('every tab renders with its captions, and no two controls of a screen share an access key', async () => {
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
    await run.panel(tab).waitFor({ state: 'visible' });
    const text = await run.panel(tab).innerText();
    for (const c of captions) assert.ok(text.replace(/\s+/g, ' ').includes(c) || text.replace(/\s/g, '').includes(c.replace(/\s/g, '')), `${tab} shows "${c}"`);
    await run.assertKeysUnique(tab);
    await run.shot(tab);
  }
  // The menu keeps its keys; a page's button whose letter the menu has moves to another
  // letter of its own text ("De&lete" beside the menu's "&Dial Now").
  await page.click('#tab-Proxies');
  assert.equal(await page.locator('#menu button[data-caption="Dial Now"]').getAttribute('accesskey'), 'd');
  assert.equal(await run.pageButton('Proxies', 'Delete').getAttribute('accesskey'), 'l');
  // The view remembers its page in the store at once.
  assert.ok(await waitFor(() => /"CurrentPage"=dword:00000000/.test(fs.readFileSync(run.store, 'utf8'))));
  await page.setViewportSize({ width: 390, height: 844 });
  await run.shot('Proxies-phone');
  await page.setViewportSize({ width: 1280, height: 800 });
  run.assertClean();
});

test('a port is added, edited with the keyboard and deleted after a question', async () => {
  const port = await freePort();
  await page.click('#tab-Proxies');
  await run.pageButton('Proxies', 'Add').click();
  assert.equal(await topTitle(), 'Add Proxy');
  await run.dialog().locator('label', { hasText: 'World Wide Web' }).locator('input').check();
  await run.dialogButton('Create').click();
  await waitTitle('WWW Proxy');
  assert.ok((await run.dialog().innerText()).includes('Enable connections to proxy on port'));
  // Enter in a field submits; a bad number keeps the dialog open with the message.
  await run.dialog().locator('input[name=PortNumber]').fill('12ab');
  await run.dialog().locator('input[name=PortNumber]').press('Enter');
  await run.dialog().locator('[data-error-for=PortNumber]', { hasText: 'Please enter a positive integer.' }).waitFor();
  await run.shot('dialog-error');
  await run.dialog().locator('input[name=PortNumber]').fill(String(port));
  await run.dialog().locator('input[name=PortNumber]').press('Enter');
  const row = run.panel('Proxies').locator('tr', { hasText: `${port}` });
  await row.waitFor();
  assert.equal((await row.innerText()).replace(/\s+/g, ' ').trim(), `${port} WWW Proxy Enabled`);
  assert.ok(await new Promise((r) => { const c = net.connect(port, '127.0.0.1', () => { c.destroy(); r(true); }); c.on('error', () => r(false)); }));
  // Listed by number: the link's port and the new one in order.
  const numbers = (await run.panel('Proxies').locator('tbody tr').allInnerTexts()).map((t) => Number(t.trim().split(/\s+/)[0]));
  assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b));

  // Rows are chosen with the arrow keys; Enter opens the chosen one, Escape closes it.
  await run.panel('Proxies').locator('tbody tr').first().click();
  const rows = await run.panel('Proxies').locator('tbody tr').count();
  for (let i = 0; i < rows; ++i) {
    if ((await page.evaluate(() => document.activeElement.textContent)).startsWith(String(port))) break;
    await page.keyboard.press('ArrowDown');
  }
  assert.equal(await row.getAttribute('aria-selected'), 'true');
  await page.keyboard.press('Enter');
  await waitTitle('WWW Proxy');
  await page.keyboard.press('Escape');
  await page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
  await page.keyboard.press('Enter');
  await waitTitle('WWW Proxy');
  await run.dialog().locator('input[name=Timeout]').fill('45');
  await run.dialog().locator('input[name=IsListening]').uncheck();
  await run.dialogButton('OK').click();
  await run.panel('Proxies').locator('tr', { hasText: `${port}` }).filter({ hasText: 'Disabled' }).waitFor();
  const listed = (await run.api('GET', 'ports')).body.ports.find((p) => p.PortNumber === String(port));
  assert.equal(listed.Timeout, '45');
  await page.locator('#unsaved').waitFor({ state: 'visible' });

  // Delete asks first: Escape keeps the port, OK deletes it.
  await run.panel('Proxies').locator('tr', { hasText: `${port}` }).click();
  await run.pageButton('Proxies', 'Delete').click();
  await waitTitle('Torvane');
  assert.equal(await run.dialog().locator('.question').innerText(), `Delete the port ${port} WWW Proxy?`);
  await run.shot('dialog-delete');
  await page.keyboard.press('Escape');
  await page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
  assert.ok((await run.api('GET', 'ports')).body.ports.some((p) => p.PortNumber === String(port)));
  await run.pageButton('Proxies', 'Delete').click();
  await waitTitle('Torvane');
  await run.dialogButton('OK').click();
  await run.panel('Proxies').locator('tr', { hasText: `${port}` }).waitFor({ state: 'detached' });
  run.assertClean();
});

test('a rule is added, edited and deleted through its dialog', async () => {
  await page.click('#tab-Rules');
  await run.pageButton('Rules', 'Add').click();
  await waitTitle('Rule');
  await run.dialog().locator('label', { hasText: 'Deny' }).locator('input').check();
  await run.dialog().locator('label', { hasText: 'Connections To Host' }).locator('input').check();
  await run.dialog().locator('label', { hasText: 'Is Subdomain Of' }).locator('input').check();
  await run.dialog().locator('input[name=Data]').fill('example.com');
  await run.dialogButton('OK').click();
  const row = run.panel('Rules').locator('tr', { hasText: 'example.com' });
  await row.waitFor();
  assert.equal(await row.innerText(), 'Deny connections to host is subdomain of example.com');
  await run.shot('Rules-with-rule');

  await row.click();
  await run.pageButton('Rules', 'Edit').click();
  await waitTitle('Rule');
  assert.ok(await run.dialog().locator('label', { hasText: 'Is Subdomain Of' }).locator('input').isChecked());
  await run.dialog().locator('label', { hasText: 'Contains' }).locator('input').check();
  await run.dialogButton('OK').click();
  await run.panel('Rules').locator('tr', { hasText: 'Deny connections to host containing example.com' }).waitFor();

  await run.panel('Rules').locator('tr', { hasText: 'example.com' }).click();
  await run.pageButton('Rules', 'Delete').click();
  await waitTitle('Torvane');
  await run.dialogButton('OK').click();
  await run.panel('Rules').locator('tr', { hasText: 'example.com' }).waitFor({ state: 'detached' });
  run.assertClean();
});

test('the Users tab follows connections live', async () => {
  await page.click('#tab-Users');
  const a = await connectThrough(linkPort);
  const b = await connectThrough(linkPort);
  await run.panel('Users').locator('li', { hasText: 'User on 127.0.0.1 has 2 open sessions' }).waitFor();
  await run.shot('Users-live');
  a.destroy();
  await run.panel('Users').locator('li', { hasText: 'User on 127.0.0.1 has 1 open session' }).waitFor();
  b.destroy();
  await run.panel('Users').locator('li', { hasText: 'No users have open sessions.' }).waitFor();
  run.assertClean();
});

test('Exit asks first, and Cancel keeps the gateway running', async () => {
  await page.locator('#menu button[data-caption="Exit"]').click();
  await waitTitle('Torvane');
  assert.equal(await run.dialog().locator('.question').innerText(), 'Close Torvane?\nIts services stop and this console closes.');
  await run.dialogButton('Cancel').click();
  assert.equal((await run.api('GET', 'state')).status, 200);
  await page.locator('#menu button[data-caption="Exit"]').click();
  await waitTitle('Torvane');
  await run.dialogButton('OK').click();
  await page.locator('#ended').waitFor({ state: 'visible' });
  assert.ok(await waitFor(() => run.gateway.exitCode !== null), 'the gateway ends');
  assert.equal(run.gateway.exitCode, 0);
  run.assertClean();
});
