// The hero's Real-time switch.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, expectText, screenshot } from '../harness.mjs';

export function protectionSuite(ctx) {
  describe('protection view', () => {
    test('the Real-time switch turns protection off and on', async () => {
      const { page, app } = ctx;
      const cases = [
        { realtime: false, title: 'Protection is off', text: 'Turn real-time protection back on to stay safe.', mode: 'Off' },
        { realtime: true, title: "You're protected",
          text: 'Real-time protection is watching your files and the AI engine is active.', mode: 'Monitoring' },
      ];
      for (const want of cases) {
        await page.locator('#hero-switch').click();
        await expectText(page.locator('#hero-title'), want.title);
        await expectText(page.locator('#hero-desc'), want.text);
        await expectText(page.locator('#tile-mode'), want.mode);
        assert.equal(await page.locator('#hero-switch').getAttribute('aria-checked'), String(want.realtime));
        assert.equal(await page.locator('#hero-pulse').isVisible(), want.realtime);
        const glow = await page.locator('#hero').evaluate((hero) => [...hero.classList].filter((c) => c !== 'hero'));
        assert.deepEqual(glow, [want.realtime ? 'protected' : 'unprotected']);
        await eventually(() => assert.equal(app.settings().realtime, want.realtime));
        if (!want.realtime) await screenshot(page, 'protection-off');
      }
    });
  });
}
