// Starts the built program in browser mode and Debian's chromium for the page
// tests, and holds the small waiting and reading helpers they share.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const pagePath = path.join(repoRoot, 'src/frontend/ui/index.html');
const programPath = process.env.AV_PROGRAM || path.join(repoRoot, 'build/corvelane-antivirus');
const shotsDir = process.env.AV_E2E_SHOTS || path.join(repoRoot, 'build/e2e-screenshots');

// The program runs as "nobody" when the tests run as root, so real-time
// protection watches its home folder through inotify instead of marking
// every mount of the machine.
const NOBODY = 65534;
const asRoot = process.getuid() === 0;

// The published 68-byte anti-virus test file, built here rather than stored.
export const EICAR = 'X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Retries a check until it passes or the time is up; the last failure is
// what the test reports.
export async function eventually(check, timeout = 8000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await sleep(50);
  }
}

export const expectText = (locator, expected, timeout) =>
  eventually(async () => assert.equal(await locator.textContent(), expected), timeout);

export const expectMatch = (locator, pattern, timeout) =>
  eventually(async () => assert.match(await locator.textContent(), pattern), timeout);

// The main area scrolls inside the window, so the window grows for the
// picture until the whole view fits, and then takes its size back.
export async function screenshot(page, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const size = page.viewportSize();
  const height = await page.$eval('main', (main) => main.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.screenshot({ path: path.join(shotsDir, name + '.png'), animations: 'disabled' });
  await page.setViewportSize(size);
}

// A loopback port that nothing listens on, for the update server.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Files the program must read, change or remove belong to its user.
export function giveToProgram(target) {
  if (!asRoot) return;
  fs.chownSync(target, NOBODY, NOBODY);
  if (fs.statSync(target).isDirectory()) {
    for (const entry of fs.readdirSync(target)) giveToProgram(path.join(target, entry));
  }
}

// A folder of files for a scan, outside the folders watched in real time.
export function makeFolder(app, name, files) {
  const folder = path.join(app.root, 'files', name);
  fs.mkdirSync(folder, { recursive: true });
  for (const [file, content] of Object.entries(files)) fs.writeFileSync(path.join(folder, file), content);
  giveToProgram(folder);
  return folder;
}

// Starts "corvelane-antivirus --browser" with its own data folder and home,
// a stub desktop opener, the AI engine off and a closed update server, and
// reads the page address with its token from the program's first line.
export async function startProgram() {
  assert.ok(fs.existsSync(programPath), 'the program is built: ' + programPath);
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'av-e2e-'));
  fs.chmodSync(root, 0o755);
  const home = path.join(root, 'home');
  const data = path.join(root, 'data');
  const bin = path.join(root, 'bin');
  for (const dir of [home, data, bin, path.join(root, 'files')]) fs.mkdirSync(dir);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$*" >> "$HOME/xdg-open.log"\n', { mode: 0o755 });
  fs.writeFileSync(path.join(data, 'settings.json'),
    JSON.stringify({ ai_enabled: false, auto_update: false, watch_paths: [home] }, null, 2));
  for (const dir of [home, data, path.join(root, 'files')]) giveToProgram(dir);

  const env = {
    PATH: bin + ':' + (process.env.PATH || '/usr/bin:/bin'),
    HOME: home,
    AV_DATA_DIR: data,
    AV_SERVER: 'http://127.0.0.1:' + (await closedPort()),
    LANG: 'C.UTF-8',
  };
  const command = asRoot ? 'setpriv' : programPath;
  const args = asRoot
    ? ['--reuid=' + NOBODY, '--regid=' + NOBODY, '--clear-groups', programPath, '--browser']
    : ['--browser'];
  const child = spawn(command, args, { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => { output += chunk; });
  child.stderr.on('data', (chunk) => { output += chunk; });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (error) => { output += String(error); resolve({ code: null, signal: null }); });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    const end = await exited;
    clearTimeout(timer);
    fs.rmSync(root, { recursive: true, force: true });
    return end;
  };

  let ended = false;
  exited.then(() => { ended = true; });
  const deadline = Date.now() + 15000;
  let found;
  while (!(found = /running at (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{48})\n/.exec(output))) {
    if (ended || Date.now() > deadline) {
      await stop();
      assert.fail('the program printed no page address:\n' + output);
    }
    await sleep(50);
  }
  const url = found[1];
  const address = new URL(url);

  return {
    root, home, data, url,
    origin: address.origin,
    // Ends the program by its pid and answers how it ended.
    stop,
    settings: () => JSON.parse(fs.readFileSync(path.join(data, 'settings.json'), 'utf8')),
    // The API as the page calls it, for setting up a case.
    async api(route, method = 'GET', body) {
      const reply = await fetch(address.origin + '/api/' + route, {
        method,
        headers: { 'X-AV-Token': address.searchParams.get('t'), 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return reply.json();
    },
  };
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'av-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    viewport: { width: 1180, height: 780 },
    locale: 'en-US',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A page of the browser with a record of script errors, refusals by the
// page's security policy and dialogs: no dialog may ever open, so each one
// is noted and dismissed.
export async function openPage(context, url) {
  const page = await context.newPage();
  const watch = { errors: [], dialogs: [] };
  page.on('pageerror', (error) => watch.errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/.test(message.text())) watch.errors.push(message.text());
  });
  page.on('dialog', (dialog) => { watch.dialogs.push(dialog.message()); dialog.dismiss().catch(() => {}); });
  if (url) await page.goto(url);
  return { page, watch };
}

// Empties the toast so that the next check reads the next message only.
export const clearToast = (page) => page.$eval('#toast', (box) => { box.textContent = ''; });

// Runs a folder scan from the Scan view and waits for its results card.
export async function scanFolder(page, folder) {
  await openView(page, 'Scan');
  await page.locator('.seg', { hasText: 'Folder…' }).click();
  await page.locator('#scan-path').fill(folder);
  await page.locator('#scan-folder').click();
  await page.locator('#results').waitFor({ state: 'visible', timeout: 20000 });
}

// Counts the API requests that the page sends, by method and path.
export function countRequests(page) {
  const sent = [];
  const listener = (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) sent.push(request.method() + ' ' + url.pathname);
  };
  page.on('request', listener);
  return {
    of: (what) => sent.filter((entry) => entry === what).length,
    stop: () => page.off('request', listener),
  };
}

export const openView = (page, name) => page.locator('.nav', { hasText: name }).click();

// The row of a list whose name line is exactly this text.
export const rowNamed = (page, list, name) =>
  page.locator(list + ' .row').filter({ has: page.locator('.tname').getByText(name, { exact: true }) });
