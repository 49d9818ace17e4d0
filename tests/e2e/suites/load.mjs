// Loading the page: what the program serves, and the first render of the state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { expectText, pagePath, screenshot } from '../harness.mjs';

const CSP = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; connect-src 'self'";

export function loadSuite(ctx) {
  describe('loading the page', () => {
    test('is served byte for byte with its headers', async () => {
      const reply = await fetch(ctx.app.origin + '/');
      assert.equal(reply.status, 200);
      assert.equal(reply.headers.get('content-type'), 'text/html; charset=utf-8');
      assert.equal(reply.headers.get('content-security-policy'), CSP);
      assert.equal(reply.headers.get('cache-control'), 'no-store');
      assert.ok(Buffer.from(await reply.arrayBuffer()).equals(fs.readFileSync(pagePath)));
    });

    test('never turns text into markup or inline handlers', () => {
      const source = fs.readFileSync(pagePath, 'utf8');
      for (const pattern of [/innerHTML/, /outerHTML/, /insertAdjacentHTML/, /document\.write/, /createContextualFragment/,
                             /\son[a-z]+\s*=/i, /javascript:/i, /\beval\(/, /new Function/]) {
        assert.doesNotMatch(source, pattern);
      }
      assert.doesNotMatch(source, /<(link|img|iframe)\b|\bsrc=|@import|url\((?!#)/, 'no external resource');
    });

    test('shows the sidebar, the footer, the hero, the tiles and the empty recent list', async () => {
      const { page } = ctx;
      assert.equal(await page.title(), 'Corvelane Antivirus');
      await expectText(page.locator('#version-line'), 'v1.0.7 · linux');
      const expected = [
        ['.brand-name', 'Corvelane'],
        ['.brand-sub', 'Antivirus'],
        ['.foot div:nth-child(2)', 'AI engine off'],
        ['#hero-title', "You're protected"],
        ['#hero-desc', 'Real-time protection is watching your files and the AI engine is active.'],
        ['#tile-mode', 'Monitoring'],
        ['#tile-models', '0 loaded'],
        ['#tile-sigs', '0 known'],
        ['#tile-last', 'Never'],
        ['#recent', 'No threats detected. All quiet.'],
        ['#defs-line', 'No signature database yet — click to download.'],
        ['#rt-note', 'Running as your user: threats are detected and quarantined.'],
      ];
      for (const [selector, text] of expected) await expectText(page.locator(selector), text);
      assert.deepEqual(await page.locator('.nav').allTextContents(), ['Protection', 'Scan', 'Quarantine', 'Settings']);
      assert.equal(await page.locator('.nav svg').count(), 4, 'every entry has its icon');
      assert.equal(await page.locator('#hero-switch').getAttribute('aria-checked'), 'true');
      assert.ok(await page.locator('#hero-pulse').isVisible());
      await screenshot(page, 'protection');
    });

    test('shows one view at a time; "Full scan…" only opens the Scan view', async () => {
      const { page } = ctx;
      const shown = () => page.locator('.view.active').getAttribute('id');
      for (const [entry, view] of [['Scan', 'view-scan'], ['Settings', 'view-settings'], ['Protection', 'view-protection']]) {
        await page.locator('.nav', { hasText: entry }).click();
        assert.equal(await shown(), view);
        assert.equal(await page.locator('.view:visible').count(), 1);
        assert.equal(await page.locator('.nav.active').textContent(), entry);
      }
      await page.locator('#hero-full').click();
      assert.equal(await shown(), 'view-scan');
      assert.ok(await page.locator('#start-scan').isVisible(), 'nothing started');
      assert.equal(await page.locator('.seg.active').textContent(), 'Quick');
      await page.locator('.nav', { hasText: 'Protection' }).click();
    });
  });
}
