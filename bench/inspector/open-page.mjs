// Keeps one Inspect page open in Chromium, as a user's browser would have it,
// until standard input closes: no automation is attached while it is open.
// (An attached driver has the browser copy every WebSocket frame to it, which
// costs the machine more than the page itself.) Chromium is started here
// with a debugging port. The driver attaches once: when the page is drawn it
// sends one probe request through the tunnel and waits until the page lists
// it (the live feed works end to end), prints "ready N" with the number of
// round trips listed then, and detaches. At the
// end it attaches again, prints how many round trips the page lists
// ("rows N", the probe included) and stops the browser.
//
// usage: node open-page.mjs PAGE_URL PROBE_URL PROBE_HOST
// (run from web/, where playwright-core is installed)
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(join(process.cwd(), 'package.json'));
const { chromium } = require('playwright-core');

const [url, probeURL, probeHost] = process.argv.slice(2);
const dir = mkdtempSync(join(tmpdir(), 'tavro-chromium-'));
const args = [
    '--headless',
    `--user-data-dir=${dir}`,
    '--remote-debugging-address=127.0.0.1',
    '--remote-debugging-port=0',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--no-default-browser-check',
];
if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
// In a process group of its own, so that its helpers are stopped with it.
const browser = spawn('/usr/bin/chromium', [...args, url], { stdio: ['ignore', 'ignore', 'ignore'], detached: true });

async function debugEndpoint() {
    for (let i = 0; i < 300; i++) {
        try {
            const port = readFileSync(join(dir, 'DevToolsActivePort'), 'utf8').split('\n')[0];
            if (port) return `http://127.0.0.1:${port}`;
        } catch {}
        await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('chromium did not open its debugging port');
}

async function withPage(fn) {
    const cdp = await chromium.connectOverCDP(await debugEndpoint());
    try {
        const pages = cdp.contexts().flatMap((c) => c.pages());
        const page = pages.find((p) => p.url().startsWith(url));
        if (!page) throw new Error('the page is not open');
        return await fn(page);
    } finally {
        // Detaches; the browser goes on.
        await cdp.close();
    }
}

function probe() {
    return new Promise((resolve, reject) => {
        const req = request(probeURL, { headers: { Host: probeHost } }, (res) => {
            res.resume();
            res.on('end', resolve);
        });
        req.on('error', reject);
        req.end();
    });
}

function listed() {
    const list = document.querySelector('.rt-list');
    return list ? Number(list.getAttribute('data-count')) : 0;
}

try {
    const before = await withPage(async (page) => {
        await page.waitForSelector('#content > *', { timeout: 30000 });
        // Until the probe shows: the page may have drawn before its socket opened.
        for (let i = 0; i < 100 && (await page.evaluate(listed)) < 1; i++) {
            await probe();
            await page.waitForTimeout(100);
        }
        const n = await page.evaluate(listed);
        if (n < 1) throw new Error('the page never listed the probe');
        return n;
    });
    console.log('ready ' + before);
    process.stdin.resume();
    await new Promise((resolve) => process.stdin.on('end', resolve));
    const rows = await withPage((page) => page.evaluate(listed));
    console.log('rows ' + rows);
} finally {
    const exited = new Promise((r) => browser.once('exit', r));
    process.kill(-browser.pid, 'SIGTERM');
    await exited;
    // Its helpers may still be writing there for a moment after it ended.
    for (let i = 0; ; i++) {
        try {
            rmSync(dir, { recursive: true, force: true });
            break;
        } catch (e) {
            if (i === 20) throw e;
            await new Promise((r) => setTimeout(r, 250));
        }
    }
}
