// The Scan view: types, a folder scan with a detection, the result summaries,
// polling, cancelling and the Last scan tile.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import {
  EICAR, countRequests, eventually, expectMatch, expectText, makeFolder, openView, scanFolder, screenshot, sleep,
} from '../harness.mjs';

export function scanSuite(ctx) {
  describe('scan view', () => {
    test('each type shows its description and start control; an empty folder path sends nothing', async () => {
      const { page } = ctx;
      await openView(page, 'Scan');
      const types = [
        ['Full system', 'A full scan checks every file on the computer. It can take a while.', '#start-scan'],
        ['Folder…', 'Choose a folder to scan. Type its path below.', '#scan-folder'],
        ['Quick', 'Quick scan checks the busy, risky places: Downloads, temp folders and app data.', '#start-scan'],
        ['Folder…', 'Choose a folder to scan. Type its path below.', '#scan-folder'],
      ];
      for (const [label, description, start] of types) {
        await page.locator('.seg', { hasText: label }).click();
        assert.equal(await page.locator('.seg.active').textContent(), label);
        assert.equal(await page.locator('#scan-desc').textContent(), description);
        assert.ok(await page.locator(start).isVisible());
        assert.equal(await page.locator('#scan-path').isVisible(), start === '#scan-folder');
      }
      assert.equal(await page.locator('#scan-path').getAttribute('placeholder'), '/path/to/folder');

      const requests = countRequests(page);
      await page.locator('#scan-path').fill('   ');
      await page.locator('#scan-folder').click();
      await expectText(page.locator('#toast'), 'Enter a folder path');
      await sleep(300);
      requests.stop();
      assert.equal(requests.of('POST /api/scan'), 0);
      assert.ok(await page.locator('#scan-folder').isVisible(), 'the start area stays');
    });

    test('a folder with EICAR and a clean file ends with one threat, and Quarantine takes it away', async () => {
      const { page, app } = ctx;
      const folder = makeFolder(app, 'mixed', { 'eicar.com': EICAR, 'clean.txt': 'nothing to see here\n' });
      const eicar = path.join(folder, 'eicar.com');
      await scanFolder(page, folder);
      await expectText(page.locator('#results-title'), '1 threat(s) found');
      await expectText(page.locator('#results-list .summary'),
        '2 files checked · 1 threat(s) · 0 error(s). Review the detections below.');
      assert.deepEqual(await page.locator('#results-list .tname').allTextContents(), [eicar]);
      assert.equal(await page.locator('#results-list .ticon').textContent(), '⚠');
      assert.equal(await page.locator('#scan-current').textContent(), '', 'no file is being scanned');
      assert.equal(await page.locator('#scan-status').textContent(), '2 files checked · 1 threat(s) · 0 error(s)');
      await screenshot(page, 'scan');

      await page.locator('#results-list .row', { hasText: eicar }).getByRole('button', { name: 'Quarantine' }).click();
      await expectText(page.locator('#toast'), 'Moved to quarantine');
      assert.equal(await page.locator('#results-list .tname').count(), 0);
      await eventually(() => assert.equal(fs.existsSync(eicar), false));

      await openView(page, 'Protection');
      await expectMatch(page.locator('#tile-last'), /^\S.* \(complete\)$/);
      const stored = await page.locator('#tile-last').textContent();
      await page.reload();
      await expectText(page.locator('#tile-last'), stored);
    });

    test('an empty folder ends with "No files were checked.", polled one request at a time', async () => {
      const { page, app } = ctx;
      let waiting = 0;
      let mostWaiting = 0;
      const slowPoll = async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        mostWaiting = Math.max(mostWaiting, ++waiting);
        await sleep(1000);
        const response = await route.fetch();
        waiting--;
        await route.fulfill({ response });
      };
      await page.route((url) => url.pathname === '/api/scan', slowPoll);
      try {
        await scanFolder(page, makeFolder(app, 'empty', {}));
      } finally {
        await page.unroute((url) => url.pathname === '/api/scan', slowPoll);
      }
      await expectText(page.locator('#results-title'), 'No threats detected');
      const summary = page.locator('#results-list .summary');
      await expectText(summary, '0 files checked · 0 threat(s) · 0 error(s). No files were checked.');
      assert.equal(await summary.evaluate((row) => row.classList.contains('good')), false, 'a scan of nothing is not green');
      assert.equal(mostWaiting, 1);
    });

    test('unreadable files give 20 sample rows and the count of the rest', async () => {
      const { page, app } = ctx;
      const files = Object.fromEntries(Array.from({ length: 25 }, (_, i) => ['f' + String(i).padStart(2, '0'), 'data']));
      const folder = makeFolder(app, 'unreadable', files);
      for (const name of Object.keys(files)) fs.chmodSync(path.join(folder, name), 0);
      await scanFolder(page, folder);
      await expectText(page.locator('#results-title'), 'Scan incomplete');
      await expectText(page.locator('#results-list .summary'),
        '25 files checked · 0 threat(s) · 25 error(s). Some files or archive contents could not be fully scanned.');
      const rows = await page.locator('#results-list .error-row').allTextContents();
      assert.equal(rows.length, 21);
      for (const row of rows.slice(0, 20)) {
        assert.ok(row.startsWith(folder + '/f'), row);
        assert.match(row.slice(folder.length), /^\/f\d\d: \S/);
      }
      assert.equal(rows[20], '5 additional error(s).');
      await openView(page, 'Protection');
      await expectMatch(page.locator('#tile-last'), / \(incomplete\)$/);
    });

    test('Stop ends a full scan as cancelled', async () => {
      const { page } = ctx;
      await openView(page, 'Scan');
      await page.locator('.seg', { hasText: 'Full system' }).click();
      await page.locator('#start-scan').click();
      await expectMatch(page.locator('#scan-status'), /^[\d,]+ files checked · \d+ threat\(s\) · \d+ error\(s\)$/);
      assert.equal(await page.locator('#start-area').isVisible(), false);
      await screenshot(page, 'scan-running');
      await page.locator('#scan-stop').click();
      await expectText(page.locator('#results-title'), 'Scan cancelled', 20000);
      await expectMatch(page.locator('#results-list .summary'), /error\(s\)\. The scan stopped before checking all files\.$/);
      assert.ok(await page.locator('#start-scan').isVisible(), 'the start area is back');
      await openView(page, 'Protection');
      await expectMatch(page.locator('#tile-last'), / \(cancelled\)$/);
    });

    test('the hero\'s Quick scan selects the quick type, opens the Scan view and starts', async () => {
      const { page } = ctx;
      await openView(page, 'Scan');
      await page.locator('.seg', { hasText: 'Folder…' }).click();
      await openView(page, 'Protection');
      const started = page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/scan');
      await page.locator('#hero-quick').click();
      assert.deepEqual((await started).postDataJSON(), { type: 'quick', paths: [] });
      assert.equal(await page.locator('.view.active').getAttribute('id'), 'view-scan');
      assert.equal(await page.locator('.seg.active').textContent(), 'Quick');
      // A quick scan of a small machine may end before Stop is pressed.
      await page.locator('#scan-stop').click({ timeout: 2000 }).catch(() => {});
      await page.locator('#results').waitFor({ state: 'visible', timeout: 20000 });
    });
  });
}
