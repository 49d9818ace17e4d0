// The desktop page in Debian's chromium against one running program: the
// suites run in this order on one browser and one program instance.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startProgram } from './harness.mjs';
import { loadSuite } from './suites/load.mjs';
import { protectionSuite } from './suites/protection.mjs';
import { scanSuite } from './suites/scan.mjs';
import { quarantineSuite } from './suites/quarantine.mjs';
import { hostileNamesSuite } from './suites/hostile_names.mjs';
import { settingsSuite } from './suites/settings.mjs';
import { renderingSuite } from './suites/rendering.mjs';
import { refusedSuite } from './suites/refused.mjs';
import { realtimeSuite } from './suites/realtime.mjs';

// Filled before the first test: app (the program), browser, page (the main
// tab, opened with the token) and watch (its script errors and dialogs).
const ctx = {};

before(async () => {
  ctx.app = await startProgram();
  ctx.browser = await launchBrowser();
  Object.assign(ctx, await openPage(ctx.browser.context, ctx.app.url));
});

after(async () => {
  if (ctx.browser) await ctx.browser.close();
  if (ctx.app) {
    const end = await ctx.app.stop();
    assert.deepEqual(end, { code: 0, signal: null }, 'the program ends cleanly on SIGTERM');
  }
});

loadSuite(ctx);
protectionSuite(ctx);
scanSuite(ctx);
quarantineSuite(ctx);
hostileNamesSuite(ctx);
settingsSuite(ctx);
renderingSuite(ctx);
refusedSuite(ctx);
realtimeSuite(ctx);

test('the main tab ran without a script error or a dialog', () => {
  assert.deepEqual(ctx.watch.errors, []);
  assert.deepEqual(ctx.watch.dialogs, []);
});
