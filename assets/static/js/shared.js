// What both inspector pages share: the pure formatting rules (also loaded by
// the unit tests under Node), the live-update socket, the session status
// label and the calls to the agent's API.
(function (root) {
    'use strict';

    function hex2(b) {
        return (b < 16 ? '0' : '') + b.toString(16);
    }

    // Eight bytes a line: each as two hex digits and a space, a tab, then
    // each byte as a character and a space (".", when not printable ASCII).
    // A short last line is padded so that its characters line up.
    function hexDump(bytes) {
        var out = [];
        for (var i = 0; i < bytes.length; i += 8) {
            var hex = '';
            var chars = '';
            var end = Math.min(i + 8, bytes.length);
            for (var j = i; j < end; j++) {
                var b = bytes[j];
                hex += hex2(b) + ' ';
                chars += (b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : '.') + ' ';
            }
            for (var k = end - i; k < 8; k++) hex += '   ';
            out.push(hex + '\t' + chars + '\n');
        }
        return out.join('');
    }

    function round2(x) {
        return String(Math.round(x * 100) / 100);
    }

    // Nanoseconds as "12.5ms", or as "1.2s" above a second.
    function formatDuration(ns) {
        var ms = ns / 1e6;
        if (ms > 1000) return round2(ms / 1000) + 's';
        return round2(ms) + 'ms';
    }

    // "SIZE bytes TYPE[, ENC encoded] (N bytes captured, ...)": each stage's
    // size is named only when it differs from the stage before.
    function bodySummary(body) {
        var s = body.Size + ' bytes ' + body.RawContentType;
        if (body.Encoding) s += ', ' + body.Encoding + ' encoded';
        var parts = [];
        if (body.CapturedSize !== body.Size) parts.push(body.CapturedSize + ' bytes captured');
        if (body.DecodedSize !== body.CapturedSize) parts.push(body.DecodedSize + ' bytes decoded');
        if (body.DisplaySize !== body.DecodedSize) parts.push(body.DisplaySize + ' bytes displayed');
        if (parts.length) s += ' (' + parts.join(', ') + ')';
        return s;
    }

    // The colour class of a response status by its first digit.
    function statusClass(status) {
        switch ((status || '').charAt(0)) {
            case '2':
                return 'info';
            case '3':
                return 'muted';
            case '4':
                return 'warning';
            case '5':
                return 'danger';
        }
        return '';
    }

    var statusLabels = ['connecting', 'online', 'reconnecting', 'shutting down'];

    function sessionStatusLabel(status) {
        return statusLabels[status] || '';
    }

    // The Status page's longer form of the same.
    function sessionStatusText(session) {
        switch (session.Status) {
            case 0:
                return 'connecting';
            case 1:
                return 'online - server ' + session.Version;
            case 2:
                return 'reconnecting - ' + session.LastError;
            case 3:
                return 'shutting down';
        }
        return '';
    }

    function decodeBase64(b64) {
        var bin = atob(b64 || '');
        var out = new Uint8Array(bin.length);
        for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
        return out;
    }

    function utf8(bytes) {
        return new TextDecoder('utf-8').decode(bytes);
    }

    // The media type: Content-Type before any parameters, lower case.
    function mediaType(contentType) {
        return (contentType || '').split(';')[0].trim().toLowerCase();
    }

    // Re-indents JSON text without parsing its values, so numbers too large
    // for a double are shown exactly as sent.
    function prettyJSON(text) {
        var out = '';
        var depth = 0;
        var inString = false;
        var indent = function (d) {
            return '\n' + '  '.repeat(d);
        };
        for (var i = 0; i < text.length; i++) {
            var c = text[i];
            if (inString) {
                out += c;
                if (c === '\\') out += text[++i] || '';
                else if (c === '"') inString = false;
                continue;
            }
            switch (c) {
                case '"':
                    inString = true;
                    out += c;
                    break;
                case '{':
                case '[': {
                    // Empty containers stay on one line.
                    var j = i + 1;
                    while (j < text.length && /\s/.test(text[j])) j++;
                    if (text[j] === (c === '{' ? '}' : ']')) {
                        out += c + text[j];
                        i = j;
                    } else {
                        depth++;
                        out += c + indent(depth);
                    }
                    break;
                }
                case '}':
                case ']':
                    depth = Math.max(0, depth - 1);
                    out += indent(depth) + c;
                    break;
                case ',':
                    out += ',' + indent(depth);
                    break;
                case ':':
                    out += ': ';
                    break;
                case ' ':
                case '\t':
                case '\n':
                case '\r':
                    break;
                default:
                    out += c;
            }
        }
        return out;
    }

    // One tag or text run per line, indented by nesting.
    function prettyXML(text) {
        var tokens = text.split(/(<!\[CDATA\[[\s\S]*?\]\]>|<!--[\s\S]*?-->|<[^>]+>)/);
        var out = [];
        var depth = 0;
        for (var i = 0; i < tokens.length; i++) {
            var t = tokens[i].trim();
            if (!t) continue;
            var isTag = t.charAt(0) === '<' && t.charAt(t.length - 1) === '>';
            var closing = isTag && t.charAt(1) === '/';
            var opening =
                isTag && !closing && !/^<[!?]/.test(t) && t.charAt(t.length - 2) !== '/';
            if (closing) depth = Math.max(0, depth - 1);
            // <a>text</a> stays on one line.
            if (opening && tokens[i + 2] !== undefined) {
                var text1 = tokens[i + 1].trim();
                var next = (tokens[i + 2] || '').trim();
                if (text1 && next.indexOf('</') === 0) {
                    out.push('  '.repeat(depth) + t + text1 + next);
                    i += 2;
                    continue;
                }
            }
            out.push('  '.repeat(depth) + t);
            if (opening) depth++;
        }
        return out.join('\n');
    }

    // Which highlighting language a media type gets, if any.
    function highlightLanguage(type) {
        switch (type) {
            case 'text/xml':
            case 'application/xml':
            case 'text/html':
                return 'xml';
            case 'text/css':
                return 'css';
            case 'application/json':
                return 'json';
            case 'text/javascript':
            case 'application/javascript':
                return 'javascript';
        }
        return '';
    }

    // The body text as shown: pretty-printed for XML and JSON (never HTML).
    function displayText(text, type) {
        try {
            if (type === 'application/json') return prettyJSON(text);
            if (type === 'text/xml' || type === 'application/xml') return prettyXML(text);
        } catch (e) {
            /* shown as sent */
        }
        return text;
    }

    // "just now", "5 minutes ago", ...
    function relativeTime(startSeconds, nowMs) {
        var d = Math.max(0, Math.round(nowMs / 1000 - startSeconds));
        var units = [
            ['day', 86400],
            ['hour', 3600],
            ['minute', 60],
            ['second', 1],
        ];
        if (d < 5) return 'just now';
        for (var i = 0; i < units.length; i++) {
            var n = Math.floor(d / units[i][1]);
            if (n >= 1) return n + ' ' + units[i][0] + (n === 1 ? '' : 's') + ' ago';
        }
        return 'just now';
    }

    // Only web links are made clickable from data the server sent.
    function safeHref(url) {
        return /^https?:\/\//i.test(url || '') ? url : undefined;
    }

    // The live-update socket: reopened at once after it closes, and with a
    // growing pause while the agent cannot be reached at all, so a stopped
    // agent is not hammered.
    function connectLive(onMessage) {
        var failures = 0;
        function open() {
            var proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
            var ws = new WebSocket(proto + '//' + location.host + '/_ws');
            var opened = false;
            ws.onopen = function () {
                opened = true;
                failures = 0;
            };
            ws.onmessage = function (ev) {
                var msg;
                try {
                    msg = JSON.parse(ev.data);
                } catch (e) {
                    return;
                }
                onMessage(msg);
            };
            ws.onclose = function () {
                if (!opened) failures++;
                setTimeout(open, failures === 0 ? 0 : Math.min(5000, 250 * failures));
            };
        }
        open();
    }

    function setStatusLabel(session) {
        var el = document.getElementById('connection-status');
        if (!el || !session) return;
        el.textContent = sessionStatusLabel(session.Status);
        el.className = 'navbar-text session-status session-status-' + session.Status;
        el.title = session.Status === 2 ? session.LastError || '' : '';
    }

    function clearRequests() {
        return fetch('/api/requests/http', { method: 'DELETE' });
    }

    function replayRequest(id) {
        return fetch('/api/requests/http', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json; charset=UTF-8' },
            body: JSON.stringify({ id: id }),
        });
    }

    var api = {
        hexDump: hexDump,
        formatDuration: formatDuration,
        bodySummary: bodySummary,
        statusClass: statusClass,
        sessionStatusLabel: sessionStatusLabel,
        sessionStatusText: sessionStatusText,
        decodeBase64: decodeBase64,
        utf8: utf8,
        mediaType: mediaType,
        prettyJSON: prettyJSON,
        prettyXML: prettyXML,
        highlightLanguage: highlightLanguage,
        displayText: displayText,
        relativeTime: relativeTime,
        safeHref: safeHref,
        connectLive: connectLive,
        setStatusLabel: setStatusLabel,
        clearRequests: clearRequests,
        replayRequest: replayRequest,
    };
    if (typeof module !== 'undefined' && module.exports) module.exports = api;
    else root.tavro = api;
})(this);
