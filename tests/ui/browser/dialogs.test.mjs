// Every dialog of the console in headless Chromium against a real gateway: each port type's
// dialog opened from "Add Proxy", filled in every field and saved, then opened again to edit
// and saved; the IRC port and the mapped link that tvsetup writes edited from the store; the
// mapped link's mappings added, edited and deleted; the rule and default-rules dialogs; the
// Settings and Dialling pages and the dialler options. Any script or console error fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ConsoleRun, freePort } from './support.mjs';

const run = new ConsoleRun('dialogs');
let page, forms, ircPort, setupPort, dnsPort;

// What is typed into a field: by name where the field takes a particular kind of value.
function valueFor(field, initial, port) {
  const byName = {
    PortNumber: String(port), Timeout: '45', DefaultHost: '127.0.0.1', DefaultPort: '7', FirewallHost: 'fw.example',
    FirewallPort: '2121', Delimiter: '%', RequestingHost: '192.168.0.5', MappedHost: 'mail.example', MappedPort: '25',
    Data: 'example.com', Retries: '4', DisconnectAfter: '9', Profile: 'isp', Username: 'alice', Password: 'secret',
    Domain: 'WORK', ConnectPorts: '443,8443', DNSServers: '127.0.0.1:5353', DNSHostsFile: '/etc/hosts',
  };
  if (field.kind === 'check') return field.name === 'IsListening' ? '1' : (initial[field.name] === '1' ? '0' : '1');
  if (field.kind === 'radio') return String(field.choices.length - 1);
  if (byName[field.name] !== undefined) return byName[field.name];
  if (field.kind === 'unsigned' || field.kind === 'signed') return '17';
  return 'x' + field.name.toLowerCase();
}

// The SOCKS users have an editor of their own, which socks_dialog.test.mjs drives.
const ownEditor = (f) => f.name === 'SOCKSUsers';

function valuesFor(form, initial, port) {
  const v = {};
  for (const f of form.fields) if (f.kind !== 'status' && !ownEditor(f)) v[f.name] = valueFor(f, initial, port);
  return v;
}

async function fill(root, form, values) {
  for (const f of form.fields) {
    const v = values[f.name];
    if (v === undefined) continue;
    if (f.kind === 'check') await root.locator(`input[name="${f.name}"]`).setChecked(v === '1');
    else if (f.kind === 'radio') await root.locator(`input[name="${f.name}"][value="${v}"]`).check();
    else await root.locator(`input[name="${f.name}"]`).fill(v);
  }
}

// The form's fields as the page shows them now.
async function shown(root, form) {
  const out = {};
  for (const f of form.fields) {
    if (ownEditor(f) || f.kind === 'status') continue;
    if (f.kind === 'check') out[f.name] = (await root.locator(`input[name="${f.name}"]`).isChecked()) ? '1' : '0';
    else if (f.kind === 'radio') out[f.name] = await root.locator(`input[name="${f.name}"]:checked`).getAttribute('value');
    else if (f.kind !== 'password') out[f.name] = await root.locator(`input[name="${f.name}"]`).inputValue();
  }
  return out;
}

function assertSaved(saved, values, what) {
  for (const [k, v] of Object.entries(values)) if (k !== 'Password') assert.equal(saved[k], v, `${what}: ${k}`);
}

const portById = async (id) => (await run.api('GET', `ports/${id}`)).body;
const rowOf = (port) => run.panel('Proxies').locator('tbody tr').filter({ has: run.page.locator('td:first-child', { hasText: new RegExp(`^${port}$`) }) });

before(async () => {
  ircPort = await freePort();
  setupPort = await freePort();
  dnsPort = await freePort();
  // A stand-in for pppd that fails every call, and a phone book with one entry.
  const pppd = path.join(run.dir, 'pppd');
  fs.writeFileSync(pppd, '#!/bin/sh\nexit 1\n', { mode: 0o700 });
  fs.mkdirSync(path.join(run.dir, 'peers'));
  fs.mkdirSync(path.join(run.dir, 'run'));
  fs.writeFileSync(path.join(run.dir, 'peers', 'isp'), '# the provider\n');
  page = await run.start({
    Settings: { NumPorts: 2, DNSPort: dnsPort },
    // The mapped link as tvsetup writes it, and an IRC port, which only a store can hold.
    Port0: { DefaultEnabled: 1, DefaultHost: '127.0.0.1', DefaultPort: setupPort, IsListening: 1, NumMappings: 0,
      PortNumber: setupPort, PortType: 'CMapPort' },
    Port1: { PortType: 'CIRCPort', PortNumber: ircPort, IsListening: 0 },
    Dialler: { PppdPath: pppd, PeersDir: path.join(run.dir, 'peers'), PidDir: path.join(run.dir, 'run'), Profile: 'isp' },
  });
  forms = (await run.api('GET', 'forms')).body;
});

after(async () => { await run.close(); });

test('every port type is added through its dialog, then edited and saved', async () => {
  await page.click('#tab-Proxies');
  for (const type of forms.addProxy.types) {
    const form = forms.ports[type.type];
    const port = await freePort();
    await run.pageButton('Proxies', 'Add').click();
    assert.equal(await run.dialogTitle(), 'Add Proxy');
    await run.assertKeysUnique('Add Proxy');
    await run.dialog().locator(`input[name=proxytype][value="${type.type}"]`).check();
    // Enter presses the dialog's first button ("Create").
    await run.dialog().locator(`input[name=proxytype][value="${type.type}"]`).press('Enter');
    await waitTitle(form.title);
    await run.assertKeysUnique(form.title);
    assert.deepEqual(await shown(run.dialog(), form), Object.fromEntries(Object.entries(form.initial).filter(([k]) => form.fields.find((f) => f.name === k && f.kind !== 'password' && f.kind !== 'status' && !ownEditor(f)))),
      `${form.title} shows a new port's values`);
    const values = valuesFor(form, form.initial, port);
    await fill(run.dialog(), form, values);
    if (type.type === 'CMapPort') {
      // A new link's mapping goes with it when it is created.
      await run.dialogButton('Add').click();
      await waitTitle(forms.mapping.title);
      await fill(run.dialog(), forms.mapping, valuesFor(forms.mapping, {}, 0));
      await run.dialogButton('OK').click();
      await waitTitle(form.title);
      await run.dialog().locator('#mappings tr', { hasText: '192.168.0.5' }).waitFor();
    }
    await run.shot(`dialog-${type.type}`);
    await run.dialogButton(type.type === 'CMapPort' ? 'Done' : 'OK').click();
    await rowOf(port).waitFor();
    const listed = (await run.api('GET', 'ports')).body.ports.find((p) => p.PortNumber === String(port));
    assert.ok(listed, `${form.title} was added`);
    assertSaved(listed, values, form.title);
    if (type.type === 'CMapPort') assert.equal((await run.api('GET', `ports/${listed.id}/mappings`)).body.mappings.length, 1);

    // Opened again from its row, it shows what was saved, and an edit is saved.
    await rowOf(port).dblclick();
    await waitTitle(form.title);
    assert.deepEqual(await shown(run.dialog(), form), Object.fromEntries(Object.entries(values).filter(([k]) => k !== 'Password')));
    await run.dialog().locator('input[name=Timeout]').fill('46');
    await run.dialogButton(type.type === 'CMapPort' ? 'Done' : 'OK').click();
    await run.page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
    assert.equal((await portById(listed.id)).Timeout, '46', `${form.title} edited`);
  }
  run.assertClean();
});

test('the IRC port from the store is edited through its dialog', async () => {
  const form = forms.ports.CIRCPort;
  await rowOf(ircPort).click();
  await run.pageButton('Proxies', 'Edit').click();
  await waitTitle(form.title);
  await run.assertKeysUnique(form.title);
  const id = (await run.api('GET', 'ports')).body.ports.find((p) => p.PortType === 'CIRCPort').id;
  const values = valuesFor(form, await portById(id), ircPort);
  await fill(run.dialog(), form, values);
  await run.shot('dialog-CIRCPort');
  await run.dialogButton('OK').click();
  await run.page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
  assertSaved(await portById(id), values, form.title);
  run.assertClean();
});

test('the mapped link that tvsetup writes opens, and its mappings are added, edited and deleted', async () => {
  const form = forms.ports.CMapPort;
  const id = (await run.api('GET', 'ports')).body.ports.find((p) => p.PortNumber === String(setupPort)).id;
  await rowOf(setupPort).click();
  await run.pageButton('Proxies', 'Edit').click();
  await waitTitle(form.title);
  assert.equal(await run.dialog().locator('input[name=DefaultHost]').inputValue(), '127.0.0.1');
  // Added at once to the running link.
  await run.dialogButton('Add').click();
  await waitTitle(forms.mapping.title);
  await run.assertKeysUnique(forms.mapping.title);
  await run.dialog().locator('input[name=RequestingHost]').fill('not an address');
  await run.dialogButton('OK').click();
  await run.dialog().locator('[data-error-for=RequestingHost]').filter({ hasText: 'four numbers' }).waitFor();
  await fill(run.dialog(), forms.mapping, { RequestingHost: '10.0.0.7', MappedHost: 'pop.example', MappedPort: '110' });
  await run.shot('dialog-Mapping');
  await run.dialog().locator('input[name=MappedPort]').press('Enter');
  await waitTitle(form.title);
  const row = run.dialog().locator('#mappings tr', { hasText: '10.0.0.7' });
  await row.waitFor();
  let mappings = (await run.api('GET', `ports/${id}/mappings`)).body.mappings;
  assert.deepEqual(mappings.map((m) => [m.RequestingHost, m.MappedHost, m.MappedPort]), [['10.0.0.7', 'pop.example', '110']]);

  // Edited from its row with the keyboard: Enter opens it.
  await row.click();
  await row.press('Enter');
  await waitTitle(forms.mapping.title);
  assert.equal(await run.dialog().locator('input[name=MappedHost]').inputValue(), 'pop.example');
  await run.dialog().locator('input[name=MappedHost]').fill('pop2.example');
  await run.dialogButton('OK').click();
  await run.dialog().locator('#mappings tr', { hasText: 'pop2.example' }).waitFor();
  mappings = (await run.api('GET', `ports/${id}/mappings`)).body.mappings;
  assert.equal(mappings[0].MappedHost, 'pop2.example');

  // Deleting asks; Cancel keeps it, OK deletes it.
  await run.dialog().locator('#mappings tr', { hasText: 'pop2.example' }).click();
  await run.dialogButton('Delete').click();
  await waitTitle('Torvane');
  await run.dialogButton('Cancel').click();
  await waitTitle(form.title);
  assert.equal((await run.api('GET', `ports/${id}/mappings`)).body.mappings.length, 1);
  await run.dialogButton('Delete').click();
  await waitTitle('Torvane');
  await run.dialogButton('OK').click();
  await run.dialog().locator('#mappings tr', { hasText: 'pop2.example' }).waitFor({ state: 'detached' });
  assert.equal((await run.api('GET', `ports/${id}/mappings`)).body.mappings.length, 0);
  await run.dialog().locator('input[name=Timeout]').fill('30');
  await run.dialogButton('Done').click();
  await run.page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
  assert.equal((await portById(id)).Timeout, '30');
  run.assertClean();
});

test('the rule and default-rules dialogs are filled and saved', async () => {
  await page.click('#tab-Rules');
  await run.pageButton('Rules', 'Add').click();
  await waitTitle(forms.rule.title);
  await run.assertKeysUnique(forms.rule.title);
  // A rule without data is refused beside its field.
  await run.dialogButton('OK').click();
  await run.dialog().locator('[data-error-for=Data]').filter({ hasText: 'Please enter the data that the rule compares.' }).waitFor();
  const values = valuesFor(forms.rule, {}, 0);
  await fill(run.dialog(), forms.rule, values);
  await run.shot('dialog-Rule');
  await run.dialogButton('OK').click();
  const row = run.panel('Rules').locator('tr', { hasText: 'example.com' });
  await row.waitFor();
  let rules = (await run.api('GET', 'rules')).body.rules;
  assert.equal(rules.length, 1);
  assertSaved(rules[0], values, 'Rule');

  await row.dblclick();
  await waitTitle(forms.rule.title);
  await fill(run.dialog(), forms.rule, { Action: '0', RuleType: '1', Comparison: '1', Data: 'example.org' });
  await run.dialogButton('OK').click();
  await run.panel('Rules').locator('tr', { hasText: 'Allow connections to host containing example.org' }).waitFor();

  await run.pageButton('Rules', 'Defaults').click();
  await waitTitle(forms.defaults.title);
  await run.assertKeysUnique(forms.defaults.title);
  const defaults = valuesFor(forms.defaults, {}, 0);
  await fill(run.dialog(), forms.defaults, defaults);
  await run.shot('dialog-DefaultRules');
  await run.dialogButton('OK').click();
  await run.page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
  assertSaved((await run.api('GET', 'rules/defaults')).body, defaults, 'Default Rules');
  // Put back, so that the gateway answers clients as before.
  await run.api('PUT', 'rules/defaults', { DefaultConnIn: '0', DefaultConnOut: '0', DefaultURLs: '0' });

  await run.panel('Rules').locator('tr', { hasText: 'example.org' }).click();
  await run.pageButton('Rules', 'Delete').click();
  await waitTitle('Torvane');
  await run.dialogButton('OK').click();
  await run.panel('Rules').locator('tr', { hasText: 'example.org' }).waitFor({ state: 'detached' });
  rules = (await run.api('GET', 'rules')).body.rules;
  assert.equal(rules.length, 0);
  run.assertClean();
});

test('the Settings page is filled, applied and saved', async () => {
  await page.click('#tab-Settings');
  const form = forms.settings;
  await run.assertKeysUnique('Settings');
  const before = (await run.api('GET', 'settings')).body;
  const values = valuesFor(form, before, 0);
  await fill(run.panel('Settings'), form, values);
  await run.pageButton('Settings', 'Apply').click();
  await run.page.locator('#unsaved').waitFor({ state: 'visible' });
  assertSaved((await run.api('GET', 'settings')).body, values, 'Settings');
  await run.pageButton('Settings', 'Save').click();
  await run.page.locator('#unsaved').waitFor({ state: 'hidden' });
  assert.match(fs.readFileSync(run.store, 'utf8'), /"SocketsOption"=dword:00000002/);
  await run.shot('Settings-applied');
  run.assertClean();
});

test('the Dialling page and the dialler options are filled and saved', async () => {
  await page.click('#tab-Dialling');
  const form = forms.dialling;
  await run.assertKeysUnique('Dialling');
  const values = valuesFor(form, (await run.api('GET', 'dialling')).body, 0);
  await fill(run.panel('Dialling'), form, values);
  await run.pageButton('Dialling', 'Apply').click();
  await waitFor(async () => (await run.api('GET', 'dialling')).body.Retries === '4');
  assertSaved((await run.api('GET', 'dialling')).body, values, 'Dialling');

  await run.pageButton('Dialling', 'Options').click();
  await waitTitle(forms.options.title);
  await run.assertKeysUnique(forms.options.title);
  const options = valuesFor(forms.options, (await run.api('GET', 'dialling/options')).body, 0);
  await fill(run.dialog(), forms.options, options);
  await run.dialog().locator('#site').fill('intranet');
  await run.dialogButton('>>').click();
  await run.dialog().locator('#sites option', { hasText: 'intranet' }).waitFor();
  await run.dialog().locator('#site').fill('local');
  await run.dialogButton('>>').click();
  await run.dialog().locator('#sites').selectOption('local');
  await run.dialogButton('<<').click();
  await run.dialog().locator('#sites option', { hasText: 'local' }).waitFor({ state: 'detached' });
  await run.shot('dialog-DiallerOptions');
  await run.dialogButton('OK').click();
  await run.page.locator('dialog.dlg[open]').waitFor({ state: 'detached' });
  const saved = (await run.api('GET', 'dialling/options')).body;
  assertSaved(saved, options, 'Dialler Options');
  assert.deepEqual(saved.sites, ['intranet']);

  // Reset without users asks nothing; Dial Now makes one attempt, which fails here.
  await run.pageButton('Dialling', 'Reset').click();
  await run.pageButton('Dialling', 'Dial Now').click();
  await run.pageButton('Dialling', 'Save').click();
  await run.page.locator('#unsaved').waitFor({ state: 'hidden' });
  await run.shot('Dialling');
  run.assertClean();
});

const waitTitle = (title) => run.waitTitle(title);

async function waitFor(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) { if (await cond()) return true; await new Promise((r) => setTimeout(r, 50)); }
  return false;
}
