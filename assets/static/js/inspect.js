// The Inspect page: the captured round trips, newest first, and the chosen
// one in detail. New round trips arrive over the live-update socket; they are
// taken in once per animation frame, so a burst costs one redraw per frame.
// Captured bytes are only ever shown as text: highlighted output comes from
// the highlighter, which escapes what it is given.
(function () {
    'use strict';
    var P = window.preact;
    var T = window.tavro;
    var html = P.html;

    // Derived values of a round trip, worked out on first use and kept.
    function prepared(rt) {
        var cache = {};
        function once(key, fn) {
            if (!(key in cache)) cache[key] = fn();
            return cache[key];
        }
        return {
            rt: rt,
            statusClass: T.statusClass(rt.Response.Status),
            raw: function (which) {
                return once('raw' + which, function () {
                    return T.decodeBase64(rt[which].Raw);
                });
            },
            hex: function (which) {
                var self = this;
                return once('hex' + which, function () {
                    return T.hexDump(self.raw(which));
                });
            },
            rawText: function (which) {
                var self = this;
                return once('rawText' + which, function () {
                    var b = rt[which].Body;
                    if (b.Binary || b.Encoding) return null;
                    return T.utf8(self.raw(which));
                });
            },
            body: function (which) {
                return once('body' + which, function () {
                    return prepareBody(rt[which].Body);
                });
            },
        };
    }

    function prepareBody(b) {
        var type = T.mediaType(b.ContentType);
        var out = {
            isForm: type === 'application/x-www-form-urlencoded',
            exists: b.Size !== 0,
            text: null,
            highlighted: null,
            errorAt: -1,
        };
        if (b.Binary || !b.Text) return out;
        var bytes = T.decodeBase64(b.Text);
        out.text = T.utf8(bytes);
        if (b.Error) {
            // The error's byte offset as a position in the decoded text.
            if (b.ErrorOffset > 0 && b.ErrorOffset <= bytes.length) {
                out.errorAt = T.utf8(bytes.subarray(0, b.ErrorOffset)).length;
            } else if (b.ErrorOffset === 0 && (type === 'application/json' || /xml$/.test(type))) {
                out.errorAt = 0;
            }
            return out;
        }
        var shown = T.displayText(out.text, type);
        var lang = T.highlightLanguage(type);
        if (lang && window.hljs) {
            try {
                out.highlighted = window.hljs.highlight(shown, { language: lang, ignoreIllegals: true }).value;
            } catch (e) {
                out.highlighted = null;
            }
        }
        out.text = shown;
        return out;
    }

    function sortList(map) {
        var list = Array.from(map.values());
        list.sort(function (a, b) {
            if (a.rt.Start !== b.rt.Start) return b.rt.Start - a.rt.Start;
            return a.rt.EntryId < b.rt.EntryId ? 1 : a.rt.EntryId > b.rt.EntryId ? -1 : 0;
        });
        return list;
    }

    function tunnelURLs(session) {
        var urls = [];
        var tunnels = (session && session.Tunnels) || {};
        Object.keys(tunnels).forEach(function (k) {
            if (tunnels[k].URL) urls.push(tunnels[k].URL);
        });
        return urls.sort();
    }

    function Empty(props) {
        return html`<div class="panel panel-default empty-panel">
            <div class="panel-body">
                <h4>No requests to display yet</h4>
                <p>To get started, make a request to one of your tunnel URLs</p>
                <ul class="tunnel-urls">
                    ${props.urls.map(function (u) {
                        return html`<li key=${u}><a href=${T.safeHref(u)} target="_blank" rel="noopener noreferrer">${u}</a></li>`;
                    })}
                </ul>
            </div>
        </div>`;
    }

    // One list row; redrawn only when its round trip or selection changes.
    class Row extends P.Component {
        shouldComponentUpdate(next) {
            return next.item !== this.props.item || next.selected !== this.props.selected;
        }
        render(props) {
            var rt = props.item.rt;
            return html`<tr
                class=${'rt-row' + (props.selected ? ' selected' : '')}
                data-id=${rt.EntryId}
                onClick=${function () {
                    props.onSelect(rt.EntryId);
                }}
            >
                <td class="path">${rt.Request.MethodPath}</td>
                <td class=${'status text-' + props.item.statusClass}>${rt.Response.Status}</td>
                <td class="duration">${rt.Duration ? T.formatDuration(rt.Duration) : ''}</td>
            </tr>`;
        }
    }

    // Rows outside the scrolled view are not drawn: a list of thousands
    // costs no more per update than the rows on screen.
    var rowHeight = 31;
    var overscan = 10;

    function List(props) {
        var scroller = P.useRef(null);
        var view = P.useState({ top: 0, height: 800 });
        // The first row in view and how far into it the view starts, so that
        // rows arriving above it leave what the user looks at in place.
        var anchor = P.useRef({ id: null, offset: 0 });
        var items = props.items;

        P.useLayoutEffect(function () {
            var el = scroller.current;
            if (!el) return;
            var a = anchor.current;
            if (el.scrollTop > 0 && a.id !== null) {
                var at = -1;
                for (var i = 0; i < items.length; i++) {
                    if (items[i].rt.EntryId === a.id) {
                        at = i;
                        break;
                    }
                }
                var want = at >= 0 ? at * rowHeight + a.offset : el.scrollTop;
                if (Math.abs(want - el.scrollTop) >= 1) el.scrollTop = want;
            }
            if (el.scrollTop !== view[0].top || el.clientHeight !== view[0].height) {
                view[1]({ top: el.scrollTop, height: el.clientHeight });
            }
        }, [items]);

        function onScroll() {
            var el = scroller.current;
            var i = Math.floor(el.scrollTop / rowHeight);
            anchor.current = { id: items[i] ? items[i].rt.EntryId : null, offset: el.scrollTop - i * rowHeight };
            view[1]({ top: el.scrollTop, height: el.clientHeight });
        }

        var first = Math.max(0, Math.floor(view[0].top / rowHeight) - overscan);
        var last = Math.min(items.length, Math.ceil((view[0].top + view[0].height) / rowHeight) + overscan);
        if (anchor.current.id === null && items.length) anchor.current = { id: items[0].rt.EntryId, offset: 0 };
        return html`<div class="rt-list" data-count=${items.length}>
            <div class="rt-list-head">
                <h4>All Requests</h4>
                <button class="btn btn-default btn-sm clear-btn" onClick=${props.onClear}>Clear</button>
            </div>
            <div class="rt-list-scroll" ref=${scroller} onScroll=${onScroll}>
                <table class="table table-condensed rt-table">
                    <colgroup><col /><col class="col-status" /><col class="col-duration" /></colgroup>
                    <tbody>
                        <tr class="rt-pad" style=${{ height: first * rowHeight + 'px' }}><td colspan="3"></td></tr>
                        ${items.slice(first, last).map(function (item) {
                            return html`<${Row}
                                key=${item.rt.EntryId}
                                item=${item}
                                selected=${item.rt.EntryId === props.selected}
                                onSelect=${props.onSelect}
                            />`;
                        })}
                        <tr class="rt-pad" style=${{ height: (items.length - last) * rowHeight + 'px' }}>
                            <td colspan="3"></td>
                        </tr>
                    </tbody>
                </table>
            </div>
        </div>`;
    }

    function KeyValues(props) {
        var m = props.map || {};
        var keys = Object.keys(m).sort();
        if (!keys.length) return null;
        return html`<table class="table table-condensed kv-table">
            <tbody>
                ${keys.map(function (k) {
                    return (m[k] || []).map(function (v, i) {
                        return html`<tr key=${k + i}><th>${k}</th><td>${v}</td></tr>`;
                    });
                })}
            </tbody>
        </table>`;
    }

    function BodyText(props) {
        var b = props.prepared;
        if (b.text === null) return null;
        if (b.errorAt >= 0) {
            var at = b.errorAt;
            return html`<pre class="body-text"><code>${b.text.slice(0, at)}<mark class="error-at">${b.text.slice(at, at + 1) || ' '}</mark>${b.text.slice(at + 1)}</code></pre>`;
        }
        if (b.highlighted !== null) {
            // The highlighter escapes the text; its output is only its own spans.
            return html`<pre class="body-text"><code class="hljs" dangerouslySetInnerHTML=${{ __html: b.highlighted }}></code></pre>`;
        }
        return html`<pre class="body-text"><code>${b.text}</code></pre>`;
    }

    function Body(props) {
        var body = props.body;
        var prep = props.prepared;
        if (!prep.exists) return null;
        return html`<div class="body">
            <h5>Body</h5>
            <p class="body-summary">${T.bodySummary(body)}</p>
            ${prep.isForm ? html`<${KeyValues} map=${body.Form} />` : html`<${BodyText} prepared=${prep} />`}
            ${body.Error ? html`<div class="alert alert-danger body-error">${body.Error}</div>` : null}
        </div>`;
    }

    function Tabs(props) {
        var st = P.useState('Summary');
        var tab = st[0];
        var names = ['Summary', 'Headers', 'Raw', 'Binary'];
        return html`<div class="msg-tabs">
            <ul class="nav nav-tabs">
                ${names.map(function (n) {
                    return html`<li key=${n} class=${n === tab ? 'active' : ''}>
                        <a
                            href="#"
                            onClick=${function (e) {
                                e.preventDefault();
                                st[1](n);
                            }}
                            >${n}</a
                        >
                    </li>`;
                })}
            </ul>
            <div class="tab-body">${props.render(tab)}</div>
        </div>`;
    }

    function Message(props) {
        var p = props.item;
        var which = props.which; // "Request" or "Response"
        var noun = which === 'Request' ? 'request' : 'response';
        var msg = p.rt[which];
        var body = msg.Body;
        var partial = msg.CapturedSize !== msg.Size;
        var download = '/inspect/http/' + encodeURIComponent(p.rt.EntryId) + '/' + noun;
        var note = null;
        if (body.DecodedSize !== body.DisplaySize) {
            note = html`<div class="alert alert-info download-note">
                The ${noun} was truncated for display. <a href=${download}>Download complete ${noun}</a>
            </div>`;
        } else if (body.Encoding) {
            note = html`<div class="alert alert-info download-note">
                The ${noun} was decoded for display. <a href=${download}>Download original ${noun}</a>
            </div>`;
        }
        var heading =
            which === 'Request'
                ? html`<h3 class="method-path">${msg.MethodPath}</h3>`
                : html`<h3 class=${'status-heading text-' + p.statusClass}>${msg.Status}</h3>`;
        var warning = partial
            ? html`<div class="alert alert-warning too-big">
                  ${which === 'Request'
                      ? 'This request was too big; only ' + msg.CapturedSize + ' bytes were stored. It cannot be replayed.'
                      : 'This response was too big; only ' + msg.CapturedSize + ' bytes were stored.'}
              </div>`
            : null;
        return html`<div class=${'message message-' + noun}>
            <div class="message-head">
                ${heading}
                ${which === 'Request'
                    ? html`<button
                          class="btn btn-primary btn-sm replay-btn"
                          disabled=${partial}
                          onClick=${function () {
                              T.replayRequest(p.rt.EntryId);
                          }}
                      >
                          Replay
                      </button>`
                    : null}
            </div>
            ${warning} ${note}
            <${Tabs}
                key=${p.rt.EntryId + which}
                render=${function (tab) {
                    if (tab === 'Summary') {
                        return html`<div>
                            ${which === 'Request' && Object.keys(msg.Params || {}).length
                                ? html`<h5>Query Params</h5><${KeyValues} map=${msg.Params} />`
                                : null}
                            <${Body} body=${body} prepared=${p.body(which)} />
                        </div>`;
                    }
                    if (tab === 'Headers') return html`<${KeyValues} map=${msg.Header} />`;
                    if (tab === 'Raw') {
                        var t = p.rawText(which);
                        return t === null
                            ? html`<p class="text-muted">Binary ${noun} not displayed</p>`
                            : html`<pre class="raw-text">${t}</pre>`;
                    }
                    return html`<pre class="hex-dump">${p.hex(which)}</pre>`;
                }}
            />
        </div>`;
    }

    function Detail(props) {
        var p = props.item;
        var rt = p.rt;
        var now = props.now;
        return html`<div class="rt-detail">
            <div class="rt-meta">
                <span class="start" title=${new Date(rt.Start * 1000).toString()}>${T.relativeTime(rt.Start, now)}</span>
                <span class="sep"> · </span>
                <span class="duration">Duration ${T.formatDuration(rt.Duration)}</span>
                <span class="sep"> · </span>
                <span class="remote">IP ${rt.RemoteAddr}</span>
            </div>
            <${Message} item=${p} which="Request" />
            ${rt.Response.Status ? html`<${Message} item=${p} which="Response" />` : null}
        </div>`;
    }

    function App() {
        var mapState = P.useState(function () {
            var m = new Map();
            (window.data.RoundTrips || []).forEach(function (rt) {
                m.set(rt.EntryId, prepared(rt));
            });
            return { map: m, version: 0 };
        });
        var store = mapState[0];
        var setStore = mapState[1];
        var sessionState = P.useState(window.common.Session);
        var session = sessionState[0];
        var sel = P.useState(null);
        var nowState = P.useState(Date.now());
        var pending = P.useRef([]);
        var frame = P.useRef(0);

        P.useEffect(function () {
            T.setStatusLabel(window.common.Session);
            T.connectLive(function (msg) {
                if (msg.Type === 'RoundTrip') {
                    pending.current.push(msg.Payload);
                    if (!frame.current) {
                        frame.current = requestAnimationFrame(function () {
                            frame.current = 0;
                            var batch = pending.current;
                            pending.current = [];
                            setStore(function (s) {
                                batch.forEach(function (rt) {
                                    s.map.set(rt.EntryId, prepared(rt));
                                });
                                return { map: s.map, version: s.version + 1 };
                            });
                        });
                    }
                } else if (msg.Type === 'Session') {
                    T.setStatusLabel(msg.Payload);
                    sessionState[1](msg.Payload);
                }
            });
            var timer = setInterval(function () {
                nowState[1](Date.now());
            }, 15000);
            return function () {
                clearInterval(timer);
            };
        }, []);

        var items = P.useMemo(
            function () {
                return sortList(store.map);
            },
            [store.version],
        );

        function clear() {
            T.clearRequests();
            setStore({ map: new Map(), version: store.version + 1 });
            sel[1](null);
        }

        // The first round trip shown stays selected until the user picks another.
        P.useEffect(
            function () {
                if (items.length && (sel[0] === null || !store.map.has(sel[0]))) sel[1](items[0].rt.EntryId);
            },
            [items],
        );

        if (!items.length) return html`<${Empty} urls=${tunnelURLs(session)} />`;
        var selectedId = sel[0] !== null && store.map.has(sel[0]) ? sel[0] : items[0].rt.EntryId;
        return html`<div class="row inspect">
            <div class="col-md-5">
                <${List} items=${items} selected=${selectedId} onSelect=${sel[1]} onClear=${clear} />
            </div>
            <div class="col-md-7">
                <${Detail} item=${store.map.get(selectedId)} now=${nowState[0]} />
            </div>
        </div>`;
    }

    P.render(html`<${App} />`, document.getElementById('content'));
})();
