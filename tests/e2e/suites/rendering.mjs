// How the page draws states that this machine cannot produce on demand
// (blocking, a background service, models, scored detections), from replies
// shaped like the program's, and how its state timer paces itself.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, expectText, openPage, openView, screenshot } from '../harness.mjs';

const event = (fields) => ({
  path: '', inner: '', verdict: 'malware', name: '', detail: '', ai_score: -1, sha256: '', file_type: '', size: 68,
  incomplete: false, blocked: false, quarantined: false, ...fields,
});

function stateReply(changes = {}) {
  const state = {
    version: '1.0.7', platform: 'linux', elevated: true, server: 'http://127.0.0.1:9',
    settings: { realtime: true, ai_enabled: true, scan_archives: false, auto_quarantine: true, watch_paths: [] },
    protection: {
      realtime: true, mode: 'block', blocking: true, owner: 'service', ai_ready: true, models: ['pe', 'all'],
      recent: [
        event({ path: '/srv/a.zip', inner: 'b/c.exe', name: 'Trojan.Test', detail: 'AI model', file_type: 'PE32',
                incomplete: true, ai_score: 0.8, blocked: true, quarantined: true }),
        event({ path: '/srv/d.js', verdict: 'suspicious', name: 'AI.Suspicious', detail: 'score', ai_score: 0.62 }),
        event({ path: '/srv/e.com', name: 'EICAR', detail: 'test file' }),
      ],
    },
    updates: { signatures_version: 1700000000, signatures_count: 1234567, models: ['pe', 'all'], ai_ready: true },
  };
  for (const [key, value] of Object.entries(changes)) {
    state[key] = typeof value === 'object' ? { ...state[key], ...value } : value;
  }
  return state;
}

export function renderingSuite(ctx) {
  describe('rendering of the state', () => {
    let tab;
    let reply = stateReply();
    const answer = (route) => route.fulfill({ json: reply });
    before(async () => {
      tab = await openPage(ctx.browser.context);
      await tab.page.route('**/api/state', answer);
      await tab.page.goto(ctx.app.url);
    });
    after(async () => {
      assert.deepEqual(tab.watch.errors, []);
      await tab.page.close();
    });

    test('a blocking background service, its models and its scored detections', async () => {
      const { page } = tab;
      const expected = [
        ['#hero-desc', 'Real-time protection is blocking threats before they open. ' +
          '(running in the background — it keeps protecting you when this window is closed)'],
        ['#hero-desc b', 'blocking'],
        ['#tile-mode', 'Blocking'],
        ['#tile-models', '2 loaded'],
        ['#tile-sigs', '1,234,567 known'],
        ['.foot div:nth-child(2)', 'AI engine ready'],
      ];
      for (const [selector, text] of expected) await expectText(page.locator(selector), text);
      assert.equal(await page.locator('#hero-desc .bg-note').evaluate((note) => getComputedStyle(note).opacity), '0.75');

      const rows = page.locator('#recent .row');
      assert.deepEqual(await rows.locator('.tname').allTextContents(), ['/srv/a.zip › b/c.exe', '/srv/d.js', '/srv/e.com']);
      assert.deepEqual(await rows.locator('.tdetail').allTextContents(), [
        'Trojan.Test · AI model · PE32 · Archive scan incomplete: some contents could not be checked. · blocked · quarantined',
        'AI.Suspicious · score',
        'EICAR · test file',
      ]);
      assert.deepEqual(await rows.locator('.ticon').allTextContents(), ['⚠', '?', '⚠']);
      assert.deepEqual(await rows.locator('.tag-good').allTextContents(), ['blocked', 'quarantined']);
      const bars = await rows.evaluateAll((all) => all.map((row) => {
        const fill = row.querySelector('.score-fill');
        return fill && [fill.style.width, fill.classList.contains('high') ? 'red' : 'amber'];
      }));
      assert.deepEqual(bars, [['80%', 'red'], ['62%', 'amber'], null]);
      assert.equal(await rows.locator('button').count(), 0, 'events have no action buttons');

      await openView(page, 'Settings');
      const when = await page.evaluate(() => new Date(1700000000 * 1000).toLocaleString());
      await expectText(page.locator('#defs-line'), 'Version ' + when + ' · 1,234,567 signatures');
      const switches = await page.locator('.switch[data-key]').evaluateAll((all) => all.map((s) => s.getAttribute('aria-checked')));
      assert.deepEqual(switches, ['true', 'true', 'false', 'true']);
      await screenshot(page, 'settings-rendered');
      await openView(page, 'Protection');
      await screenshot(page, 'protection-rendered');
    });

    test('the hero and the Real-time note follow protection, platform and privileges', async () => {
      const { page } = tab;
      const cases = [
        [{ protection: { blocking: false, owner: 'self' } }, 'Monitoring',
          'Real-time protection is watching your files and the AI engine is active.',
          'Running as root: malware is blocked before it opens.'],
        [{ protection: { realtime: false }, elevated: false }, 'Off',
          'Turn real-time protection back on to stay safe.',
          'Running as your user: threats are detected and quarantined.'],
        [{ platform: 'windows' }, 'Blocking',
          'Real-time protection is blocking threats before they open. ' +
            '(running in the background — it keeps protecting you when this window is closed)',
          'Threats are detected and quarantined the moment they appear.'],
      ];
      for (const [changes, mode, hero, note] of cases) {
        reply = stateReply(changes);
        await page.locator('#recent-refresh').click();
        await expectText(page.locator('#rt-note'), note);
        await expectText(page.locator('#tile-mode'), mode);
        await expectText(page.locator('#hero-desc'), hero);
      }
      await expectText(page.locator('#version-line'), 'v1.0.7 · windows');
    });

    test('an empty list of protected folders reads "No folders yet."', async () => {
      const { page } = tab;
      reply = stateReply();
      await page.locator('#recent-refresh').click();
      await openView(page, 'Settings');
      await expectText(page.locator('#watch-list'), 'No folders yet.');
      await openView(page, 'Protection');
    });
  });

  describe('state timer', () => {
    test('refreshes every 5 s on the Protection view only, never while a request waits', async () => {
      const { page, watch } = await openPage(ctx.browser.context);
      const waiting = [];
      let sent = 0;
      await page.route('**/api/state', (route) => { sent++; waiting.push(route); });
      await page.clock.install();
      await page.goto(ctx.app.url);
      await eventually(() => assert.equal(sent, 1));
      await page.clock.runFor(30000);
      assert.equal(sent, 1, 'no tick while the first request waits');

      await waiting.shift().fulfill({ json: stateReply() });
      await expectText(page.locator('#tile-mode'), 'Blocking');
      await page.clock.runFor(5000);
      await eventually(() => assert.equal(sent, 2));
      await waiting.shift().fulfill({ json: stateReply() });

      await openView(page, 'Quarantine');
      await page.clock.runFor(20000);
      assert.equal(sent, 2, 'no refresh away from the Protection view');
      await openView(page, 'Protection');
      await page.clock.runFor(5000);
      await eventually(() => assert.equal(sent, 3));
      await waiting.shift().fulfill({ json: stateReply() });
      assert.deepEqual(watch.errors, []);
      await page.close();
    });
  });
}
