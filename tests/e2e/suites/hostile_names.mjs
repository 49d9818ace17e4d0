// File names written to break out of markup or of a handler's string.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { EICAR, expectText, makeFolder, openView, rowNamed, scanFolder, screenshot, sleep } from '../harness.mjs';

const NAMES = [`<img src=x onerror=alert(1)>'".com`, `x');alert(1);('.com`];

export function hostileNamesSuite(ctx) {
  describe('hostile file names', () => {
    test('show as literal text, run nothing, and their buttons act on the exact file', async () => {
      const { page, app, watch } = ctx;
      const folder = makeFolder(app, 'hostile', Object.fromEntries(NAMES.map((name) => [name, EICAR])));
      const [markup, breakout] = NAMES.map((name) => path.join(folder, name));
      await scanFolder(page, folder);
      await expectText(page.locator('#results-title'), '2 threat(s) found');
      assert.deepEqual((await page.locator('#results-list .tname').allTextContents()).sort(), [markup, breakout].sort());
      assert.equal(await page.locator('img').count(), 0);

      await rowNamed(page, '#results-list', breakout).getByRole('button', { name: 'Quarantine' }).click();
      await expectText(page.locator('#toast'), 'Moved to quarantine');
      assert.equal(fs.existsSync(breakout), false);
      assert.equal(fs.existsSync(markup), true, 'the other file is untouched');
      await rowNamed(page, '#results-list', markup).getByRole('button', { name: 'Delete' }).click();
      await expectText(page.locator('#toast'), 'Deleted');
      assert.equal(fs.existsSync(markup), false);

      await openView(page, 'Quarantine');
      await rowNamed(page, '#qlist', breakout).waitFor();
      assert.equal(await page.locator('img').count(), 0);
      await screenshot(page, 'quarantine-hostile-names');
      await sleep(200);
      assert.deepEqual(watch.dialogs, []);
    });
  });
}
