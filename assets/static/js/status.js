// The Status page: the tunnels and the configuration on the left, traffic
// metrics on the right, redrawn on every session update.
(function () {
    'use strict';
    var P = window.preact;
    var T = window.tavro;
    var html = P.html;

    // Keys of the configuration record the page leaves out.
    var hidden = {
        UpdatePtr: 1,
        ConsoleUIStr: 1,
        CrashReportURL: 1,
        WebAddrDefault: 1,
        JsonResolverURL: 1,
        Masquerade: 1,
        DNSResolverIPs: 1,
        PprofAddr: 1,
        ConnectTimeout: 1,
    };
    var builtinRoot = 'built-in tavro trusted root';

    function enabled(v) {
        return v ? 'enabled' : 'disabled';
    }

    function isEmpty(v) {
        return (
            v === null ||
            v === undefined ||
            v === '' ||
            v === 0 ||
            v === false ||
            (Array.isArray(v) && v.length === 0)
        );
    }

    // Rows of [key, value] in the record's order; empty values read "no value".
    function KeyTable(props) {
        return html`<table class="table table-condensed kv-table">
            <tbody>
                ${props.rows.map(function (r) {
                    var v = r[1];
                    var shown = isEmpty(v)
                        ? html`<span class="text-muted no-value">no value</span>`
                        : Array.isArray(v)
                          ? v.join(', ')
                          : String(v);
                    return html`<tr key=${r[0]}><th>${r[0]}</th><td>${shown}</td></tr>`;
                })}
            </tbody>
        </table>`;
    }

    function globalRows(config, version) {
        var rows = [];
        Object.keys(config).forEach(function (k) {
            if (hidden[k]) return;
            var v = config[k];
            if (k === 'ConsoleUI' || k === 'Update') v = enabled(v);
            else if (k === 'LogFormat' && !v) v = 'logfmt';
            else if (k === 'RootCAs' && !v) v = builtinRoot;
            rows.push([k, v]);
        });
        rows.push(['Version', version]);
        return rows;
    }

    function tunnelRows(t) {
        var c = t.Config || {};
        return [
            ['URL', t.URL],
            ['Addr', c.addr],
            ['Inspect', enabled(c.inspect)],
            ['Proto', t.Proto],
        ];
    }

    function two(x) {
        return (x || 0).toFixed(2);
    }

    function seconds(ns) {
        return two((ns || 0) / 1e9);
    }

    // One row per tunnel, and "All" for the session unless there is only one.
    function metricRows(session) {
        var tunnels = session.Tunnels || {};
        var names = Object.keys(tunnels).sort();
        var rows = names.map(function (n) {
            return [n, tunnels[n].Metrics];
        });
        if (names.length !== 1) rows.push(['All', session.Metrics]);
        return rows;
    }

    function MetricTable(props) {
        return html`<div class="metric-table">
            <h4>${props.title}</h4>
            <table class="table table-condensed">
                <thead>
                    <tr>
                        <th></th>
                        ${props.columns.map(function (c) {
                            return html`<th key=${c}>${c}</th>`;
                        })}
                    </tr>
                </thead>
                <tbody>
                    ${props.rows.map(function (r) {
                        var cells = props.cells(r[1] || { conns: {}, http: {} });
                        return html`<tr key=${r[0]}>
                            <th>${r[0]}</th>
                            ${cells.map(function (c, i) {
                                return html`<td key=${i}>${c}</td>`;
                            })}
                        </tr>`;
                    })}
                </tbody>
            </table>
        </div>`;
    }

    var rates = ['1m Rate', '5m Rate', '15m Rate'];
    var percentiles = ['50%', '90%', '95%', '99%'];

    function Metrics(props) {
        var rows = metricRows(props.session);
        return html`<div class="metrics">
            <h3>Metrics</h3>
            <${MetricTable}
                title="Connections"
                columns=${['Total', 'Open'].concat(rates)}
                rows=${rows}
                cells=${function (m) {
                    var c = m.conns || {};
                    return [c.count || 0, c.gauge || 0, two(c.rate1), two(c.rate5), two(c.rate15)];
                }}
            />
            <${MetricTable}
                title="Connection Durations"
                columns=${percentiles}
                rows=${rows}
                cells=${function (m) {
                    var c = m.conns || {};
                    return [seconds(c.p50), seconds(c.p90), seconds(c.p95), seconds(c.p99)];
                }}
            />
            <${MetricTable}
                title="HTTP Requests"
                columns=${['Total'].concat(rates)}
                rows=${rows}
                cells=${function (m) {
                    var h = m.http || {};
                    return [h.count || 0, two(h.rate1), two(h.rate5), two(h.rate15)];
                }}
            />
            <${MetricTable}
                title="HTTP Request Durations"
                columns=${percentiles}
                rows=${rows}
                cells=${function (m) {
                    var h = m.http || {};
                    return [seconds(h.p50), seconds(h.p90), seconds(h.p95), seconds(h.p99)];
                }}
            />
        </div>`;
    }

    function App() {
        var st = P.useState(window.common.Session);
        var session = st[0];
        P.useEffect(function () {
            T.setStatusLabel(window.common.Session);
            T.connectLive(function (msg) {
                if (msg.Type !== 'Session') return;
                T.setStatusLabel(msg.Payload);
                st[1](msg.Payload);
            });
        }, []);
        var tunnels = session.Tunnels || {};
        var names = Object.keys(tunnels).sort();
        return html`<div class="row status-page">
            <div class="col-md-6">
                <h3>Configuration</h3>
                <h4>Tunnels <small class="session-state">${T.sessionStatusText(session)}</small></h4>
                ${names.map(function (n) {
                    return html`<div class="tunnel" key=${n}>
                        <h5 class="tunnel-name">${n}</h5>
                        <${KeyTable} rows=${tunnelRows(tunnels[n])} />
                    </div>`;
                })}
                <h4>Global</h4>
                <${KeyTable} rows=${globalRows(window.data.Config || {}, window.data.Version)} />
            </div>
            <div class="col-md-6"><${Metrics} session=${session} /></div>
        </div>`;
    }

    P.render(html`<${App} />`, document.getElementById('content'));
})();
