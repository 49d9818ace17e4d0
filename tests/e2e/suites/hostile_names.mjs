// File names written to break out of markup or of a handler's string.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { EICAR, clearToast, expectText, giveToProgram, makeFolder, openView, rowNamed, scanFolder, screenshot, sleep } from '../harness.mjs';

const NAMES = [`<img src=x onerror=alert(1)>'".com`, `x');alert(1);('.com`];

// Malware named with the bytes FF FE, beside an innocent file literally named
// with the two U+FFFD that the page shows in their place. Answers the
// malware's name as bytes and the twin's path, which is also what the page
// shows for the malware.
function makeTwins(app, name) {
  const folder = makeFolder(app, name, { [`bad\uFFFD\uFFFDname`]: 'an innocent report' });
  const malware = Buffer.concat([Buffer.from(folder + '/bad'), Buffer.from([0xff, 0xfe]), Buffer.from('name')]);
  fs.writeFileSync(malware, EICAR);
  giveToProgram(folder);
  if (process.getuid() === 0) fs.chownSync(malware, 65534, 65534);
  return { malware, twin: path.join(folder, `bad\uFFFD\uFFFDname`), folder };
}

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

    test('a name that is not UTF-8: the buttons act on the found file, never on the file it shows as', async () => {
      const { page, app } = ctx;
      const { malware, twin, folder } = makeTwins(app, 'twins-delete');
      await scanFolder(page, folder);
      await expectText(page.locator('#results-title'), '1 threat(s) found');
      assert.deepEqual(await page.locator('#results-list .tname').allTextContents(), [twin]);
      await clearToast(page);
      await rowNamed(page, '#results-list', twin).getByRole('button', { name: 'Delete' }).click();
      await expectText(page.locator('#toast'), 'Deleted');
      assert.equal(fs.existsSync(malware), false, 'the malware is gone');
      assert.equal(fs.readFileSync(twin, 'utf8'), 'an innocent report', 'the innocent file is untouched');
    });

    test('a name that is not UTF-8: quarantine takes the found file', async () => {
      const { page, app } = ctx;
      const { malware, twin, folder } = makeTwins(app, 'twins-quarantine');
      await scanFolder(page, folder);
      await expectText(page.locator('#results-title'), '1 threat(s) found');
      await clearToast(page);
      await rowNamed(page, '#results-list', twin).getByRole('button', { name: 'Quarantine' }).click();
      await expectText(page.locator('#toast'), 'Moved to quarantine');
      assert.equal(fs.existsSync(malware), false, 'the malware is gone');
      assert.equal(fs.readFileSync(twin, 'utf8'), 'an innocent report', 'the innocent file is untouched');
    });
  });
}
