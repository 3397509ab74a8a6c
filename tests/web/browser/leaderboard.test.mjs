// Drives Debian's Chromium (headless) through the web leaderboard of a running bot. The C++ end
// of the test starts the bot, the Discord emulator and PostgreSQL, seeds the ranking and writes
// what the page must show into a JSON file, whose path is the one argument here. Exits non-zero
// with the first failed check.

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const fixture = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
fs.mkdirSync(fixture.artifacts, { recursive: true });

function check(ok, what) {
  if (!ok) throw new Error(what);
}

const problems = [];
function watch(page) {
  page.on('dialog', (d) => {
    problems.push(`dialog opened: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('console', (m) => {
    // A blocked load or script shows here as a policy violation; the page itself logs nothing.
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) {
      problems.push(`console ${m.type()}: ${m.text()}`);
    }
  });
  page.on('request', (r) => {
    const url = new URL(r.url());
    const own = url.origin === fixture.base &&
        (url.pathname === '/leaderboard.css' || url.pathname.startsWith('/leaderboard/'));
    const cdn = url.origin === fixture.cdn &&
        (url.pathname.startsWith('/avatars/') || url.pathname.startsWith('/embed/avatars/'));
    const favicon = url.origin === fixture.base && url.pathname === '/favicon.ico';
    if (!own && !cdn && !favicon) problems.push(`unexpected request: ${r.url()}`);
  });
}

async function rowsOf(page) {
  return page.$$eval('ol.board > li.row', (items) => items.map((li) => ({
    rank: li.dataset.rank,
    user: li.dataset.user,
    rankText: li.querySelector('.rank').textContent,
    level: li.querySelector('.level b').textContent,
    value: li.querySelector('progress').value,
    max: li.querySelector('progress').max,
    name: li.querySelector('.name').textContent,
    avatarLoaded: li.querySelector('img.avatar').complete &&
        li.querySelector('img.avatar').naturalWidth > 0,
  })));
}

function expectRows(rows, from) {
  const want = fixture.ranking.slice(from, from + 50);
  check(rows.length === want.length, `${rows.length} rows shown from rank ${from + 1}, want ${want.length}`);
  rows.forEach((r, i) => {
    const w = want[i];
    const where = `row ${from + i + 1}`;
    check(r.rank === String(from + i + 1) && r.rankText === `#${from + i + 1}`, `${where}: rank ${r.rankText}`);
    check(r.user === w.user_id, `${where}: user ${r.user}, want ${w.user_id}`);
    check(r.level === String(w.level), `${where}: level ${r.level}, want ${w.level}`);
    check(r.max === fixture.xp_per_level, `${where}: bar max ${r.max}`);
    const bar = Math.min(Math.max(w.xp, 0), fixture.xp_per_level);
    check(r.value === bar, `${where}: bar at ${r.value}, want ${bar}`);
    check(r.avatarLoaded, `${where}: the avatar did not load`);
  });
}

// Chromium's sandbox cannot start as root (as in CI), so there it runs without one; the only
// page it opens is the bot's own, on the loopback interface.
const args = process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await chromium.launch({ executablePath: fixture.chromium, headless: true, args });
try {
  const desktop = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await desktop.newPage();
  watch(page);
  const first = `${fixture.base}/leaderboard/${fixture.guild}`;
  const response = await page.goto(first, { waitUntil: 'load' });
  check(response.status() === 200, `status ${response.status()}`);
  const csp = response.headers()['content-security-policy'] || '';
  check(csp.includes("default-src 'none'") && csp.includes("style-src 'self'") &&
        csp.includes(`img-src ${fixture.cdn}`) && !csp.includes('script-src'), `policy: ${csp}`);
  check(response.headers()['x-content-type-options'] === 'nosniff', 'no nosniff');
  check(response.headers()['referrer-policy'] === 'no-referrer', 'no referrer policy');

  const rows = await rowsOf(page);
  expectRows(rows, 0);
  const hostile = rows.find((r) => r.user === fixture.script_user);
  check(hostile && hostile.name === fixture.script_name, `the hostile name shows as ${hostile && hostile.name}`);
  const ghost = rows.find((r) => r.user === fixture.ghost_user);
  check(ghost && ghost.name === `<@${fixture.ghost_user}>`, `an unknown member shows as ${ghost && ghost.name}`);
  check(await page.evaluate(() => document.scripts.length) === 0, 'the page holds a script');
  check(await page.evaluate(() => document.querySelectorAll('[onerror], [onload]').length) === 0,
        'the page holds an event handler attribute');
  check(await page.evaluate(() => window.__pwned) === undefined, 'the hostile name ran');
  const ladder = await page.$$eval('.ladder li', (lis) => lis.map((li) => li.textContent));
  check(JSON.stringify(ladder) === JSON.stringify(fixture.ladder), `ladder ${JSON.stringify(ladder)}`);
  check(await page.$('a[rel="prev"]') === null, 'a previous link on the first page');
  await page.screenshot({ path: path.join(fixture.artifacts, 'leaderboard-desktop.png'), fullPage: false });

  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[rel="next"]')]);
  check(page.url().includes('after='), `next went to ${page.url()}`);
  expectRows(await rowsOf(page), 50);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[rel="prev"]')]);
  expectRows(await rowsOf(page), 0);

  const phone = await browser.newContext({
    viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
  });
  const small = await phone.newPage();
  watch(small);
  await small.goto(first, { waitUntil: 'load' });
  const widths = await small.evaluate(() => ({
    scroll: document.documentElement.scrollWidth, view: window.innerWidth,
  }));
  check(widths.scroll <= widths.view, `horizontal scroll on a phone: ${widths.scroll} > ${widths.view}`);
  await small.screenshot({ path: path.join(fixture.artifacts, 'leaderboard-phone.png'), fullPage: false });

  check(problems.length === 0, problems.join('\n'));
  console.log('browser checks passed');
} finally {
  await browser.close();
}
