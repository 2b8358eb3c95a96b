// The local interface: labs, lab details, configuration and about, all on the API below /api/ of
// this page's own origin. Lab titles, labels, statuses and error texts come from the controller or
// from a file the user edits, so they only ever reach the page through textContent.
'use strict';

(function () {
  const MIN_PORT = 1024;
  const MAX_PORT = 32768;
  const PORT_RANGE_TEXT = 'Port should be between 1024 and 32768';
  const PORT_INVALID_TEXT = 'Please enter a valid port number';

  const state = {
    config: null,     // last configuration read from the API (never holds a password)
    labs: {},         // lab id -> lab record, as the API lists it
    labsLoaded: false,
    versions: { controller: 'unknown', local: 'unknown' },
    sortAscending: true,
    search: '',
    labId: null,      // lab shown on the details page
    pageSize: 25,
    page: 0,
    busy: 0,
  };

  // ----- small DOM helpers -----

  function $(id) { return document.getElementById(id); }

  function el(tag, props, children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === undefined || v === null) continue;
        if (k === 'text') node.textContent = v;
        else if (k === 'className') node.className = v;
        else if (k === 'dataset') Object.assign(node.dataset, v);
        else if (k in node && typeof v !== 'string') node[k] = v;
        else node.setAttribute(k, v);
      }
    }
    for (const c of children || []) node.append(c);
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // ----- notices -----

  function notice(kind, title, lines) {
    const box = el('div', { className: 'notice notice-' + kind, role: kind === 'error' ? 'alert' : 'status' });
    box.append(el('strong', { className: 'notice-title', text: title }));
    for (const line of lines || []) {
      box.append(el('div', { className: 'notice-line', text: line }));
    }
    const close = el('button', { type: 'button', className: 'notice-close', title: 'Dismiss', text: '\u00d7' });
    close.addEventListener('click', () => box.remove());
    box.prepend(close);
    $('notices').append(box);
    if (kind !== 'error') setTimeout(() => box.remove(), 6000);
  }

  // ----- API -----

  class ApiFailure extends Error {}

  // The key `hatchway ui` printed in this page's address: the API answers nothing without it.
  // It stays in this tab's address, where no other site's page can read it.
  const KEY = new URLSearchParams(location.search).get('key') || '';

  // A reply the API refused: each listed error with its message and details; a server fault
  // with the body as it came; no reply at all as one line.
  function reportFailure(status, body) {
    if (status === 0) {
      notice('error', 'API error');
      return;
    }
    if (status >= 500) {
      notice('error', 'Unexpected error', body ? [body] : []);
      return;
    }
    let record = null;
    try { record = JSON.parse(body); } catch (e) { record = null; }
    const errors = record && Array.isArray(record.errors) ? record.errors : [];
    if (errors.length === 0) {
      notice('error', 'Request failed (' + status + ')', body ? [body] : []);
      return;
    }
    for (const e of errors) {
      const message = e && typeof e.message === 'string' ? e.message : '';
      const details = e && typeof e.details === 'string' ? e.details : '';
      const code = e && typeof e.code === 'string' ? e.code : '';
      notice('error', message + (code ? ' (' + code + ')' : ''), details ? [details] : []);
    }
  }

  // Resolves with the reply's text for a 2xx; otherwise reports the failure and rejects with
  // ApiFailure (quiet: the notice already told the user).
  async function api(method, path, body, opts) {
    const init = {
      method: method, headers: { 'X-Hatchway-Key': KEY }, cache: 'no-store', credentials: 'same-origin',
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    state.busy++;
    document.body.classList.add('busy');
    let res;
    let text = '';
    try {
      res = await fetch(path, init);
      text = await res.text();
    } catch (e) {
      if (!(opts && opts.quiet)) reportFailure(0, '');
      throw new ApiFailure('no reply');
    } finally {
      if (--state.busy === 0) document.body.classList.remove('busy');
    }
    if (res.status < 200 || res.status > 299) {
      if (!(opts && opts.quiet)) reportFailure(res.status, text);
      throw new ApiFailure('status ' + res.status);
    }
    return text;
  }

  async function apiJson(method, path, body, opts) {
    const text = await api(method, path, body, opts);
    try {
      return JSON.parse(text);
    } catch (e) {
      notice('error', 'Unexpected error', [text]);
      throw new ApiFailure('bad JSON');
    }
  }

  function seg(s) { return encodeURIComponent(s); }

  function ignoreApiFailure(e) {
    if (!(e instanceof ApiFailure)) throw e;
  }

  // ----- data -----

  async function loadConfig() {
    const cfg = await apiJson('GET', '/api/config');
    state.config = cfg && typeof cfg === 'object' ? cfg : {};
    fillConfigForm();
  }

  async function loadLabs(fromDisk) {
    const labs = await apiJson('GET', fromDisk ? '/api/list?load' : '/api/list');
    state.labs = labs && typeof labs === 'object' && !Array.isArray(labs) ? labs : {};
    state.labsLoaded = true;
    render();
  }

  async function loadVersions() {
    const v = await apiJson('GET', '/api/version');
    state.versions.controller = v && typeof v.controller === 'string' ? v.controller : 'unknown';
    state.versions.local = v && typeof v.local === 'string' ? v.local : 'unknown';
    renderAbout();
  }

  function postLabs(save) {
    return api('POST', save ? '/api/list?save' : '/api/list', state.labs);
  }

  function labsFileName() {
    return state.config && typeof state.config.lab_config_name === 'string' ? state.config.lab_config_name : '';
  }

  function nodesOf(lab) {
    return lab && lab.nodes && typeof lab.nodes === 'object' ? lab.nodes : {};
  }

  function devicesOf(node) {
    return node && Array.isArray(node.devices) ? node.devices : [];
  }

  function anyDeviceRunning() {
    for (const lab of Object.values(state.labs)) {
      for (const node of Object.values(nodesOf(lab))) {
        if (devicesOf(node).some((d) => d && d.running)) return true;
      }
    }
    return false;
  }

  function text(v) { return typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)); }

  function byText(a, b) { return a < b ? -1 : (a > b ? 1 : 0); }

  // ----- switches -----

  function makeSwitch(checked, label, onFlip) {
    const input = el('input', { type: 'checkbox', className: 'switch-input', role: 'switch', 'aria-label': label });
    input.checked = !!checked;
    const caption = el('span', { className: 'switch-text', text: checked ? 'On' : 'Off' });
    const box = el('label', { className: 'switch' + (checked ? ' is-on' : '') },
      [input, el('span', { className: 'switch-slider' }), caption]);
    box.addEventListener('click', (ev) => ev.stopPropagation());
    input.addEventListener('change', () => {
      caption.textContent = input.checked ? 'On' : 'Off';
      box.classList.toggle('is-on', input.checked);
      onFlip(input.checked);
    });
    return box;
  }

  // ----- labs page -----

  function renderLabs() {
    const body = $('labs-body');
    clear(body);
    const needle = state.search.trim().toLowerCase();
    const ids = Object.keys(state.labs).filter((id) => {
      if (!needle) return true;
      const lab = state.labs[id];
      return text(lab.lab_title).toLowerCase().includes(needle) ||
        text(lab.lab_description).toLowerCase().includes(needle);
    });
    ids.sort((a, b) => {
      const c = byText(text(state.labs[a].lab_title), text(state.labs[b].lab_title)) || byText(a, b);
      return state.sortAscending ? c : -c;
    });
    for (const id of ids) {
      const lab = state.labs[id];
      const row = el('tr', { className: 'lab-row', dataset: { labId: id } }, [
        el('td', { className: 'lab-title', text: text(lab.lab_title) }),
        el('td', { className: 'lab-description', text: text(lab.lab_description) }),
        el('td', { className: 'lab-state', text: text(lab.state) }),
        el('td', { className: 'num', text: text(lab.node_count) }),
        el('td', { className: 'num', text: text(lab.link_count) }),
        el('td', { className: 'lab-enabled' }, [makeSwitch(lab.enabled, 'Enable lab', (on) => flipLab(id, on))]),
      ]);
      row.addEventListener('click', () => { location.hash = '#/labs/' + seg(id); });
      body.append(row);
    }
    $('labs-empty').hidden = !state.labsLoaded || Object.keys(state.labs).length > 0;
    $('labs-sort-mark').textContent = state.sortAscending ? '\u25b2' : '\u25bc';
    $('labs-load').disabled = anyDeviceRunning();
  }

  async function flipLab(id, on) {
    const lab = state.labs[id];
    if (!lab) return;
    lab.enabled = on;
    try {
      // The posted switch stands on the server; its devices follow with the call after it.
      await postLabs(false);
      await api('PUT', (on ? '/api/start/' : '/api/stop/') + seg(id));
    } catch (e) {
      ignoreApiFailure(e);
    }
    await loadLabs(false).catch(ignoreApiFailure);
  }

  async function loadFromDisk() {
    const name = labsFileName();
    try {
      await loadLabs(true);
      notice('success', 'Loaded labs from ' + name);
    } catch (e) {
      ignoreApiFailure(e);
      notice('error', 'Load labs from ' + name + ' failed');
    }
  }

  async function saveToDisk() {
    const name = labsFileName();
    try {
      await postLabs(true);
      notice('success', 'Saved labs to ' + name);
    } catch (e) {
      ignoreApiFailure(e);
      notice('error', 'Save labs to ' + name + ' failed');
    }
  }

  async function refreshFromController() {
    const button = $('labs-refresh');
    button.disabled = true;
    try {
      await api('GET', '/api/refresh');
      await loadLabs(false);
    } catch (e) {
      ignoreApiFailure(e);
    } finally {
      button.disabled = false;
    }
  }

  // ----- lab details page -----

  function deviceScheme(name) { return name === 'vnc' ? 'vnc' : 'telnet'; }

  function portProblem(value) {
    if (!/^\s*\d+\s*$/.test(value)) return PORT_INVALID_TEXT;
    const n = Number(value);
    if (!Number.isInteger(n)) return PORT_INVALID_TEXT;
    if (n < MIN_PORT || n > MAX_PORT) return PORT_RANGE_TEXT;
    return '';
  }

  function renderLab() {
    const lab = state.labs[state.labId];
    const body = $('nodes-body');
    clear(body);
    $('lab-title').textContent = lab ? text(lab.lab_title) : '';
    $('lab-missing').hidden = !!lab || !state.labsLoaded;
    $('nodes-table').hidden = !lab;
    if (!lab) {
      $('page-info').textContent = '';
      return;
    }
    const nodes = Object.entries(nodesOf(lab)).map(([nodeId, node]) => ({ nodeId, node }));
    nodes.sort((a, b) => byText(text(a.node.label), text(b.node.label)) || byText(a.nodeId, b.nodeId));
    const pages = Math.max(1, Math.ceil(nodes.length / state.pageSize));
    if (state.page >= pages) state.page = pages - 1;
    const first = state.page * state.pageSize;
    for (const { nodeId, node } of nodes.slice(first, first + state.pageSize)) {
      const devices = devicesOf(node);
      if (devices.length === 0) {
        body.append(el('tr', { className: 'node-row', dataset: { nodeId: nodeId } }, [
          el('td', { className: 'node-label', text: text(node.label) }),
          el('td', { colSpan: 5, className: 'empty', text: 'no devices' }),
        ]));
        continue;
      }
      devices.forEach((device, i) => {
        const row = el('tr', { className: 'device-row', dataset: { nodeId: nodeId, device: text(device.name) } });
        if (i === 0) {
          row.append(el('td', { className: 'node-label', rowSpan: devices.length, text: text(node.label) }));
        }
        row.append(el('td', {}, [statusTag(device)]));
        row.append(el('td', { className: 'device-name', text: text(device.name) }));
        row.append(el('td', {}, [portField(device)]));
        row.append(el('td', { className: 'device-enabled' },
          [makeSwitch(device.enabled, 'Enable device', (on) => flipDevice(state.labId, nodeId, device, on))]));
        row.append(el('td', { className: 'device-link' }, [deviceLink(device)]));
        body.append(row);
      });
    }
    $('page-info').textContent = 'Page ' + (state.page + 1) + ' of ' + pages;
    $('page-prev').disabled = state.page === 0;
    $('page-next').disabled = state.page >= pages - 1;
  }

  function statusTag(device) {
    const running = !!device.running;
    return el('span', {
      className: 'status-tag ' + (running ? 'status-running' : 'status-stopped'),
      title: text(device.status),
      text: running ? 'running' : 'stopped',
    });
  }

  function portField(device) {
    const input = el('input', { type: 'number', className: 'port-input', min: String(MIN_PORT), max: String(MAX_PORT),
      'aria-label': 'Port' });
    input.value = text(device.listen_port);
    const problem = el('span', { className: 'field-error' });
    input.addEventListener('change', async () => {
      const p = portProblem(input.value);
      problem.textContent = p;
      input.classList.toggle('invalid', p !== '');
      if (p) return;
      device.listen_port = Number(input.value);
      try {
        await postLabs(false);
      } catch (e) {
        ignoreApiFailure(e);
      }
      await loadLabs(false).catch(ignoreApiFailure);
    });
    return el('span', { className: 'port-field' }, [input, problem]);
  }

  function deviceLink(device) {
    const address = text(state.config && state.config.listen_address);
    const url = deviceScheme(text(device.name)) + '://' + address + ':' + text(device.listen_port);
    if (device.enabled && device.running) return el('a', { href: url, className: 'device-address', text: url });
    return el('span', { className: 'device-address inactive', text: url });
  }

  async function flipDevice(labId, nodeId, device, on) {
    const lab = state.labs[labId];
    if (!lab) return;
    device.enabled = on;
    // The flag is posted even while the lab is off, so that reloading the list keeps it.
    try {
      await postLabs(false);
      if (lab.enabled) {
        await api('PUT', (on ? '/api/start/' : '/api/stop/') + seg(labId) + '/' + seg(nodeId) + '/' +
          seg(text(device.name)) + '/' + seg(text(device.listen_port)));
      }
    } catch (e) {
      ignoreApiFailure(e);
    }
    await loadLabs(false).catch(ignoreApiFailure);
  }

  // ----- configuration page -----

  const TEXT_FIELDS = ['controller', 'username', 'listen_address', 'lab_config_name'];
  const PORT_FIELDS = ['console_start_port', 'vnc_start_port', 'ui_server_port'];
  const FLAG_FIELDS = ['verify_tls', 'populate_all'];

  function field(name) { return $('cfg-' + name); }

  function setFieldError(name, message) {
    const input = field(name);
    input.classList.toggle('invalid', message !== '');
    const slot = input.parentElement.querySelector('.field-error');
    if (slot) slot.textContent = message;
  }

  function fillConfigForm() {
    const cfg = state.config || {};
    for (const name of TEXT_FIELDS) field(name).value = text(cfg[name]);
    for (const name of PORT_FIELDS) field(name).value = text(cfg[name]);
    for (const name of FLAG_FIELDS) field(name).checked = !!cfg[name];
    field('password').value = '';
    for (const name of TEXT_FIELDS.concat(PORT_FIELDS)) setFieldError(name, '');
  }

  // The form as a configuration document, or null after marking what is wrong.
  function readConfigForm() {
    let ok = true;
    const doc = {};
    for (const name of TEXT_FIELDS) {
      const v = field(name).value;
      const bad = v.trim() === '';
      setFieldError(name, bad ? 'This field is required' : '');
      if (bad) ok = false;
      doc[name] = v;
    }
    for (const name of PORT_FIELDS) {
      const v = field(name).value;
      const p = portProblem(v) ? PORT_RANGE_TEXT : '';
      setFieldError(name, p);
      if (p) ok = false;
      doc[name] = Number(v);
    }
    for (const name of FLAG_FIELDS) doc[name] = field(name).checked;
    const password = field('password').value;
    if (password !== '') doc.password = password;
    return ok ? doc : null;
  }

  async function saveConfig(ev) {
    ev.preventDefault();
    const doc = readConfigForm();
    if (!doc) {
      notice('error', 'Please correct the hightlighted fields!');
      return;
    }
    try {
      await api('POST', '/api/config', doc);
    } catch (e) {
      ignoreApiFailure(e);
      return;
    }
    notice('success', 'Configuration saved!');
    await loadConfig().catch(ignoreApiFailure);
  }

  // ----- about page -----

  function renderAbout() {
    $('controller-version').textContent = state.versions.controller;
    $('local-version').textContent = state.versions.local;
  }

  // ----- routing -----

  function route() {
    const hash = location.hash || '#/labs';
    const parts = hash.replace(/^#\/?/, '').split('/');
    let page = 'labs';
    if (parts[0] === 'labs' && parts.length > 1 && parts[1] !== '') {
      page = 'lab';
      let id;
      try { id = decodeURIComponent(parts.slice(1).join('/')); } catch (e) { id = ''; }
      if (id !== state.labId) state.page = 0;
      state.labId = id;
    } else if (parts[0] === 'config') {
      page = 'config';
    } else if (parts[0] === 'about') {
      page = 'about';
    }
    for (const p of ['labs', 'lab', 'config', 'about']) $('page-' + p).hidden = p !== page;
    for (const p of ['labs', 'config', 'about']) {
      $('nav-' + p).classList.toggle('active', p === page || (p === 'labs' && page === 'lab'));
    }
    document.body.dataset.page = page;
    if (page === 'about') loadVersions().catch(ignoreApiFailure);
    render();
  }

  function render() {
    renderLabs();
    if (state.labId !== null) renderLab();
    renderAbout();
  }

  // ----- start -----

  function wire() {
    window.addEventListener('hashchange', route);
    $('lab-search').addEventListener('input', (ev) => { state.search = ev.target.value; renderLabs(); });
    $('labs-sort-title').addEventListener('click', () => { state.sortAscending = !state.sortAscending; renderLabs(); });
    $('labs-load').addEventListener('click', loadFromDisk);
    $('labs-save').addEventListener('click', saveToDisk);
    $('labs-refresh').addEventListener('click', refreshFromController);
    $('page-size').addEventListener('change', (ev) => {
      state.pageSize = Number(ev.target.value) || 25;
      state.page = 0;
      renderLab();
    });
    $('page-prev').addEventListener('click', () => { if (state.page > 0) { state.page--; renderLab(); } });
    $('page-next').addEventListener('click', () => { state.page++; renderLab(); });
    $('config-form').addEventListener('submit', saveConfig);
    $('config-reset').addEventListener('click', fillConfigForm);
  }

  async function start() {
    wire();
    route();
    await Promise.all([
      loadConfig().catch(ignoreApiFailure),
      loadLabs(false).catch(ignoreApiFailure),
    ]);
    render();
    document.body.dataset.ready = 'true';
  }

  start();
})();
