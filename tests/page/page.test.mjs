// The built-in page, driven in Debian's chromium against the real agent
// (--simulate) and the portal simulator, both started here as child processes.
//
// Environment (set by CTest): OMBRIX_AGENT_BIN, OMBRIX_PORTAL_SIM_BIN and
// OMBRIX_PAGE_OUT (the screenshots go there). The page's figures are measured
// by bench/page_first_paint.mjs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS, startAgent, startPortal, stop, stopAll } from './servers.mjs';

const AGENT = process.env.OMBRIX_AGENT_BIN;
const PORTAL_SIM = process.env.OMBRIX_PORTAL_SIM_BIN;
const OUT = process.env.OMBRIX_PAGE_OUT || path.join(os.tmpdir(), 'ombrix-page-out');

const SHORT_CODE = 'enter the full pair code (XXXX-XXXX)';
const DONE_TEXT = 'Provisioning complete - the device is live on the portal. You can close this window.';
const FAILED_TEXT = 'Provisioning failed - see the step detail above.';
const STEPS = ['connect', 'firmware', 'hub-info', 'allocate', 'device-keygen',
  'publish-key', 'apply-config', 'verify', 'register'];

for (const [name, file] of [['OMBRIX_AGENT_BIN', AGENT], ['OMBRIX_PORTAL_SIM_BIN', PORTAL_SIM]]) {
  if (!file || !fs.existsSync(file)) throw new Error(`${name} must name the built program (got ${file})`);
}
fs.mkdirSync(OUT, { recursive: true });

// ---------------------------------------------------------------- processes

async function startPair(portalArgs) {
  const portal = await startPortal(PORTAL_SIM, portalArgs);
  const agent = await startAgent(AGENT, portal.url);
  return { portal, agent };
}

// ------------------------------------------------------------------ browser

let context;
let profile;

before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-page-profile-'));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 740, height: 920 },
    args: CHROMIUM_ARGS,
  });
});

after(async () => {
  if (context) await context.close();
  stopAll();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

async function openPage(url) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.goto(url);
  // The first poll has been answered once the footer shows the agent's status.
  await page.waitForFunction(() => document.getElementById('foot').textContent !== 'agent ready - waiting for pair code');
  return { page, problems };
}

// One plain GET (no compression unless asked for), as the raw reply.
function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    }).on('error', reject);
  });
}

const rowStates = (page) => page.$$eval('#steps li', (rows) => rows.map((r) => [r.dataset.step, r.className]));
const stateOf = async (agent) => (await fetch(agent.url + 'state')).json();

// -------------------------------------------------------------------- tests

describe('pair code and submit', () => {
  let pair;
  before(async () => { pair = await startPair(['--pair-code', 'ABCD-1234']); });
  after(() => { stop(pair.agent.child); stop(pair.portal.child); });

  test('the pair code field formats what is typed', async () => {
    const { page, problems } = await openPage(pair.agent.url);
    const cases = [
      ['abcd1234', 'ABCD-1234'],
      ['ab-c', 'ABC'],
      ['abcde', 'ABCD-E'],
      ['a1 b2.c3/d4', 'A1B2-C3D4'],
      ['abcd12345678', 'ABCD-1234'],    // a ninth code character has no room
      ['-- --', ''],
    ];
    for (const [typed, shown] of cases) {
      await page.fill('#pair', '');
      await page.locator('#pair').pressSequentially(typed);
      assert.equal(await page.inputValue('#pair'), shown, `typing ${JSON.stringify(typed)}`);
    }
    // A paste is formatted whole, even when its blanks make it longer than
    // the field's limit.
    for (const [pasted, shown] of [['wxyz9876', 'WXYZ-9876'], ['  wxyz-9876\n', 'WXYZ-9876'], [' ab cd ', 'ABCD']]) {
      await page.fill('#pair', '');
      await page.focus('#pair');
      await page.evaluate((text) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', text);
        document.getElementById('pair').dispatchEvent(
          new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, pasted);
      assert.equal(await page.inputValue('#pair'), shown, `pasting ${JSON.stringify(pasted)}`);
    }
    // Editing in the middle keeps the caret where the operator was typing.
    await page.fill('#pair', '');
    await page.locator('#pair').pressSequentially('abcd1234');
    await page.locator('#pair').press('Home');
    await page.locator('#pair').press('ArrowRight');
    await page.locator('#pair').press('Delete');
    await page.locator('#pair').pressSequentially('z');
    assert.equal(await page.inputValue('#pair'), 'AZCD-1234');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a short or empty code is refused and nothing is sent', async () => {
    const { page } = await openPage(pair.agent.url);
    const starts = [];
    page.on('request', (r) => { if (r.url().endsWith('/start')) starts.push(r); });

    // Empty: the browser's own required check stops the form, no banner.
    await page.click('#go');
    assert.equal(await page.isVisible('#banner'), false);

    await page.locator('#pair').pressSequentially('abcd123');
    assert.equal(await page.inputValue('#pair'), 'ABCD-123');
    await page.click('#go');
    await page.waitForSelector('#banner.bad', { state: 'visible' });
    assert.equal(await page.textContent('#bannerText'), SHORT_CODE);
    assert.equal(await page.isEnabled('#go'), true, 'the button stays usable for a corrected code');

    await page.waitForTimeout(900);   // two polls: nothing has started
    assert.equal(starts.length, 0);
    assert.equal((await stateOf(pair.agent)).phase, 'idle');
    await page.close();
  });
});

describe('provisioning runs', () => {
  test('a full run fills the ladder and ends with one completion banner', async (t) => {
    // Each step event waits a little at the portal so the run can be watched.
    const { portal, agent } = await startPair(['--pair-code', 'ABCD-1234', '--delay', 'events=400']);
    t.after(() => { stop(agent.child); stop(portal.child); });
    const { page, problems } = await openPage(agent.url);

    assert.equal(await page.isVisible('#chip'), true, 'SIMULATION chip in a simulating agent');
    assert.equal(await page.textContent('#portalHost'), '127.0.0.1');
    assert.equal(await page.isEnabled('#go'), true);

    // Everything the page shows from here on is recorded as it changes.
    await page.evaluate(() => {
      window.__counts = [];
      window.__bannerSets = 0;
      window.__sawActive = false;
      new MutationObserver(() => window.__counts.push(document.getElementById('count').textContent))
        .observe(document.getElementById('count'), { childList: true, characterData: true, subtree: true });
      new MutationObserver(() => window.__bannerSets++)
        .observe(document.getElementById('bannerText'), { childList: true, characterData: true, subtree: true });
      new MutationObserver(() => {
        if (document.querySelector('#steps li.active .spin')) window.__sawActive = true;
      }).observe(document.getElementById('steps'), { attributes: true, subtree: true, childList: true });
    });

    await page.locator('#pair').pressSequentially('abcd1234');
    await page.fill('#user', '   ');
    await page.fill('#pw', '  s3cret ');
    const [start] = await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/start')),
      page.press('#pw', 'Enter'),
    ]);
    assert.equal(start.method(), 'POST');
    assert.match(start.headers()['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(start.postData()),
      { pair: 'ABCD-1234', ip: '192.168.88.1', user: 'admin', pw: '  s3cret ' });
    assert.equal(await page.isEnabled('#go'), false, 'a submit disables the button');

    // Mid-run: some steps passed, one active, the legs animated.
    await page.waitForFunction(() => {
      const n = parseInt(document.getElementById('count').textContent, 10);
      return n >= 2 && n <= 7;
    });
    assert.equal(await page.getAttribute('#leg2', 'class'), 'leg on');
    await page.screenshot({ path: path.join(OUT, 'page-mid-run.png') });

    await page.waitForSelector('#banner.good', { state: 'visible', timeout: 30000 });
    assert.equal(await page.textContent('#bannerText'), DONE_TEXT);
    assert.equal(await page.textContent('#count'), '9/9');
    assert.deepEqual(await rowStates(page), STEPS.map((s) => [s, 'pass']));
    assert.equal(await page.isEnabled('#go'), false, 'a finished run leaves the button disabled');
    for (const id of ['#nNotebook', '#leg1', '#nRouter', '#leg2', '#nPortal'])
      assert.match(await page.getAttribute(id, 'class'), /\bdone\b/, id);

    // The bar eases to full width; the footer carries the agent's status line.
    await page.waitForFunction(() => {
      const bar = document.getElementById('bar');
      return Math.abs(bar.getBoundingClientRect().width - bar.parentElement.getBoundingClientRect().width) < 1;
    });
    assert.equal(await page.textContent('#foot'), (await stateOf(agent)).status);

    // Later polls of the same phase leave the banner alone.
    await page.waitForTimeout(1300);
    assert.equal(await page.evaluate(() => window.__bannerSets), 1, 'the completion banner is shown once');
    const counts = await page.evaluate(() => window.__counts.map((c) => parseInt(c, 10)));
    assert.ok(counts.some((n) => n > 0 && n < 9), `the ladder fills step by step: ${counts}`);
    assert.deepEqual(counts, [...counts].sort((a, b) => a - b), 'the counter never goes back');
    assert.equal(await page.evaluate(() => window.__sawActive), true, 'an active step showed its spinning arc');
    assert.deepEqual(problems, []);
    await page.screenshot({ path: path.join(OUT, 'page-done.png'), fullPage: true });
    await page.close();
  });

  test('a claim refused by the portal shows its detail as text', async (t) => {
    const detail = '<img src=x onerror="window.__pwned=1"><b>session revoked</b> & gone';
    const { portal, agent } = await startPair(['--pair-code', 'ABCD-1234', '--refuse-claim', `403:${detail}`]);
    t.after(() => { stop(agent.child); stop(portal.child); });
    const { page, problems } = await openPage(agent.url);

    await page.locator('#pair').pressSequentially('ABCD1234');
    await page.click('#go');
    await page.waitForSelector('#banner.bad', { state: 'visible', timeout: 15000 });
    assert.equal(await page.textContent('#bannerText'), detail);
    assert.equal(await page.$eval('#bannerText', (e) => e.childElementCount), 0, 'no markup was made of it');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.isEnabled('#go'), true, 'a failed run enables the button again');
    assert.equal(await page.textContent('#count'), '0/9');
    // Failed: only the notebook is lit.
    assert.equal(await page.getAttribute('#nNotebook', 'class'), 'node on');
    for (const id of ['#leg1', '#nRouter', '#leg2', '#nPortal'])
      assert.doesNotMatch(await page.getAttribute(id, 'class'), /\b(on|done)\b/, id);
    assert.equal(await page.textContent('#foot'), 'claim failed');
    await page.screenshot({ path: path.join(OUT, 'page-claim-refused.png'), fullPage: true });

    // Again: this run fails within one poll period too, so the phase reads
    // "failed" before and after it; the page must still report it and give
    // the button back.
    await page.evaluate(() => {
      window.__shown = 0;
      new MutationObserver(() => window.__shown++)
        .observe(document.getElementById('bannerText'), { childList: true, characterData: true, subtree: true });
    });
    await page.click('#go');
    await page.waitForFunction(() => window.__shown > 0 && !document.getElementById('go').disabled,
      null, { timeout: 15000 });
    assert.equal(await page.isVisible('#banner.bad'), true);
    assert.equal(await page.textContent('#bannerText'), detail);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('page against crafted states', () => {
  // The agent serves the page; its GET /state replies are replaced here by
  // records the real run does not easily produce.
  let pair;
  before(async () => { pair = await startPair(['--pair-code', 'ABCD-1234']); });
  after(() => { stop(pair.agent.child); stop(pair.portal.child); });

  function stateWith(extra) {
    const steps = {};
    for (const s of STEPS) steps[s] = { state: 'pending', detail: '' };
    return { phase: 'idle', status: 'crafted', error: '', simulate: false, steps, ...extra };
  }

  test('each state record is shown as the ladder, counter, banner and topology say', async () => {
    const page = await context.newPage();
    let reply = { status: 200, body: JSON.stringify(stateWith({})) };
    await page.route('**/state', (route) => route.fulfill({
      status: reply.status, contentType: 'application/json', body: reply.body }));
    await page.goto(pair.agent.url);
    const show = async (s) => {
      reply = { status: 200, body: JSON.stringify(s) };
      await page.waitForFunction((st) => document.getElementById('foot').textContent === st, s.status);
    };

    // Two passed and one failed step count 3; a missing step and an unknown
    // state look pending; a numeric detail is shown as text.
    const steps = stateWith({}).steps;
    steps.connect = { state: 'pass', detail: 'connected' };
    steps.firmware = { state: 'pass', detail: 7.19 };
    steps['hub-info'] = { state: 'fail', detail: '<i>no hub</i>' };
    steps.allocate = { state: 'active', detail: 'allocating' };
    steps['device-keygen'] = { state: 'skipped', detail: 'odd' };
    delete steps.verify;
    await show(stateWith({ phase: 'configuring', status: 'three counted', steps }));
    assert.equal(await page.textContent('#count'), '3/9');
    await page.waitForFunction(() => {
      const bar = document.getElementById('bar');
      return Math.abs(bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width - 1 / 3) < 0.01;
    });
    assert.deepEqual(await rowStates(page), [
      ['connect', 'pass'], ['firmware', 'pass'], ['hub-info', 'fail'], ['allocate', 'active'],
      ['device-keygen', 'pending'], ['publish-key', 'pending'], ['apply-config', 'pending'],
      ['verify', 'pending'], ['register', 'pending']]);
    const details = await page.$$eval('#steps .detail', (d) => d.map((e) => [e.textContent, e.childElementCount]));
    assert.deepEqual(details.slice(0, 5), [['connected', 0], ['7.19', 0], ['<i>no hub</i>', 0], ['allocating', 0], ['odd', 0]]);
    assert.equal(await page.$eval('#steps li.fail .detail', (e) => getComputedStyle(e).color), 'rgb(248, 113, 113)');
    assert.equal(await page.$eval('#steps li[data-step="verify"]', (e) => getComputedStyle(e).opacity), '0.38');
    assert.equal(await page.isVisible('#chip'), false);
    // Configuring: everything lit and both legs animated.
    for (const id of ['#nNotebook', '#leg1', '#nRouter', '#leg2', '#nPortal'])
      assert.match(await page.getAttribute(id, 'class'), /\bon\b/, id);

    // Claiming lights the notebook, the router-portal leg and the portal.
    await show(stateWith({ phase: 'claiming', status: 'claiming' }));
    assert.deepEqual(await page.$$eval('#nNotebook, #leg1, #nRouter, #leg2, #nPortal',
      (els) => els.map((e) => e.classList.contains('on'))), [true, false, false, true, true]);

    // Failed without an error text: the general failure message.
    await show(stateWith({ phase: 'failed', status: 'failed plain', error: '' }));
    assert.equal(await page.textContent('#bannerText'), FAILED_TEXT);
    assert.match(await page.getAttribute('#banner', 'class'), /\bbad\b/);

    // A failing service and a reply that is not JSON leave the page as it is;
    // it picks up again when the service answers.
    reply = { status: 500, body: '{"phase": "done", "status": "should not show"}' };
    await page.waitForTimeout(900);
    reply = { status: 200, body: '<html>not json</html>' };
    await page.waitForTimeout(900);
    assert.equal(await page.textContent('#foot'), 'failed plain');
    assert.equal(await page.textContent('#bannerText'), FAILED_TEXT);

    // The simulate flag shows the chip, and a later false does not hide it.
    await show(stateWith({ phase: 'failed', status: 'simulating', simulate: true }));
    assert.equal(await page.isVisible('#chip'), true);
    await show(stateWith({ phase: 'failed', status: 'not simulating', simulate: false }));
    assert.equal(await page.isVisible('#chip'), true);
    await page.close();
  });

  test('polling starts even when the page never reports a paint', async () => {
    // The first poll waits for the page's first paint; a tab opened in the
    // background paints nothing, and an agent whose page never polls is
    // ended by its watchdog.
    const cases = [
      ['no paint timing', () => { delete window.PerformanceObserver; }],
      ['a paint that never comes', () => {
        window.PerformanceObserver = function () { this.observe = function () {}; };
      }],
    ];
    for (const [name, hide] of cases) {
      const page = await context.newPage();
      await page.addInitScript(hide);
      await page.route('**/state', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(stateWith({ status: name })) }));
      await page.goto(pair.agent.url);
      await page.waitForFunction((st) => document.getElementById('foot').textContent === st, name, { timeout: 3000 });
      await page.close();
    }
  });

  test('polls one at a time, 400 ms after the previous one ended', async () => {
    const page = await context.newPage();
    let inFlight = 0, most = 0;
    const starts = [], ends = [];
    await page.route('**/state', async (route) => {
      inFlight++;
      most = Math.max(most, inFlight);
      starts.push(Date.now());
      // A slow service: each reply takes 700 ms, longer than the poll period.
      await new Promise((r) => setTimeout(r, 700));
      ends.push(Date.now());
      inFlight--;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(stateWith({})) });
    });
    await page.goto(pair.agent.url);
    await page.waitForTimeout(4000);
    await page.close();
    assert.equal(most, 1, 'never more than one request outstanding');
    assert.ok(starts.length >= 3, `polling went on (${starts.length} polls)`);
    for (let i = 1; i < starts.length; i++) {
      const gap = starts[i] - ends[i - 1];
      assert.ok(gap >= 350 && gap < 1000, `poll ${i} began ${gap} ms after the previous reply`);
    }
  });
});

describe('serving the page', () => {
  test('the page paths and their neighbours', async (t) => {
    const { portal, agent } = await startPair([]);
    t.after(() => { stop(agent.child); stop(portal.child); });
    for (const p of ['', 'index.html', 'indexanything', 'index/x?y=1']) {
      const r = await get(agent.url + p);
      assert.equal(r.status, 200, p);
      assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', p);
      assert.equal(Number(r.headers['content-length']), r.body.length, p);
      const body = r.body.toString('utf8');
      assert.match(body, /<title>Ombrix Agent<\/title>/, p);
      assert.doesNotMatch(body, /\{\{PORTAL_HOST\}\}/, 'the portal host is filled in');
    }
    // Uncompressed whatever the browser offers: on loopback compression only
    // delays the first paint.
    const offered = await get(agent.url, { 'accept-encoding': 'gzip, deflate, br' });
    assert.equal(offered.headers['content-encoding'], undefined);
    assert.equal(Number(offered.headers['content-length']), offered.body.length);
    for (const p of ['state?x=1', 'Index.html', 'x/index.html'])
      assert.equal((await fetch(agent.url + p)).status, 404, p);
  });

  test('an override file replaces the page until it is removed', async (t) => {
    // A copy of the agent in a folder of its own, laid out as an install
    // (<prefix>/bin and <prefix>/share/ombrix-agent), so no other test ever
    // sees the override.
    const prefix = fs.mkdtempSync(path.join(os.tmpdir(), 'ombrix-override-'));
    const bin = path.join(prefix, 'bin');
    const share = path.join(prefix, 'share', 'ombrix-agent');
    fs.mkdirSync(bin);
    fs.mkdirSync(share, { recursive: true });
    fs.copyFileSync(AGENT, path.join(bin, 'ombrix-agent'));
    fs.chmodSync(path.join(bin, 'ombrix-agent'), 0o755);
    const portal = await startPortal(PORTAL_SIM);
    const agent = await startAgent(path.join(bin, 'ombrix-agent'), portal.url);
    t.after(() => { stop(agent.child); stop(portal.child); fs.rmSync(prefix, { recursive: true, force: true }); });

    const page = await context.newPage();
    const heading = async () => {
      await page.goto(agent.url);
      return page.evaluate(() => document.querySelector('h1')?.textContent ?? document.title);
    };
    assert.equal(await heading(), 'Ombrix Agent');

    const override = (where, text) => fs.writeFileSync(path.join(where, 'ui_v2.html'), text);
    override(bin, '<!doctype html><meta charset="utf-8"><title>x</title><h1>field page – bin</h1>');
    assert.equal(await heading(), 'field page – bin', 'the next load shows the override, no restart');

    override(share, '<!doctype html><meta charset="utf-8"><title>x</title><h1>field page – share</h1>');
    assert.equal(await heading(), 'field page – share', 'the data folder comes first');

    fs.rmSync(path.join(share, 'ui_v2.html'));
    assert.equal(await heading(), 'field page – bin');
    fs.rmSync(path.join(bin, 'ui_v2.html'));
    assert.equal(await heading(), 'Ombrix Agent', 'removing the override brings the built-in page back');
    assert.equal(await page.isVisible('#pair'), true);

    // Bytes that are not UTF-8 fail the request; the built-in page is not
    // served in the override's place.
    fs.writeFileSync(path.join(bin, 'ui_v2.html'), Buffer.from([0x3c, 0x68, 0x31, 0x3e, 0xff, 0xfe, 0x3c]));
    const bad = await fetch(agent.url).then((r) => r.status, () => 0);
    assert.notEqual(bad, 200);
    fs.rmSync(path.join(bin, 'ui_v2.html'));
    assert.equal((await fetch(agent.url)).status, 200);
    await page.close();
  });
});
