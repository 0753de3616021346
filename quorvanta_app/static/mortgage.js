// The mortgage payoff calculator: starts from the page's defaults, shows when the loan is paid
// off with and without the extra principal, draws the balance as a chart and a yearly table, and
// keeps the owner's scenario in the profile through the planning-state interface. A save made
// from an outdated revision is refused there; the newer saved scenario is shown instead.
(function () {
  "use strict";
  const island = document.getElementById("mortgage-defaults");
  const form = document.getElementById("mortgage-inputs");
  if (!island || !form) return;
  const defaults = JSON.parse(island.textContent);
  const token = document.querySelector('meta[name="csrf-token"]');
  const results = document.getElementById("mortgage-results");
  const chart = document.getElementById("mortgage-chart");
  const scheduleBody = document.querySelector("#mortgage-schedule tbody");
  const status = document.getElementById("mortgage-save-status");
  const FIELDS = ["balance", "rate", "payment", "escrow", "extra"];
  const MAX_MONTHS = 1200;
  const PAID_OFF = 0.005;
  const key = defaults.mortgageAccountId === null || defaults.mortgageAccountId === undefined
    ? "mortgage-scenario"
    : "mortgage-scenario:" + defaults.mortgageAccountId;
  const stateUrl = "/api/planning-state/" + encodeURIComponent(key);
  let revision = 0;
  let saveTimer = null;

  const dollars = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD" });
  const wholeDollars = new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", maximumFractionDigits: 0 });
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

  function startingValues() {
    const values = {};
    FIELDS.forEach(function (name) { values[name] = Number(defaults[name]) || 0; });
    return values;
  }

  function readInputs() {
    const values = {};
    FIELDS.forEach(function (name) {
      const number = Number(form.elements[name].value);
      values[name] = Number.isFinite(number) && number >= 0 ? number : 0;
    });
    return values;
  }

  function writeInputs(values) {
    FIELDS.forEach(function (name) {
      if (typeof values[name] === "number" && Number.isFinite(values[name])) {
        form.elements[name].value = String(values[name]);
      }
    });
  }

  // The month-by-month balance, the same rule the server's payoff months use: each month the
  // interest is the balance times the yearly rate over 1200; a payment that does not get ahead
  // of it never pays the loan off.
  function amortize(balance, rate, scheduled, extra) {
    const balances = [balance];
    const interestByMonth = [];
    let left = balance;
    let months = 0;
    while (left > PAID_OFF && months < MAX_MONTHS) {
      const interest = left * rate / 1200;
      if (scheduled <= interest) return { months: MAX_MONTHS, balances: balances, interest: interestByMonth, never: true };
      left = Math.max(0, left - (scheduled - interest + extra));
      interestByMonth.push(interest);
      balances.push(left);
      months += 1;
    }
    return { months: months, balances: balances, interest: interestByMonth, never: false };
  }

  function startMonth() {
    const text = defaults.dataMonth || String(defaults.asOf || "").slice(0, 7);
    const match = /^(\d{4})-(\d{2})$/.exec(text);
    if (!match) { const now = new Date(); return { year: now.getFullYear(), month: now.getMonth() }; }
    return { year: Number(match[1]), month: Number(match[2]) - 1 };
  }

  function monthName(offset) {
    const start = startMonth();
    const index = start.year * 12 + start.month + offset;
    return MONTHS[index % 12] + " " + Math.floor(index / 12);
  }

  function span(months) {
    const years = Math.floor(months / 12);
    const rest = months % 12;
    const parts = [];
    if (years) parts.push(years + (years === 1 ? " year" : " years"));
    if (rest || !years) parts.push(rest + (rest === 1 ? " month" : " months"));
    return parts.join(" ");
  }

  function sum(list) { return list.reduce(function (a, b) { return a + b; }, 0); }

  function paragraph(text) {
    const p = document.createElement("p");
    p.textContent = text;
    return p;
  }

  function showResults(plan, base, values) {
    results.replaceChildren();
    if (values.balance <= PAID_OFF) {
      results.appendChild(paragraph("The loan is paid off."));
      return;
    }
    if (plan.never) {
      results.appendChild(paragraph("The monthly payment less escrow does not cover the interest, so the loan is never paid off. Raise the payment or lower the rate."));
      return;
    }
    const payoff = paragraph("Paid off in " + span(plan.months) + ", by " + monthName(plan.months) + ".");
    payoff.id = "mortgage-payoff";
    results.appendChild(payoff);
    results.appendChild(paragraph("Interest still to pay: " + dollars.format(sum(plan.interest)) + "."));
    if (values.extra > 0 && !base.never) {
      results.appendChild(paragraph("The extra principal saves " + span(base.months - plan.months) +
        " and " + dollars.format(sum(base.interest) - sum(plan.interest)) + " of interest."));
    }
  }

  const SVG = "http://www.w3.org/2000/svg";
  function svgElement(name, attributes) {
    const element = document.createElementNS(SVG, name);
    Object.keys(attributes).forEach(function (k) { element.setAttribute(k, String(attributes[k])); });
    return element;
  }

  function drawChart(plan, base) {
    chart.replaceChildren();
    const series = [{ data: plan.balances, css: "chart-line-plan", label: "With extra principal" }];
    if (!base.never && base.months !== plan.months) series.push({ data: base.balances, css: "chart-line-base", label: "Without extra principal" });
    const longest = Math.max.apply(null, series.map(function (s) { return s.data.length; }));
    const top = Math.max.apply(null, series.map(function (s) { return Math.max.apply(null, s.data); }));
    if (longest < 2 || top <= 0) return;
    const width = 640, height = 240, left = 90, bottom = 30, right = 10, topPad = 10;
    const svg = svgElement("svg", { viewBox: "0 0 " + width + " " + height, role: "img", class: "mortgage-svg" });
    svg.appendChild(svgElement("title", {})).textContent = "Loan balance by month";
    const x = function (i) { return left + (width - left - right) * i / (longest - 1); };
    const y = function (v) { return topPad + (height - topPad - bottom) * (1 - v / top); };
    svg.appendChild(svgElement("line", { x1: left, y1: y(0), x2: width - right, y2: y(0), class: "chart-axis" }));
    svg.appendChild(svgElement("line", { x1: left, y1: topPad, x2: left, y2: y(0), class: "chart-axis" }));
    [0, 0.5, 1].forEach(function (share) {
      const label = svgElement("text", { x: left - 6, y: y(top * share) + 4, "text-anchor": "end", class: "chart-label" });
      label.textContent = wholeDollars.format(Math.round(top * share));
      svg.appendChild(label);
    });
    const yearStep = Math.max(1, Math.ceil((longest - 1) / 12 / 8));
    for (let year = 0; year * 12 < longest; year += yearStep) {
      const label = svgElement("text", { x: x(year * 12), y: height - 10, "text-anchor": "middle", class: "chart-label" });
      label.textContent = monthName(year * 12).slice(4);
      svg.appendChild(label);
    }
    series.forEach(function (s) {
      const points = s.data.map(function (v, i) { return x(i).toFixed(1) + "," + y(v).toFixed(1); }).join(" ");
      const line = svgElement("polyline", { points: points, class: s.css });
      line.appendChild(svgElement("title", {})).textContent = s.label;
      svg.appendChild(line);
    });
    chart.appendChild(svg);
    const legend = document.createElement("figcaption");
    series.forEach(function (s) {
      const entry = document.createElement("span");
      entry.className = "chart-key " + s.css;
      entry.textContent = s.label;
      legend.appendChild(entry);
    });
    chart.appendChild(legend);
  }

  function fillSchedule(plan, base) {
    scheduleBody.replaceChildren();
    const months = Math.max(plan.balances.length, base.never ? 0 : base.balances.length) - 1;
    for (let end = 12; end - 12 < months; end += 12) {
      const at = function (list, i) { return i < list.length ? list[i] : 0; };
      const row = document.createElement("tr");
      const cells = [
        monthName(Math.min(end, months)),
        dollars.format(at(plan.balances, Math.min(end, months))),
        base.never ? "—" : dollars.format(at(base.balances, Math.min(end, months))),
        dollars.format(sum(plan.interest.slice(end - 12, end))),
      ];
      cells.forEach(function (text, i) {
        const cell = document.createElement("td");
        cell.textContent = text;
        if (i > 0) cell.className = "amount";
        row.appendChild(cell);
      });
      scheduleBody.appendChild(row);
    }
  }

  function recalculate() {
    const values = readInputs();
    const scheduled = Math.max(0, values.payment - values.escrow);
    const plan = amortize(values.balance, values.rate, scheduled, values.extra);
    const base = amortize(values.balance, values.rate, scheduled, 0);
    showResults(plan, base, values);
    if (plan.never || values.balance <= PAID_OFF) { chart.replaceChildren(); scheduleBody.replaceChildren(); return; }
    drawChart(plan, base);
    fillSchedule(plan, base);
  }

  function envelope() {
    const scenario = readInputs();
    const start = startingValues();
    return {
      scenario: scenario,
      defaults: start,
      overrideFields: FIELDS.filter(function (name) { return scenario[name] !== start[name]; }),
      updatedAt: Date.now(),
    };
  }

  // A saved scenario replaces the fields the owner changed; the others follow the ledger.
  function applySaved(value) {
    if (!value || typeof value !== "object" || !value.scenario || typeof value.scenario !== "object") return;
    const start = startingValues();
    const changed = Array.isArray(value.overrideFields) ? value.overrideFields : FIELDS;
    const values = Object.assign({}, start);
    changed.forEach(function (name) {
      if (FIELDS.indexOf(name) >= 0 && typeof value.scenario[name] === "number") values[name] = value.scenario[name];
    });
    writeInputs(values);
  }

  // One save at a time: a change made while a save is on its way is sent after it, from the
  // revision that save produced.
  let saving = false;
  let saveAgain = false;
  async function save() {
    if (!token) return;
    if (saving) { saveAgain = true; return; }
    saving = true;
    try {
      await send();
    } finally {
      saving = false;
      if (saveAgain) { saveAgain = false; save(); }
    }
  }

  async function send() {
    status.textContent = "Saving…";
    try {
      const response = await fetch(stateUrl, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": token.content },
        body: JSON.stringify({ value: envelope(), base_revision: revision }),
        credentials: "same-origin",
      });
      const answer = await response.json().catch(function () { return {}; });
      if (response.ok) {
        revision = answer.revision;
        status.textContent = "Scenario saved.";
      } else if (response.status === 409) {
        revision = answer.revision;
        applySaved(answer.value);
        recalculate();
        status.textContent = "This scenario was changed in another tab or device; the newer saved scenario is shown.";
      } else {
        status.textContent = answer.error || "The scenario could not be saved.";
      }
    } catch (error) {
      status.textContent = "The scenario could not be saved; check the connection and try again.";
    }
  }

  async function load() {
    try {
      const response = await fetch(stateUrl, { credentials: "same-origin" });
      if (!response.ok) return;
      const answer = await response.json();
      revision = answer.revision || 0;
      applySaved(answer.value);
      recalculate();
      if (answer.value) status.textContent = "Showing your saved scenario.";
    } catch (error) {
      status.textContent = "The saved scenario could not be read.";
    }
  }

  writeInputs(startingValues());
  recalculate();
  form.addEventListener("submit", function (event) { event.preventDefault(); });
  form.addEventListener("input", function () {
    recalculate();
    clearTimeout(saveTimer);
    saveTimer = setTimeout(save, 400);
  });
  load();
})();
