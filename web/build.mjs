// Builds the inspector's committed front-end files from their sources and the
// npm packages: the vendor bundles (named by a hash of their content, so
// browsers may cache them for good), the compiled page scripts, the style
// sheets and fonts taken from packages, the vendor script tags of the page
// template and the licence sections of the credits text.
//
//   node build.mjs          write the files
//   node build.mjs --check  write nothing; fail when a committed file differs
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, '..', 'assets');
const js = join(assets, 'static', 'js');
const mods = join(here, 'node_modules');
const check = process.argv.includes('--check');

// Browsers of the last few years; the agent's users run current ones.
const target = ['es2020'];

const outputs = new Map(); // path -> Buffer
const owned = []; // folders whose every file comes from this build

async function bundle(entry) {
    const r = await esbuild.build({
        entryPoints: [join(here, entry)],
        bundle: true,
        minify: true,
        format: 'iife',
        target,
        write: false,
        legalComments: 'none',
        absWorkingDir: here,
    });
    return Buffer.from(r.outputFiles[0].contents);
}

function hashed(name, content) {
    const h = createHash('sha256').update(content).digest('hex').slice(0, 10);
    return `${name}.${h}.js`;
}

async function vendor() {
    const dir = join(js, 'vendor');
    owned.push(dir);
    const names = [];
    for (const [name, entry] of [
        ['preact', 'src/vendor-preact.js'],
        ['highlight', 'src/vendor-highlight.js'],
    ]) {
        const content = await bundle(entry);
        const file = hashed(name, content);
        outputs.set(join(dir, file), content);
        names.push(file);
    }
    return names;
}

async function pages() {
    const dir = join(js, 'compiled');
    owned.push(dir);
    for (const name of ['shared.js', 'inspect.js', 'status.js']) {
        const src = readFileSync(join(js, name), 'utf8');
        const r = await esbuild.transform(src, { loader: 'js', minify: true, target, legalComments: 'none' });
        outputs.set(join(dir, name), Buffer.from(r.code));
    }
}

function copied() {
    const css = readFileSync(join(mods, 'bootstrap/dist/css/bootstrap.min.css'), 'utf8')
        // Only the four font formats are shipped; woff2 would be a 404.
        .replace(/url\(\.\.\/fonts\/glyphicons-halflings-regular\.woff2\) format\("woff2"\),/, '')
        .replace(/\/\*# sourceMappingURL=.*?\*\//, '');
    outputs.set(join(assets, 'static/css/bootstrap.min.css'), Buffer.from(css));
    outputs.set(
        join(assets, 'static/css/highlight.css'),
        readFileSync(join(mods, 'highlight.js/styles/github.min.css')),
    );
    const fonts = join(assets, 'static/fonts');
    owned.push(fonts);
    for (const ext of ['eot', 'svg', 'ttf', 'woff']) {
        const f = `glyphicons-halflings-regular.${ext}`;
        outputs.set(join(fonts, f), readFileSync(join(mods, 'bootstrap/dist/fonts', f)));
    }
}

function template(vendorNames) {
    const path = join(assets, 'page.html');
    const page = readFileSync(path, 'utf8');
    const tags = vendorNames.map((n) => `    <script src="/static/js/vendor/${n}"></script>`).join('\n');
    const out = page.replace(
        /(<!-- vendor scripts -->\n)[\s\S]*?(\n\s*<!-- \/vendor scripts -->)/,
        (_, a, b) => `${a}${tags}${b}`,
    );
    outputs.set(path, Buffer.from(out));
}

// The credits text ends with one licence section per front-end package
// shipped; they are rewritten from the packages' own licence files.
function credits() {
    const path = join(assets, 'credits.txt');
    const rule = '-'.repeat(78);
    const shipped = [
        ['Preact', 'preact', 'LICENSE'],
        ['htm', 'htm', 'LICENSE'],
        ['highlight.js', 'highlight.js', 'LICENSE'],
        ['Bootstrap', 'bootstrap', 'LICENSE'],
    ];
    let text = readFileSync(path, 'utf8');
    for (const [title] of shipped) {
        const head = `${rule}\nLICENSE FOR ${title}\n${rule}\n`;
        const at = text.indexOf(head);
        if (at < 0) continue;
        const next = text.indexOf(`${rule}\n`, at + head.length);
        text = text.slice(0, at) + (next < 0 ? '' : text.slice(next));
    }
    text = text.replace(/\n*$/, '\n\n');
    for (const [title, pkg, file] of shipped) {
        const version = JSON.parse(readFileSync(join(mods, pkg, 'package.json'), 'utf8')).version;
        const licence = readFileSync(join(mods, pkg, file), 'utf8').trim();
        text += `${rule}\nLICENSE FOR ${title}\n${rule}\n\n${title} ${version}\n\n${licence}\n\n`;
    }
    outputs.set(path, Buffer.from(text));
}

function listFiles(dir) {
    if (!existsSync(dir)) return [];
    return readdirSync(dir, { withFileTypes: true }).flatMap((d) =>
        d.isDirectory() ? listFiles(join(dir, d.name)) : [join(dir, d.name)],
    );
}

const vendorNames = await vendor();
await pages();
copied();
template(vendorNames);
credits();

const stale = owned.flatMap(listFiles).filter((f) => !outputs.has(f));
const root = join(here, '..');
if (check) {
    const bad = [];
    for (const [path, content] of outputs) {
        if (!existsSync(path) || !readFileSync(path).equals(content)) bad.push(relative(root, path));
    }
    bad.push(...stale.map((f) => `${relative(root, f)} (not built from the sources)`));
    if (bad.length) {
        console.error('Committed front-end files differ from their sources; run scripts/build-web:');
        for (const b of bad) console.error('  ' + b);
        process.exit(1);
    }
    console.log(`front-end files up to date (${outputs.size})`);
} else {
    for (const f of stale) rmSync(f);
    for (const [path, content] of outputs) {
        mkdirSync(dirname(path), { recursive: true });
        if (!existsSync(path) || !readFileSync(path).equals(content)) {
            writeFileSync(path, content);
            console.log('wrote ' + relative(root, path));
        }
    }
}
