// The Settings view: switches, protected folders and the signature update.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { clearToast, countRequests, eventually, expectMatch, expectText, openView, screenshot, sleep } from '../harness.mjs';

const SWITCHES = [
  ['Real-time protection', 'realtime',
   'Scan files the moment they appear. Running as your user: threats are detected and quarantined.'],
  ['AI malware engine', 'ai_enabled', 'Detect never-seen-before malware with the bundled machine-learning models.'],
  ['Look inside archives', 'scan_archives', 'Scan the contents of .zip, .jar and .apk files.'],
  ['Automatically quarantine', 'auto_quarantine', "Move malware out of harm's way as soon as it's found."],
];

export function settingsSuite(ctx) {
  describe('settings view', () => {
    test('each switch flips its key in "settings.json" and back', async () => {
      const { page, app } = ctx;
      await openView(page, 'Settings');
      assert.deepEqual(await page.locator('.setting-title').allTextContents(), SWITCHES.map(([title]) => title));
      assert.deepEqual(await page.locator('.setting-desc').allTextContents(), SWITCHES.map(([, , text]) => text));
      for (const [title, key] of SWITCHES) {
        const sw = page.getByRole('switch', { name: title, exact: true });
        const initial = (await sw.getAttribute('aria-checked')) === 'true';
        assert.equal(app.settings()[key] ?? true, initial, key + ' shows the saved value');
        for (const value of [!initial, initial]) {
          await sw.click();
          assert.equal(await sw.getAttribute('aria-checked'), String(value), key + ' flips at once');
          await eventually(() => assert.equal(app.settings()[key], value));
        }
      }
      await screenshot(page, 'settings');
    });

    test('a change that cannot be saved says why and the switch shows the saved value', async () => {
      const { page, app } = ctx;
      await openView(page, 'Settings');
      const sw = page.getByRole('switch', { name: 'Look inside archives', exact: true });
      const saved = (await sw.getAttribute('aria-checked')) === 'true';
      await clearToast(page);
      // The program's user can no longer replace "settings.json".
      fs.chmodSync(app.data, 0o555);
      try {
        await sw.click();
        await expectMatch(page.locator('#toast'),
          /^The settings were not changed: they could not be saved to .*settings\.json \(Permission denied\)\.$/);
        await eventually(async () => assert.equal(await sw.getAttribute('aria-checked'), String(saved)));
      } finally {
        fs.chmodSync(app.data, 0o755);
      }
      assert.equal(app.settings().scan_archives ?? true, saved);
    });

    test('a state read under way while a switch is saved does not flip it back', async () => {
      const { page, app } = ctx;
      const sw = page.getByRole('switch', { name: 'Look inside archives', exact: true });
      const before = (await sw.getAttribute('aria-checked')) === 'true';
      // The state as it was before the click, answered only once the click is made.
      let oldState = null;
      const holdState = async (route) => { oldState = { route, response: await route.fetch() }; };
      let save = null;
      const holdSave = (route) => { save = route; };
      await page.route('**/api/state', holdState);
      await page.route('**/api/settings', holdSave);
      try {
        await openView(page, 'Protection');
        await page.locator('#recent-refresh').click();
        await eventually(() => assert.ok(oldState));
        await openView(page, 'Settings');
        await sw.click();
        await eventually(() => assert.ok(save));
        await oldState.route.fulfill({ response: oldState.response });
        await sleep(200);
        assert.equal(await sw.getAttribute('aria-checked'), String(!before), 'the old state is not drawn');
        await page.unroute('**/api/state', holdState);
        await save.continue();
        await eventually(() => assert.equal(app.settings().scan_archives, !before));
        await sleep(200);
        assert.equal(await sw.getAttribute('aria-checked'), String(!before));
      } finally {
        await page.unroute('**/api/state', holdState);
        await page.unroute('**/api/settings', holdSave);
      }
      await sw.click();
      await eventually(() => assert.equal(app.settings().scan_archives, before));
    });

    test('protected folders are removed and added as typed, and shown as text', async () => {
      const { page, app } = ctx;
      await openView(page, 'Settings');
      const shown = () => page.locator('#watch-list .watch-path').allTextContents();
      const odd = '/srv/<b>x</b> & "y"';
      const input = page.locator('#watch-input');
      assert.equal(await input.getAttribute('placeholder'), '/home/you/Documents or C:\\\\Users\\\\you\\\\Documents');
      assert.deepEqual(await shown(), [app.home]);

      await page.locator('#watch-list .row').getByRole('button', { name: 'Remove' }).click();
      await expectText(page.locator('#watch-list'), 'No folders yet.');
      await eventually(() => assert.deepEqual(app.settings().watch_paths, []));

      const requests = countRequests(page);
      await input.fill('   ');
      await page.locator('#watch-add').click();
      await sleep(300);
      requests.stop();
      assert.equal(requests.of('POST /api/settings'), 0, 'a blank folder is not sent');

      const steps = [
        [() => input.fill(odd).then(() => page.locator('#watch-add').click()), [odd]],
        [() => input.fill('  ' + app.home + ' ').then(() => input.press('Enter')), [odd, app.home]],
        [() => page.locator('#watch-list .row').first().getByRole('button', { name: 'Remove' }).click(), [app.home]],
      ];
      for (const [act, list] of steps) {
        await act();
        await eventually(async () => assert.deepEqual(await shown(), list));
        await eventually(() => assert.deepEqual(app.settings().watch_paths, list));
        assert.equal(await input.inputValue(), '');
        assert.equal(await page.locator('#watch-list b').count(), 0);
      }
    });

    test('"Check for updates" shows the server\'s error and comes back', async () => {
      const { page } = ctx;
      await openView(page, 'Settings');
      const buttonNow = page.locator('#update-btn');
      let held = null;
      const hold = (route) => { held = route; };
      await page.route('**/api/update', hold);
      await buttonNow.click();
      await eventually(() => assert.ok(held));
      assert.equal(await buttonNow.textContent(), 'Checking…');
      assert.ok(await buttonNow.isDisabled());
      await page.unroute('**/api/update', hold);
      await held.continue();
      await expectText(page.locator('#toast'), "Couldn't download updates (HTTP 0).", 15000);
      assert.equal(await buttonNow.textContent(), 'Check for updates');
      assert.ok(await buttonNow.isEnabled());
    });

    test('"Check for updates" comes back when the reply carries no JSON', async () => {
      const { page } = ctx;
      await openView(page, 'Settings');
      const buttonNow = page.locator('#update-btn');
      const failures = [
        ['a 500 without a body', (route) => route.fulfill({ status: 500, body: '' })],
        ['a 403 without a body', (route) => route.fulfill({ status: 403, body: '' })],
        ['a closed connection', (route) => route.abort('connectionclosed')],
      ];
      for (const [label, answer] of failures) {
        await page.route('**/api/update', answer);
        await clearToast(page);
        await buttonNow.click();
        await expectText(page.locator('#toast'), 'Could not complete that');
        assert.equal(await buttonNow.textContent(), 'Check for updates', label);
        assert.ok(await buttonNow.isEnabled(), label);
        await page.unroute('**/api/update', answer);
      }
    });
  });
}
