// The inspector's pure formatting rules.
const test = require('node:test');
const assert = require('node:assert/strict');
const T = require('../../assets/static/js/shared.js');

test('hex dump: eight bytes a line, printable characters beside them, a short last line padded', () => {
    const bytes = new Uint8Array([0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x0a, 0x00, 0x7f, 0x41, 0x7e, 0x20]);
    assert.equal(
        T.hexDump(bytes),
        '48 65 6c 6c 6f 0a 00 7f \tH e l l o . . . \n' + '41 7e 20 ' + '   '.repeat(5) + '\tA ~   \n',
    );
    assert.equal(T.hexDump(new Uint8Array([])), '');
    assert.equal(T.hexDump(new Uint8Array(8).fill(0xff)), 'ff '.repeat(8) + '\t' + '. '.repeat(8) + '\n');
});

test('durations in milliseconds, or seconds above one, at most two decimals', () => {
    const cases = [
        [12.5e6, '12.5ms'],
        [1.2e9, '1.2s'],
        [0, '0ms'],
        [1e9, '1000ms'],
        [1.001e9, '1s'],
        [1234567, '1.23ms'],
        [999999, '1ms'],
        [61.237e9, '61.24s'],
        [5e5, '0.5ms'],
    ];
    for (const [ns, want] of cases) assert.equal(T.formatDuration(ns), want, String(ns));
});

test('body summary names each size that differs from the stage before', () => {
    const body = (o) => ({ Size: 10, RawContentType: 'text/plain', Encoding: '', CapturedSize: 10, DecodedSize: 10, DisplaySize: 10, ...o });
    const cases = [
        [body({}), '10 bytes text/plain'],
        [body({ Encoding: 'gzip', DecodedSize: 40, DisplaySize: 40 }), '10 bytes text/plain, gzip encoded (40 bytes decoded)'],
        [
            body({ Size: 600000, CapturedSize: 600000, DecodedSize: 600000, DisplaySize: 524288 }),
            '600000 bytes text/plain (524288 bytes displayed)',
        ],
        [
            body({ Size: 9000, CapturedSize: 100, Encoding: 'deflate', DecodedSize: 100 }),
            '9000 bytes text/plain, deflate encoded (100 bytes captured, 10 bytes displayed)',
        ],
    ];
    for (const [b, want] of cases) assert.equal(T.bodySummary(b), want);
});

test('status colour by the first digit, session labels by number', () => {
    assert.deepEqual(
        ['200 OK', '304 Not Modified', '404 Not Found', '502 Bad Gateway', '101 Switching Protocols', ''].map(T.statusClass),
        ['info', 'muted', 'warning', 'danger', '', ''],
    );
    assert.deepEqual([0, 1, 2, 3].map(T.sessionStatusLabel), ['connecting', 'online', 'reconnecting', 'shutting down']);
    assert.equal(T.sessionStatusText({ Status: 1, Version: '2.1' }), 'online - server 2.1');
    assert.equal(T.sessionStatusText({ Status: 2, LastError: 'dial failed' }), 'reconnecting - dial failed');
});

test('pretty-printing keeps values exactly as sent', () => {
    assert.equal(
        T.prettyJSON('{"big":12345678901234567890,"s":"a, b: {c}","e":[],"o":{"x":[1,2]}}'),
        '{\n  "big": 12345678901234567890,\n  "s": "a, b: {c}",\n  "e": [],\n  "o": {\n    "x": [\n      1,\n      2\n    ]\n  }\n}',
    );
    assert.equal(T.prettyJSON('"a\\"b"'), '"a\\"b"');
    assert.equal(
        T.prettyXML('<?xml version="1.0"?><a><b>text</b><c/><!-- n --></a>'),
        '<?xml version="1.0"?>\n<a>\n  <b>text</b>\n  <c/>\n  <!-- n -->\n</a>',
    );
    assert.equal(T.displayText('{"a":1}', 'text/html'), '{"a":1}');
});

test('only web links are made clickable', () => {
    assert.equal(T.safeHref('https://x.test'), 'https://x.test');
    assert.equal(T.safeHref('javascript:alert(1)'), undefined);
});
