(function(){"use strict";var l=window.preact,u=window.tavro,o=l.html,h={UpdatePtr:1,ConsoleUIStr:1,CrashReportURL:1,WebAddrDefault:1,JsonResolverURL:1,Masquerade:1,DNSResolverIPs:1,PprofAddr:1,ConnectTimeout:1},m="built-in tavro trusted root";function d(e){return e?"enabled":"disabled"}function p(e){return e==null||e===""||e===0||e===!1||Array.isArray(e)&&e.length===0}function f(e){return o`<table class="table table-condensed kv-table">
            <tbody>
                ${e.rows.map(function(n){var r=n[1],t=p(r)?o`<span class="text-muted no-value">no value</span>`:Array.isArray(r)?r.join(", "):String(r);return o`<tr key=${n[0]}><th>${n[0]}</th><td>${t}</td></tr>`})}
            </tbody>
        </table>`}function b(e,n){var r=[];return Object.keys(e).forEach(function(t){if(!h[t]){var s=e[t];t==="ConsoleUI"||t==="Update"?s=d(s):t==="LogFormat"&&!s?s="logfmt":t==="RootCAs"&&!s&&(s=m),r.push([t,s])}}),r.push(["Version",n]),r}function w(e){var n=e.Config||{};return[["URL",e.URL],["Addr",n.addr],["Inspect",d(n.inspect)],["Proto",e.Proto]]}function i(e){return(e||0).toFixed(2)}function a(e){return i((e||0)/1e9)}function y(e){var n=e.Tunnels||{},r=Object.keys(n).sort(),t=r.map(function(s){return[s,n[s].Metrics]});return r.length!==1&&t.push(["All",e.Metrics]),t}function c(e){return o`<div class="metric-table">
            <h4>${e.title}</h4>
            <table class="table table-condensed">
                <thead>
                    <tr>
                        <th></th>
                        ${e.columns.map(function(n){return o`<th key=${n}>${n}</th>`})}
                    </tr>
                </thead>
                <tbody>
                    ${e.rows.map(function(n){var r=e.cells(n[1]||{conns:{},http:{}});return o`<tr key=${n[0]}>
                            <th>${n[0]}</th>
                            ${r.map(function(t,s){return o`<td key=${s}>${t}</td>`})}
                        </tr>`})}
                </tbody>
            </table>
        </div>`}var v=["1m Rate","5m Rate","15m Rate"],$=["50%","90%","95%","99%"];function R(e){var n=y(e.session);return o`<div class="metrics">
            <h3>Metrics</h3>
            <${c}
                title="Connections"
                columns=${["Total","Open"].concat(v)}
                rows=${n}
                cells=${function(r){var t=r.conns||{};return[t.count||0,t.gauge||0,i(t.rate1),i(t.rate5),i(t.rate15)]}}
            />
            <${c}
                title="Connection Durations"
                columns=${$}
                rows=${n}
                cells=${function(r){var t=r.conns||{};return[a(t.p50),a(t.p90),a(t.p95),a(t.p99)]}}
            />
            <${c}
                title="HTTP Requests"
                columns=${["Total"].concat(v)}
                rows=${n}
                cells=${function(r){var t=r.http||{};return[t.count||0,i(t.rate1),i(t.rate5),i(t.rate15)]}}
            />
            <${c}
                title="HTTP Request Durations"
                columns=${$}
                rows=${n}
                cells=${function(r){var t=r.http||{};return[a(t.p50),a(t.p90),a(t.p95),a(t.p99)]}}
            />
        </div>`}function T(){var e=l.useState(window.common.Session),n=e[0];l.useEffect(function(){u.setStatusLabel(window.common.Session),u.connectLive(function(s){s.Type==="Session"&&(u.setStatusLabel(s.Payload),e[1](s.Payload))})},[]);var r=n.Tunnels||{},t=Object.keys(r).sort();return o`<div class="row status-page">
            <div class="col-md-6">
                <h3>Configuration</h3>
                <h4>Tunnels <small class="session-state">${u.sessionStatusText(n)}</small></h4>
                ${t.map(function(s){return o`<div class="tunnel" key=${s}>
                        <h5 class="tunnel-name">${s}</h5>
                        <${f} rows=${w(r[s])} />
                    </div>`})}
                <h4>Global</h4>
                <${f} rows=${b(window.data.Config||{},window.data.Version)} />
            </div>
            <div class="col-md-6"><${R} session=${n} /></div>
        </div>`}l.render(o`<${T} />`,document.getElementById("content"))})();
