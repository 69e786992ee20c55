// The inspector in a real Chromium against a running agent: requests made
// through the tunnel appear live, bodies are shown decoded, as hex or cut
// for display, captured markup stays text, Replay and Clear work, and the
// Status page follows the session.
//
// usage: node inspector.mjs INSPECTOR_URL PUBLIC_HOST PUBLIC_PORT
// (requests go to 127.0.0.1:PUBLIC_PORT with Host PUBLIC_HOST)
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const [inspector, publicHost, publicPort] = process.argv.slice(2);
const wait = { timeout: 30000 };
let ctx, page, userDir;

function get(path) {
    return new Promise((resolve, reject) => {
        const req = http.get(
            { host: '127.0.0.1', port: Number(publicPort), path, headers: { Host: publicHost } },
            (res) => {
                res.resume();
                res.on('end', () => resolve(res.statusCode));
            },
        );
        req.setTimeout(30000, () => req.destroy(new Error('request timed out')));
        req.on('error', reject);
    });
}

const row = (path) => page.locator('tr.rt-row', { hasText: path }).first();
const response = () => page.locator('.message-response');
const tab = (which, name) => page.locator(`.message-${which} .nav-tabs a`, { hasText: name });

before(async () => {
    userDir = mkdtempSync(join(tmpdir(), 'tavro-chromium-'));
    const args = ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    ctx = await chromium.launchPersistentContext(userDir, {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args,
        viewport: { width: 1400, height: 900 },
    });
    page = await ctx.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(inspector + '/inspect/http');
});

after(async () => {
    await ctx?.close();
    rmSync(userDir, { recursive: true, force: true });
});

test('an empty store shows how to start', async () => {
    await page.getByText('No requests to display yet').waitFor(wait);
    await page.getByText('To get started, make a request to one of your tunnel URLs').waitFor(wait);
});

test('a request through the tunnel appears without a reload', async () => {
    assert.equal(await get('/plain?q=a&q=b'), 200);
    await row('GET /plain').waitFor(wait);
    await page.getByRole('heading', { name: 'GET /plain' }).waitFor(wait);
});

test('a gzip JSON response is shown decoded and pretty-printed', async () => {
    await get('/gzip-json');
    await row('GET /gzip-json').click();
    await response().getByText('The response was decoded for display.').waitFor(wait);
    const summary = await response().locator('.body-summary').textContent();
    assert.match(summary, /application\/json, gzip encoded \(\d+ bytes decoded\)/);
    const code = await response().locator('pre.body-text code').textContent();
    assert.match(code, /^\{\n  "greeting": "hello",\n  "items": \[\n    1,/);
    assert.ok(await response().locator('pre.body-text .hljs-attr').count() > 0, 'highlighted');
});

test('a binary body is shown as a hex dump', async () => {
    await get('/binary');
    await row('GET /binary').click();
    await tab('response', 'Raw').click();
    await response().getByText('Binary response not displayed').waitFor(wait);
    await tab('response', 'Binary').click();
    const dump = await response().locator('pre.hex-dump').textContent();
    assert.ok(dump.includes('0d 0a 89 50 4e 47 0d 0a \t. . . P N G . . \n'), dump);
    // The last, short line keeps its characters in line with the others.
    assert.ok(dump.endsWith('fe ff ' + '   '.repeat(6) + '\t. . \n'), dump);
});

test('a 600 KB text body is cut for display with a download link', async () => {
    await get('/big');
    await row('GET /big').click();
    await response().getByText('The response was truncated for display.').waitFor(wait);
    const link = response().getByRole('link', { name: 'Download complete response' });
    assert.match(await link.getAttribute('href'), /^\/inspect\/http\/[0-9a-f]+\/response$/);
    assert.equal(
        await response().locator('.body-summary').textContent(),
        '600000 bytes text/plain (524288 bytes displayed)',
    );
});

test('captured markup stays text in every tab', async () => {
    await get('/script');
    await row('GET /script').click();
    const markup = '<script>window.__captured = 1</script>';
    for (const name of ['Summary', 'Headers', 'Raw', 'Binary']) {
        await tab('response', name).click();
        if (name !== 'Binary') await response().locator('.tab-body').getByText(markup, { exact: false }).first().waitFor(wait);
        assert.equal(await response().locator('.tab-body script').count(), 0, name);
    }
    assert.equal(await page.evaluate(() => window.__captured), undefined);
});

test('Replay adds a new entry', async () => {
    await row('GET /plain').click();
    const listed = () => page.locator('.rt-list').getAttribute('data-count');
    const before = Number(await listed());
    await page.locator('.replay-btn').click();
    await page.waitForFunction((n) => Number(document.querySelector('.rt-list').dataset.count) > n, before, wait);
});

test('Clear empties the list', async () => {
    await page.locator('.clear-btn').click();
    await page.getByText('No requests to display yet').waitFor(wait);
    await page.reload();
    await page.getByText('No requests to display yet').waitFor(wait);
});

test('the Status page shows the tunnels and follows the traffic', async () => {
    await page.goto(inspector + '/status');
    await page.locator('.tunnel-name').first().waitFor(wait);
    await page.getByText(/online - server/).waitFor(wait);
    const total = async () =>
        Number(await page.locator('.metric-table', { hasText: 'HTTP Requests' }).locator('tbody tr').last().locator('td').first().textContent());
    const start = await total();
    await get('/plain');
    await get('/plain');
    await page.waitForFunction(
        (n) => {
            const t = [...document.querySelectorAll('.metric-table')].find((e) => e.textContent.includes('HTTP Requests'));
            const cells = t.querySelectorAll('tbody tr:last-child td');
            return Number(cells[0].textContent) >= n + 2;
        },
        start,
        wait,
    );
});
