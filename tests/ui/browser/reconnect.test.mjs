// The console page across a restart of the gateway: a "disconnected" banner while it is
// gone, a plain message (never the raw refusal) when it is back with a new token, and, once
// the new link is pasted into the open tab, everything loaded afresh without a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ConsoleRun } from './support.mjs';

const run = new ConsoleRun('reconnect');
let page;

before(async () => {
  page = await run.start({});
  // While the gateway is away the browser reports what it cannot load; that is expected here.
  run.allow.push(/net::ERR_CONNECTION_REFUSED/, /status of 401/, /net::ERR_EMPTY_RESPONSE/, /net::ERR_CONNECTION_RESET/);
});

after(async () => { await run.close(); });

const banner = () => page.locator('#banner');
const bodyText = () => page.locator('body').innerText();

test('a restart shows a banner, and the new link reconnects the open tab with fresh state', async () => {
  // The tab is stored by the gateway; its answer comes before the gateway is stopped, so
  // that the request does not meet the stop halfway.
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/current-page')),
    page.click('#tab-Rules'),
  ]);
  assert.equal(await banner().isHidden(), true);
  await page.evaluate(() => { window.sameDocument = true; });

  await run.stopGateway();
  await banner().filter({ hasText: 'Disconnected from Torvane' }).waitFor();
  assert.equal(await page.locator('#sheet').getAttribute('inert'), '', 'the stale page cannot be used');
  await run.shot('disconnected');

  // Back with a new token: the page says what to do, in words of its own.
  await run.startGateway();
  await banner().filter({ hasText: 'torvane --console-url' }).waitFor({ timeout: 15000 });
  assert.ok(!(await bodyText()).includes('a valid token is needed'));
  await run.shot('new-token-needed');

  // Changed meanwhile: the page must show it once it is connected again.
  assert.equal((await run.api('POST', 'rules', { Action: '1', Data: 'after.restart' })).status, 201);
  await page.goto(run.url);
  await page.locator('#page-Rules tr', { hasText: 'after.restart' }).waitFor();
  assert.equal(await banner().isHidden(), true);
  assert.equal(await page.locator('#sheet').getAttribute('inert'), null);
  assert.equal(await page.evaluate(() => window.sameDocument === true), true, 'the link was taken without a reload');
  assert.equal(new URL(page.url()).hash, '', 'the token leaves the address bar');
  // The event stream is live again.
  assert.equal((await run.api('POST', 'rules', { Action: '0', Data: 'live.again' })).status, 201);
  await page.locator('#page-Rules tr', { hasText: 'live.again' }).waitFor();
  run.assertClean();
});
