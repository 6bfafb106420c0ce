// The dashboard's two pages: the key form and the dashboard itself. Each is one HTML text
// with one inline script of its own (the answer's Content-Security-Policy allows exactly
// that script by its digest); nothing is loaded from another address. Figures are put in
// with textContent only, so no text of a record can become markup.
#include <string>

#include "server/dashboard.h"

namespace kv::server {

// The text is built on the first call and kept for the life of the process; C++ makes that first
// initialisation wait for other threads, which matters as requests are answered on several I/O
// threads. In the script, a key in the fragment is percent-decoded, so #key=ab%2Bcd is sent as
// ab+cd, while a typed key is trimmed first. The fragment is removed before the request goes out,
// so reloading after a refusal does not send the same key again. Only a 204 opens the dashboard,
// and location.replace keeps the form out of the browser's history.
const std::string& Dashboard::KeyFormHtml() {
  static const std::string html = R"KVHTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Kavrel operator dashboard - key</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font-family:"DejaVu Sans",sans-serif;background:#101820;color:#e8eef2;display:flex;align-items:center;
justify-content:center;height:100vh;margin:0}
form{background:#1a2733;padding:28px 32px;border-radius:10px;min-width:320px}
h1{font-size:18px;margin:0 0 16px}input{width:100%;box-sizing:border-box;padding:8px;margin:8px 0 14px;
background:#0d141a;color:#e8eef2;border:1px solid #34495e;border-radius:6px}
button{padding:8px 18px;background:#2e86de;color:#fff;border:0;border-radius:6px}#msg{color:#ff7675;margin-top:12px}
</style></head>
<body><form id="key-form" autocomplete="off"><h1>Kavrel operator dashboard</h1>
<label for="key">Operator key</label><input id="key" name="key" type="password">
<button id="open" type="submit">Open</button><div id="msg"></div></form>
<script>
(function () {
  var form = document.getElementById('key-form');
  var input = document.getElementById('key');
  var msg = document.getElementById('msg');
  function open(key) {
    if (!key) { msg.textContent = 'Type the operator key.'; return; }
    fetch('/dashboard/session', {method: 'POST', headers: {'Authorization': 'Bearer ' + key},
                                 credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) {
        if (r.status === 204) location.replace('/dashboard');
        else msg.textContent = 'That key was not accepted.';
      })
      .catch(function () { msg.textContent = 'The server cannot be reached.'; });
  }
  // a key in the address's fragment never reaches the server's logs; it is taken off the
  // address at once
  var m = /^#key=(.+)$/.exec(location.hash);
  if (m) {
    history.replaceState(null, '', location.pathname);
    open(decodeURIComponent(m[1]));
  }
  form.addEventListener('submit', function (e) { e.preventDefault(); open(input.value.trim()); });
})();
</script></body></html>
)KVHTML";
  // Callers get a reference to the one static string, so it stays valid after the return and
  // nothing is copied here. The KVHTML delimiter lets the text hold quotes and brackets freely;
  // the literal ends only at a closing bracket followed by KVHTML and a quote, so that sequence
  // must not appear inside the page. The script is allowed by its digest, which covers each byte
  // between the script tags: even a change of indentation there gives another digest, and the
  // browser refuses to run a script whose digest does not match the policy.
  return html;
}

// The page comes without figures; its script asks for the data at once and then every 2 seconds,
// well within kWatchMs, so an open page keeps Watched true. A 401, as after a session has expired,
// reloads the page so that the key form can take its place. A snapshot without rooms, such as the
// initial "{}", is skipped and the status line stays as it was. Any other snapshot must hold the
// objects show reads (rooms, requests, matches, reconcile and so on), because an exception in show
// ends in the same catch as a failed request.
const std::string& Dashboard::PageHtml() {
  static const std::string html = R"KVHTML(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Kavrel operator dashboard</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font-family:"DejaVu Sans",sans-serif;background:#101820;color:#e8eef2;margin:0;padding:18px 24px}
h1{font-size:20px;margin:0}h2{font-size:14px;margin:0 0 10px;color:#9fb3c8;font-weight:normal;text-transform:uppercase;
letter-spacing:.06em}header{display:flex;align-items:baseline;gap:16px;margin-bottom:16px}
#status{font-size:13px;color:#9fb3c8}#status.stale{color:#ff7675}
.cards{display:grid;grid-template-columns:repeat(6,1fr);gap:12px;margin-bottom:14px}
.card,.panel{background:#1a2733;border-radius:10px;padding:12px 14px}
.card .v{font-size:28px;font-weight:bold;margin-top:4px}.card .s{font-size:12px;color:#9fb3c8;margin-top:2px}
.ok{color:#55efc4}.bad{color:#ff7675}
.row{display:grid;grid-template-columns:3fr 2fr;gap:12px;margin-bottom:14px}
canvas{width:100%;height:190px;display:block}
table{border-collapse:collapse;width:100%;font-size:13px}td,th{padding:4px 6px;text-align:left;border-bottom:1px solid #263747}
th{color:#9fb3c8;font-weight:normal}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
.legend{font-size:12px;color:#9fb3c8;margin-top:4px}.sw{display:inline-block;width:10px;height:10px;margin:0 4px 0 10px}
</style></head>
<body>
<header><h1>Kavrel operator dashboard</h1><span id="status">waiting for the first figures</span></header>
<div class="cards">
  <div class="card"><h2>Rooms waiting</h2><div class="v" id="rooms-waiting">-</div><div class="s" id="rooms-waiting-split"></div></div>
  <div class="card"><h2>Rooms in play</h2><div class="v" id="rooms-in-play">-</div><div class="s" id="rooms-ended"></div></div>
  <div class="card"><h2>Matches finished</h2><div class="v" id="matches-finished">-</div><div class="s" id="matches-split"></div></div>
  <div class="card"><h2>Money requests</h2><div class="v" id="requests-rate">-</div><div class="s" id="requests-total"></div></div>
  <div class="card"><h2>Answer time</h2><div class="v" id="answer-p95">-</div><div class="s" id="answer-split"></div></div>
  <div class="card"><h2>Reconciliation</h2><div class="v" id="reconcile-status">-</div><div class="s" id="reconcile-split"></div></div>
</div>
<div class="row">
  <div class="panel"><h2>Money requests per second, last minute</h2><canvas id="chart-requests"></canvas>
    <div class="legend"><span class="sw" style="background:#2e86de"></span>requests answered
    <span class="sw" style="background:#fdcb6e"></span>longest answer (ms, right scale)</div></div>
  <div class="panel"><h2>Matches finished per minute, last half hour</h2><canvas id="chart-matches"></canvas></div>
</div>
<div class="row">
  <div class="panel"><h2>Latest refusals</h2><table id="refusals"><thead><tr><th>time</th><th>queue</th><th>reason</th></tr></thead>
    <tbody></tbody></table></div>
  <div class="panel"><h2>Ledger of record</h2><table id="ledger"><tbody></tbody></table>
    <h2 style="margin-top:14px">Requests by queue</h2><table id="queues"><thead><tr><th>queue</th><th class="n">done</th><th class="n">refused</th></tr></thead>
    <tbody></tbody></table></div>
</div>
<script>
(function () {
  function $(id) { return document.getElementById(id); }
  function text(id, t) { $(id).textContent = t; }
  function num(n) { return (n === undefined || n === null) ? '-' : Number(n).toLocaleString('en-IN'); }
  function rupees(n) { return '\u20b9' + num(n); }
  function clock(ms) {
    var d = new Date(ms);
    function two(x) { return (x < 10 ? '0' : '') + x; }
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }
  function fill(tbody, rows) {
    while (tbody.firstChild) tbody.removeChild(tbody.firstChild);
    rows.forEach(function (cells) {
      var tr = document.createElement('tr');
      cells.forEach(function (c) {
        var td = document.createElement('td');
        td.textContent = c.t;
        if (c.n) td.className = 'n';
        tr.appendChild(td);
      });
      tbody.appendChild(tr);
    });
  }
  // Bars of one series with an optional line of a second one on its own scale.
  function chart(canvas, bars, unit, line, barColour, lineColour) {
    var ratio = window.devicePixelRatio || 1;
    var w = canvas.clientWidth, h = canvas.clientHeight;
    canvas.width = w * ratio;
    canvas.height = h * ratio;
    var g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    var left = 34, right = line ? 40 : 8, top = 8, bottom = 18;
    var pw = w - left - right, ph = h - top - bottom;
    var top1 = Math.max(1, Math.max.apply(null, bars));
    g.strokeStyle = '#263747';
    g.fillStyle = '#9fb3c8';
    g.font = '11px "DejaVu Sans", sans-serif';
    for (var i = 0; i <= 4; ++i) {
      var y = top + ph - ph * i / 4;
      g.beginPath(); g.moveTo(left, y); g.lineTo(left + pw, y); g.stroke();
      g.textAlign = 'right';
      g.fillText(String(Math.round(top1 * i / 4 * 10) / 10), left - 4, y + 4);
    }
    var bw = pw / bars.length;
    g.fillStyle = barColour;
    bars.forEach(function (v, k) {
      var bh = ph * v / top1;
      g.fillRect(left + k * bw + 1, top + ph - bh, Math.max(1, bw - 2), bh);
    });
    g.fillStyle = '#9fb3c8';
    g.textAlign = 'left';
    g.fillText('-' + bars.length + ' ' + unit, left, h - 4);
    g.textAlign = 'right';
    g.fillText('now', left + pw, h - 4);
    if (!line) return;
    var top2 = Math.max(1, Math.max.apply(null, line));
    g.strokeStyle = lineColour;
    g.lineWidth = 2;
    g.beginPath();
    line.forEach(function (v, k) {
      var x = left + k * bw + bw / 2, y = top + ph - ph * v / top2;
      if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
    g.lineWidth = 1;
    g.fillStyle = lineColour;
    g.textAlign = 'left';
    g.fillText(top2 + ' ms', left + pw + 4, top + 10);
  }
  function show(d) {
    var r = d.rooms, q = d.requests, m = d.matches, lg = d.ledger, rc = d.reconcile;
    text('rooms-waiting', num(r.waiting));
    text('rooms-waiting-split', num(r.waiting_public) + ' public, ' + num(r.waiting_private) + ' private');
    text('rooms-in-play', num(r.in_play));
    text('rooms-ended', num(r.won) + ' won, ' + num(r.called_off) + ' called off');
    text('matches-finished', num(m.finished));
    var games = [];
    for (var g in m.by_game) games.push(num(m.by_game[g]) + ' ' + g);
    text('matches-split', games.join(', ') || 'none yet');
    var last10 = q.per_second.slice(-10).reduce(function (a, b) { return a + b; }, 0) / 10;
    text('requests-rate', (Math.round(last10 * 10) / 10) + '/s');
    text('requests-total', num(q.done) + ' done, ' + num(q.refused) + ' refused');
    var a = q.answer_ms;
    text('answer-p95', a.samples ? a.p95 + ' ms' : '-');
    text('answer-split', a.samples ? 'p50 ' + a.p50 + ' ms, max ' + a.max + ' ms, ' + a.samples + ' in the last minute'
                                   : 'none in the last minute');
    var st = $('reconcile-status');
    st.textContent = rc.ok ? 'OK' : 'NOT OK';
    st.className = 'v ' + (rc.ok ? 'ok' : 'bad');
    text('reconcile-split', rc.ok ? 'credits + deposits = balances + stakes + fees + paid out'
                                  : num(rc.problem_count) + ' problem(s): ' + (rc.problems[0] || ''));
    chart($('chart-requests'), q.per_second, 's', q.answer_max_per_second, '#2e86de', '#fdcb6e');
    chart($('chart-matches'), m.per_minute, 'min', null, '#00b894');
    var refused = d.refusals.map(function (x) { return [{t: clock(x.t)}, {t: x.queue}, {t: x.reason}]; });
    if (!refused.length) refused.push([{t: '-'}, {t: '-'}, {t: 'no refusals yet'}]);
    fill($('refusals').tBodies[0], refused);
    var rows = [];
    if (lg.open === false) rows.push([{t: 'not open'}, {t: ''}]);
    else {
      rows.push([{t: 'status'}, {t: lg.ok ? 'holds' : 'PROBLEMS: ' + (lg.problems || []).join('; ')}]);
      [['credits', 'credits'], ['user balances', 'users_total'], ['stakes held', 'held'], ['pots in play', 'pots'],
       ['fees kept', 'fees']].forEach(function (p) { rows.push([{t: p[0]}, {t: rupees(lg[p[1]]), n: true}]); });
      rows.push([{t: 'movements / users'}, {t: num(lg.movements) + ' / ' + num(lg.users), n: true}]);
    }
    fill($('ledger').tBodies[0], rows);
    var qs = [];
    for (var k in q.by_queue) qs.push([{t: k}, {t: num(q.by_queue[k].done), n: true}, {t: num(q.by_queue[k].refused), n: true}]);
    fill($('queues').tBodies[0], qs);
    var s = $('status');
    s.textContent = 'live - figures of ' + clock(d.t) + (d.running ? '' : ' (server functions stopped)');
    s.className = '';
  }
  function poll() {
    fetch('/dashboard/data', {credentials: 'same-origin', cache: 'no-store'})
      .then(function (r) {
        if (r.status === 401) { location.reload(); throw new Error('key needed'); }
        return r.json();
      })
      .then(function (d) { if (d && d.rooms) show(d); })
      .catch(function () { var s = $('status'); s.textContent = 'no answer from the server'; s.className = 'stale'; });
  }
  poll();
  setInterval(poll, 2000);
})();
</script></body></html>
)KVHTML";
  return html;
}

}  // namespace kv::server
