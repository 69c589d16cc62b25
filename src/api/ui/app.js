// trel-hook's web page: the overview (#/) and one workflow (#/workflow/<id>).
//
// Everything shown comes from the service's read-only JSON (/hook/overview,
// /hook/failures, /hook/workflow). Package names, details and addresses come
// from outside: every value goes into the page as text (createTextNode,
// textContent), never as markup, and only http(s) addresses become links.
'use strict';

(function () {
  const OVERVIEW_REFRESH_MS = 3000;
  const WORKFLOW_REFRESH_MS = 2000;
  const FAILURES_SHOWN = 15;
  const FOLD_LONGER_THAN = 160;  // characters of details shown unfolded
  const SVG_NS = 'http://www.w3.org/2000/svg';
  // The JSON routes, relative to the page (/ui/), so that the page also works
  // behind a proxy that serves the service under a path of its own.
  const API = '../hook/';

  const KIND_LABELS = {
    passed: 'passed',
    not_passed: 'not passed',
    failed_to_run: 'failed to run',
    timed_out: 'timed out',
  };
  const KINDS = Object.keys(KIND_LABELS);

  const view = document.getElementById('view');
  const problem = document.getElementById('problem');
  const updated = document.getElementById('updated');

  // The view on screen; a refresh of an older one stops.
  let current = 0;
  let timer = null;

  // ---- building the page from text only ----

  // el('td', {class: 'x', title: 'y', data: {col: 'z'}}, child, 'text', ...)
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    setAttributes(node, attrs);
    append(node, children);
    return node;
  }

  function svg(tag, attrs, ...children) {
    const node = document.createElementNS(SVG_NS, tag);
    setAttributes(node, attrs);
    append(node, children);
    return node;
  }

  function setAttributes(node, attrs) {
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null) continue;
      if (key === 'data') {
        for (const [k, v] of Object.entries(value)) node.dataset[k] = String(v);
      } else if (key === 'href') {
        throw new Error('links go through outsideLink() or pageLink()');
      } else {
        node.setAttribute(key, String(value));
      }
    }
  }

  function append(node, children) {
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
    }
  }

  // A link to an address from outside: only http and https, else plain text.
  function outsideLink(address) {
    let url;
    try {
      url = new URL(address);
    } catch (e) {
      return document.createTextNode(address);
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return document.createTextNode(address);
    const a = document.createElement('a');
    a.href = url.href;
    a.rel = 'noopener noreferrer';
    a.target = '_blank';
    a.textContent = address;
    return a;
  }

  // A link inside this page.
  function pageLink(hash, ...children) {
    const a = el('a', {}, ...children);
    a.href = hash;
    return a;
  }

  function workflowHash(id) {
    return '#/workflow/' + encodeURIComponent(id);
  }

  // Text with its http(s) addresses as links; everything else stays text.
  function textWithLinks(text) {
    const out = [];
    const address = /https?:\/\/[^\s<>"'`]+/g;
    let last = 0;
    for (const m of text.matchAll(address)) {
      // Punctuation that ends a sentence is not part of the address.
      const found = m[0].replace(/[),.;:!?'"，。；：！？）」』】]+$/u, '');
      if (m.index > last) out.push(document.createTextNode(text.slice(last, m.index)));
      out.push(outsideLink(found));
      last = m.index + found.length;
    }
    if (last < text.length) out.push(document.createTextNode(text.slice(last)));
    return out;
  }

  function verdictBadge(hookResult, kind) {
    if (!hookResult) return el('span', {class: 'badge none'}, '—');
    return el('span', {class: 'badge ' + kind, title: KIND_LABELS[kind] || kind}, hookResult);
  }

  // The overview's kind of a verdict text (as the service counts it).
  function kindOf(hookResult) {
    if (hookResult === '通过') return 'passed';
    if (hookResult === '执行失败') return 'failed_to_run';
    if (hookResult === '超时') return 'timed_out';
    return 'not_passed';
  }

  function duration(seconds) {
    if (seconds === null || seconds === undefined || !isFinite(seconds)) return '—';
    if (seconds < 0) seconds = 0;
    if (seconds < 1) return (seconds * 1000).toFixed(0) + ' ms';
    if (seconds < 60) return seconds.toFixed(seconds < 10 ? 1 : 0) + ' s';
    const m = Math.floor(seconds / 60);
    if (m < 60) return m + ' min ' + Math.floor(seconds % 60) + ' s';
    const h = Math.floor(m / 60);
    if (h < 48) return h + ' h ' + (m % 60) + ' min';
    return Math.floor(h / 24) + ' d ' + (h % 24) + ' h';
  }

  function age(seconds) {
    return duration(seconds) + ' ago';
  }

  // ---- talking to the service ----

  // The envelope's data; a non-zero code shows its message (and still gives
  // the data, which the service sends in both cases).
  async function read(path) {
    const res = await fetch(path, {cache: 'no-store', credentials: 'same-origin', headers: {Accept: 'application/json'}});
    if (!res.ok) throw new Error(path.replace(/^\.\.\//, '/') + ': HTTP ' + res.status);
    const body = await res.json();
    if (body.code !== 0) {
      const route = path.replace(/^\.\.\//, '/').split('?')[0];
      return {data: body.data, problem: route + ': ' + body.message + (body.msg ? ' (' + body.msg + ')' : '')};
    }
    return {data: body.data, problem: ''};
  }

  function showProblem(text) {
    problem.textContent = text;
    problem.hidden = !text;
  }

  function stamp() {
    updated.textContent = 'updated ' + new Date().toLocaleTimeString();
  }

  function replaceView(...nodes) {
    view.replaceChildren(...nodes.flat(Infinity));
  }

  // Runs `refresh` now and again every `ms` while this view is on screen and
  // `refresh` answers true.
  function every(ms, refresh) {
    const mine = ++current;
    clearTimeout(timer);
    const tick = async () => {
      let again = true;
      try {
        again = await refresh(() => mine === current);
      } catch (e) {
        if (mine === current) showProblem(String(e.message || e));
      }
      if (mine === current && again) timer = setTimeout(tick, ms);
    };
    tick();
  }

  // ---- the overview ----

  function figure(name, label, value, extra) {
    return el('div', {class: 'figure'},
      el('div', {class: 'label'}, label),
      el('div', {class: 'value', data: {figure: name}}, value === null || value === undefined ? '—' : String(value)),
      extra ? el('div', {class: 'extra muted'}, extra) : null);
  }

  function healthCard(health) {
    const ok = health && health.status === 'ok';
    return el('section', {class: 'card health ' + (ok ? 'ok' : 'bad')},
      el('h2', {}, 'Health'),
      el('div', {class: 'value', data: {figure: 'health'}}, health ? health.status : 'unknown'),
      health && health.reason ? el('div', {class: 'extra'}, health.reason) : null);
  }

  function stepCard(step) {
    return el('section', {class: 'card'},
      el('h2', {}, 'Step ' + step.step + (step.step === '1' ? ' · preparation' : ' · checks')),
      el('div', {class: 'figures'},
        figure('queue-' + step.step, 'queue length', step.queue_length),
        figure('busy-' + step.step, 'busy workers', step.busy_workers)));
  }

  function poolCard(pool, heldBack, hubs) {
    return el('section', {class: 'card'},
      el('h2', {}, 'Database pool · build farm'),
      el('div', {class: 'figures'},
        figure('db-in-use', 'in use', pool ? pool.in_use : null),
        figure('db-idle', 'idle', pool ? pool.idle : null),
        figure('db-waiting', 'waiting', pool ? pool.waiting : null),
        figure('held-back', 'held back by load', heldBack)),
      hubs && hubs.length
        ? el('div', {class: 'extra muted hubs'}, 'hub load: ',
          hubs.map((h, i) => [i ? ', ' : '', el('span', {class: 'mono'}, h.hub), ' ', Number(h.load).toFixed(2)]))
        : null);
  }

  function countCells(counts, period) {
    return KINDS.map((kind) => {
      const n = counts ? counts[kind] : null;
      return el('td', {class: 'num ' + (n ? kind : 'zero'), data: {count: period + '-' + kind}},
        n === null || n === undefined ? '—' : String(n));
    });
  }

  // The median and the 95th percentile as two bars on a scale shared by all
  // checks.
  function runTimeBars(check, scale) {
    const width = 120, height = 16;
    const w = (s) => (s && scale > 0 ? Math.max(1, Math.round(width * Math.min(1, s / scale))) : 0);
    const title = 'median ' + duration(check.median_seconds) + ', 95th percentile ' + duration(check.p95_seconds) +
      ' (' + check.runs + ' runs since start)';
    return svg('svg', {class: 'bars', width: width, height: height, viewBox: '0 0 ' + width + ' ' + height, role: 'img',
      'aria-label': title},
      svg('title', {}, title),
      svg('rect', {class: 'track', x: 0, y: 3, width: width, height: 10, rx: 2}),
      svg('rect', {class: 'p95', x: 0, y: 3, width: w(check.p95_seconds), height: 10, rx: 2}),
      svg('rect', {class: 'median', x: 0, y: 3, width: w(check.median_seconds), height: 10, rx: 2}));
  }

  function checksTable(checks) {
    const scale = Math.max(0, ...checks.map((c) => c.p95_seconds || 0));
    const head = el('thead', {},
      el('tr', {},
        el('th', {rowspan: 2}, 'Check'),
        el('th', {colspan: 4, class: 'group'}, 'Last hour'),
        el('th', {colspan: 4, class: 'group'}, 'Last day'),
        el('th', {colspan: 3, class: 'group'}, 'Run time since start')),
      el('tr', {},
        KINDS.map((k) => el('th', {class: 'num ' + k}, KIND_LABELS[k])),
        KINDS.map((k) => el('th', {class: 'num ' + k}, KIND_LABELS[k])),
        el('th', {class: 'num'}, 'median'), el('th', {class: 'num'}, 'p95'), el('th', {}, '')));
    const body = el('tbody', {}, checks.map((c) =>
      el('tr', {data: {check: c.check}},
        el('td', {class: 'name'}, c.check),
        countCells(c.last_hour, 'hour'),
        countCells(c.last_day, 'day'),
        el('td', {class: 'num'}, duration(c.median_seconds)),
        el('td', {class: 'num'}, duration(c.p95_seconds)),
        el('td', {}, runTimeBars(c, scale)))));
    return el('table', {class: 'checks'}, head, body);
  }

  function failuresTable(rows) {
    if (!rows || rows.length === 0) return el('p', {class: 'muted'}, 'No row has failed to pass.');
    return el('table', {class: 'failures'},
      el('thead', {}, el('tr', {},
        el('th', {}, 'When'), el('th', {}, 'Workflow'), el('th', {}, 'Package'), el('th', {}, 'Check'),
        el('th', {}, 'Verdict'), el('th', {}, 'Details'))),
      el('tbody', {}, rows.map((r) =>
        el('tr', {data: {rowId: r.id}},
          el('td', {class: 'when', title: r.update_time}, age(r.age_seconds)),
          el('td', {}, pageLink(workflowHash(r.xflow_id), r.xflow_id)),
          el('td', {class: 'package'}, r.srpm_name),
          el('td', {}, r.hook_id),
          el('td', {}, verdictBadge(r.hook_result, r.verdict)),
          el('td', {class: 'details-head'}, r.details)))));
  }

  function showOverview() {
    document.title = 'trel-hook · overview';
    every(OVERVIEW_REFRESH_MS, async (stillMine) => {
      const [overview, failures] = await Promise.all([read(API + 'overview'), read(API + 'failures?limit=' + FAILURES_SHOWN)]);
      if (!stillMine()) return false;
      showProblem([overview.problem, failures.problem].filter(Boolean).join(' · '));
      const o = overview.data || {};
      const steps = o.steps || [{step: '1'}, {step: '2'}];
      replaceView(
        el('div', {class: 'cards'}, healthCard(o.health), steps.map(stepCard), poolCard(o.db_pool, o.rows_held_back, o.build_hubs)),
        el('section', {class: 'panel'}, el('h1', {}, 'Checks'), checksTable(o.checks || [])),
        el('section', {class: 'panel'}, el('h1', {}, 'Recent rows that did not pass'), failuresTable(failures.data)));
      stamp();
      return true;
    });
  }

  // ---- one workflow ----

  // Details folded open by the reader stay open across refreshes.
  const unfolded = new Set();

  function detailsCell(row) {
    const text = row.hook_details || '';
    if (!text) return el('td', {class: 'details muted'}, '');
    const firstLine = text.split('\n', 1)[0];
    if (text.length <= FOLD_LONGER_THAN && firstLine === text) {
      return el('td', {class: 'details'}, el('pre', {}, textWithLinks(text)));
    }
    const fold = el('details', {},
      el('summary', {}, firstLine.slice(0, 100) + (firstLine.length > 100 || text.length > firstLine.length ? ' …' : '')),
      el('pre', {}, textWithLinks(text)));
    fold.open = unfolded.has(row.id);
    fold.addEventListener('toggle', () => (fold.open ? unfolded.add(row.id) : unfolded.delete(row.id)));
    return el('td', {class: 'details'}, fold);
  }

  function timeCell(row) {
    const inProgress = isInProgress(row);
    let label;
    let title;
    if (row.status === 'running') {
      label = 'running ' + duration(row.elapsed_seconds);
      title = 'since its check started';
    } else if (inProgress) {
      label = 'waiting ' + duration(row.elapsed_seconds);
      title = 'since the row was created';
    } else {
      label = duration(row.elapsed_seconds);
      title = 'from the row\u2019s creation to its verdict (' + row.create_time + ' to ' + row.update_time + ')';
    }
    return el('td', {class: 'num time', title: title, data: {col: 'time'}}, label);
  }

  function isInProgress(row) {
    return ['open', 'unzip', 'ready', 'running'].includes(row.status) || (row.status === 'failed' && !row.hook_result);
  }

  function packageSection(name, rows) {
    return el('section', {class: 'panel package'},
      el('h2', {class: 'package-name'}, name || '(no package name)'),
      el('table', {class: 'rows'},
        el('thead', {}, el('tr', {},
          el('th', {}, 'Check'), el('th', {}, 'Status'), el('th', {}, 'Verdict'), el('th', {class: 'num'}, 'Time'),
          el('th', {}, 'Details'))),
        el('tbody', {}, rows.map((r) =>
          el('tr', {data: {rowId: r.id}},
            el('td', {class: 'name'}, r.hook_id),
            el('td', {data: {col: 'status'}}, el('span', {class: 'status ' + r.status}, r.status)),
            el('td', {data: {col: 'verdict'}}, verdictBadge(r.hook_result, kindOf(r.hook_result))),
            timeCell(r),
            detailsCell(r))))));
  }

  function byPackage(rows) {
    const groups = new Map();
    for (const r of rows) {
      if (!groups.has(r.srpm_name)) groups.set(r.srpm_name, []);
      groups.get(r.srpm_name).push(r);
    }
    return groups;
  }

  function workflowSummary(data) {
    const open = data.rows.filter(isInProgress).length;
    const counts = {};
    for (const r of data.rows) {
      if (r.hook_result) counts[kindOf(r.hook_result)] = (counts[kindOf(r.hook_result)] || 0) + 1;
    }
    const parts = KINDS.filter((k) => counts[k]).map((k) => el('span', {class: 'badge ' + k}, counts[k] + ' ' + KIND_LABELS[k]));
    const state = data.finished
      ? el('span', {class: 'state finished', data: {state: 'finished'}}, 'Finished: every row has its verdict')
      : el('span', {class: 'state open', data: {state: 'open'}}, open + ' of ' + data.rows.length + ' rows still open, ready or running');
    return el('p', {class: 'summary'}, state, ' ', parts,
      data.truncated ? el('span', {class: 'muted'}, ' (only the first ' + data.rows.length + ' rows are shown)') : null);
  }

  function showWorkflow(id) {
    document.title = 'trel-hook · workflow ' + id;
    document.getElementById('search-id').value = id;
    every(WORKFLOW_REFRESH_MS, async (stillMine) => {
      const answer = await read(API + 'workflow?id=' + encodeURIComponent(id));
      if (!stillMine()) return false;
      showProblem(answer.problem);
      const heading = el('h1', {}, 'Workflow ', el('span', {class: 'mono'}, id));
      if (!answer.data) {
        replaceView(heading, el('p', {class: 'muted'}, answer.problem ? '' : 'This workflow has no rows.'));
        stamp();
        return !answer.problem;
      }
      const groups = byPackage(answer.data.rows);
      replaceView(heading, workflowSummary(answer.data),
        Array.from(groups, ([name, rows]) => packageSection(name, rows)));
      stamp();
      return !answer.data.finished;
    });
  }

  // ---- routing ----

  function route() {
    const m = /^#\/workflow\/([^/]+)$/.exec(location.hash);
    if (m) {
      let id = m[1];
      try {
        id = decodeURIComponent(id);
      } catch (e) {
        // A malformed escape is shown, and asked for, as it stands.
      }
      return showWorkflow(id);
    }
    showOverview();
  }

  document.getElementById('search').addEventListener('submit', (event) => {
    event.preventDefault();
    const id = document.getElementById('search-id').value.trim();
    if (id) location.hash = workflowHash(id);
  });
  window.addEventListener('hashchange', route);
  route();
})();
