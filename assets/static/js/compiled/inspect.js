(function(){"use strict";var u=window.preact,i=window.tavro,s=u.html;function w(n){var e={};function t(r,a){return r in e||(e[r]=a()),e[r]}return{rt:n,statusClass:i.statusClass(n.Response.Status),raw:function(r){return t("raw"+r,function(){return i.decodeBase64(n[r].Raw)})},hex:function(r){var a=this;return t("hex"+r,function(){return i.hexDump(a.raw(r))})},rawText:function(r){var a=this;return t("rawText"+r,function(){var o=n[r].Body;return o.Binary||o.Encoding?null:i.utf8(a.raw(r))})},body:function(r){return t("body"+r,function(){return E(n[r].Body)})}}}function E(n){var e=i.mediaType(n.ContentType),t={isForm:e==="application/x-www-form-urlencoded",exists:n.Size!==0,text:null,highlighted:null,errorAt:-1};if(n.Binary||!n.Text)return t;var r=i.decodeBase64(n.Text);if(t.text=i.utf8(r),n.Error)return n.ErrorOffset>0&&n.ErrorOffset<=r.length?t.errorAt=i.utf8(r.subarray(0,n.ErrorOffset)).length:n.ErrorOffset===0&&(e==="application/json"||/xml$/.test(e))&&(t.errorAt=0),t;var a=i.displayText(t.text,e),o=i.highlightLanguage(e);if(o&&window.hljs)try{t.highlighted=window.hljs.highlight(a,{language:o,ignoreIllegals:!0}).value}catch{t.highlighted=null}return t.text=a,t}function T(n){var e=Array.from(n.values());return e.sort(function(t,r){return t.rt.Start!==r.rt.Start?r.rt.Start-t.rt.Start:t.rt.EntryId<r.rt.EntryId?1:t.rt.EntryId>r.rt.EntryId?-1:0}),e}function R(n){var e=[],t=n&&n.Tunnels||{};return Object.keys(t).forEach(function(r){t[r].URL&&e.push(t[r].URL)}),e.sort()}function I(n){return s`<div class="panel panel-default empty-panel">
            <div class="panel-body">
                <h4>No requests to display yet</h4>
                <p>To get started, make a request to one of your tunnel URLs</p>
                <ul class="tunnel-urls">
                    ${n.urls.map(function(e){return s`<li key=${e}><a href=${i.safeHref(e)} target="_blank" rel="noopener noreferrer">${e}</a></li>`})}
                </ul>
            </div>
        </div>`}class C extends u.Component{shouldComponentUpdate(e){return e.item!==this.props.item||e.selected!==this.props.selected}render(e){var t=e.item.rt;return s`<tr
                class=${"rt-row"+(e.selected?" selected":"")}
                data-id=${t.EntryId}
                onClick=${function(){e.onSelect(t.EntryId)}}
            >
                <td class="path">${t.Request.MethodPath}</td>
                <td class=${"status text-"+e.item.statusClass}>${t.Response.Status}</td>
                <td class="duration">${t.Duration?i.formatDuration(t.Duration):""}</td>
            </tr>`}}var y=31,b=10;function D(n){var e=u.useRef(null),t=u.useState({top:0,height:800}),r=u.useRef({id:null,offset:0}),a=n.items;u.useLayoutEffect(function(){var l=e.current;if(l){var d=r.current;if(l.scrollTop>0&&d.id!==null){for(var $=-1,c=0;c<a.length;c++)if(a[c].rt.EntryId===d.id){$=c;break}var f=$>=0?$*y+d.offset:l.scrollTop;Math.abs(f-l.scrollTop)>=1&&(l.scrollTop=f)}(l.scrollTop!==t[0].top||l.clientHeight!==t[0].height)&&t[1]({top:l.scrollTop,height:l.clientHeight})}},[a]);function o(){var l=e.current,d=Math.floor(l.scrollTop/y);r.current={id:a[d]?a[d].rt.EntryId:null,offset:l.scrollTop-d*y},t[1]({top:l.scrollTop,height:l.clientHeight})}var p=Math.max(0,Math.floor(t[0].top/y)-b),v=Math.min(a.length,Math.ceil((t[0].top+t[0].height)/y)+b);return r.current.id===null&&a.length&&(r.current={id:a[0].rt.EntryId,offset:0}),s`<div class="rt-list" data-count=${a.length}>
            <div class="rt-list-head">
                <h4>All Requests</h4>
                <button class="btn btn-default btn-sm clear-btn" onClick=${n.onClear}>Clear</button>
            </div>
            <div class="rt-list-scroll" ref=${e} onScroll=${o}>
                <table class="table table-condensed rt-table">
                    <colgroup><col /><col class="col-status" /><col class="col-duration" /></colgroup>
                    <tbody>
                        <tr class="rt-pad" style=${{height:p*y+"px"}}><td colspan="3"></td></tr>
                        ${a.slice(p,v).map(function(l){return s`<${C}
                                key=${l.rt.EntryId}
                                item=${l}
                                selected=${l.rt.EntryId===n.selected}
                                onSelect=${n.onSelect}
                            />`})}
                        <tr class="rt-pad" style=${{height:(a.length-v)*y+"px"}}>
                            <td colspan="3"></td>
                        </tr>
                    </tbody>
                </table>
            </div>
        </div>`}function m(n){var e=n.map||{},t=Object.keys(e).sort();return t.length?s`<table class="table table-condensed kv-table">
            <tbody>
                ${t.map(function(r){return(e[r]||[]).map(function(a,o){return s`<tr key=${r+o}><th>${r}</th><td>${a}</td></tr>`})})}
            </tbody>
        </table>`:null}function q(n){var e=n.prepared;if(e.text===null)return null;if(e.errorAt>=0){var t=e.errorAt;return s`<pre class="body-text"><code>${e.text.slice(0,t)}<mark class="error-at">${e.text.slice(t,t+1)||" "}</mark>${e.text.slice(t+1)}</code></pre>`}return e.highlighted!==null?s`<pre class="body-text"><code class="hljs" dangerouslySetInnerHTML=${{__html:e.highlighted}}></code></pre>`:s`<pre class="body-text"><code>${e.text}</code></pre>`}function k(n){var e=n.body,t=n.prepared;return t.exists?s`<div class="body">
            <h5>Body</h5>
            <p class="body-summary">${i.bodySummary(e)}</p>
            ${t.isForm?s`<${m} map=${e.Form} />`:s`<${q} prepared=${t} />`}
            ${e.Error?s`<div class="alert alert-danger body-error">${e.Error}</div>`:null}
        </div>`:null}function B(n){var e=u.useState("Summary"),t=e[0],r=["Summary","Headers","Raw","Binary"];return s`<div class="msg-tabs">
            <ul class="nav nav-tabs">
                ${r.map(function(a){return s`<li key=${a} class=${a===t?"active":""}>
                        <a
                            href="#"
                            onClick=${function(o){o.preventDefault(),e[1](a)}}
                            >${a}</a
                        >
                    </li>`})}
            </ul>
            <div class="tab-body">${n.render(t)}</div>
        </div>`}function S(n){var e=n.item,t=n.which,r=t==="Request"?"request":"response",a=e.rt[t],o=a.Body,p=a.CapturedSize!==a.Size,v="/inspect/http/"+encodeURIComponent(e.rt.EntryId)+"/"+r,l=null;o.DecodedSize!==o.DisplaySize?l=s`<div class="alert alert-info download-note">
                The ${r} was truncated for display. <a href=${v}>Download complete ${r}</a>
            </div>`:o.Encoding&&(l=s`<div class="alert alert-info download-note">
                The ${r} was decoded for display. <a href=${v}>Download original ${r}</a>
            </div>`);var d=t==="Request"?s`<h3 class="method-path">${a.MethodPath}</h3>`:s`<h3 class=${"status-heading text-"+e.statusClass}>${a.Status}</h3>`,$=p?s`<div class="alert alert-warning too-big">
                  ${t==="Request"?"This request was too big; only "+a.CapturedSize+" bytes were stored. It cannot be replayed.":"This response was too big; only "+a.CapturedSize+" bytes were stored."}
              </div>`:null;return s`<div class=${"message message-"+r}>
            <div class="message-head">
                ${d}
                ${t==="Request"?s`<button
                          class="btn btn-primary btn-sm replay-btn"
                          disabled=${p}
                          onClick=${function(){i.replayRequest(e.rt.EntryId)}}
                      >
                          Replay
                      </button>`:null}
            </div>
            ${$} ${l}
            <${B}
                key=${e.rt.EntryId+t}
                render=${function(c){if(c==="Summary")return s`<div>
                            ${t==="Request"&&Object.keys(a.Params||{}).length?s`<h5>Query Params</h5><${m} map=${a.Params} />`:null}
                            <${k} body=${o} prepared=${e.body(t)} />
                        </div>`;if(c==="Headers")return s`<${m} map=${a.Header} />`;if(c==="Raw"){var f=e.rawText(t);return f===null?s`<p class="text-muted">Binary ${r} not displayed</p>`:s`<pre class="raw-text">${f}</pre>`}return s`<pre class="hex-dump">${e.hex(t)}</pre>`}}
            />
        </div>`}function M(n){var e=n.item,t=e.rt,r=n.now;return s`<div class="rt-detail">
            <div class="rt-meta">
                <span class="start" title=${new Date(t.Start*1e3).toString()}>${i.relativeTime(t.Start,r)}</span>
                <span class="sep"> · </span>
                <span class="duration">Duration ${i.formatDuration(t.Duration)}</span>
                <span class="sep"> · </span>
                <span class="remote">IP ${t.RemoteAddr}</span>
            </div>
            <${S} item=${e} which="Request" />
            ${t.Response.Status?s`<${S} item=${e} which="Response" />`:null}
        </div>`}function L(){var n=u.useState(function(){var f=new Map;return(window.data.RoundTrips||[]).forEach(function(h){f.set(h.EntryId,w(h))}),{map:f,version:0}}),e=n[0],t=n[1],r=u.useState(window.common.Session),a=r[0],o=u.useState(null),p=u.useState(Date.now()),v=u.useRef([]),l=u.useRef(0);u.useEffect(function(){i.setStatusLabel(window.common.Session),i.connectLive(function(h){h.Type==="RoundTrip"?(v.current.push(h.Payload),l.current||(l.current=requestAnimationFrame(function(){l.current=0;var A=v.current;v.current=[],t(function(g){return A.forEach(function(x){g.map.set(x.EntryId,w(x))}),{map:g.map,version:g.version+1}})}))):h.Type==="Session"&&(i.setStatusLabel(h.Payload),r[1](h.Payload))});var f=setInterval(function(){p[1](Date.now())},15e3);return function(){clearInterval(f)}},[]);var d=u.useMemo(function(){return T(e.map)},[e.version]);function $(){i.clearRequests(),t({map:new Map,version:e.version+1}),o[1](null)}if(u.useEffect(function(){d.length&&(o[0]===null||!e.map.has(o[0]))&&o[1](d[0].rt.EntryId)},[d]),!d.length)return s`<${I} urls=${R(a)} />`;var c=o[0]!==null&&e.map.has(o[0])?o[0]:d[0].rt.EntryId;return s`<div class="row inspect">
            <div class="col-md-5">
                <${D} items=${d} selected=${c} onSelect=${o[1]} onClear=${$} />
            </div>
            <div class="col-md-7">
                <${M} item=${e.map.get(c)} now=${p[0]} />
            </div>
        </div>`}u.render(s`<${L} />`,document.getElementById("content"))})();
