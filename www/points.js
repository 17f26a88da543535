// The points page: a watch list of the gateway's channels, their present values polled through
// soapgate, a trend of the selected ones, and a confirmed write of a value.
//
// The view (channels with their labels, the channels on the trend, the poll interval and the
// trend's length) lives in the page's address after "#", so that a view can be bookmarked and
// shared, and in the browser's storage for the next visit without one. Everything that comes
// from the address, the storage or an answer is put on the page as text, never as markup.
//
// Each channel has at most one request under way: a tick of the interval asks every channel
// whose last request has ended, so no channel gets more than one request per interval. A point
// is "fresh" when its last answer came within the interval and succeeded, "failed" when soapgate
// said so in its X-Gateway-Result header line (with the reason it gave), and "stale" when no
// answer came within the interval.
"use strict";

(() => {
  const SOAPGATE = new URL("../soapgate", document.baseURI).href;
  const RESULT_HEADER = "X-Gateway-Result";
  const STORAGE_KEY = "gateway-points-view";
  const INTERVALS = [500, 1000, 2000, 5000, 10000];
  const DEFAULT_INTERVAL = 1000;
  const DEFAULT_MINUTES = 10;
  const MAX_MINUTES = 60;
  const MAX_POINTS = 50;
  const MAX_LABEL = 80;
  const MAX_CHANNEL = 2147483647;
  // soapgate takes at most 29 characters for a value.
  const MAX_VALUE_TEXT = 29;
  // A request that hangs (a web server that never answers) is given up after this long.
  const REQUEST_LIMIT_MS = 15000;
  const COLOURS = ["#1a5fb4", "#c01c28", "#26a269", "#e66100", "#613583", "#865e3c",
    "#2ec27e", "#a51d2d"];

  const $ = (id) => document.getElementById(id);

  // ---- The view and its text in the address --------------------------------------------

  let view = { points: [], trend: new Set(), interval: DEFAULT_INTERVAL,
    minutes: DEFAULT_MINUTES };

  function parseChannel(text) {
    if (!/^\d{1,10}$/.test(text)) {
      return null;
    }
    const n = Number(text);
    return n <= MAX_CHANNEL ? n : null;
  }

  // The view of an address fragment ("p=3:Boiler flow&p=5&t=3&i=1000&m=10"); null when it
  // names no channel.
  function viewFromText(text) {
    const params = new URLSearchParams(text);
    const points = [];
    const seen = new Set();
    for (const item of params.getAll("p")) {
      const colon = item.indexOf(":");
      const channel = parseChannel(colon < 0 ? item : item.slice(0, colon));
      if (channel === null || seen.has(channel) || points.length >= MAX_POINTS) {
        continue;
      }
      seen.add(channel);
      points.push({ channel, label: colon < 0 ? "" : item.slice(colon + 1, colon + 1 + MAX_LABEL) });
    }
    if (points.length === 0) {
      return null;
    }
    const trend = new Set();
    for (const t of (params.get("t") || "").split(",")) {
      const channel = parseChannel(t);
      if (channel !== null && seen.has(channel)) {
        trend.add(channel);
      }
    }
    const interval = Number(params.get("i"));
    const minutes = Number(params.get("m"));
    return {
      points,
      trend,
      interval: INTERVALS.includes(interval) ? interval : DEFAULT_INTERVAL,
      minutes: Number.isInteger(minutes) && minutes >= 1 && minutes <= MAX_MINUTES
        ? minutes : DEFAULT_MINUTES,
    };
  }

  function viewToText(v) {
    const params = new URLSearchParams();
    for (const p of v.points) {
      params.append("p", p.label === "" ? String(p.channel) : `${p.channel}:${p.label}`);
    }
    params.set("t", [...v.trend].join(","));
    params.set("i", String(v.interval));
    params.set("m", String(v.minutes));
    return params.toString();
  }

  function storedText() {
    try {
      return window.localStorage.getItem(STORAGE_KEY) || "";
    } catch (e) {
      return ""; // storage switched off: the address alone keeps the view
    }
  }

  // Writes the view into the address (without a new history entry) and the storage.
  function saveView() {
    const text = viewToText(view);
    if (location.hash.slice(1) !== text) {
      history.replaceState(null, "", `#${text}`);
    }
    try {
      window.localStorage.setItem(STORAGE_KEY, text);
    } catch (e) {
      // storage full or switched off: the address still has the view
    }
  }

  function loadView() {
    const v = viewFromText(location.hash.slice(1)) || viewFromText(storedText());
    view = v || { points: [], trend: new Set(), interval: DEFAULT_INTERVAL,
      minutes: DEFAULT_MINUTES };
  }

  // ---- soapgate ------------------------------------------------------------------------

  function envelope(inner) {
    return '<?xml version="1.0" encoding="utf-8"?>' +
      '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>' +
      `${inner}</soap:Body></soap:Envelope>`;
  }

  // One request: { ok, text, reason }. text is the value text of the answer's envelope; reason
  // says why the request failed (soapgate's own words after "failed; " when it answered).
  async function soap(body, signal) {
    let response;
    let text;
    try {
      response = await fetch(SOAPGATE, {
        method: "POST",
        headers: { "Content-Type": "application/soap+xml; charset=utf-8" },
        body,
        signal,
        cache: "no-store",
        credentials: "same-origin",
        redirect: "error",
      });
      text = await response.text();
    } catch (e) {
      if (e.name === "AbortError") {
        throw e;
      }
      return { ok: false, reason: "web server unreachable" };
    }
    if (!response.ok) {
      return { ok: false, reason: `web server answered ${response.status}` };
    }
    const result = response.headers.get(RESULT_HEADER);
    const value = /<IO(?:Read|Write)ResponseValue>([^<]*)<\//.exec(text);
    if (result === null || value === null) {
      return { ok: false, reason: "not an answer of soapgate" };
    }
    if (result !== "ok") {
      return { ok: false, reason: result.replace(/^failed;\s*/, "") };
    }
    return { ok: true, text: value[1] };
  }

  function readChannel(channel, signal) {
    return soap(envelope(
      `<IOReadRequest><IOReadRequestChannel>${channel}</IOReadRequestChannel></IOReadRequest>`),
    signal);
  }

  function writeChannel(channel, valueText) {
    return soap(envelope(`<IOWrite><IOWriteChannel>${channel}</IOWriteChannel>` +
      `<IOWriteValue>${valueText}</IOWriteValue></IOWrite>`));
  }

  // ---- Live values ---------------------------------------------------------------------

  // Per channel: the last value text and number, the state, the reason of a failure, when the
  // last answer came, and the request under way (null when none).
  const live = new Map();

  function liveOf(channel) {
    if (!live.has(channel)) {
      live.set(channel, { text: null, value: null, state: "waiting", reason: "", at: 0,
        pending: null });
    }
    return live.get(channel);
  }

  function applyAnswer(channel, answer) {
    const p = liveOf(channel);
    p.at = Date.now();
    if (answer.ok) {
      p.text = answer.text;
      p.value = Number(answer.text);
      p.state = "fresh";
      p.reason = "";
    } else {
      p.text = null;
      p.value = null;
      p.state = "failed";
      p.reason = answer.reason;
    }
    showPoint(channel);
    showSummary();
  }

  function poll(channel) {
    const p = liveOf(channel);
    const controller = new AbortController();
    const limit = setTimeout(() => controller.abort(), REQUEST_LIMIT_MS);
    p.pending = readChannel(channel, controller.signal)
      .then((answer) => {
        if (live.get(channel) === p) {
          applyAnswer(channel, answer);
        }
      })
      .catch(() => {
        if (live.get(channel) === p) {
          applyAnswer(channel, { ok: false, reason: "no answer from the web server" });
        }
      })
      .finally(() => {
        clearTimeout(limit);
        p.pending = null;
      });
  }

  let timer = null;

  function tick() {
    const now = Date.now();
    takeSample(now);
    for (const { channel } of view.points) {
      const p = liveOf(channel);
      if (p.pending !== null) {
        // The request of the last interval has not been answered: the value is stale, and no
        // second request is sent for the channel while the first is under way.
        p.state = "stale";
        showPoint(channel);
        continue;
      }
      poll(channel);
    }
    showSummary();
  }

  function restartPolling() {
    if (timer !== null) {
      clearInterval(timer);
    }
    timer = setInterval(tick, view.interval);
    tick();
  }

  // ---- The table -----------------------------------------------------------------------

  function labelOf(point) {
    return point.label === "" ? `Channel ${point.channel}` : point.label;
  }

  function cell(row, className, text) {
    const td = document.createElement("td");
    td.className = className;
    td.textContent = text;
    row.appendChild(td);
    return td;
  }

  function button(text, accessibleName, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.setAttribute("aria-label", accessibleName);
    b.addEventListener("click", onClick);
    return b;
  }

  function buildTable() {
    const body = $("point-rows");
    body.replaceChildren();
    for (const point of view.points) {
      const row = document.createElement("tr");
      row.dataset.channel = String(point.channel);
      const label = document.createElement("th");
      label.scope = "row";
      label.className = "label";
      label.textContent = labelOf(point);
      row.appendChild(label);
      cell(row, "channel", String(point.channel));
      cell(row, "value", "");
      const state = cell(row, "state", "");
      state.setAttribute("aria-live", "polite");
      const trendCell = cell(row, "trend", "");
      const box = document.createElement("input");
      box.type = "checkbox";
      box.checked = view.trend.has(point.channel);
      box.setAttribute("aria-label", `Trend of ${labelOf(point)}`);
      box.addEventListener("change", () => {
        if (box.checked) {
          view.trend.add(point.channel);
        } else {
          view.trend.delete(point.channel);
        }
        saveView();
        drawTrend();
      });
      trendCell.appendChild(box);
      const actions = document.createElement("div");
      actions.className = "actions";
      cell(row, "", "").appendChild(actions);
      actions.appendChild(button("Set…", `Set ${labelOf(point)}`, () => openWrite(point)));
      actions.appendChild(button("Remove", `Remove ${labelOf(point)}`, () => {
        view.points = view.points.filter((p) => p.channel !== point.channel);
        view.trend.delete(point.channel);
        live.delete(point.channel);
        viewChanged();
      }));
      body.appendChild(row);
      showPoint(point.channel);
    }
    $("empty").hidden = view.points.length > 0;
    $("points").hidden = view.points.length === 0;
  }

  const STATE_TEXT = { waiting: "waiting", fresh: "fresh", failed: "failed", stale: "stale" };

  function showPoint(channel) {
    const row = $("point-rows").querySelector(`tr[data-channel="${channel}"]`);
    if (row === null) {
      return;
    }
    const p = liveOf(channel);
    // A failure shows no number: a value of 0 would look like a reading.
    row.querySelector(".value").textContent = p.text === null ? "—" : p.text;
    const state = row.querySelector(".state");
    state.replaceChildren();
    const word = document.createElement("span");
    word.className = `state state-${p.state}`;
    word.textContent = STATE_TEXT[p.state];
    state.appendChild(word);
    if (p.state === "failed") {
      const reason = document.createElement("span");
      reason.className = "reason";
      reason.textContent = p.reason;
      state.appendChild(reason);
    }
    row.dataset.state = p.state;
  }

  function showSummary() {
    const counts = { fresh: 0, failed: 0, stale: 0, waiting: 0 };
    for (const { channel } of view.points) {
      counts[liveOf(channel).state] += 1;
    }
    const n = view.points.length;
    $("summary").textContent = n === 0 ? "No channels watched." :
      `${n} channel${n === 1 ? "" : "s"}, polled every ${view.interval / 1000} s: ` +
      `${counts.fresh} fresh, ${counts.failed} failed, ${counts.stale} stale.`;
  }

  // ---- The trend -----------------------------------------------------------------------

  // One sample per tick: the time and the value of each trended channel that was fresh then
  // (a failed or stale point leaves a gap).
  let samples = [];
  let paused = false;
  let chart = null;

  function takeSample(now) {
    const values = new Map();
    for (const channel of view.trend) {
      const p = liveOf(channel);
      values.set(channel, p.state === "fresh" ? p.value : null);
    }
    samples.push({ t: now, values });
    const oldest = now - view.minutes * 60000;
    while (samples.length > 0 && samples[0].t < oldest) {
      samples.shift();
    }
    drawTrend();
  }

  function trendPoints() {
    return view.points.filter((p) => view.trend.has(p.channel));
  }

  function drawTrend() {
    const info = $("trend-info");
    const used = samples.filter((s) => s.values.size > 0);
    info.textContent = `${used.length} samples over the last ${view.minutes} min` +
      (paused ? " (paused)" : "");
    info.dataset.samples = String(used.length);
    if (paused || chart === null) {
      return;
    }
    chart.data.datasets = trendPoints().map((p, k) => ({
      label: `${labelOf(p)} (${p.channel})`,
      data: samples.filter((s) => s.values.has(p.channel))
        .map((s) => ({ x: s.t, y: s.values.get(p.channel) })),
      borderColor: COLOURS[k % COLOURS.length],
      backgroundColor: COLOURS[k % COLOURS.length],
      pointRadius: 0,
      borderWidth: 2,
      spanGaps: false,
    }));
    chart.update("none");
  }

  function makeChart() {
    if (typeof window.Chart !== "function") {
      $("trend-info").textContent = "The chart library is not installed: no trend drawing.";
      return;
    }
    chart = new window.Chart($("trend"), {
      type: "line",
      data: { datasets: [] },
      options: {
        animation: false,
        parsing: false,
        normalized: true,
        maintainAspectRatio: false,
        scales: {
          x: {
            type: "linear",
            ticks: {
              maxTicksLimit: 6,
              callback: (t) => new Date(t).toLocaleTimeString(),
            },
          },
          y: { type: "linear" },
        },
        plugins: { legend: { position: "bottom" } },
      },
    });
  }

  // A spreadsheet cell of a text: quoted, and never taken for a formula.
  function csvText(text) {
    const safe = /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
    return `"${safe.replace(/"/g, '""')}"`;
  }

  function downloadCsv() {
    const points = trendPoints();
    const lines = [["time", ...points.map((p) => csvText(`${labelOf(p)} (channel ${p.channel})`))]
      .join(",")];
    for (const s of samples) {
      if (s.values.size === 0) {
        continue;
      }
      lines.push([new Date(s.t).toISOString(), ...points.map((p) => {
        const v = s.values.get(p.channel);
        return v === null || v === undefined ? "" : String(v);
      })].join(","));
    }
    const blob = new Blob([`${lines.join("\r\n")}\r\n`], { type: "text/csv" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = `trend-${new Date().toISOString().replace(/[:.]/g, "-")}.csv`;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  // ---- Setting a value -----------------------------------------------------------------

  let writing = null; // the point of the open dialog

  function openWrite(point) {
    writing = point;
    $("write-target").textContent = `${labelOf(point)}, channel ${point.channel}`;
    $("write-value").value = "";
    $("write-question").hidden = true;
    $("write-confirm").hidden = true;
    $("write-result").textContent = "";
    $("write-result").className = "";
    $("write-go").disabled = false;
    $("write-dialog").showModal();
    $("write-value").focus();
  }

  // The value text to send, or null with the reason shown.
  function valueToWrite() {
    const text = $("write-value").value.trim();
    const result = $("write-result");
    if (!/^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/.test(text) || !Number.isFinite(Number(text))) {
      result.textContent = "Enter a decimal number, such as 21.5 or -3.";
      result.className = "failed";
      return null;
    }
    if (text.length > MAX_VALUE_TEXT) {
      result.textContent = `At most ${MAX_VALUE_TEXT} characters.`;
      result.className = "failed";
      return null;
    }
    return text;
  }

  function askConfirmation(event) {
    event.preventDefault();
    const text = valueToWrite();
    if (text === null || writing === null) {
      return;
    }
    $("write-result").textContent = "";
    $("write-result").className = "";
    const question = $("write-question");
    question.textContent = `Set ${labelOf(writing)} (channel ${writing.channel}) to ${text}?`;
    question.hidden = false;
    $("write-confirm").hidden = false;
    $("write-confirm").focus();
  }

  async function confirmWrite() {
    const text = valueToWrite();
    if (text === null || writing === null) {
      return;
    }
    const point = writing;
    const result = $("write-result");
    $("write-confirm").hidden = true;
    $("write-question").hidden = true;
    $("write-go").disabled = true;
    result.className = "";
    result.textContent = "Writing…";
    const written = await writeChannel(point.channel, text);
    if (!written.ok || Number(written.text) !== 1) {
      result.textContent = `Not written: ${written.reason || "the data server did not take it"}.`;
      result.className = "failed";
      $("write-go").disabled = false;
      return;
    }
    result.textContent = "Written; reading it back…";
    const back = await readChannel(point.channel);
    if (live.has(point.channel)) {
      applyAnswer(point.channel, back);
    }
    if (back.ok) {
      result.textContent = `Written. Read back: ${back.text}`;
      result.className = "ok";
    } else {
      result.textContent = `Written, but the read back failed: ${back.reason}.`;
      result.className = "failed";
    }
    $("write-go").disabled = false;
  }

  // ---- Wiring --------------------------------------------------------------------------

  function viewChanged() {
    saveView();
    buildTable();
    drawTrend();
    showSummary();
  }

  function showSettings() {
    $("interval").value = String(view.interval);
    $("minutes").value = String(view.minutes);
  }

  function addPoint(event) {
    event.preventDefault();
    const channel = parseChannel($("add-channel").value.trim());
    const label = $("add-label").value.trim().slice(0, MAX_LABEL);
    if (channel === null) {
      $("add-channel").setCustomValidity("A channel number from 0 to 2147483647.");
      $("add-channel").reportValidity();
      return;
    }
    $("add-channel").setCustomValidity("");
    const existing = view.points.find((p) => p.channel === channel);
    if (existing) {
      existing.label = label;
    } else if (view.points.length < MAX_POINTS) {
      view.points.push({ channel, label });
      view.trend.add(channel);
    }
    $("add-channel").value = "";
    $("add-label").value = "";
    viewChanged();
    $("add-channel").focus();
  }

  function start() {
    loadView();
    showSettings();
    makeChart();
    saveView();
    buildTable();
    showSummary();
    $("add-form").addEventListener("submit", addPoint);
    $("add-channel").addEventListener("input", () => $("add-channel").setCustomValidity(""));
    $("settings").addEventListener("submit", (e) => e.preventDefault());
    $("interval").addEventListener("change", () => {
      const interval = Number($("interval").value);
      view.interval = INTERVALS.includes(interval) ? interval : DEFAULT_INTERVAL;
      saveView();
      restartPolling();
    });
    $("minutes").addEventListener("change", () => {
      const minutes = Number($("minutes").value);
      if (Number.isInteger(minutes) && minutes >= 1 && minutes <= MAX_MINUTES) {
        view.minutes = minutes;
        saveView();
        drawTrend();
      } else {
        $("minutes").value = String(view.minutes);
      }
    });
    $("pause").addEventListener("click", () => {
      paused = !paused;
      $("pause").textContent = paused ? "Resume" : "Pause";
      $("pause").setAttribute("aria-pressed", String(paused));
      drawTrend();
    });
    $("csv").addEventListener("click", downloadCsv);
    $("write-form").addEventListener("submit", askConfirmation);
    $("write-value").addEventListener("input", () => {
      $("write-question").hidden = true;
      $("write-confirm").hidden = true;
    });
    $("write-confirm").addEventListener("click", confirmWrite);
    $("write-close").addEventListener("click", () => $("write-dialog").close());
    $("write-dialog").addEventListener("close", () => { writing = null; });
    window.addEventListener("hashchange", () => {
      const v = viewFromText(location.hash.slice(1));
      if (v !== null && location.hash.slice(1) !== viewToText(view)) {
        view = v;
        showSettings();
        viewChanged();
        restartPolling();
      }
    });
    restartPolling();
  }

  start();
})();
