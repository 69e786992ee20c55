(function(){"use strict";var i=window.preact,o=window.tavro,s=i.html;function g(r){var e={};function t(n,a){return n in e||(e[n]=a()),e[n]}return{rt:r,statusClass:o.statusClass(r.Response.Status),raw:function(n){return t("raw"+n,function(){return o.decodeBase64(r[n].Raw)})},hex:function(n){var a=this;return t("hex"+n,function(){return o.hexDump(a.raw(n))})},rawText:function(n){var a=this;return t("rawText"+n,function(){var l=r[n].Body;return l.Binary||l.Encoding?null:o.utf8(a.raw(n))})},body:function(n){return t("body"+n,function(){return S(r[n].Body)})}}}function S(r){var e=o.mediaType(r.ContentType),t={isForm:e==="application/x-www-form-urlencoded",exists:r.Size!==0,text:null,highlighted:null,errorAt:-1};if(r.Binary||!r.Text)return t;var n=o.decodeBase64(r.Text);if(t.text=o.utf8(n),r.Error)return r.ErrorOffset>0&&r.ErrorOffset<=n.length?t.errorAt=o.utf8(n.subarray(0,r.ErrorOffset)).length:r.ErrorOffset===0&&(e==="application/json"||/xml$/.test(e))&&(t.errorAt=0),t;var a=o.displayText(t.text,e),l=o.highlightLanguage(e);if(l&&window.hljs)try{t.highlighted=window.hljs.highlight(a,{language:l,ignoreIllegals:!0}).value}catch{t.highlighted=null}return t.text=a,t}function E(r){var e=Array.from(r.values());return e.sort(function(t,n){return t.rt.Start!==n.rt.Start?n.rt.Start-t.rt.Start:t.rt.EntryId<n.rt.EntryId?1:t.rt.EntryId>n.rt.EntryId?-1:0}),e}function x(r){var e=[],t=r&&r.Tunnels||{};return Object.keys(t).forEach(function(n){t[n].URL&&e.push(t[n].URL)}),e.sort()}function R(r){return s`<div class="panel panel-default empty-panel">
            <div class="panel-body">
                <h4>No requests to display yet</h4>
                <p>To get started, make a request to one of your tunnel URLs</p>
                <ul class="tunnel-urls">
                    ${r.urls.map(function(e){return s`<li key=${e}><a href=${o.safeHref(e)} target="_blank" rel="noopener noreferrer">${e}</a></li>`})}
                </ul>
            </div>
        </div>`}class I extends i.Component{shouldComponentUpdate(e){return e.item!==this.props.item||e.selected!==this.props.selected}render(e){var t=e.item.rt;return s`<tr
                class=${"rt-row"+(e.selected?" selected":"")}
                data-id=${t.EntryId}
                onClick=${function(){e.onSelect(t.EntryId)}}
            >
                <td class="path">${t.Request.MethodPath}</td>
                <td class=${"status text-"+e.item.statusClass}>${t.Response.Status}</td>
                <td class="duration">${t.Duration?o.formatDuration(t.Duration):""}</td>
            </tr>`}}function T(r){var e=i.useRef(null),t=i.useRef({height:0,top:0,firstId:null});i.useLayoutEffect(function(){var a=e.current;if(a){var l=r.items.length?r.items[0].rt.EntryId:null,u=t.current;u.top>0&&l!==u.firstId&&a.scrollHeight>u.height&&(a.scrollTop=u.top+(a.scrollHeight-u.height)),t.current={height:a.scrollHeight,top:a.scrollTop,firstId:l}}});function n(){var a=e.current;t.current.top=a.scrollTop,t.current.height=a.scrollHeight}return s`<div class="rt-list">
            <div class="rt-list-head">
                <h4>All Requests</h4>
                <button class="btn btn-default btn-sm clear-btn" onClick=${r.onClear}>Clear</button>
            </div>
            <div class="rt-list-scroll" ref=${e} onScroll=${n}>
                <table class="table table-condensed rt-table">
                    <tbody>
                        ${r.items.map(function(a){return s`<${I}
                                key=${a.rt.EntryId}
                                item=${a}
                                selected=${a.rt.EntryId===r.selected}
                                onSelect=${r.onSelect}
                            />`})}
                    </tbody>
                </table>
            </div>
        </div>`}function y(r){var e=r.map||{},t=Object.keys(e).sort();return t.length?s`<table class="table table-condensed kv-table">
            <tbody>
                ${t.map(function(n){return(e[n]||[]).map(function(a,l){return s`<tr key=${n+l}><th>${n}</th><td>${a}</td></tr>`})})}
            </tbody>
        </table>`:null}function C(r){var e=r.prepared;if(e.text===null)return null;if(e.errorAt>=0){var t=e.errorAt;return s`<pre class="body-text"><code>${e.text.slice(0,t)}<mark class="error-at">${e.text.slice(t,t+1)||" "}</mark>${e.text.slice(t+1)}</code></pre>`}return e.highlighted!==null?s`<pre class="body-text"><code class="hljs" dangerouslySetInnerHTML=${{__html:e.highlighted}}></code></pre>`:s`<pre class="body-text"><code>${e.text}</code></pre>`}function D(r){var e=r.body,t=r.prepared;return t.exists?s`<div class="body">
            <h5>Body</h5>
            <p class="body-summary">${o.bodySummary(e)}</p>
            ${t.isForm?s`<${y} map=${e.Form} />`:s`<${C} prepared=${t} />`}
            ${e.Error?s`<div class="alert alert-danger body-error">${e.Error}</div>`:null}
        </div>`:null}function q(r){var e=i.useState("Summary"),t=e[0],n=["Summary","Headers","Raw","Binary"];return s`<div class="msg-tabs">
            <ul class="nav nav-tabs">
                ${n.map(function(a){return s`<li key=${a} class=${a===t?"active":""}>
                        <a
                            href="#"
                            onClick=${function(l){l.preventDefault(),e[1](a)}}
                            >${a}</a
                        >
                    </li>`})}
            </ul>
            <div class="tab-body">${r.render(t)}</div>
        </div>`}function w(r){var e=r.item,t=r.which,n=t==="Request"?"request":"response",a=e.rt[t],l=a.Body,u=a.CapturedSize!==a.Size,p="/inspect/http/"+encodeURIComponent(e.rt.EntryId)+"/"+n,f=null;l.DecodedSize!==l.DisplaySize?f=s`<div class="alert alert-info download-note">
                The ${n} was truncated for display. <a href=${p}>Download complete ${n}</a>
            </div>`:l.Encoding&&(f=s`<div class="alert alert-info download-note">
                The ${n} was decoded for display. <a href=${p}>Download original ${n}</a>
            </div>`);var d=t==="Request"?s`<h3 class="method-path">${a.MethodPath}</h3>`:s`<h3 class=${"status-heading text-"+e.statusClass}>${a.Status}</h3>`,$=u?s`<div class="alert alert-warning too-big">
                  ${t==="Request"?"This request was too big; only "+a.CapturedSize+" bytes were stored. It cannot be replayed.":"This response was too big; only "+a.CapturedSize+" bytes were stored."}
              </div>`:null;return s`<div class=${"message message-"+n}>
            <div class="message-head">
                ${d}
                ${t==="Request"?s`<button
                          class="btn btn-primary btn-sm replay-btn"
                          disabled=${u}
                          onClick=${function(){o.replayRequest(e.rt.EntryId)}}
                      >
                          Replay
                      </button>`:null}
            </div>
            ${$} ${f}
            <${q}
                key=${e.rt.EntryId+t}
                render=${function(h){if(h==="Summary")return s`<div>
                            ${t==="Request"&&Object.keys(a.Params||{}).length?s`<h5>Query Params</h5><${y} map=${a.Params} />`:null}
                            <${D} body=${l} prepared=${e.body(t)} />
                        </div>`;if(h==="Headers")return s`<${y} map=${a.Header} />`;if(h==="Raw"){var v=e.rawText(t);return v===null?s`<p class="text-muted">Binary ${n} not displayed</p>`:s`<pre class="raw-text">${v}</pre>`}return s`<pre class="hex-dump">${e.hex(t)}</pre>`}}
            />
        </div>`}function B(r){var e=r.item,t=e.rt,n=r.now;return s`<div class="rt-detail">
            <div class="rt-meta">
                <span class="start" title=${new Date(t.Start*1e3).toString()}>${o.relativeTime(t.Start,n)}</span>
                <span class="sep"> · </span>
                <span class="duration">Duration ${o.formatDuration(t.Duration)}</span>
                <span class="sep"> · </span>
                <span class="remote">IP ${t.RemoteAddr}</span>
            </div>
            <${w} item=${e} which="Request" />
            ${t.Response.Status?s`<${w} item=${e} which="Response" />`:null}
        </div>`}function k(){var r=i.useState(function(){var v=new Map;return(window.data.RoundTrips||[]).forEach(function(c){v.set(c.EntryId,g(c))}),{map:v,version:0}}),e=r[0],t=r[1],n=i.useState(window.common.Session),a=n[0],l=i.useState(null),u=i.useState(Date.now()),p=i.useRef([]),f=i.useRef(0);i.useEffect(function(){o.setStatusLabel(window.common.Session),o.connectLive(function(c){c.Type==="RoundTrip"?(p.current.push(c.Payload),f.current||(f.current=requestAnimationFrame(function(){f.current=0;var L=p.current;p.current=[],t(function(m){return L.forEach(function(b){m.map.set(b.EntryId,g(b))}),{map:m.map,version:m.version+1}})}))):c.Type==="Session"&&(o.setStatusLabel(c.Payload),n[1](c.Payload))});var v=setInterval(function(){u[1](Date.now())},15e3);return function(){clearInterval(v)}},[]);var d=i.useMemo(function(){return E(e.map)},[e.version]);function $(){o.clearRequests(),t({map:new Map,version:e.version+1}),l[1](null)}if(i.useEffect(function(){d.length&&(l[0]===null||!e.map.has(l[0]))&&l[1](d[0].rt.EntryId)},[d]),!d.length)return s`<${R} urls=${x(a)} />`;var h=l[0]!==null&&e.map.has(l[0])?l[0]:d[0].rt.EntryId;return s`<div class="row inspect">
            <div class="col-md-5">
                <${T} items=${d} selected=${h} onSelect=${l[1]} onClear=${$} />
            </div>
            <div class="col-md-7">
                <${B} item=${e.map.get(h)} now=${u[0]} />
            </div>
        </div>`}i.render(s`<${k} />`,document.getElementById("content"))})();
