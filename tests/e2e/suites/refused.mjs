// The page opened without its token: every call is refused and nothing of
// the system's state, scans or quarantine is shown.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { countRequests, expectText, openPage, openView, screenshot } from '../harness.mjs';

export function refusedSuite(ctx) {
  describe('without the token', () => {
    test('every call is refused and the page keeps its placeholders', async () => {
      const { page, watch } = await openPage(ctx.browser.context);
      const statuses = [];
      page.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) statuses.push(r.status()); });
      const refusal = (path) => page.waitForResponse((r) => new URL(r.url()).pathname === path);

      const state = refusal('/api/state');
      await page.goto(ctx.app.origin + '/');
      assert.equal((await state).status(), 403);
      assert.deepEqual(await (await state).json(), { error: 'forbidden' });
      await page.waitForLoadState('networkidle');
      const placeholders = [
        ['#version-line', '–'], ['#ai-word', '–'], ['#hero-title', "You're protected"],
        ['#hero-desc', 'Real-time protection is on. The AI engine is watching for threats.'],
        ['#tile-mode', '–'], ['#tile-models', '–'], ['#tile-sigs', '–'], ['#tile-last', 'Never'],
        ['#recent', ''], ['#defs-line', '–'], ['#watch-list', ''], ['#rt-note', ''],
      ];
      for (const [selector, text] of placeholders) assert.equal(await page.locator(selector).textContent(), text, selector);
      await screenshot(page, 'no-token');

      const list = refusal('/api/quarantine');
      await openView(page, 'Quarantine');
      await list;
      await page.waitForLoadState('networkidle');
      assert.equal(await page.locator('#qlist').textContent(), '', 'neither items nor "Quarantine is empty."');

      const scan = refusal('/api/scan');
      await openView(page, 'Scan');
      await page.locator('#start-scan').click();
      await scan;
      await expectText(page.locator('#toast'), 'forbidden');
      assert.ok(await page.locator('#start-scan').isVisible(), 'the start area is back');
      assert.equal(await page.locator('#results').isVisible(), false);

      await openView(page, 'Settings');
      const switches = await page.locator('.switch[data-key]').evaluateAll((all) => all.map((s) => s.getAttribute('aria-checked')));
      assert.deepEqual(switches, ['false', 'false', 'false', 'false']);
      const requests = countRequests(page);
      await page.locator('.switch[data-key="realtime"]').click();
      await page.locator('#watch-input').fill('/tmp');
      await page.locator('#watch-add').click();
      await page.waitForLoadState('networkidle');
      requests.stop();
      assert.equal(requests.of('POST /api/settings'), 0, 'settings wait for a state before they send anything');
      assert.deepEqual(statuses.filter((s) => s !== 403), [], 'no call got through');
      assert.deepEqual(watch.errors, []);
      await page.close();
    });
  });
}
