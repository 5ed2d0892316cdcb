// The console's page: readers and their cards from the event stream, the
// memory map, the code, APDUs and the trace. Every action is a form POST to
// the console, which runs the tool's own command.
'use strict';

const $ = (id) => document.getElementById(id);
const state = { readers: [], chosen: 0, map: null, data: null, last: null, edits: new Map(), chips: [] };

async function call(path, params, method) {
  const options = { method: method || (params ? 'POST' : 'GET'), credentials: 'same-origin' };
  if (params) options.body = new URLSearchParams(params);
  const res = await fetch(path, options);
  const type = res.headers.get('Content-Type') || '';
  if (!type.startsWith('application/json')) return { ok: false, error: (await res.text()).trim() };
  return res.json();
}

function say(text, bad) {
  const m = $('message');
  m.textContent = text || '';
  m.className = bad ? 'error' : '';
}

function outcome(r) {
  say([r.output, r.error].filter(Boolean).join('\n').trim(), !r.ok);
}

function cardText(card) {
  if (!card) return 'no card';
  if (card.kind === 'memory') return 'memory card: ' + card.detected + ' (type ' + card.type + ')';
  if (card.kind === 'cpu') return 'microprocessor card, ATR ' + card.atr;
  return 'a card the reader does not identify';
}

function showReaders() {
  const list = $('readers');
  list.textContent = '';
  state.readers.forEach((r) => {
    const li = document.createElement('li');
    li.className = 'reader' + (r.id === state.chosen ? ' chosen' : '');
    li.dataset.id = r.id;
    li.innerHTML = '<div class="name"></div><div class="state"></div><div class="card-line"></div>';
    li.querySelector('.name').textContent = r.name;
    li.querySelector('.state').textContent = r.error || r.stateText;
    li.querySelector('.card-line').textContent = r.state > 0 ? cardText(r.card) : '';
    li.onclick = () => { state.chosen = r.id; showReaders(); showCard(true); };
    list.appendChild(li);
  });
  showCard(false);
}

let shownCard = null;
function showCard(force) {
  const r = state.readers.find((x) => x.id === state.chosen);
  const key = r ? JSON.stringify([r.id, r.state > 0, r.card]) : '';
  if (!force && key === shownCard) return;
  shownCard = key;
  $('card').textContent = !r ? 'no reader' : r.state > 0 ? cardText(r.card) : (r.error || 'no card in the reader');
  state.data = state.last = null;
  state.edits.clear();
  if (r && r.state > 0 && r.card && r.card.kind === 'memory') {
    $('chip').value = r.card.chip;
    loadMap();
  } else {
    state.map = null;
    drawMap();
  }
}

async function loadMap() {
  const r = await call('/api/map?' + new URLSearchParams({ reader: state.chosen, chip: $('chip').value }));
  if (!r.ok) { state.map = null; drawMap(); say(r.error, true); return; }
  state.map = r.map;
  drawMap();
}

function markOf(map, a) {
  for (const m of map.marks) if (a >= m.at && a < m.at + m.length) return m;
  return null;
}

function hexByte(v) { return v.toString(16).toUpperCase().padStart(2, '0'); }

function drawMap() {
  const box = $('map');
  box.textContent = '';
  $('zones').textContent = '';
  const map = state.map;
  $('note').textContent = map ? map.note : '';
  const at = $('attempts');
  at.textContent = '';
  $('write-btn').disabled = state.edits.size === 0;
  if (!map) return;
  for (const a of map.attempts) {
    const s = document.createElement('span');
    s.className = 'attempt' + (a.left >= 0 && a.left < a.most ? ' low' : '');
    s.textContent = a.label + ': ' + (a.left < 0 ? 'unread (' + a.error + ')' : a.left + ' attempts left');
    s.dataset.left = a.left;
    at.appendChild(s);
  }
  const prot = new Set(map.protected);
  // The zones side by side, each as wide as its share of the card, its
  // codes and counters as ticks: the layout at a glance.
  const strip = $('zones');
  for (const zone of map.zones) {
    const seg = document.createElement('div');
    seg.className = 'zone-seg';
    seg.style.flexGrow = String(zone.size);
    seg.textContent = zone.name + ' · ' + zone.size;
    seg.title = zone.name + ': ' + zone.size + ' bytes at 0x' + zone.start.toString(16).toUpperCase();
    for (const m of map.marks) {
      if (m.at < zone.start || m.at >= zone.start + zone.size) continue;
      const tick = document.createElement('span');
      tick.className = 'tick ' + m.kind;
      tick.style.left = (100 * (m.at - zone.start) / zone.size) + '%';
      tick.title = m.label;
      seg.appendChild(tick);
    }
    seg.onclick = () => {
      const label = [...box.querySelectorAll('.zone-label')].find((l) => l.dataset.start === String(zone.start));
      if (label) box.scrollTop = label.offsetTop - box.offsetTop;
    };
    strip.appendChild(seg);
  }
  for (const zone of map.zones) {
    const label = document.createElement('div');
    label.className = 'zone-label';
    label.dataset.start = zone.start;
    label.textContent = zone.name + ' (' + zone.size + ' bytes at 0x' + zone.start.toString(16).toUpperCase() + ')';
    box.appendChild(label);
    for (let row = zone.start - (zone.start % 16); row < zone.start + zone.size; row += 16) {
      const line = document.createElement('div');
      line.className = 'map-row';
      const addr = document.createElement('span');
      addr.className = 'map-addr';
      addr.textContent = row.toString(16).toUpperCase().padStart(4, '0');
      line.appendChild(addr);
      for (let a = row; a < row + 16; a++) {
        const c = document.createElement('span');
        c.className = 'cell';
        if (a < zone.start || a >= zone.start + zone.size) { c.textContent = ''; line.appendChild(c); continue; }
        c.dataset.addr = a;
        const m = markOf(map, a);
        if (m) { c.classList.add(m.kind); c.title = m.label; }
        if (prot.has(a)) { c.classList.add('protected'); c.title = 'protected'; }
        if (state.edits.has(a)) { c.classList.add('edited'); c.textContent = hexByte(state.edits.get(a)); }
        else if (state.data) c.textContent = hexByte(state.data[a]);
        else c.textContent = '··';
        if (state.data && state.last && state.data[a] !== state.last[a]) c.classList.add('changed');
        c.onclick = () => edit(c, a);
        line.appendChild(c);
      }
      box.appendChild(line);
    }
  }
}

function edit(cell, a) {
  if (!state.data || !state.map.writable || cell.querySelector('input')) return;
  const input = document.createElement('input');
  input.maxLength = 2;
  input.value = cell.textContent;
  cell.textContent = '';
  cell.appendChild(input);
  input.focus();
  input.select();
  const done = (keep) => {
    if (keep && /^[0-9a-fA-F]{2}$/.test(input.value)) {
      const v = parseInt(input.value, 16);
      if (v !== state.data[a]) state.edits.set(a, v); else state.edits.delete(a);
    }
    drawMap();
  };
  input.onkeydown = (e) => { if (e.key === 'Enter') done(true); if (e.key === 'Escape') done(false); };
  input.onblur = () => done(true);
}

async function readCard() {
  $('progress').value = 0;
  say('reading…');
  const r = await call('/api/read', { reader: state.chosen, chip: $('chip').value });
  if (!r.ok) { outcome(r); return false; }
  const bytes = r.data ? r.data.split(' ').map((h) => parseInt(h, 16)) : [];
  state.last = state.data;
  state.data = bytes;
  $('progress').value = 1;
  await loadMap();
  say(bytes.length + ' bytes read');
  return true;
}

async function writeEdits() {
  const addrs = [...state.edits.keys()].sort((a, b) => a - b);
  const runs = [];
  for (const a of addrs) {
    const run = runs[runs.length - 1];
    if (run && run.at + run.bytes.length === a) run.bytes.push(state.edits.get(a));
    else runs.push({ at: a, bytes: [state.edits.get(a)] });
  }
  const lines = [];
  for (const run of runs) {
    const r = await call('/api/write', {
      reader: state.chosen, chip: $('chip').value, address: String(run.at), data: run.bytes.map(hexByte).join(''),
    });
    lines.push([r.output, r.error].filter(Boolean).join('\n').trim());
    if (!r.ok) { say(lines.join('\n'), true); return; }
  }
  state.edits.clear();
  await readCard();
  say(lines.join('\n'));
}

async function presentCode() {
  const field = $('code');
  const code = field.value;
  // The field is emptied before the request: the page keeps no copy.
  field.value = '';
  if (!code) { say('no code entered', true); return; }
  const last = $('code-last').checked ? '1' : '0';
  $('code-last').checked = false;
  const r = await call('/api/code', { reader: state.chosen, chip: $('chip').value, code, last });
  outcome(r);
  await loadMap();
}

async function sendApdu() {
  const text = $('apdu-input').value.trim();
  const slot = $('apdu-slot').value;
  const r = await call('/api/apdu', { reader: state.chosen, slot, apdu: text, reset: $('apdu-reset').checked ? '1' : '0' });
  const li = document.createElement('li');
  li.className = 'apdu-entry';
  li.innerHTML = '<div class="apdu-command"></div><div class="apdu-data"></div>' +
    '<div><span class="apdu-sw"></span> <span class="apdu-meaning"></span></div><div class="apdu-error"></div>';
  li.querySelector('.apdu-command').textContent = '> [slot ' + slot + '] ' + text;
  li.querySelector('.apdu-data').textContent = r.data ? '< ' + r.data : '';
  const sw = li.querySelector('.apdu-sw');
  sw.textContent = r.sw || '';
  sw.classList.add(r.sw === '90 00' ? 'ok' : 'bad');
  li.querySelector('.apdu-meaning').textContent = r.meaning || '';
  li.querySelector('.apdu-error').textContent = r.error || '';
  $('apdu-history').prepend(li);
  const recent = $('apdu-recent');
  if (![...recent.options].some((o) => o.value === text)) {
    const o = document.createElement('option');
    o.value = text;
    recent.prepend(o);
  }
}

function addTrace(line) {
  const t = $('trace');
  t.textContent += line + '\n';
  const lines = t.textContent.split('\n');
  if (lines.length > 400) t.textContent = lines.slice(-400).join('\n');
  t.scrollTop = t.scrollHeight;
}

function showDevices(devices) {
  const body = document.querySelector('#devices tbody');
  body.textContent = '';
  if (!devices) return;
  if (!devices.ok) $('devices-note').textContent = devices.error;
  if (devices.ok && !devices.list.length) $('devices-note').textContent = 'no serial devices';
  for (const d of devices.list) {
    const tr = document.createElement('tr');
    tr.className = 'device' + (d.served ? ' served' : '');
    for (const text of [d.device, d.stable]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
}

async function refresh() {
  const r = await call('/api/readers');
  state.readers = r.readers || [];
  showDevices(r.devices);
  if (!state.chips.length) {
    state.chips = r.chips || [];
    for (const c of state.chips) {
      const o = document.createElement('option');
      o.value = c.name;
      o.textContent = c.name;
      o.title = c.about;
      $('chip').appendChild(o);
    }
    if (r.sim) {
      $('sim-panel').hidden = false;
      for (const n of r.simCards) {
        const o = document.createElement('option');
        o.value = n;
        o.textContent = n;
        $('sim-chip').appendChild(o);
      }
    }
  }
  showReaders();
}

function showBatch(b) {
  if (b.none) return;
  $('batch-panel').hidden = false;
  $('batch-error').textContent = b.ok ? '' : b.error;
  if (!b.ok) return;
  $('batch-title').textContent = b.name + ' (' + b.kind + '): ' + b.script + ' with ' + b.data;
  $('batch-progress').value = b.rows ? (b.done + b.spoiled) / b.rows : 0;
  $('batch-counts').textContent = b.done + ' of ' + b.rows + ' rows done, ' + b.spoiled + ' spoiled, ' +
    b.claimed + ' in progress, ' + b.free + ' free; ' + b.cards + ' cards, ' + b.failedCards +
    ' failed or spoiled; ' + b.perHour + ' cards per hour';
  const body = document.querySelector('#batch-readers tbody');
  body.textContent = '';
  for (const r of b.readers) {
    const tr = document.createElement('tr');
    for (const v of [r.station, r.reader, r.done, r.failed, r.spoiled, r.last + (r.lastResult ? ' (' + r.lastResult + ')' : '')]) {
      const td = document.createElement('td');
      td.textContent = String(v);
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
}

function listen() {
  const events = new EventSource('/api/events');
  events.addEventListener('hello', () => { $('link').textContent = 'live'; $('link').className = 'live'; refresh(); });
  events.addEventListener('readers', (e) => { state.readers = JSON.parse(e.data).readers; showReaders(); });
  events.addEventListener('trace', (e) => addTrace(JSON.parse(e.data).line));
  events.addEventListener('batch', (e) => showBatch(JSON.parse(e.data)));
  events.addEventListener('progress', (e) => {
    const p = JSON.parse(e.data);
    if (p.reader === state.chosen && p.total) $('progress').value = p.done / p.total;
  });
  events.onerror = () => { $('link').textContent = 'reconnecting…'; $('link').className = ''; };
}

async function start() {
  $('read-btn').onclick = readCard;
  $('write-btn').onclick = writeEdits;
  $('code-btn').onclick = presentCode;
  $('code').onkeydown = (e) => { if (e.key === 'Enter') presentCode(); };
  $('apdu-send').onclick = sendApdu;
  $('apdu-input').onkeydown = (e) => { if (e.key === 'Enter') sendApdu(); };
  $('chip').onchange = () => { state.data = state.last = null; state.edits.clear(); loadMap(); };
  $('sim-insert').onclick = async () => outcome(await call('/api/sim/insert', { chip: $('sim-chip').value, slot: $('sim-slot').value }));
  $('sim-remove').onclick = async () => outcome(await call('/api/sim/remove', { slot: $('sim-slot').value }));
  const t = await call('/api/trace');
  (t.lines || []).forEach(addTrace);
  await refresh();
  showBatch(await call('/api/batch'));
  listen();
}

start();
