// A real-time detection in the watched home folder reaches the recent list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { EICAR, eventually, giveToProgram, openView, rowNamed, screenshot } from '../harness.mjs';

export function realtimeSuite(ctx) {
  describe('recent real-time detections', () => {
    test('a test file written into the watched home folder is listed, quarantined', async () => {
      const { page, app } = ctx;
      await openView(page, 'Protection');
      const file = path.join(app.home, 'live-eicar.com');
      fs.writeFileSync(file, EICAR);
      giveToProgram(file);
      const row = rowNamed(page, '#recent', file);
      await eventually(async () => {
        await page.locator('#recent-refresh').click();
        assert.equal(await row.count(), 1);
      }, 15000);
      assert.equal(await row.locator('.ticon').textContent(), '⚠');
      assert.match(await row.locator('.tdetail').textContent(), / · quarantined$/);
      assert.equal(fs.existsSync(file), false);
      await screenshot(page, 'protection-detection');
    });
  });
}
