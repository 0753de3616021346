// Saving a calculator's state through /api/planning-state/<key> with revisions. Each key
// remembers the revision it last read or wrote; a save sends it as the base revision, so a
// save made after another tab wrote is answered 409 with that tab's state, and the page decides
// what to show. Shared by the planning pages; each page's own script does the calculating.
(function () {
  "use strict";

  const token = document.querySelector('meta[name="csrf-token"]');

  function address(key) {
    return "/api/planning-state/" + encodeURIComponent(key).replace(/%3A/g, ":");
  }

  // One saved key: load() reads it, save(value) writes it on the known revision, and
  // adopt(answer) takes over the state of a 409 answer (the newer save of another tab).
  function PlanningKey(key) {
    this.key = key;
    this.revision = 0;
    this.pending = null;
  }

  PlanningKey.prototype.load = async function () {
    const response = await fetch(address(this.key), { credentials: "same-origin" });
    const answer = await response.json();
    if (!response.ok) throw new Error(answer.error || "The saved scenario could not be read.");
    this.revision = answer.revision;
    return answer.value;
  };

  // Resolves to { status: "saved" | "stale" | "refused", value, revision, error }. Saves run one
  // after another, so the second of two quick saves carries the revision of the first.
  PlanningKey.prototype.save = function (value) {
    const run = async () => {
      let response;
      try {
        response = await fetch(address(this.key), {
          method: "POST",
          credentials: "same-origin",
          headers: {
            "Content-Type": "application/json",
            "X-CSRF-Token": token ? token.content : "",
          },
          body: JSON.stringify({ value: value, base_revision: this.revision }),
        });
      } catch (error) {
        return { status: "refused", error: "The scenario could not be saved; check the connection." };
      }
      let answer = {};
      try {
        answer = await response.json();
      } catch (error) {
        answer = { error: "The scenario could not be saved (" + response.status + ")." };
      }
      if (response.status === 200) {
        this.revision = answer.revision;
        return { status: "saved", value: answer.value, revision: answer.revision };
      }
      if (response.status === 409 && answer.stale) {
        return { status: "stale", value: answer.value, revision: answer.revision };
      }
      return { status: "refused", error: answer.error || "The scenario could not be saved (" + response.status + ")." };
    };
    const previous = this.pending || Promise.resolve();
    this.pending = previous.then(run, run);
    return this.pending;
  };

  PlanningKey.prototype.adopt = function (answer) {
    this.revision = answer.revision;
    return answer.value;
  };

  // Calls `fn` once `wait` ms have passed without another call.
  function debounce(fn, wait) {
    let timer = null;
    return function () {
      if (timer) clearTimeout(timer);
      timer = setTimeout(function () {
        timer = null;
        fn();
      }, wait);
    };
  }

  // The page's starting values from its JSON island, or {} without one.
  function island(id) {
    const element = document.getElementById(id);
    if (!element) return {};
    try {
      return JSON.parse(element.textContent) || {};
    } catch (error) {
      return {};
    }
  }

  // Two field values are the same when they are the same JSON value (6.5 and "6.5" differ), as
  // the server compares them.
  function sameValue(a, b) {
    return JSON.stringify(a === undefined ? null : a) === JSON.stringify(b === undefined ? null : b);
  }

  /*
  ** The values a saved envelope gives over fresh defaults, by the rule the server uses too: the
  ** override fields are the envelope's `overrideFields` when it is a list, else the scenario
  ** fields that differ from the envelope's saved defaults (or, missing there, from the fresh
  ** ones); each override field present in both the scenario and the defaults takes the
  ** scenario's value, and every other field follows the fresh defaults.
  */
  function resolveScenario(envelope, defaults) {
    const values = Object.assign({}, defaults);
    if (!envelope || typeof envelope !== "object" || !envelope.scenario ||
        typeof envelope.scenario !== "object" || Array.isArray(envelope.scenario)) {
      return values;
    }
    const scenario = envelope.scenario;
    const saved = envelope.defaults && typeof envelope.defaults === "object" ? envelope.defaults : null;
    const fields = Array.isArray(envelope.overrideFields)
      ? envelope.overrideFields
      : Object.keys(scenario).filter(function (name) {
        const base = saved && Object.prototype.hasOwnProperty.call(saved, name) ? saved[name] : defaults[name];
        return !sameValue(scenario[name], base);
      });
    fields.forEach(function (name) {
      if (typeof name !== "string") return;
      if (!Object.prototype.hasOwnProperty.call(scenario, name)) return;
      if (!Object.prototype.hasOwnProperty.call(defaults, name)) return;
      values[name] = scenario[name];
    });
    return values;
  }

  function fieldValue(input) {
    if (input.type === "checkbox") return input.checked;
    const raw = input.value.trim();
    if (input.type === "number" && raw !== "" && Number.isFinite(Number(raw))) return Number(raw);
    return raw;
  }

  // Shows a 409 answer: the change was not saved, with the two ways on.
  function showStale(status, onLoad, onKeep) {
    status.textContent = "";
    status.classList.add("planning-stale");
    status.appendChild(document.createTextNode(
      "Another tab or device saved this first, so your latest change was not saved. "));
    [["Load the saved version", onLoad], ["Keep my version", onKeep]].forEach(function (choice) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "secondary";
      button.textContent = choice[0];
      button.addEventListener("click", choice[1]);
      status.appendChild(button);
      status.appendChild(document.createTextNode(" "));
    });
  }

  function showResult(status, result, onLoad, onKeep) {
    status.classList.remove("planning-stale");
    if (result.status === "saved") {
      status.textContent = "Saved.";
    } else if (result.status === "stale") {
      showStale(status, onLoad, onKeep);
    } else {
      status.textContent = result.error;
    }
  }

  /*
  ** Binds a calculator form to a saved key. Inputs carry `data-field`; `defaults` are the page's
  ** starting values by field. The saved envelope (scenario, the defaults it was made from, the
  ** fields the owner changed and when) is applied over the defaults as the server applies it;
  ** every edit recomputes at once (`compute(values)`) and is saved shortly after. The form gets
  ** `data-ready` once the saved state was read.
  */
  function bindScenario(options) {
    const form = options.form;
    const status = options.status;
    const defaults = options.defaults;
    const store = new PlanningKey(options.key);
    const inputs = Array.prototype.slice.call(form.querySelectorAll("[data-field]"));

    function read() {
      const values = {};
      inputs.forEach(function (input) { values[input.dataset.field] = fieldValue(input); });
      return values;
    }
    function fill(values) {
      inputs.forEach(function (input) {
        const value = values[input.dataset.field];
        if (value === undefined || value === null) return;
        if (input.type === "checkbox") input.checked = Boolean(value);
        else input.value = String(value);
      });
    }
    function envelope(values) {
      return {
        scenario: values,
        defaults: defaults,
        overrideFields: Object.keys(values).filter(function (name) { return !sameValue(values[name], defaults[name]); }),
        updatedAt: Date.now(),
      };
    }
    function show(values) {
      fill(values);
      options.compute(read());
    }
    async function saveNow() {
      status.classList.remove("planning-stale");
      status.textContent = "Saving…";
      const result = await store.save(envelope(read()));
      showResult(status, result, function () {
        show(resolveScenario(store.adopt(result), defaults));
        status.textContent = "Showing the saved version.";
      }, function () {
        store.adopt(result);
        saveNow();
      });
    }
    const saveSoon = debounce(saveNow, options.wait || 400);
    form.addEventListener("input", function () {
      options.compute(read());
      saveSoon();
    });
    form.addEventListener("submit", function (event) { event.preventDefault(); });
    show(defaults);
    store.load().then(function (value) {
      show(resolveScenario(value, defaults));
    }).catch(function (error) {
      status.textContent = error.message;
    }).finally(function () {
      form.dataset.ready = "true";
    });
    return { store: store, read: read };
  }

  /*
  ** Binds a list of checkboxes (`data-item`) to a saved key holding { items: {name: true} }; each
  ** tick is saved at once.
  */
  function bindChecklist(form, status, key) {
    const store = new PlanningKey(key);
    const boxes = Array.prototype.slice.call(form.querySelectorAll("[data-item]"));
    function fill(value) {
      const items = value && typeof value === "object" && value.items && typeof value.items === "object" ? value.items : {};
      boxes.forEach(function (box) { box.checked = items[box.dataset.item] === true; });
    }
    function current() {
      const items = {};
      boxes.forEach(function (box) { if (box.checked) items[box.dataset.item] = true; });
      return { items: items, updatedAt: Date.now() };
    }
    async function saveNow() {
      status.textContent = "Saving…";
      const result = await store.save(current());
      showResult(status, result, function () {
        fill(store.adopt(result));
        status.textContent = "Showing the saved version.";
      }, function () {
        store.adopt(result);
        saveNow();
      });
    }
    form.addEventListener("change", saveNow);
    form.addEventListener("submit", function (event) { event.preventDefault(); });
    store.load().then(fill).catch(function (error) {
      status.textContent = error.message;
    }).finally(function () {
      form.dataset.ready = "true";
    });
  }

  const SVG = "http://www.w3.org/2000/svg";

  function svgElement(name, attributes) {
    const element = document.createElementNS(SVG, name);
    Object.keys(attributes).forEach(function (attribute) {
      element.setAttribute(attribute, attributes[attribute]);
    });
    return element;
  }

  /*
  ** Draws a line chart into `figure` (an element holding nothing else) with one line per
  ** series ({ name, css, points: [numbers] }) over `labels`, and writes the same figures into
  ** `table` (a <table>) so that they can be read without the picture.
  */
  function drawChart(figure, table, labels, series, format) {
    figure.textContent = "";
    const width = 640;
    const height = 240;
    const pad = { left: 72, right: 12, top: 12, bottom: 28 };
    let top = 0;
    let bottom = 0;
    series.forEach(function (line) {
      line.points.forEach(function (point) {
        top = Math.max(top, point);
        bottom = Math.min(bottom, point);
      });
    });
    if (top === bottom) top = bottom + 1;
    const x = function (i) {
      return pad.left + (labels.length < 2 ? 0 : (i * (width - pad.left - pad.right)) / (labels.length - 1));
    };
    const y = function (value) {
      return pad.top + ((top - value) * (height - pad.top - pad.bottom)) / (top - bottom);
    };
    const svg = svgElement("svg", {
      viewBox: "0 0 " + width + " " + height,
      class: "planning-chart",
      role: "img",
      "aria-label": series.map(function (line) { return line.name; }).join(", ") + " by " + (figure.dataset.axis || "year"),
    });
    [top, (top + bottom) / 2, bottom].forEach(function (value) {
      svg.appendChild(svgElement("line", { x1: pad.left, x2: width - pad.right, y1: y(value), y2: y(value), class: "chart-grid" }));
      const label = svgElement("text", { x: pad.left - 6, y: y(value) + 4, class: "chart-axis", "text-anchor": "end" });
      label.textContent = format(value);
      svg.appendChild(label);
    });
    const step = Math.max(1, Math.ceil(labels.length / 8));
    labels.forEach(function (name, i) {
      if (i % step !== 0 && i !== labels.length - 1) return;
      const label = svgElement("text", { x: x(i), y: height - 8, class: "chart-axis", "text-anchor": "middle" });
      label.textContent = name;
      svg.appendChild(label);
    });
    series.forEach(function (line) {
      const path = line.points.map(function (point, i) {
        return (i === 0 ? "M" : "L") + x(i).toFixed(1) + " " + y(point).toFixed(1);
      }).join(" ");
      svg.appendChild(svgElement("path", { d: path, class: "chart-line " + line.css }));
    });
    figure.appendChild(svg);
    const legend = document.createElement("ul");
    legend.className = "chart-legend";
    series.forEach(function (line) {
      const item = document.createElement("li");
      const swatch = document.createElement("span");
      swatch.className = "chart-swatch " + line.css;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(line.name));
      legend.appendChild(item);
    });
    figure.appendChild(legend);

    table.textContent = "";
    const head = table.createTHead().insertRow();
    [figure.dataset.axisLabel || "Year"].concat(series.map(function (line) { return line.name; })).forEach(function (text, i) {
      const cell = document.createElement("th");
      cell.scope = "col";
      cell.textContent = text;
      if (i > 0) cell.className = "amount";
      head.appendChild(cell);
    });
    const body = table.createTBody();
    labels.forEach(function (name, i) {
      const row = body.insertRow();
      const first = document.createElement("th");
      first.scope = "row";
      first.textContent = name;
      row.appendChild(first);
      series.forEach(function (line) {
        const cell = row.insertCell();
        cell.className = "amount";
        cell.textContent = format(line.points[i]);
      });
    });
  }

  function dollars(value) {
    const rounded = Math.round(value);
    return (rounded < 0 ? "-$" : "$") + Math.abs(rounded).toLocaleString("en-US");
  }

  function cents(value) {
    return (value < 0 ? "-$" : "$") + Math.abs(value).toLocaleString("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  }

  window.QuorvantaPlanning = {
    PlanningKey: PlanningKey,
    resolveScenario: resolveScenario,
    bindScenario: bindScenario,
    bindChecklist: bindChecklist,
    debounce: debounce,
    island: island,
    drawChart: drawChart,
    dollars: dollars,
    cents: cents,
  };
})();
