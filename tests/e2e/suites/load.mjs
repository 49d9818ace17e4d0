// Loading the page: what the program serves, and the first render of the state.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { expectText, openView, pagePath, screenshot } from '../harness.mjs';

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
      // The one link is the empty icon, which keeps the browser from asking for /favicon.ico.
      const icon = '<link rel="icon" href="data:,">';
      assert.ok(source.includes(icon), 'an icon that needs no request');
      assert.doesNotMatch(source.replace(icon, ''), /<(link|img|iframe)\b|\bsrc=|@import|url\((?!#)/, 'no external resource');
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

    test('every view carries its headings and labels', async () => {
      const { page } = ctx;
      const texts = (selector) => page.locator(selector).allTextContents();
      const expected = [
        ['#view-protection .tile-label', ['Protection mode', 'AI malware models', 'Signatures', 'Last scan']],
        ['#view-protection .card-title', ['Recent real-time detections']],
        ['#view-protection button', ['Quick scan', 'Full scan…', '', 'Refresh']],
        ['.switch-label', ['Real-time ']],
        ['#view-scan h1, #view-scan .subtitle',
          ['Scan', 'Check your files with the signature database and the AI malware engine.']],
        ['.seg', ['Quick', 'Full system', 'Folder…']],
        ['#view-scan .btn', ['Start scan', 'Scan folder', 'Stop']],
        ['#view-quarantine h1, #view-quarantine .subtitle', ['Quarantine',
          "Threats here are neutralised — scrambled on disk so they can't run. Restore only if you're sure."]],
        ['#view-settings h1, #view-settings .subtitle', ['Settings', 'Protection is tuned for safety by default.']],
        ['#view-settings .card-title', ['Protected folderswatched in real time', 'Virus definitions']],
        ['#view-settings .hint', ['watched in real time']],
        ['#watch-add, #update-btn', ['Add', 'Check for updates']],
      ];
      for (const [selector, list] of expected) assert.deepEqual(await texts(selector), list, selector);
    });

    test('shows one view at a time; "Full scan…" only opens the Scan view', async () => {
      const { page } = ctx;
      const shown = () => page.locator('.view.active').getAttribute('id');
      for (const [entry, view] of [['Scan', 'view-scan'], ['Settings', 'view-settings'], ['Protection', 'view-protection']]) {
        await openView(page, entry);
        assert.equal(await shown(), view);
        assert.equal(await page.locator('.view:visible').count(), 1);
        assert.equal(await page.locator('.nav.active').textContent(), entry);
      }
      await page.locator('#hero-full').click();
      assert.equal(await shown(), 'view-scan');
      assert.ok(await page.locator('#start-scan').isVisible(), 'nothing started');
      assert.equal(await page.locator('.seg.active').textContent(), 'Quick');
      await openView(page, 'Protection');
    });
  });
}
