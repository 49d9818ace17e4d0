// The Quarantine view: the item rows, Restore, and Delete that succeeds or fails.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';
import { EICAR, clearToast, eventually, expectText, makeFolder, openView, rowNamed, screenshot } from '../harness.mjs';

// Quarantines a fresh EICAR file through the API, as a scan's button would.
async function quarantineFile(app, name) {
  const folder = makeFolder(app, 'q-' + name, { [name]: EICAR });
  const file = path.join(folder, name);
  const reply = await app.api('threat', 'POST', { path: file, action: 'quarantine' });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(fs.existsSync(file), false);
  return { file, id: reply.id };
}

export function quarantineSuite(ctx) {
  describe('quarantine view', () => {
    before(async () => {
      for (const item of await ctx.app.api('quarantine')) await ctx.app.api('quarantine/' + item.id + '/delete', 'POST');
    });

    test('an item shows its lock, path and size; Restore puts the file back and empties the list', async () => {
      const { page, app } = ctx;
      const { file, id } = await quarantineFile(app, 'restore-me.com');
      const [item] = await app.api('quarantine');
      assert.equal(item.id, id);
      await openView(page, 'Quarantine');
      const row = rowNamed(page, '#qlist', file);
      await expectText(row.locator('.ticon'), '🔒');
      const when = await page.evaluate((ms) => new Date(ms).toLocaleString(), item.quarantined_at);
      assert.equal(await row.locator('.tdetail').textContent(), item.name + ' · 0.1 KB · ' + when);
      assert.equal(await page.locator('#qlist .row').count(), 1);
      await screenshot(page, 'quarantine');

      await row.getByRole('button', { name: 'Restore' }).click();
      await expectText(page.locator('#toast'), 'Restored');
      await expectText(page.locator('#qlist'), 'Quarantine is empty.');
      assert.equal(fs.readFileSync(file, 'utf8'), EICAR);
    });

    test('Delete removes an item for good', async () => {
      const { page, app } = ctx;
      const { file } = await quarantineFile(app, 'delete-me.com');
      await openView(page, 'Quarantine');
      await rowNamed(page, '#qlist', file).getByRole('button', { name: 'Delete' }).click();
      await expectText(page.locator('#toast'), 'Deleted permanently');
      await expectText(page.locator('#qlist'), 'Quarantine is empty.');
      assert.deepEqual(await app.api('quarantine'), []);
      assert.equal(fs.existsSync(file), false);
    });

    test('a Delete that fails says so instead of "Deleted permanently"', async () => {
      const { page, app } = ctx;
      const { file, id } = await quarantineFile(app, 'stuck.com');
      // A folder with content in place of the payload, which the program
      // cannot empty: read-only, and owned by root when it runs as nobody.
      const payload = path.join(app.data, 'quarantine', 'files', id + '.qf');
      fs.rmSync(payload);
      fs.mkdirSync(payload);
      fs.writeFileSync(path.join(payload, 'keep'), 'x');
      fs.chmodSync(payload, 0o555);
      try {
        await openView(page, 'Quarantine');
        await clearToast(page);
        const reply = page.waitForResponse((r) => r.url().endsWith('/' + id + '/delete'));
        await rowNamed(page, '#qlist', file).getByRole('button', { name: 'Delete' }).click();
        assert.equal((await (await reply).json()).ok, false);
        await expectText(page.locator('#toast'), 'Failed');
        await eventually(async () => assert.equal(await page.locator('#qlist .row button:disabled').count(), 0));
      } finally {
        fs.chmodSync(payload, 0o755);
        fs.rmSync(payload, { recursive: true, force: true });
      }
    });
  });
}
